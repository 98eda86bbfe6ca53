// What the two-window conversation tests share besides their steps
// (chat_steps.mjs): files to send and their hashes, and the file cards of a
// window's open conversation.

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
