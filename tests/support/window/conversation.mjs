// What the two-window conversation tests share: files to send and their
// hashes, the file cards of a window's open conversation, typing into a
// field, and window A connecting to window B by address.

import { createHash, randomBytes } from 'node:crypto'
import { createReadStream } from 'node:fs'
import { open } from 'node:fs/promises'
import { until } from './harness.mjs'

export const MiB = 1024 * 1024

export async function randomFile(path, bytes) {
  const file = await open(path, 'w')
  for (let left = bytes; left > 0; left -= 4 * MiB) await file.write(randomBytes(Math.min(left, 4 * MiB)))
  await file.close()
}

export function sha256(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256')
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject)
  })
}

/** The cards of a window's open conversation: name, status and action area. */
export function cards(win) {
  return win.page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="message-row"]')].flatMap((row) => {
      const card = row.querySelector('[data-testid="file-card"]')
      if (!card) return []
      return [{ id: row.id, name: card.querySelector('[data-testid="file-name"]').getAttribute('title'), status: card.dataset.status, action: card.dataset.action ?? null }]
    }),
  )
}

export const cardOf = async (win, name) => (await cards(win)).find((c) => c.name === name)
export const waitCard = (win, name, ok, what, timeoutMs = 60_000) =>
  until(() => cardOf(win, name), (c) => !!c && ok(c), what, { timeoutMs, everyMs: 200 })

export async function typeInto(win, selector, text) {
  await win.page.click(selector)
  await win.page.evaluate((sel) => document.querySelector(sel).select(), selector)
  await win.page.type(text)
}

export const contactRow = (id) => `[data-testid="contact-row"][data-device-id="${id}"]`

/** A dials B at 127.0.0.2 (a dial to 127.0.0.1 counts as A's own address) in the manual-connect dialog. */
export async function connectByAddress(a, b) {
  await a.page.waitFor('[data-testid="contacts-panel"]', { what: "A's contact panel" })
  await a.page.click('[data-testid="manual-connect-open"]')
  await typeInto(a, '[data-testid="manual-ip"]', '127.0.0.2')
  await typeInto(a, '[data-testid="manual-port"]', String(b.folders.port))
  await a.page.click('[data-testid="manual-connect-button"]')
  await a.page.waitFor('[data-testid="chat-view"][data-state="connected"]', { timeoutMs: 30_000, what: "A's conversation with B, connected" })
}
