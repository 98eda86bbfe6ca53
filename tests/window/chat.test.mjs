// The first exchange between two windows through their views: window A
// connects to window B by address in the manual-connect dialog, sends a text
// with Enter, and B sees it unread before it answers; A stages a 50 MiB file
// and a folder (100 files, nested and empty folders) through the composer's
// file menu, B accepts both from their cards, both sides reach "completed"
// and B's copies match; a large file cancelled midway shows its cancelled
// state on both sides; B's "open folder" reaches the desktop's opener with
// the saved place. Both windows share one display; B listens on its own port
// and is dialled at 127.0.0.2 (a dial to 127.0.0.1 counts as the window's own
// address); discovery is off.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { createReadStream } from 'node:fs'
import { mkdir, open, readdir, stat, writeFile } from 'node:fs/promises'
import { join, relative } from 'node:path'
import { pathToFileURL } from 'node:url'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { connectByAddress, contactRow, sendText } from '../support/window/chat_steps.mjs'
import { shots, skipReason } from './common.mjs'

const skip = skipReason()
const MiB = 1024 * 1024

async function randomFile(path, bytes) {
  const file = await open(path, 'w')
  for (let left = bytes; left > 0; left -= 4 * MiB) await file.write(randomBytes(Math.min(left, 4 * MiB)))
  await file.close()
}

function sha256(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256')
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject)
  })
}

/** Every file below `root` with its SHA-256 and every folder, as paths relative to it. */
async function tree(root) {
  const files = {}
  const dirs = []
  async function walk(dir) {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name)
      if (entry.isDirectory()) {
        dirs.push(relative(root, path))
        await walk(path)
      } else files[relative(root, path)] = await sha256(path)
    }
  }
  await walk(root)
  return { files, dirs: dirs.sort() }
}

/** A folder of 100 small files in nested folders, with two empty folders. */
async function makeFolder(root) {
  for (let i = 0; i < 100; i++) {
    const dir = join(root, `part${i % 4}`, i % 3 === 0 ? 'deep' : '')
    await mkdir(dir, { recursive: true })
    await writeFile(join(dir, `file${i}.bin`), randomBytes(1000 + i * 37))
  }
  await mkdir(join(root, 'empty-a'), { recursive: true })
  await mkdir(join(root, 'part1', 'empty-b'), { recursive: true })
}

/** The cards of a window's open conversation: name, status and action area. */
function cards(win) {
  return win.page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="message-row"]')].flatMap((row) => {
      const card = row.querySelector('[data-testid="file-card"]')
      if (!card) return []
      return [{ id: row.id, name: card.querySelector('[data-testid="file-name"]').getAttribute('title'), status: card.dataset.status, action: card.dataset.action ?? null }]
    }),
  )
}

const cardOf = async (win, name) => (await cards(win)).find((c) => c.name === name)
const waitCard = (win, name, ok, what, timeoutMs = 60_000) =>
  until(() => cardOf(win, name), (c) => !!c && ok(c), what, { timeoutMs, everyMs: 200 })

describe('two windows exchange texts, files and folders through their views', { skip, timeout: 600_000 }, () => {
  let harness
  let a
  let b
  let aId
  let bId
  const outbox = () => join(a.folders.base, 'outbox')

  before(async () => {
    harness = await WindowHarness.create('chat')
    a = await harness.launch('A')
    b = await harness.launch('B')
    aId = (await a.page.invoke('get_device_info')).id
    bId = (await b.page.invoke('get_device_info')).id
    await mkdir(outbox(), { recursive: true })
  })
  after(async () => harness?.close())

  const both = async (label) => {
    await shots(harness, a, label)
    await shots(harness, b, label)
  }

  it('A connects to B by address and sends a text with Enter; B sees it unread, opens it and answers', async () => {
    await connectByAddress(a, b)
    await both('connected')

    await sendText(a, 'Hello from A')
    await a.page.waitFor(() => [...document.querySelectorAll('[data-testid="text-bubble"]')].some((e) => e.textContent.includes('Hello from A')), {
      what: 'the text in A',
    })
    const unread = () => b.page.evaluate((id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('unread').counts[id] ?? 0, aId)
    await until(unread, (n) => n === 1, "B's unread count 1", { timeoutMs: 20_000 })
    await b.page.waitFor(contactRow(aId), { timeoutMs: 20_000, what: 'A in B\'s contact list' })
    await both('text-sent')

    await b.page.click(contactRow(aId))
    await b.page.waitFor(() => [...document.querySelectorAll('[data-testid="text-bubble"]')].some((e) => e.textContent.includes('Hello from A')), {
      timeoutMs: 20_000,
      what: 'the text in B',
    })
    await b.page.waitFor('[data-testid="chat-view"][data-state="connected"]', { timeoutMs: 30_000, what: "B's conversation, connected" })
    await until(unread, (n) => n === 0, "B's unread count back to 0")
    await sendText(b, 'Hello back from B')
    await a.page.waitFor(() => [...document.querySelectorAll('[data-testid="text-bubble"]')].some((e) => e.textContent.includes('Hello back from B')), {
      timeoutMs: 20_000,
      what: 'the answer in A',
    })
    await both('answered')
  })

  it('A stages a 50 MiB file and a folder through the file menu; B accepts both; the copies match', async () => {
    const big = join(outbox(), 'big.bin')
    const folder = join(outbox(), 'album')
    await randomFile(big, 50 * MiB)
    await makeFolder(folder)

    a.queueDialogAnswer([big])
    await a.page.click('[data-testid="file-button"]')
    await a.page.click('[data-testid="menu-send-file"]')
    a.queueDialogAnswer(folder)
    await a.page.click('[data-testid="file-button"]')
    await a.page.click('[data-testid="menu-send-folder"]')
    await a.page.waitFor(() => document.querySelectorAll('[data-pending-card]').length === 2, { what: 'two staged cards' })
    await a.page.waitFor(() => !document.body.textContent.includes('计算中'), { what: "the folder's size" })
    await both('staged')
    await a.page.click('[data-testid="chat-input"]')
    await a.page.press('Enter')

    await waitCard(b, 'big.bin', (c) => c.action === 'answer', "B's offer card for the file")
    await waitCard(b, 'album', (c) => c.action === 'answer', "B's offer card for the folder")
    await both('offered')
    // One at a time: an accepted card changes its height, which moves the cards around it.
    for (const name of ['big.bin', 'album']) {
      await b.page.click(`#${(await cardOf(b, name)).id} [data-testid="file-accept"]`)
      await waitCard(b, name, (c) => c.status !== 'received', `B: ${name} accepted`, 20_000)
    }
    for (const win of [a, b]) {
      for (const name of ['big.bin', 'album']) await waitCard(win, name, (c) => c.status === 'completed', `${win.name}: ${name} completed`, 120_000)
    }
    await both('completed')

    assert.equal(await sha256(join(b.folders.receiveDir, 'big.bin')), await sha256(big))
    assert.deepEqual(await tree(join(b.folders.receiveDir, 'album')), await tree(folder))
    assert.ok((await stat(join(b.folders.receiveDir, 'album', 'part1', 'empty-b'))).isDirectory())
  })

  it('A cancels a large file midway: both cards show their cancelled states', async () => {
    const huge = join(outbox(), 'huge.bin')
    const file = await open(huge, 'w')
    await file.truncate(3 * 1024 * MiB)
    await file.close()
    a.queueDialogAnswer([huge])
    await a.page.click('[data-testid="file-button"]')
    await a.page.click('[data-testid="menu-send-file"]')
    await a.page.waitFor('[data-pending-card]', { what: 'the staged card' })
    await a.page.click('[data-testid="chat-input"]')
    await a.page.press('Enter')
    await waitCard(b, 'huge.bin', (c) => c.action === 'answer', "B's offer card")
    await b.page.click(`#${(await cardOf(b, 'huge.bin')).id} [data-testid="file-accept"]`)
    await waitCard(b, 'huge.bin', (c) => c.status !== 'received', 'B: huge.bin accepted', 20_000)
    await waitCard(a, 'huge.bin', (c) => c.action === 'progress', "A's progress")
    await both('cancel-midway')
    await a.page.click(`#${(await cardOf(a, 'huge.bin')).id} [data-testid="file-cancel"]`)
    await a.page.click('[data-testid="confirm-ok"]')
    await waitCard(a, 'huge.bin', (c) => c.status === 'cancelled', "A's card cancelled")
    await waitCard(b, 'huge.bin', (c) => c.status === 'cancelled_by_peer' || c.status === 'cancelled', "B's card cancelled")
    assert.equal((await cardOf(b, 'huge.bin')).status, 'cancelled_by_peer')
    await both('cancelled')
  })

  it("B's open folder on a completed card reaches the desktop's opener with the saved place", async () => {
    await b.page.click(`#${(await cardOf(b, 'big.bin')).id} [data-testid="file-open-folder"]`)
    const opens = await until(() => b.externalOpens(), (list) => list.length >= 1, 'the open folder')
    assert.equal(opens.at(-1).replace(/\/$/, ''), pathToFileURL(b.folders.receiveDir).href)
  })
})
