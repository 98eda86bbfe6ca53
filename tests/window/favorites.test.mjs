// Favorites between two windows: A sends B three texts and a file; B keeps
// the received file and the three texts (as one chat record) as favorites,
// and its favorites panel lists both; B sends the file favorite back to A
// from the composer's picker, A's saved copy matches the original and the
// use is counted; once B's kept copy is deleted, the panel's status check
// marks the entry as a missing file. Both windows share one display; B
// listens on its own port and is dialled at 127.0.0.2; discovery is off.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { shots, skipReason } from './common.mjs'
import { acceptOffer, waitConversationSettled } from '../support/window/chat_steps.mjs'

const skip = skipReason()
const sha256 = async (path) => createHash('sha256').update(await readFile(path)).digest('hex')

async function typeInto(win, selector, text) {
  await win.page.click(selector)
  await win.page.evaluate((sel) => document.querySelector(sel).select(), selector)
  await win.page.type(text)
}

/** The file card of `name` in a window's open conversation: row id, status and action area. */
const cardOf = (win, name) =>
  win.page.evaluate((n) => {
    for (const row of document.querySelectorAll('[data-testid="message-row"]')) {
      const card = row.querySelector('[data-testid="file-card"]')
      if (card && card.querySelector('[data-testid="file-name"]').getAttribute('title') === n) {
        return { id: row.id, status: card.dataset.status, action: card.dataset.action ?? null }
      }
    }
    return null
  }, name)
const waitCard = (win, name, ok, what) => until(() => cardOf(win, name), (c) => !!c && ok(c), what, { timeoutMs: 60_000, everyMs: 200 })

/** Runs an operation of one of the page's stores. */
const store = (win, name, operation, ...args) =>
  win.page.evaluate(
    (n, op, a) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(n)[op](...a),
    name,
    operation,
    args,
  )
// As JSON text: the store's reactive list does not travel by value.
const favoritesOf = async (win) =>
  JSON.parse(
    await win.page.evaluate(() => JSON.stringify(document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('favorites').favorites)),
  )

const rowTitles = (win) =>
  win.page.evaluate(() => [...document.querySelectorAll('[data-testid="favorite-row"] [data-testid="favorite-title"]')].map((e) => e.textContent.trim()))

describe('favorites kept and sent again between two windows', { skip, timeout: 300_000 }, () => {
  let harness
  let a
  let b
  let aId
  const TEXTS = ['Train at nine', 'Platform 4', 'Bring the tickets']
  const original = () => join(a.folders.base, 'outbox', 'notes.bin')

  before(async () => {
    harness = await WindowHarness.create('favorites')
    a = await harness.launch('A')
    b = await harness.launch('B')
    aId = (await a.page.invoke('get_device_info')).id
    await mkdir(join(a.folders.base, 'outbox'), { recursive: true })
    await writeFile(original(), randomBytes(300 * 1024))
  })
  after(async () => harness?.close())

  it('B keeps a received file and three texts as favorites; its panel lists both', async () => {
    await a.page.waitFor('[data-testid="contacts-panel"]', { what: "A's contact panel" })
    await a.page.click('[data-testid="manual-connect-open"]')
    await typeInto(a, '[data-testid="manual-ip"]', '127.0.0.2')
    await typeInto(a, '[data-testid="manual-port"]', String(b.folders.port))
    await a.page.click('[data-testid="manual-connect-button"]')
    await a.page.waitFor('[data-testid="chat-view"][data-state="connected"]', { timeoutMs: 30_000, what: "A's conversation, connected" })
    for (const text of TEXTS) {
      await a.page.click('[data-testid="chat-input"]')
      await a.page.type(text)
      await a.page.press('Enter')
      await a.page.waitFor((t) => [...document.querySelectorAll('[data-testid="text-bubble"]')].some((e) => e.textContent.includes(t)), {
        what: `"${text}" in A`,
        args: [text],
      })
    }
    a.queueDialogAnswer([original()])
    await a.page.click('[data-testid="file-button"]')
    await a.page.click('[data-testid="menu-send-file"]')
    await a.page.waitFor('[data-pending-card]', { what: 'the staged card' })
    await a.page.click('[data-testid="chat-input"]')
    await a.page.press('Enter')

    const contactRow = `[data-testid="contact-row"][data-device-id="${aId}"]`
    await b.page.waitFor(contactRow, { timeoutMs: 60_000, what: "A in B's contact list" })
    await b.page.click(contactRow)
    await waitCard(b, 'notes.bin', (c) => c.action === 'answer', "B's offer card")
    await acceptOffer(b, 'notes.bin')
    await waitCard(b, 'notes.bin', (c) => c.status === 'completed', "B's copy completed")

    const messages = JSON.parse(
      await b.page.evaluate(() =>
        JSON.stringify(document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('session').messages.map((m) => ({ id: m.id, session: m.session_id, type: m.msg_type }))),
      ),
    )
    const file = messages.find((m) => m.type === 'file')
    const texts = messages.filter((m) => m.type === 'text').map((m) => m.id)
    assert.equal(texts.length, 3)
    assert.equal(await store(b, 'favorites', 'addFavorite', file.id, file.session), true)
    assert.equal(await store(b, 'favorites', 'addGroupFavorite', texts, file.session), true)
    // a second favorite of the same message is the same entry
    assert.equal(await store(b, 'favorites', 'addFavorite', file.id, file.session), true)
    assert.equal((await favoritesOf(b)).length, 2)
    assert.equal(await store(b, 'favorites', 'isFavorited', file.id), true)

    await b.page.click('[data-testid="rail-favorites"]')
    await until(() => rowTitles(b), (t) => t.length === 2, "B's two favorites")
    const titles = await rowTitles(b)
    assert.ok(titles.includes('notes.bin'), titles.join(', '))
    const group = titles.find((t) => t !== 'notes.bin')
    for (const text of TEXTS) assert.ok(group.includes(text), group)
    await shots(harness, b, 'favorites-panel')
  })

  it("B sends the file favorite to A from the picker; A's copy matches and the use is counted", async () => {
    const kept = (await favoritesOf(b)).find((f) => f.msg_type === 'file')
    assert.ok(kept.file_path && kept.file_path.startsWith(join(b.folders.dataDir, 'favorites')), kept.file_path)
    assert.equal(await sha256(kept.file_path), await sha256(original()))

    await b.page.click('[data-testid="rail-contacts"]')
    await b.page.waitFor('[data-testid="chat-view"][data-state="connected"]', { timeoutMs: 30_000, what: "B's conversation, connected" })
    await b.page.click('[data-testid="favorites-button"]')
    await b.page.waitFor(`[data-testid="picker-row"][data-id="${kept.id}"]`, { what: 'the file favorite in the picker' })
    await b.page.click(`[data-testid="picker-row"][data-id="${kept.id}"]`)
    await shots(harness, b, 'favorites-picker')
    await b.page.click('[data-testid="picker-send"]')

    // A's conversation now holds its own outgoing notes.bin and B's offer of the same name.
    const offer = () =>
      a.page.evaluate(() => {
        const rows = [...document.querySelectorAll('[data-testid="message-row"][data-direction="incoming"]')]
        const row = rows.find((r) => r.querySelector('[data-testid="file-card"]'))
        const card = row?.querySelector('[data-testid="file-card"]')
        return card ? { id: row.id, status: card.dataset.status, action: card.dataset.action ?? null } : null
      })
    await until(offer, (c) => c?.action === 'answer', "A's offer card", { timeoutMs: 30_000, everyMs: 200 })
    await waitConversationSettled(a)
    await a.page.click(`#${(await offer()).id} [data-testid="file-accept"]`)
    await until(offer, (c) => c?.status === 'completed', "A's copy completed", { timeoutMs: 60_000, everyMs: 200 })
    assert.equal(await sha256(join(a.folders.receiveDir, 'notes.bin')), await sha256(original()))
    await until(async () => (await favoritesOf(b)).find((f) => f.id === kept.id)?.use_count, (n) => n === 1, 'the use counted')
    await shots(harness, a, 'favorite-received')
  })

  it('after B\'s kept copy is deleted, showing the panel again marks the entry as a missing file', async () => {
    const kept = (await favoritesOf(b)).find((f) => f.msg_type === 'file')
    await rm(kept.file_path)
    await b.page.click('[data-testid="rail-favorites"]')
    await b.page.waitFor(
      (id) => !!document.querySelector(`[data-testid="favorite-row"][data-id="${id}"] [data-testid="favorite-missing"]`),
      { timeoutMs: 60_000, what: 'the missing-file mark', args: [kept.id] },
    )
    assert.equal((await favoritesOf(b)).find((f) => f.id === kept.id).file_exists, false)
    await shots(harness, b, 'favorites-missing')
  })
})
