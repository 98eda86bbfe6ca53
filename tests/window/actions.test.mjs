// Message actions between two windows: A sends a folder of 12 files of
// 256 MiB to B; while it travels, A's card opens the transfer details dialog,
// which polls the folder's counters and files in flight and shows workers,
// speed and time left (screenshots of both languages' default, Chinese).
// A then cancels the folder from its card through the confirmation. A
// 500 MiB file paused on A's side shows the peer pause on B's card and
// completes once A resumes. A text, a file and a folder of A's conversation
// with B, selected and forwarded from the multi-select bar, reach a third
// device, a headless node, as three texts in the conversation's order. Both
// windows share one display; B listens on its own port and is dialled at
// 127.0.0.2; discovery is off.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, open, stat, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import {
  acceptOffer,
  chooseFromMessageMenu,
  connectByAddress,
  sendStaged,
  sendText,
  stageThroughFileMenu,
  waitForBubble,
} from '../support/window/chat_steps.mjs'
import { MiB, cardOf, makeFolder, waitCard } from '../support/window/conversation.mjs'
import { chooseLanguage, chooseTheme, closeSettings, openSettings } from '../support/window/settings_steps.mjs'
import { connectedNode, shots, skipReason } from './common.mjs'

const skip = skipReason()

describe('the transfer details dialog of a folder in flight', { skip, timeout: 600_000 }, () => {
  let harness
  let a
  let b

  before(async () => {
    harness = await WindowHarness.create('actions')
    a = await harness.launch('A')
    b = await harness.launch('B')
  })
  after(async () => harness?.close())

  it('shows workers, speed and time left while the folder travels, then stops with the cancel', async () => {
    const folder = join(a.folders.base, 'outbox', 'footage')
    await mkdir(folder, { recursive: true })
    // Sparse files: quick to make, and 3 GiB keep loopback busy long enough to look.
    for (let i = 0; i < 12; i++) {
      const file = await open(join(folder, `clip${String(i).padStart(2, '0')}.bin`), 'w')
      await file.truncate(256 * MiB)
      await file.close()
    }
    await connectByAddress(a, b)

    await stageThroughFileMenu(a, 'folder', folder)
    await sendStaged(a)

    await b.page.waitFor('[data-testid="contact-row"]', { timeoutMs: 60_000, what: "A in B's contact list" })
    await b.page.click('[data-testid="contact-row"]')
    await waitCard(b, 'footage', (c) => c.action === 'answer', "B's offer card")
    await acceptOffer(b, 'footage')

    await waitCard(a, 'footage', (c) => c.action === 'progress', "A's progress", 30_000)
    // The card redraws with every progress event; a click that lands during a redraw is lost,
    // so the button is clicked again until the dialog is up.
    await until(
      async () => {
        const open = await a.page.evaluate(() => !!document.querySelector('[data-testid="transfer-details"][data-mode="folder"]'))
        if (!open) await a.page.click(`#${(await cardOf(a, 'footage')).id} [data-testid="file-details"]`)
        return open
      },
      (open) => open,
      'the details dialog',
      { timeoutMs: 60_000, everyMs: 500 },
    )
    const look = () =>
      a.page.evaluate(() => ({
        line1: document.querySelector('[data-testid="details-line1"]')?.textContent.replace(/\s+/g, ' ').trim() ?? '',
        line2: document.querySelector('[data-testid="details-line2"]')?.textContent.replace(/\s+/g, ' ').trim() ?? '',
        workers: document.querySelectorAll('[data-testid="worker-row"]').length,
        finished: document.querySelector('[data-testid="transfer-details"]')?.dataset.finished,
      }))
    // A speed in line 1, a time left in line 2 (预计剩余 and a duration), files in flight.
    const seen = await until(
      look,
      (l) => l.workers >= 1 && /\/s ·/.test(l.line1) && /预计剩余 (\d+ 小时 )?(\d+ 分 )?\d+ 秒/.test(l.line2),
      'workers, speed and time left',
      { timeoutMs: 30_000, everyMs: 100 },
    )
    await shots(harness, a, 'details-folder')
    assert.equal(seen.finished, 'false')
    assert.match(seen.line1, /^\d+(\.\d+)? (B|KB|MB|GB) \/ 3\.00 GB · /)

    await a.page.click('[data-testid="details-close"]')
    await a.page.click(`#${(await cardOf(a, 'footage')).id} [data-testid="file-cancel"]`)
    await a.page.waitFor('[data-testid="confirm-text"]', { what: 'the cancel confirmation' })
    await a.page.click('[data-testid="confirm-ok"]')
    await waitCard(a, 'footage', (c) => c.status === 'cancelled', "A's card cancelled")
    await waitCard(b, 'footage', (c) => c.status === 'cancelled_by_peer' || c.status === 'cancelled', "B's card cancelled")
    // Whether the slot-redial banner follows a cancel on the cancelling side, for the record.
    const banner = await until(
      () => a.page.evaluate(() => !!document.querySelector('[data-testid="banner-slots"]')),
      (v) => v,
      'the slot banner',
      { timeoutMs: 5_000, everyMs: 100 },
    ).catch(() => false)
    console.log(`slot banner on A after the cancel: ${banner}`)
    await shots(harness, a, 'after-cancel')
  })

  it('a 500 MiB file paused on A shows the peer pause on B and completes after the resume', async () => {
    const path = join(a.folders.base, 'outbox', 'paused.bin')
    const file = await open(path, 'w')
    await file.truncate(500 * MiB)
    await file.close()
    await stageThroughFileMenu(a, 'file', path)
    await sendStaged(a)
    await waitCard(b, 'paused.bin', (c) => c.action === 'answer', "B's offer card")
    await acceptOffer(b, 'paused.bin')
    await waitCard(a, 'paused.bin', (c) => c.action === 'progress', "A's progress", 30_000)

    // The card has no pause button: A pauses its session as a screen lock does.
    const sessionId = await a.page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('session').activeSessionId)
    await a.page.invoke('mark_paused_local', { sessionId, reason: 'screen_locked' })
    await waitCard(a, 'paused.bin', (c) => c.status === 'paused_local', "A's card paused")
    await waitCard(b, 'paused.bin', (c) => c.status === 'paused_peer', "B's card shows the peer pause")
    await shots(harness, b, 'peer-paused')
    await a.page.invoke('mark_resumed_local', { sessionId })
    for (const win of [a, b]) await waitCard(win, 'paused.bin', (c) => c.status === 'completed', `${win.name}: completed after the resume`, 120_000)
    const received = await stat(join(b.folders.receiveDir, 'paused.bin'))
    assert.equal(received.size, 500 * MiB)
  })
})

describe('forwarding several selected messages to a third device', { skip: skipReason({ needsNode: true }), timeout: 600_000 }, () => {
  let harness
  let a
  let b

  before(async () => {
    harness = await WindowHarness.create('actions-forward')
    a = await harness.launch('A')
    b = await harness.launch('B')
  })
  after(async () => harness?.close())

  /** The texts the node has received from A so far, in the order they came. */
  const receivedTexts = (node, from) =>
    node.events
      .slice(from)
      .filter((e) => e.event === 'incoming-message' && e.payload.msg_type === 'text')
      .map((e) => JSON.parse(e.payload.payload).text)

  /** Ticks the row of the file card `name` in the multi-select mode with a click on its name. */
  const tick = async (name) => a.page.click(`#${(await cardOf(a, name)).id} [data-testid="file-name"]`)

  /** The bar's forward to the node, as a person would; waits for A's toast and the mode's end and
   *  returns the toast's text (it goes after 1,500 ms: shot at once). */
  async function forwardToNode(label) {
    // The toast read below must be this forward's, not one still shown from the last.
    await a.page.waitFor(() => !document.querySelector('[data-testid="toast-info"]'), { what: "A's earlier toast gone", timeoutMs: 30_000 })
    await a.page.click('[data-testid="bar-forward"]')
    await a.page.waitFor('[data-testid="forward-target"]', { what: "the node in A's forward dialog", timeoutMs: 30_000 })
    await shots(harness, a, `${label}-dialog`)
    await a.page.click('[data-testid="forward-target"] span', { text: 'Relay' })
    const toast = await until(
      () => a.page.evaluate(() => document.querySelector('[data-testid="toast-info"]')?.textContent.trim() ?? ''),
      (t) => t !== '',
      "A's toast",
      { timeoutMs: 30_000, everyMs: 20 },
    )
    await shots(harness, a, `${label}-toast`)
    await a.page.waitFor(() => !document.querySelector('[data-testid="multi-select-bar"]') && !document.querySelector('[data-testid="row-check"]'), {
      what: "A's multi-select mode ended",
    })
    return toast
  }

  it('a text, a file and a folder selected on A reach the node as three texts in the conversation order', async () => {
    const outbox = join(a.folders.base, 'outbox')
    await mkdir(outbox, { recursive: true })
    await writeFile(join(outbox, 'budget.bin'), Buffer.alloc(64 * 1024, 7))
    await makeFolder(join(outbox, 'album'), 6)
    await connectByAddress(a, b)
    await sendText(a, 'Minutes of Monday')
    await waitForBubble(a, 'Minutes of Monday')
    await b.page.waitFor('[data-testid="contact-row"]', { timeoutMs: 60_000, what: "A in B's contact list" })
    await b.page.click('[data-testid="contact-row"]')
    for (const [kind, name] of [
      ['file', 'budget.bin'],
      ['folder', 'album'],
    ]) {
      await stageThroughFileMenu(a, kind, join(outbox, name))
      await sendStaged(a)
      await waitCard(b, name, (c) => c.action === 'answer', `B's offer of ${name}`)
      await acceptOffer(b, name)
      await waitCard(a, name, (c) => c.status === 'completed', `A's ${name} completed`, 120_000)
    }

    const { node } = await connectedNode(harness, a, 'Relay')
    const from = node.events.length
    // The folder first, from its menu; then the text and the file: ticked out of the list's order.
    await chooseFromMessageMenu(a, `#${(await cardOf(a, 'album')).id} [data-testid="file-card"]`, 'multiSelect')
    await a.page.click('[data-testid="text-bubble"]', { text: 'Minutes of Monday' })
    await tick('budget.bin')
    await a.page.waitFor(() => document.querySelector('[data-testid="multi-select-bar"]')?.dataset.count === '3', { what: 'three selected on A' })
    await shots(harness, a, 'forward-bar')

    // Escape leaves the forward dialog and keeps the selection.
    await a.page.click('[data-testid="bar-forward"]')
    await a.page.waitFor('[data-testid="forward-dialog"]', { what: "A's forward dialog" })
    await a.page.press('Escape')
    await a.page.waitFor(() => !document.querySelector('[data-testid="forward-dialog"]'), { what: 'the dialog closed by Escape' })
    assert.equal(await a.page.evaluate(() => document.querySelector('[data-testid="multi-select-bar"]').dataset.count), '3')

    assert.equal(await forwardToNode('forward'), '已转发')
    const texts = await until(
      async () => receivedTexts(node, from),
      (t) => t.length >= 3,
      'three texts at the node',
      { timeoutMs: 60_000 },
    )
    assert.deepEqual(texts, ['Minutes of Monday', 'budget.bin', 'album'])

    // Once more in English and the dark theme: the file and the text, the file ticked first.
    await openSettings(a)
    await chooseLanguage(a, 'en')
    await chooseTheme(a, 'dark')
    await a.page.waitFor('html.dark [data-testid="rail-settings"]', { what: 'A dark' })
    await closeSettings(a)
    await chooseFromMessageMenu(a, `#${(await cardOf(a, 'budget.bin')).id} [data-testid="file-card"]`, 'multiSelect')
    await a.page.click('[data-testid="text-bubble"]', { text: 'Minutes of Monday' })
    await a.page.waitFor(() => document.querySelector('[data-testid="multi-select-bar"]')?.dataset.count === '2', { what: 'two selected on A' })
    await shots(harness, a, 'forward-bar-en-dark')
    assert.equal(await forwardToNode('forward-en-dark'), 'Forwarded')
    const more = await until(
      async () => receivedTexts(node, from),
      (t) => t.length >= 5,
      'two more texts at the node',
      { timeoutMs: 60_000 },
    )
    assert.deepEqual(more.slice(3), ['Minutes of Monday', 'budget.bin'])
  })
})
