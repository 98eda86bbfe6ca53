// A picture travels back through the clipboard between two windows on one X
// display: A sends a PNG to B, B puts its received copy on the clipboard with
// the copy entry of the card's message menu (the file URL and the picture),
// A pastes with Ctrl+V typed into its window, the page stages the copied file
// by its path, and A sends it back; B's second copy matches by SHA-256. B
// listens on its own port and is dialled at 127.0.0.2; discovery is off.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { acceptOffer, chooseFromMessageMenu, connectByAddress, contactRow } from '../support/window/chat_steps.mjs'
import { shots, skipReason } from './common.mjs'

const skip = skipReason()
const sha256 = async (path) => createHash('sha256').update(await readFile(path)).digest('hex')

// CRC-32 of PNG chunks.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length)
  out.writeUInt32BE(data.length, 0)
  out.write(type, 4, 'latin1')
  data.copy(out, 8)
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length)
  return out
}
/** An RGB PNG of `width` x `height` with a gradient. */
function png(width, height) {
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  const rows = Buffer.alloc((width * 3 + 1) * height)
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set([x % 256, y % 256, (x + y) % 256], y * (width * 3 + 1) + 1 + x * 3)
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))])
}

/** The file cards of a window's open conversation: row id, name and status. */
const cards = (win) =>
  win.page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="message-row"]')].flatMap((row) => {
      const card = row.querySelector('[data-testid="file-card"]')
      return card ? [{ id: row.id, name: card.querySelector('[data-testid="file-name"]').getAttribute('title'), status: card.dataset.status, action: card.dataset.action ?? null }] : []
    }),
  )

describe('a picture copied in one window is pasted into the other and sent back', { skip, timeout: 300_000 }, () => {
  let harness
  let a
  let b

  before(async () => {
    harness = await WindowHarness.create('staging')
    a = await harness.launch('A')
    b = await harness.launch('B')
  })
  after(async () => harness?.close())

  it('B copies its received picture, A pastes it with Ctrl+V, stages and sends it; B gets the same bytes', async () => {
    const aId = (await a.page.invoke('get_device_info')).id
    await connectByAddress(a, b)

    // A sends the picture; B opens the conversation and accepts it.
    const outbox = join(a.folders.base, 'outbox')
    await mkdir(outbox, { recursive: true })
    const original = join(outbox, 'gradient.png')
    await writeFile(original, png(320, 200))
    a.queueDialogAnswer([original])
    await a.page.click('[data-testid="file-button"]')
    await a.page.click('[data-testid="menu-send-file"]')
    await a.page.waitFor('[data-pending-card]', { what: 'the staged picture' })
    await a.page.click('[data-testid="chat-input"]')
    await a.page.press('Enter')
    await b.page.waitFor(contactRow(aId), { timeoutMs: 60_000, what: "A in B's contacts" })
    await b.page.click(contactRow(aId))
    const offered = await until(() => cards(b), (list) => list.some((c) => c.action === 'answer'), "B's offer card", { timeoutMs: 30_000, everyMs: 200 })
    await acceptOffer(b, 'gradient.png')
    await until(() => cards(b), (list) => list.length === 1 && list[0].status === 'completed', "B's copy completed", { timeoutMs: 60_000, everyMs: 200 })
    const received = join(b.folders.receiveDir, 'gradient.png')
    assert.equal(await sha256(received), await sha256(original))

    // B copies it from its card's message menu; A pastes into its input with the keyboard.
    const ownerBefore = await harness.display.clipboardOwner()
    await chooseFromMessageMenu(b, `#${offered.find((c) => c.action === 'answer').id} [data-testid="file-name"]`, 'copy')
    await until(() => harness.display.clipboardOwner(), (owner) => owner !== 0 && owner !== ownerBefore, "B's copy on the clipboard", { everyMs: 100 })
    assert.equal(await b.page.evaluate(() => document.querySelector('[data-testid="toast-error"]')?.textContent ?? null), null, 'no copy error in B')
    await shots(harness, b, 'copied')
    await until(() => cards(a), (list) => list.length === 1 && list[0].status === 'completed', "A's card completed", { timeoutMs: 30_000, everyMs: 200 })
    await a.page.click('[data-testid="chat-input"]')
    await harness.display.key(await a.windowId(), 'ctrl+v')
    await a.page.waitFor('[data-pending-card]', { timeoutMs: 60_000, what: 'the pasted picture staged in A' })
    const staged = await a.page.evaluate(() => {
      const stores = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s
      return JSON.parse(JSON.stringify(Object.values(stores.get('pending').map).flat()))
    })
    assert.equal(staged.length, 1)
    assert.equal(staged[0].path, received, 'staged by the copied path, not as pasted data')
    assert.equal(await a.page.evaluate(() => document.querySelector('[data-testid="chat-input"]').value), '', 'no text pasted')
    await a.page.waitFor('[data-pending-card] img', { timeoutMs: 60_000, what: "the staged picture's thumbnail" })
    await shots(harness, a, 'pasted')

    await a.page.click('[data-testid="chat-input"]')
    await a.page.press('Enter')
    const again = await until(() => cards(b), (list) => list.length === 2 && list[1].action === 'answer', "B's second offer", { timeoutMs: 30_000, everyMs: 200 })
    await b.page.click(`#${again[1].id} [data-testid="file-accept"]`)
    await until(() => cards(b), (list) => list.length === 2 && list[1].status === 'completed', "B's second copy completed", { timeoutMs: 60_000, everyMs: 200 })
    const second = (await readdir(b.folders.receiveDir)).filter((name) => name !== 'gradient.png' && !name.endsWith('.downloading'))
    assert.equal(second.length, 1, `one new file in B's folder: ${second}`)
    assert.equal(await sha256(join(b.folders.receiveDir, second[0])), await sha256(original))
    await shots(harness, b, 'sent-back')
  })
})
