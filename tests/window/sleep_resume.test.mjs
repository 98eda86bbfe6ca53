// Transfers the system's sleep paused, resumed from the window: the window and
// a node exchange a file each way, and while both run the window pauses every
// transfer of the session locally with the reason "system_sleep", as its
// will-sleep task does. Both of the window's cards then read paused and offer
// Resume beside Cancel transfer; one click on Resume (the resume of the
// session's own pauses) takes both up again, and both files arrive whole
// (SHA-256).

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdir, open } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { contactRow, sendStaged, stageThroughFileMenu, waitConversationSettled } from '../support/window/chat_steps.mjs'
import { MiB, cardOf, sha256, waitCard } from '../support/window/conversation.mjs'
import { connectedNode, shots, skipReason } from './common.mjs'

const skip = skipReason({ needsNode: true })
// Large enough that both transfers are still running when the pause goes in a
// moment after their first bytes; sparse but for random blocks along it, so a
// chunk put in the wrong place shows in the digest.
const SIZE = 2048 * MiB

async function spottedFile(path) {
  const file = await open(path, 'w')
  await file.truncate(SIZE)
  for (let k = 0; k < 8; k++) await file.write(randomBytes(MiB), 0, MiB, k * 256 * MiB + k * 12_345)
  await file.close()
  return path
}

describe('transfers paused by the system sleep, resumed from the card', { skip, timeout: 600_000 }, () => {
  let harness
  let win
  let peer

  before(async () => {
    harness = await WindowHarness.create('sleep-resume')
    win = await harness.launch('sleeper')
    peer = await connectedNode(harness, win, 'Waker')
  })
  after(async () => harness?.close())

  it('shows Resume on both paused cards; one click resumes both and the files arrive whole', async () => {
    const { node, nodeSession, windowSession } = peer
    await win.page.waitFor(contactRow('device_test_waker'), { timeoutMs: 20_000, what: 'the node in the contact list' })
    await win.page.click(contactRow('device_test_waker'))
    await waitConversationSettled(win)
    await win.page.record('incoming-message')

    await mkdir(join(win.folders.base, 'outbox'), { recursive: true })
    const outgoing = await spottedFile(join(win.folders.base, 'outbox', 'to-node.bin'))
    const incoming = await spottedFile(join(node.dir, 'to-window.bin'))
    const want = { out: await sha256(outgoing), in: await sha256(incoming) }

    await stageThroughFileMenu(win, 'file', outgoing)
    await sendStaged(win)
    const offered = await node.call('send_file', { sessionId: nodeSession, filePath: incoming })
    const atNode = await node.waitEvent('incoming-message', (m) => m.msg_type === 'file' && m.payload.includes('to-node.bin'), { timeoutMs: 60_000 })
    const sent = { task_id: JSON.parse(atNode.payload.payload).task_id }
    await until(
      async () => (await win.page.events('incoming-message')).some((m) => m.payload.includes(offered.task_id)),
      Boolean,
      "the node's offer in the window",
      { timeoutMs: 60_000 },
    )

    // The pause goes in from the page as soon as both transfers have moved bytes, the way the
    // will-sleep task pauses every open session.
    await win.page.evaluate(
      (tasks, sessionId) => {
        const moved = new Set()
        window.__sleepPause = null
        window.__varrowickIpc.listen('transfer-progress', ({ payload }) => {
          if (payload.bytesSent > 0 && tasks.includes(payload.taskId)) moved.add(payload.taskId)
          if (moved.size < tasks.length || window.__sleepPause) return
          window.__sleepPause = window.__varrowickIpc.invoke('mark_paused_local', { sessionId, reason: 'system_sleep' }).then(
            () => 'ok',
            (err) => String(err),
          )
        })
      },
      [sent.task_id, offered.task_id],
      windowSession,
    )
    await node.call('respond_to_file', { sessionId: nodeSession, taskId: sent.task_id, accept: true, targetDir: null })
    await win.page.invoke('respond_to_file', { sessionId: windowSession, taskId: offered.task_id, accept: true, targetDir: null })
    assert.equal(
      await until(() => win.page.evaluate(() => window.__sleepPause), (v) => v !== null && v !== undefined, 'the pause', { timeoutMs: 60_000 }),
      'ok',
    )

    for (const name of ['to-node.bin', 'to-window.bin']) {
      const card = await waitCard(win, name, (c) => c.status === 'paused_local', `${name} paused in the window`)
      assert.equal(card.action, 'resumePaused', `${name}: ${JSON.stringify(card)}`)
      const buttons = await win.page.evaluate(
        (id) => [...document.querySelectorAll(`#${id} [data-testid="file-actions"] button`)].map((b) => [b.dataset.testid, b.disabled]),
        card.id,
      )
      assert.deepEqual(buttons, [
        ['file-resume', false],
        ['file-cancel-paused', false],
      ])
    }
    await shots(harness, win, 'paused')

    await win.page.click(`#${(await cardOf(win, 'to-node.bin')).id} [data-testid="file-resume"]`)
    for (const name of ['to-node.bin', 'to-window.bin']) {
      await waitCard(win, name, (c) => c.status === 'completed', `${name} completed after the resume`, 300_000)
    }
    await shots(harness, win, 'resumed')
    assert.equal(await sha256(join(node.receiveDir, 'to-node.bin')), want.out)
    assert.equal(await sha256(join(win.folders.receiveDir, 'to-window.bin')), want.in)
  })
})
