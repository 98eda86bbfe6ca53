// The page's stores follow a headless node as the peer: the session it
// announces, the text it sends into the open conversation and its unread
// count, of a device among the contacts (so the badge and tray total is 1),
// which the tray's tooltip shows as a desktop's tray reads it (a tray host on
// a private session bus) until the page marks the text read.
// An offer whose "auto_accept" the
// window will not honour reaches the page without it and waits for the user.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { connectedNode, shots, skipReason } from './common.mjs'

const skip = skipReason({ needsNode: true, needsTrayHost: true })

/** Reads (or calls) the page's stores through the Vue application on #app. */
function stores(win, fn, ...args) {
  return win.page.evaluate(
    `((fn, args) => {
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
      const store = (id) => pinia._s.get(id)
      return fn(store, ...args)
    })(${fn}, ${JSON.stringify(args)})`,
  )
}

describe('the page\'s stores with a node as the peer', { skip, timeout: 240_000 }, () => {
  let harness

  before(async () => {
    harness = await WindowHarness.create('stores')
  })
  after(async () => harness?.close())

  it('hold the session and the text, and count it unread for a contact', async () => {
    const tray = await harness.startStatusNotifierTray()
    const win = await harness.launch('text', { env: tray.env })
    // The page pushes its total at start.
    await tray.waitTooltip('Quellet')
    const peer = await connectedNode(harness, win, 'Texter')
    const deviceId = peer.node.ready.device_id
    await until(
      () => stores(win, (store, s) => store('session').incomingSessions.some((e) => e.sessionId === s), peer.windowSession),
      Boolean,
      'the announced session in the session store',
    )
    // The conversation is open (as selecting the contact makes it) and the user is not at the window.
    await stores(win, (store, s, d) => store('session').setActiveSession(s, d), peer.windowSession, deviceId)

    await peer.node.call('send_text', { sessionId: peer.nodeSession, text: 'hello from the node' })
    const state = await until(
      () =>
        stores(
          win,
          (store, d) => ({
            messages: store('session').messages.map((m) => [m.msg_type, m.payloadParsed.text, m.direction]),
            sessions: store('session').sessions.map((s) => s.peer_device_id),
            unread: store('unread').unreadFor(d),
            contact: store('discovery').contacts.some((c) => c.device.id === d),
          }),
          deviceId,
        ),
      (s) => s.messages.length === 1 && s.unread === 1 && s.contact && s.sessions.includes(deviceId),
      'the text in the stores',
      { timeoutMs: 60_000 },
    )
    assert.deepEqual(state.messages, [['text', 'hello from the node', 'incoming']])
    await tray.waitTooltip('Quellet (1 条未读)')
    await shots(harness, win, 'text-unread')

    await win.page.invoke('mark_read', { peerDeviceId: deviceId })
    await until(() => stores(win, (store, d) => store('unread').unreadFor(d), deviceId), (n) => n === 0, 'unread 0 in the store')
    await tray.waitTooltip('Quellet')
    await win.stop()
  })

  it('shows a re-sent offer the window never accepted as an offer, without the peer\'s auto_accept', async () => {
    const win = await harness.launch('offer')
    const peer = await connectedNode(harness, win, 'Offerer')
    for (const event of ['incoming-message', 'file-response']) await win.page.record(event)
    const file = join(peer.node.dir, 'note.txt')
    await writeFile(file, 'twelve bytes')
    const sent = await peer.node.call('send_file', { sessionId: peer.nodeSession, filePath: file })
    const [first] = await win.page.waitForEvents('incoming-message', 1, { timeoutMs: 60_000 })
    await stores(win, (store, s) => store('session').setActiveSession(s, null), peer.windowSession)

    // The first offer goes from the window's history; the node offers the task again.
    await peer.node.call('cancel_transfer', { taskId: sent.task_id, sessionId: peer.nodeSession })
    await win.page.invoke('delete_message', { messageId: first.message_id })
    await peer.node.call('retry_transfer', { sessionId: peer.nodeSession, messageId: sent.message_id })
    const offers = await win.page.waitForEvents('incoming-message', 2, { timeoutMs: 60_000 })
    const again = offers[1]
    assert.equal(JSON.parse(again.payload).task_id, sent.task_id)
    assert.equal('auto_accept' in JSON.parse(again.payload), false, again.payload)

    // The window takes the auto_accept out as it stores the offer, before it announces it: no
    // accept of its own can follow the announcement, so its state can be read at once.
    const rows = await win.page.invoke('list_messages', { sessionId: peer.windowSession, limit: 30, offset: 0 })
    const row = rows.find((m) => m.id === again.message_id)
    assert.equal(row?.status, 'received')
    assert.equal('auto_accept' in JSON.parse(row.payload), false)
    const shown = await until(
      () => stores(win, (store, id) => store('session').messages.find((m) => m.id === id)?.status ?? null, again.message_id),
      (status) => status !== null,
      "the second offer in the page's store",
    )
    assert.equal(shown, 'received')
    assert.equal((await win.page.events('file-response')).some((r) => r.accepted === true), false)
    await shots(harness, win, 'offer-awaiting')
    await win.stop()
  })
})
