// A send that resumes after the receiver's program was killed: A sends B a
// file of random bytes, B accepts on its card, and midway B's process is
// killed (SIGKILL) and started again on the same folders and port. A's card
// offers the resume; the click checks the source and retries the send, B's
// program takes the offer up again, and the file arrives whole (SHA-256)
// with fewer chunks sent on the retry than the file has: the receiver keeps
// the acknowledged chunks across the kill and assigns only the rest (the
// assignments and the chunks each slot sent are read from A's log). Both
// windows share one display; B listens on its own port and is dialled at
// 127.0.0.2; discovery is off, so B is put into A's list of discovered
// devices, which enables the card's resume button, as B's announce would.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { acceptOffer, connectByAddress } from '../support/window/chat_steps.mjs'
import { MiB, cardOf, randomFile, sha256, waitCard } from '../support/window/conversation.mjs'
import { shots, skipReason } from './common.mjs'

const skip = skipReason()
const NAME = 'resumed.bin'
const SIZE = 384 * MiB

// From A's log, lines `from` on, for `taskId`: the chunks the receiver assigned to A's slots
// and the chunks the slots sent before their EndFile.
async function chunkCounts(win, taskId, from) {
  const lines = (await readFile(join(win.folders.base, 'window.log'), 'utf8')).split('\n').slice(from)
  const sum = (pattern) => lines.reduce((n, line) => n + Number(line.match(pattern)?.[1] ?? 0), 0)
  return {
    assigned: sum(new RegExp(`Pool slot \\d+ assigned (\\d+) chunks for task ${taskId}\\b`)),
    sent: sum(new RegExp(`Pool slot \\d+ sent EndFile: task=${taskId} .*chunks_sent=(\\d+)`)),
  }
}
const logLines = async (win) => (await readFile(join(win.folders.base, 'window.log'), 'utf8')).split('\n').length

describe('a send resumed after the receiver was killed midway', { skip, timeout: 600_000 }, () => {
  let harness
  let a
  let b
  let retried = [] // A's progress events of the retry

  before(async () => {
    harness = await WindowHarness.create('resume')
    // A logs at debug: the retry's assignments and EndFiles are counted from its per-file lines.
    a = await harness.launch('A', { env: { SPDLOG_LEVEL: 'debug' } })
    b = await harness.launch('B')
  })
  after(async () => harness?.close())

  it('completes from what B already holds, matching by SHA-256', async () => {
    const path = join(a.folders.base, 'outbox', NAME)
    await mkdir(join(a.folders.base, 'outbox'), { recursive: true })
    await randomFile(path, SIZE)
    const want = await sha256(path)
    await connectByAddress(a, b)
    await a.page.record('transfer-progress')

    a.queueDialogAnswer([path])
    await a.page.click('[data-testid="file-button"]')
    await a.page.click('[data-testid="menu-send-file"]')
    await a.page.waitFor('[data-pending-card]', { what: 'the staged file' })
    await a.page.click('[data-testid="chat-input"]')
    await a.page.press('Enter')
    await b.page.waitFor('[data-testid="contact-row"]', { timeoutMs: 60_000, what: "A in B's contact list" })
    await b.page.click('[data-testid="contact-row"]')
    await waitCard(b, NAME, (c) => c.action === 'answer', "B's offer card")
    await acceptOffer(b, NAME)

    // Midway: a quarter of the file acknowledged, then B is killed.
    const midway = await until(
      () => a.page.events('transfer-progress'),
      (events) => events.some((e) => e.bytesSent >= SIZE / 4),
      'a quarter of the file sent',
      { timeoutMs: 120_000, everyMs: 50 },
    )
    const taskId = midway.at(-1).taskId
    const totalChunks = midway.at(-1).totalChunks
    await b.stop({ signal: 'SIGKILL' })
    const killedAt = Math.max(...(await a.page.events('transfer-progress')).map((e) => e.bytesSent))
    assert.ok(killedAt < SIZE, `B was killed before the end (${killedAt} of ${SIZE} bytes)`)
    // A stream that closed without B saying goodbye may be a link that comes back: A's card
    // waits for B (or offers the resume at once where the kill reads as B's end).
    await waitCard(
      a,
      NAME,
      (c) => c.action === 'resume' || c.status === 'paused_network_unstable',
      "A's card waiting for B or offering the resume",
      60_000,
    )

    b = await harness.launch('B')
    await b.page.waitFor('[data-testid="contact-row"]', { timeoutMs: 60_000, what: "A in B's contact list after the restart" })
    await b.page.click('[data-testid="contact-row"]')
    const bCard = await waitCard(b, NAME, () => true, "B's card after the restart")
    // B came back as a new instance: what waited for it can only go on by a retry.
    await waitCard(a, NAME, (c) => c.action === 'resume', "A's card offering the resume", 60_000)
    console.log(`after the kill: A's card ${JSON.stringify(await cardOf(a, NAME))}, B's card ${JSON.stringify(bCard)}`)

    // The card's resume button is enabled while B is in A's discovered list. With discovery
    // off that list stays empty even with a live session, so B is put into it as an announce
    // of B's would (a refresh of the list takes it out again: then once more).
    const bInfo = await b.page.invoke('get_device_info')
    const discover = () =>
      a.page.evaluate((device) => {
        const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('discovery')
        if (!store.devices.some((d) => d.id === device.id)) store.devices = [...store.devices, device]
        return document.querySelector('[data-testid="file-resume"]')?.disabled === false
      }, bInfo)
    await until(discover, (v) => v, 'the resume button enabled', { timeoutMs: 30_000, everyMs: 200 })
    await shots(harness, a, 'interrupted')
    await shots(harness, b, 'interrupted')

    const seenBefore = (await a.page.events('transfer-progress')).length
    const logFrom = await logLines(a)
    await until(
      async () => {
        if ((await cardOf(a, NAME))?.status !== 'interrupted') return true
        if (await discover()) await a.page.click(`#${(await cardOf(a, NAME)).id} [data-testid="file-resume"]`)
        return (await cardOf(a, NAME))?.status !== 'interrupted'
      },
      (v) => v,
      "A's resume taken",
      { timeoutMs: 30_000, everyMs: 500 },
    )
    // The retried offer carries auto-accept; should B's card ask anyway, B accepts.
    await until(
      async () => [await cardOf(a, NAME), await cardOf(b, NAME)],
      ([ca, cb]) => ca?.action === 'progress' || ca?.status === 'completed' || cb?.action === 'answer',
      'the retry under way or asking B',
      { timeoutMs: 30_000, everyMs: 200 },
    ).catch(() => {})
    if ((await cardOf(b, NAME))?.action === 'answer') {
      console.log('B was asked again for the retried offer')
      await acceptOffer(b, NAME)
    }
    for (const win of [a, b]) await waitCard(win, NAME, (c) => c.status === 'completed', `${win.name}: completed after the retry`, 180_000)
    await shots(harness, a, 'completed')
    await shots(harness, b, 'completed')

    assert.equal(await sha256(join(b.folders.receiveDir, NAME)), want)
    retried = (await a.page.events('transfer-progress')).slice(seenBefore).filter((e) => e.taskId === taskId)
    const { assigned, sent } = await chunkCounts(a, taskId, logFrom)
    const chunk = SIZE / totalChunks
    console.log(
      `killed at ${killedAt} of ${SIZE} bytes; retry: first progress ${retried[0]?.bytesSent} bytes, ` +
        `${assigned} of ${totalChunks} chunks assigned, ${sent} sent (${sent * chunk} bytes)`,
    )
    assert.ok(retried.length > 0, 'progress of the retry')
    assert.ok(retried[0].bytesSent > 0, `the retry starts above zero (${retried[0].bytesSent})`)
    assert.ok(sent > 0 && sent === assigned, `the retry sent what B asked for (${sent} of ${assigned} assigned)`)
    assert.ok(sent * chunk < SIZE, `fewer bytes sent on the retry than the file (${sent * chunk} of ${SIZE})`)
  })

  // A's stored count took in the chunks its slots had written but B had not acknowledged when
  // it was killed; B asks for those again. The retry's progress goes on from what B's
  // assignments say it holds, so it never passes the file's size.
  it('keeps the progress of the retry within the file', () => {
    assert.ok(retried.length > 0, 'progress of the retry')
    const over = retried.filter((e) => e.bytesSent > e.totalBytes || e.completedChunks > e.totalChunks)
    assert.deepEqual(over, [], 'progress past the file')
  })
})
