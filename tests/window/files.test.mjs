// The file commands in the real window, through the page's ipc module, with a
// node as the peer: an offer's thumbnail made by the desktop, the thumbnail
// and media-type commands, opening through the desktop's opener (the
// harness's recording xdg-open), a received desktop entry refused but shown
// in its folder.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { connectedNode, skipReason } from './common.mjs'

const skip = skipReason({ needsNode: true })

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
})
