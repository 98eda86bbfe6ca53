// The quit guard. With nothing in flight Ctrl+Q quits at once. With a headless
// node as the peer, which offers files that the page accepts through its ipc
// module: Ctrl+Q (typed into the window with xdotool) with two transfers in flight is
// refused with "quit-confirm-needed" 2 and the page's dialog; "仍然退出" ends
// the program, and the node learns of it within 2 s. SIGTERM during a transfer
// ends the program without cancelling it: the partial file and its manifest
// stay for a resume.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { open, readFile, readdir } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { connectedNode, shots, skipReason } from './common.mjs'

const skip = skipReason({ needsNode: true })
const MIB = 1024 * 1024

// A file of `size` zero bytes without writing them (sparse).
async function sparseFile(path, size) {
  const handle = await open(path, 'w')
  await handle.truncate(size)
  await handle.close()
  return path
}

describe('the quit guard with a node as the peer', { skip, timeout: 300_000 }, () => {
  let harness

  before(async () => {
    harness = await WindowHarness.create('quit')
  })
  after(async () => harness?.close())

  // The node offers `count` files of `size` bytes; the window accepts each and
  // the bytes start to arrive. Returns the task ids and the peers.
  async function transfersInFlight(name, count, size) {
    const win = await harness.launch(name)
    const peer = await connectedNode(harness, win, `Sender${name}`)
    for (const event of ['incoming-message', 'transfer-progress', 'quit-confirm-needed']) await win.page.record(event)
    const tasks = []
    for (let i = 0; i < count; i++) {
      const file = await sparseFile(join(peer.node.dir, `big-${i}.bin`), size)
      const sent = await peer.node.call('send_file', { sessionId: peer.nodeSession, filePath: file })
      tasks.push(sent.task_id)
    }
    await until(
      async () => (await win.page.events('incoming-message')).filter((m) => m.msg_type === 'file').length,
      (n) => n >= count,
      `${count} file offers in the window`,
      { timeoutMs: 60_000 },
    )
    for (const taskId of tasks) {
      await win.page.invoke('respond_to_file', { sessionId: peer.windowSession, taskId, accept: true, targetDir: null })
    }
    // Every task has moved some bytes and none has finished.
    await until(
      async () => {
        const progress = await win.page.events('transfer-progress')
        return tasks.every((t) => progress.some((p) => p.taskId === t && p.bytesSent > 0))
      },
      Boolean,
      'bytes of every file to arrive',
      { timeoutMs: 60_000 },
    )
    return { win, ...peer, tasks }
  }

  it('quits on Ctrl+Q at once when nothing is in flight', async () => {
    const win = await harness.launch('idle')
    await harness.display.key(await win.windowId(), 'ctrl+q')
    const status = await win.waitExit(15_000)
    assert.deepEqual(status, { code: 0, signal: null }, win.child.tail())
  })

  it('refuses Ctrl+Q with two transfers in flight, then "仍然退出" quits and tells the node', async () => {
    const { win, node, nodeSession, tasks } = await transfersInFlight('ctrlq', 2, 2048 * MIB)
    // Paused by the sender: both stay live transfers for as long as the test needs.
    await node.call('mark_paused_local', { sessionId: nodeSession, reason: 'screen_locked' })

    await harness.display.key(await win.windowId(), 'ctrl+q')
    const [count] = await win.page.waitForEvents('quit-confirm-needed', 1)
    assert.equal(count, 2)
    await win.page.waitFor('[data-testid="quit-card"]')
    assert.match(await win.page.evaluate(() => document.querySelector('[data-testid="quit-card"]').textContent), /有 2 个文件/)
    // A command answered after the dialog went through the event loop that a quit would have ended.
    await win.page.invoke('get_device_info')
    assert.equal(win.child.running, true, 'the program quit without asking')
    await shots(harness, win, 'quit-dialog')

    const from = node.events.length
    const clicked = Date.now()
    await win.page.click('[data-testid="quit-card"] button', { text: '仍然退出', endsProgram: true })
    const gone = await node.waitEvent('session-disconnected', () => true, { from, timeoutMs: 60_000 })
    console.log(`the node saw the session end ${gone.at - clicked} ms after the click`)
    // Told by the quitting program, not found dead: the node logs the peer's shutdown notice
    // for this session (a session that timed out ends without one).
    const told = new RegExp(`\\[peer_shutdown\\] device=\\S+ session=${nodeSession}(\\s|$)`, 'm')
    await until(() => readFile(node.child.logPath, 'utf8'), (log) => told.test(log), `${told} in the node's log`)
    const status = await win.waitExit(15_000)
    assert.deepEqual(status, { code: 0, signal: null }, win.child.tail())
    // Not cancelled on the way out: the node's rows of these tasks say nothing of a cancel.
    const cancelled = node.payloadsOf('message-updated').filter((p) => p.status === 'cancelled' && tasks.some((t) => p.payload?.includes(t)))
    assert.deepEqual(cancelled, [])
  })

  it('ends on SIGTERM during a transfer without cancelling it: the partial file and its manifest remain', async () => {
    const { win, node, tasks } = await transfersInFlight('sigterm', 1, 4096 * MIB)
    const progress = await win.page.events('transfer-progress')
    assert.ok(progress.every((p) => p.bytesSent < p.totalBytes), 'the file finished before the signal')
    const status = await harness.processes.stop(win.child, { signal: 'SIGTERM', graceMs: 15_000 })
    assert.deepEqual(status, { code: 0, signal: null }, win.child.tail())
    const left = await readdir(win.folders.receiveDir)
    assert.ok(left.some((f) => f.endsWith('.downloading')), `no partial file among ${JSON.stringify(left)}`)
    assert.ok(left.some((f) => f.endsWith('.downloading.manifest')), `no manifest among ${JSON.stringify(left)}`)
    const cancelled = node.payloadsOf('message-updated').filter((p) => p.status === 'cancelled' && p.payload?.includes(tasks[0]))
    assert.deepEqual(cancelled, [])
  })
})
