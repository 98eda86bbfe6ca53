// What the two-window conversation tests share besides their steps
// (chat_steps.mjs): files and folders to send and their hashes, and the file
// cards of a window's open conversation.

import { createHash, randomBytes } from 'node:crypto'
import { createReadStream } from 'node:fs'
import { mkdir, open, readdir, writeFile } from 'node:fs/promises'
import { join, relative } from 'node:path'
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

/** Every file below `root` with its SHA-256 and every folder, as paths relative to it. */
export async function tree(root) {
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

/** A folder of `count` small files in nested folders, with two empty folders. */
export async function makeFolder(root, count = 100) {
  for (let i = 0; i < count; i++) {
    const dir = join(root, `part${i % 4}`, i % 3 === 0 ? 'deep' : '')
    await mkdir(dir, { recursive: true })
    await writeFile(join(dir, `file${i}.bin`), randomBytes(1000 + i * 37))
  }
  await mkdir(join(root, 'empty-a'), { recursive: true })
  await mkdir(join(root, 'part1', 'empty-b'), { recursive: true })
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
