// The file commands in the real window, through the page's ipc module, with a
// node as the peer: an offer's thumbnail made by the desktop, the thumbnail
// and media-type commands, opening through the desktop's opener (the
// harness's recording xdg-open), a received desktop entry refused but shown
// in its folder; and a file each way with a node that the page dialled, both
// accepted, ending "completed" on both sides with the same bytes.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { connectedNode, shots, skipReason } from './common.mjs'

const skip = skipReason({ needsNode: true })
const MIB = 1024 * 1024

const sha256 = async (path) => createHash('sha256').update(await readFile(path)).digest('hex')

// A 24-bit BMP of `width` x `height` in one colour.
function bmp(width, height) {
  const row = Math.ceil((width * 3) / 4) * 4
  const out = Buffer.alloc(54 + row * height)
  out.write('BM', 0)
  out.writeUInt32LE(out.length, 2)
  out.writeUInt32LE(54, 10)
  out.writeUInt32LE(40, 14)
  out.writeInt32LE(width, 18)
  out.writeInt32LE(height, 22)
  out.writeUInt16LE(1, 26)
  out.writeUInt16LE(24, 28)
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) out.set([200, 120, 40], 54 + y * row + x * 3)
  }
  return out
}

describe('the file commands in the window', { skip, timeout: 300_000 }, () => {
  let harness
  let win
  let peer

  before(async () => {
    harness = await WindowHarness.create('files')
    win = await harness.launch('files')
    peer = await connectedNode(harness, win, 'FilesPeer')
  })
  after(async () => harness?.close())

  it('offers a picture with a thumbnail the desktop made, and makes thumbnails on demand', async () => {
    const picture = join(win.folders.dataDir, '..', 'outbox', 'wide.bmp')
    await mkdir(join(picture, '..'), { recursive: true })
    await writeFile(picture, bmp(1200, 600))
    const sent = await win.page.invoke('send_file', { sessionId: peer.windowSession, filePath: picture })
    const rows = await until(
      async () => win.page.invoke('list_messages', { sessionId: peer.windowSession, limit: 10, offset: 0 }),
      (list) => list.some((m) => m.id === sent.message_id),
      'the offer in the window\'s history',
    )
    const payload = JSON.parse(rows.find((m) => m.id === sent.message_id).payload)
    assert.equal(typeof payload.thumbnail_path, 'string', JSON.stringify(payload))
    const cached = await win.page.invoke('read_cached_thumbnail', { cacheName: payload.thumbnail_path })
    assert.ok(cached.startsWith('data:image/jpeg;base64,'))
    const made = await win.page.invoke('get_file_thumbnail', { fileName: 'wide.bmp', sourcePath: picture, savedPath: null, maxSize: 64 })
    assert.ok(made.startsWith('data:image/jpeg;base64,'))
    assert.equal(await win.page.invoke('get_file_media_type', { fileName: 'wide.BMP' }), 'image')
    assert.deepEqual(await win.page.invokeResult('read_cached_thumbnail', { cacheName: '../identity' }), { ok: false, error: 'Thumbnail not found' })
  })

  it('opens a file through the desktop, refuses a received desktop entry and shows it in its folder', async () => {
    await mkdir(win.folders.receiveDir, { recursive: true })
    await writeFile(join(win.folders.receiveDir, 'notes.txt'), 'notes')
    await writeFile(join(win.folders.receiveDir, 'run.desktop'), '[Desktop Entry]\nType=Application\nExec=true\n')
    const card = (fileName) => ({ fileName, sourcePath: null, savedPath: null })
    assert.equal(await win.page.invoke('open_file', card('../../notes.txt')), null)
    const refused = await win.page.invokeResult('open_file', card('run.desktop'))
    assert.equal(refused.ok, false)
    assert.match(refused.error, /^Not opening run\.desktop: it is a desktop entry/)
    assert.equal(await win.page.invoke('open_file_folder', card('run.desktop')), null)
    const opens = await until(() => win.externalOpens(), (list) => list.length >= 2, 'two opens by the desktop')
    assert.equal(opens[0], pathToFileURL(join(win.folders.receiveDir, 'notes.txt')).href)
    // No file manager on this session's bus: the folder itself is opened.
    assert.equal(opens[1].replace(/\/$/, ''), pathToFileURL(win.folders.receiveDir).href)
    assert.equal(opens.some((o) => o.endsWith('run.desktop')), false)
  })

  it('exchanges a file each way with a node the page dialled: both accepted, both "completed", the same bytes', async () => {
    const node = await harness.startNode('Exchanger')
    for (const event of ['incoming-message', 'message-updated']) await win.page.record(event)
    const from = node.events.length
    // 127.0.0.2: the window's own loopback address is refused as a self-connect.
    const connected = await win.page.invoke('connect_by_ip', { ip: '127.0.0.2', port: node.port })
    assert.deepEqual(Object.keys(connected), ['session_id', 'device_id', 'device_name', 'device_ip', 'device_port', 'device_platform'])
    assert.equal(connected.device_id, 'manual_127.0.0.2')
    assert.equal(connected.device_ip, '127.0.0.2')
    assert.equal(connected.device_port, node.port)
    const windowSession = connected.session_id
    const nodeSession = (await node.waitEvent('new-session', () => true, { from })).payload.session_id

    // Sizes off the chunk boundaries, random bytes so that a misplaced chunk shows in the digest.
    const toNode = join(win.folders.base, 'outbox', 'to-node.bin')
    await mkdir(join(toNode, '..'), { recursive: true })
    await writeFile(toNode, randomBytes(3 * MIB + 4099))
    const toWindow = join(node.dir, 'to-window.bin')
    await writeFile(toWindow, randomBytes(2 * MIB + 777))

    const sent = await win.page.invoke('send_file', { sessionId: windowSession, filePath: toNode })
    assert.match(sent.message_id, /^msg_/)
    assert.match(sent.task_id, /^task_/)
    await node.waitEvent('incoming-message', (m) => m.msg_type === 'file' && m.payload.includes(sent.task_id), { from })
    await node.call('respond_to_file', { sessionId: nodeSession, taskId: sent.task_id, accept: true, targetDir: null })

    const offered = await node.call('send_file', { sessionId: nodeSession, filePath: toWindow })
    const offer = await until(
      async () => (await win.page.events('incoming-message')).find((m) => m.payload.includes(offered.task_id)) ?? null,
      (m) => m !== null,
      'the node\'s offer in the window',
      { timeoutMs: 60_000 },
    )
    assert.equal(offer.msg_type, 'file')
    const answered = await win.page.invoke('respond_to_file', { sessionId: windowSession, taskId: offered.task_id, accept: true, targetDir: null })
    assert.equal(answered, null)

    const history = (list) => list.map((m) => [m.id, m.msg_type, m.direction, m.status])
    const finished = (list) => list.length === 2 && list.every((m) => m.status === 'completed')
    const windowRows = await until(
      () => win.page.invoke('list_messages', { sessionId: windowSession, limit: 10, offset: 0 }),
      finished,
      'both files "completed" in the window\'s history',
      { timeoutMs: 120_000, everyMs: 250 },
    )
    assert.deepEqual(history(windowRows), [
      [sent.message_id, 'file', 'outgoing', 'completed'],
      [offer.message_id, 'file', 'incoming', 'completed'],
    ])
    const nodeRows = await until(
      () => node.call('list_messages', { sessionId: nodeSession, limit: 10, offset: 0 }),
      finished,
      'both files "completed" in the node\'s history',
      { timeoutMs: 30_000, everyMs: 250 },
    )
    assert.deepEqual(
      nodeRows.map((m) => [m.direction, JSON.parse(m.payload).task_id]),
      [
        ['incoming', sent.task_id],
        ['outgoing', offered.task_id],
      ],
    )
    // The window's page was told of the end as well, not only its database.
    const updates = await win.page.events('message-updated')
    for (const id of [sent.message_id, offer.message_id]) {
      assert.ok(updates.some((u) => u.message_id === id && u.status === 'completed'), `no "completed" update for ${id}`)
    }

    const savedInWindow = JSON.parse(windowRows[1].payload).saved_path
    const savedInNode = JSON.parse(nodeRows[0].payload).saved_path
    assert.equal(savedInWindow, join(win.folders.receiveDir, 'to-window.bin'))
    assert.equal(savedInNode, join(node.receiveDir, 'to-node.bin'))
    assert.equal(await sha256(savedInNode), await sha256(toNode))
    assert.equal(await sha256(savedInWindow), await sha256(toWindow))
    await shots(harness, win, 'exchange-completed')
  })
})
