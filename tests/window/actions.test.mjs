// Message actions between two windows: A sends a folder of 12 files of
// 256 MiB to B; while it travels, A's card opens the transfer details dialog,
// which polls the folder's counters and files in flight and shows workers,
// speed and time left (screenshots of both languages' default, Chinese).
// A then cancels the folder from its card through the confirmation. A
// 500 MiB file paused on A's side shows the peer pause on B's card and
// completes once A resumes. Both
// windows share one display; B listens on its own port and is dialled at
// 127.0.0.2; discovery is off.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, open, stat } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { acceptOffer, connectByAddress, sendStaged, stageThroughFileMenu } from '../support/window/chat_steps.mjs'
import { MiB, cardOf, waitCard } from '../support/window/conversation.mjs'
import { shots, skipReason } from './common.mjs'

const skip = skipReason()

describe('the transfer details dialog of a folder in flight', { skip, timeout: 600_000 }, () => {
  let harness
  let a
  let b

  before(async () => {
    harness = await WindowHarness.create('actions')
    a = await harness.launch('A')
    b = await harness.launch('B')
  })
  after(async () => harness?.close())

  it('shows workers, speed and time left while the folder travels, then stops with the cancel', async () => {
    const folder = join(a.folders.base, 'outbox', 'footage')
    await mkdir(folder, { recursive: true })
    // Sparse files: quick to make, and 3 GiB keep loopback busy long enough to look.
    for (let i = 0; i < 12; i++) {
      const file = await open(join(folder, `clip${String(i).padStart(2, '0')}.bin`), 'w')
      await file.truncate(256 * MiB)
      await file.close()
    }
    await connectByAddress(a, b)

    await stageThroughFileMenu(a, 'folder', folder)
    await sendStaged(a)

    await b.page.waitFor('[data-testid="contact-row"]', { timeoutMs: 60_000, what: "A in B's contact list" })
    await b.page.click('[data-testid="contact-row"]')
    await waitCard(b, 'footage', (c) => c.action === 'answer', "B's offer card")
    await acceptOffer(b, 'footage')

    await waitCard(a, 'footage', (c) => c.action === 'progress', "A's progress", 30_000)
    // The card redraws with every progress event; a click that lands during a redraw is lost,
    // so the button is clicked again until the dialog is up.
    await until(
      async () => {
        const open = await a.page.evaluate(() => !!document.querySelector('[data-testid="transfer-details"][data-mode="folder"]'))
        if (!open) await a.page.click(`#${(await cardOf(a, 'footage')).id} [data-testid="file-details"]`)
        return open
      },
      (open) => open,
      'the details dialog',
      { timeoutMs: 60_000, everyMs: 500 },
    )
    const look = () =>
      a.page.evaluate(() => ({
        line1: document.querySelector('[data-testid="details-line1"]')?.textContent.replace(/\s+/g, ' ').trim() ?? '',
        line2: document.querySelector('[data-testid="details-line2"]')?.textContent.replace(/\s+/g, ' ').trim() ?? '',
        workers: document.querySelectorAll('[data-testid="worker-row"]').length,
        finished: document.querySelector('[data-testid="transfer-details"]')?.dataset.finished,
      }))
    // A speed in line 1, a time left in line 2 (预计剩余 and a duration), files in flight.
    const seen = await until(
      look,
      (l) => l.workers >= 1 && /\/s ·/.test(l.line1) && /预计剩余 (\d+ 小时 )?(\d+ 分 )?\d+ 秒/.test(l.line2),
      'workers, speed and time left',
      { timeoutMs: 30_000, everyMs: 100 },
    )
    await shots(harness, a, 'details-folder')
    assert.equal(seen.finished, 'false')
    assert.match(seen.line1, /^\d+(\.\d+)? (B|KB|MB|GB) \/ 3\.00 GB · /)

    await a.page.click('[data-testid="details-close"]')
    await a.page.click(`#${(await cardOf(a, 'footage')).id} [data-testid="file-cancel"]`)
    await a.page.waitFor('[data-testid="confirm-text"]', { what: 'the cancel confirmation' })
    await a.page.click('[data-testid="confirm-ok"]')
    await waitCard(a, 'footage', (c) => c.status === 'cancelled', "A's card cancelled")
    await waitCard(b, 'footage', (c) => c.status === 'cancelled_by_peer' || c.status === 'cancelled', "B's card cancelled")
    // Whether the slot-redial banner follows a cancel on the cancelling side, for the record.
    const banner = await until(
      () => a.page.evaluate(() => !!document.querySelector('[data-testid="banner-slots"]')),
      (v) => v,
      'the slot banner',
      { timeoutMs: 5_000, everyMs: 100 },
    ).catch(() => false)
    console.log(`slot banner on A after the cancel: ${banner}`)
    await shots(harness, a, 'after-cancel')
  })

  it('a 500 MiB file paused on A shows the peer pause on B and completes after the resume', async () => {
    const path = join(a.folders.base, 'outbox', 'paused.bin')
    const file = await open(path, 'w')
    await file.truncate(500 * MiB)
    await file.close()
    await stageThroughFileMenu(a, 'file', path)
    await sendStaged(a)
    await waitCard(b, 'paused.bin', (c) => c.action === 'answer', "B's offer card")
    await acceptOffer(b, 'paused.bin')
    await waitCard(a, 'paused.bin', (c) => c.action === 'progress', "A's progress", 30_000)

    // The card has no pause button: A pauses its session as a screen lock does.
    const sessionId = await a.page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('session').activeSessionId)
    await a.page.invoke('mark_paused_local', { sessionId, reason: 'screen_locked' })
    await waitCard(a, 'paused.bin', (c) => c.status === 'paused_local', "A's card paused")
    await waitCard(b, 'paused.bin', (c) => c.status === 'paused_peer', "B's card shows the peer pause")
    await shots(harness, b, 'peer-paused')
    await a.page.invoke('mark_resumed_local', { sessionId })
    for (const win of [a, b]) await waitCard(win, 'paused.bin', (c) => c.status === 'completed', `${win.name}: completed after the resume`, 120_000)
    const received = await stat(join(b.folders.receiveDir, 'paused.bin'))
    assert.equal(received.size, 500 * MiB)
  })
})
