import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { animationsDone, frames, nextEvents, SCREENSHOT_DIR, settled, until } from './support/harness'
import { chatSuite, message, PEER, scrollState, setInputs, setLocale, store } from './support/chatHost'
import { wrapping } from './support/wrapping'

const suite = chatSuite()
const names = (calls: { name: string }[]) => calls.map((c) => c.name)

/** n text messages one minute apart, oldest first, ids h0..h(n-1). */
function history(n: number) {
  const start = Date.now() - n * 60_000
  return Array.from({ length: n }, (_, i) =>
    message({
      id: `h${i}`,
      created_at: new Date(start + i * 60_000).toISOString(),
      direction: i % 2 ? 'incoming' : 'outgoing',
      payloadObject: { text: `message ${i}\nsecond line` },
    }),
  )
}

describe('message list', () => {
  it('pages 95 messages 50 and then 15 at a time, keeping the anchored message in place', async () => {
    const all = history(95)
    const app = await suite.open({
      messages: all.slice(65),
      table: {
        list_messages_by_device: {
          by: 'offset',
          answers: { 0: { value: all.slice(65) }, 30: { value: all.slice(15, 65) }, 80: { value: all.slice(0, 15) } },
        },
      },
    })
    const page = app.page
    await until(
      () => scrollState(page),
      (s) => s.gap <= 1,
      'the end of the list',
    )
    const rowTop = (id: string) => page.locator(`#msg-${id}`).evaluate((el) => el.getBoundingClientRect().top)

    // Scroll to 100 px from the top, outside the 80 px trigger, and note the anchored row.
    await page.locator('[data-testid="message-list"]').evaluate((el) => (el.scrollTop = 100))
    const before = await rowTop('h66')
    await page.locator('[data-testid="message-list"]').evaluate((el) => (el.scrollTop = 40))
    await until(
      () => page.locator('[data-testid="message-row"]').count(),
      (n) => n === 80,
      'the second page',
    )
    await until(
      () => page.locator('[data-testid="older-spinner"]').count(),
      (n) => n === 0,
      'the page settled',
    )
    // 60 px scrolled up before the insertion: the row stands 60 px lower than at 100, and stays there.
    expect(Math.abs((await rowTop('h66')) - (before + 60))).toBeLessThanOrEqual(2)
    expect(await page.locator('[data-testid="no-more-history"]').count()).toBe(0)

    const anchored = await rowTop('h15')
    // Measured in the same task that scrolls: the load the scroll starts may otherwise put its rows
    // in before the measurement and leave the scroll put back only after it.
    const after10 = await page.locator('[data-testid="message-list"]').evaluate((el) => {
      el.scrollTop = 10
      return document.getElementById('msg-h15')!.getBoundingClientRect().top
    })
    await until(
      () => page.locator('[data-testid="message-row"]').count(),
      (n) => n === 95,
      'the last page',
    )
    await until(
      () => page.locator('[data-testid="no-more-history"]').count(),
      (n) => n === 1,
      'no more history',
    )
    expect(Math.abs((await rowTop('h15')) - after10)).toBeLessThanOrEqual(2)
    expect(anchored).not.toBeNaN()
    const offsets = (await app.calls()).filter((c) => c.name === 'list_messages_by_device').map((c) => [c.args.offset, c.args.limit])
    expect(offsets).toEqual([
      [0, 30],
      [30, 50],
      [80, 50],
    ])
    // At the top with nothing more: no further call.
    const scrolled = await nextEvents(page.locator('[data-testid="message-list"]'), 'scroll')
    await page.locator('[data-testid="message-list"]').evaluate((el) => (el.scrollTop = 0))
    await scrolled()
    await settled(page)
    expect((await app.calls()).filter((c) => c.name === 'list_messages_by_device')).toHaveLength(3)
  })

  it('sticks to the end within 40 px, follows size changes there, and lets go further up', async () => {
    const app = await suite.open({ messages: history(30) })
    const page = app.page
    const list = page.locator('[data-testid="message-list"]')
    await until(
      () => scrollState(page),
      (s) => s.gap <= 1,
      'the end',
    )
    await list.hover()

    // 30 px up and a wheel tick of 0: still at the end; a resize of the view follows it.
    const handled = await nextEvents(list, 'scroll', 'wheel')
    await list.evaluate((el) => (el.scrollTop -= 30))
    await page.mouse.wheel(0, 0)
    // The wheel event arrives after the call returns.
    await handled()
    expect(await list.getAttribute('data-stick')).toBe('true')
    await page.setViewportSize({ width: 1000, height: 600 })
    await until(
      () => scrollState(page),
      (s) => s.gap <= 1,
      'back at the end after the resize',
    )
    // Content growing (a row changes height) is followed too.
    await page.locator('#msg-h29 [data-testid="text-body"]').evaluate((el) => (el.textContent += '\nmore\nmore\nmore'))
    await until(
      () => scrollState(page),
      (s) => s.gap <= 1,
      'end after growth',
    )

    // 200 px up: the flag drops, and a resize no longer moves the list.
    await list.evaluate((el) => (el.scrollTop -= 200))
    await page.mouse.wheel(0, 0)
    await until(
      () => list.getAttribute('data-stick'),
      (v) => v === 'false',
      'the flag dropped',
    )
    const top = (await scrollState(page)).top
    await page.setViewportSize({ width: 1000, height: 700 })
    await frames(page)
    expect((await scrollState(page)).gap).toBeGreaterThan(40)
    expect(Math.abs((await scrollState(page)).top - top)).toBeLessThanOrEqual(1)

    // A new message scrolls to the end wherever the user was.
    await app.emit('incoming-message', {
      session_id: 's1',
      device_id: 'peer-1',
      message_id: 'fresh',
      msg_type: 'text',
      payload: JSON.stringify({ text: 'new one' }),
      created_at: new Date().toISOString(),
    })
    await until(
      () => scrollState(page),
      (s) => s.gap <= 1,
      'the end after a new message',
    )
  })

  it('separators: one for messages exactly 5 minutes apart, another at 5 minutes and 1 ms', async () => {
    const t0 = Date.parse('2026-03-05T10:00:00.000Z')
    const at = (ms: number, id: string) => message({ id, created_at: new Date(t0 + ms).toISOString() })
    const app = await suite.open({ messages: [at(0, 'a'), at(300_000, 'b'), at(600_001, 'c'), message({ id: 'd', created_at: 'not a time' })] })
    const separators = app.page.locator('[data-testid="time-separator"]')
    await until(
      () => separators.count(),
      (n) => n === 2,
      'two separators',
    )
    // The first stands before a, the second before c.
    const order = await app.page
      .locator('[data-testid="time-separator"], [data-testid="message-row"]')
      .evaluateAll((els) => els.map((e) => (e.dataset.testid === 'time-separator' ? 'sep' : e.id)))
    expect(order).toEqual(['sep', 'msg-a', 'msg-b', 'sep', 'msg-c', 'msg-d'])
    expect(await separators.first().innerText()).toMatch(/^3\/5 \d\d:\d\d$/)
  })

  it('long texts fold at 301 characters and at 8 line breaks; links are text nodes that open through the shell', async () => {
    const app = await suite.open({
      messages: [
        message({ id: 'x300', payloadObject: { text: 'x'.repeat(300) } }),
        message({ id: 'x301', payloadObject: { text: 'y'.repeat(301) } }),
        message({ id: 'l7', payloadObject: { text: 'a\n'.repeat(7) } }),
        message({ id: 'l8', payloadObject: { text: 'a\n'.repeat(8) + 'z\n'.repeat(40) } }),
        message({ id: 'link', payloadObject: { text: 'see <b>bold</b> example.com/page, ok' } }),
      ],
    })
    const page = app.page
    const folded = (id: string) => page.locator(`#msg-${id} [data-testid="text-expand"]`).count()
    expect([await folded('x300'), await folded('x301'), await folded('l7'), await folded('l8')]).toEqual([0, 1, 0, 1])
    const body = page.locator('#msg-l8 [data-testid="text-body"]')
    expect((await body.boundingBox())!.height).toBeLessThanOrEqual(300)
    await page.locator('#msg-l8 [data-testid="text-expand"]').click()
    expect((await body.boundingBox())!.height).toBeGreaterThan(300)
    await page.locator('#msg-l8 [data-testid="text-expand"]').click()
    expect((await body.boundingBox())!.height).toBeLessThanOrEqual(300)

    const link = page.locator('#msg-link [data-testid="text-link"]')
    expect(await link.innerText()).toBe('example.com/page')
    expect(await page.locator('#msg-link b').count()).toBe(0)
    expect(await page.locator('#msg-link [data-testid="text-body"]').innerText()).toBe('see <b>bold</b> example.com/page, ok')
    await link.click()
    await until(app.calls, (c) => names(c).includes('plugin:shell|open'), 'the open')
    expect((await app.calls()).find((c) => c.name === 'plugin:shell|open')!.args).toEqual({ path: 'https://example.com/page' })
  })

  it('wraps a text at its blanks and breaks only a word too long for the bubble', async () => {
    const words = 'The quick brown fox jumps over the lazy dog while the rain keeps falling on the roof. '.repeat(3).trim()
    const app = await suite.open({
      messages: [message({ id: 'words', payloadObject: { text: words } }), message({ id: 'word', payloadObject: { text: 'w'.repeat(200) } })],
    })
    const page = app.page
    const split = await wrapping(page.locator('#msg-words [data-testid="text-body"]'))
    expect(split.lines).toBeGreaterThan(2)
    expect(split.broken).toEqual([])
    // A word wider than the bubble breaks inside it instead of running out of it.
    const word = await page.locator('#msg-word [data-testid="text-body"]').evaluate((el) => ({
      overflow: el.scrollWidth - el.clientWidth,
      height: el.getBoundingClientRect().height,
      line: parseFloat(getComputedStyle(el).lineHeight),
    }))
    expect(word.overflow).toBeLessThanOrEqual(0)
    expect(word.height).toBeGreaterThan(word.line * 2)
  })

  it('a quote jumps to its message and highlights it; a missing one shows the toast', async () => {
    const earlier = history(30)
    const msgs = [
      ...earlier.slice(0, 15),
      message({ id: 'orig', direction: 'incoming', payloadObject: { text: 'the original' } }),
      ...earlier.slice(15),
      message({ id: 'reply', payloadObject: { text: 'answer', quote: { message_id: 'orig', author: 'Robin', type: 'text', preview: 'the original' } } }),
      message({ id: 'lost', payloadObject: { text: 'lost', quote: { message_id: 'gone', author: 'Robin', type: 'text', preview: 'older' } } }),
    ]
    const app = await suite.open({ messages: msgs })
    const page = app.page
    await until(
      () => scrollState(page),
      (s) => s.gap <= 1,
      'the end',
    )
    await page.locator('#msg-reply [data-testid="quote-card"]').click()
    await until(
      () => page.locator('#msg-orig').getAttribute('data-highlighted'),
      (v) => v === 'true',
      'the highlight',
    )
    await until(
      () =>
        page.locator('#msg-orig').evaluate((el) => {
          const list = el.closest('[data-testid="message-list"]')!.getBoundingClientRect()
          const row = el.getBoundingClientRect()
          return Math.abs(row.top + row.height / 2 - (list.top + list.height / 2))
        }),
      (d) => d < 20,
      'the row centred',
    )
    await until(
      () => page.locator('#msg-orig').getAttribute('data-highlighted'),
      (v) => v === null,
      'the highlight gone',
    )

    await page.locator('#msg-lost [data-testid="quote-card"]').click()
    expect(await page.locator('[data-testid="toast-info"]').innerText()).toBe('引用的消息不存在了')
    await until(
      () => page.locator('[data-testid="toast-info"]').count(),
      (n) => n === 0,
      'the toast gone',
    )
  })
})

describe('connection states', () => {
  it('shows the chip and banners of each state', async () => {
    const app = await suite.open({ messages: [] })
    const page = app.page
    const shown = async () => ({
      chip: await page.locator('[data-testid="chat-status"]').innerText(),
      banners: await page.locator('[data-testid^="banner-"]:not([data-testid="banner-retry"])').evaluateAll((els) => els.map((e) => e.dataset.testid)),
      empty: await page.locator('[data-testid="empty-chat"]').count(),
      input: await page.locator('[data-testid="chat-input"]').isEnabled(),
    })
    await setLocale(page, 'en')
    expect(await shown()).toEqual({ chip: 'Online', banners: [], empty: 1, input: true })
    await setInputs(page, { sessionId: '', connectError: 'disconnected', peerOnline: true })
    expect(await shown()).toEqual({ chip: 'Network glitch, reconnecting…', banners: ['banner-reconnecting'], empty: 0, input: false })
    await setInputs(page, { connecting: true })
    expect(await shown()).toMatchObject({ chip: 'Connecting...', banners: ['banner-connecting'], empty: 0 })
    expect(await page.locator('[data-testid="banner-connecting"]').innerText()).toBe('Connecting to Robin...')
    await setInputs(page, { connecting: false, peerOnline: false, connectError: 'offline' })
    expect(await shown()).toEqual({ chip: 'Offline', banners: ['banner-offline'], empty: 0, input: false })
    expect(await page.locator('[data-testid="chat-input"]').getAttribute('placeholder')).toBe('Waiting for connection...')
    await page.locator('[data-testid="banner-retry"]').click()
    expect(await page.evaluate(() => (window as unknown as { __chatHost: { state: { retries: number } } }).__chatHost.state.retries)).toBe(1)

    // Worker slots redialling on a live session: the amber banner alone.
    await setInputs(page, { sessionId: 's1', connectError: '', peerOnline: true })
    await app.emit('slot-reconnecting', { session_id: 's1', slot_index: 1, attempt: 1 })
    await until(shown, (s) => s.banners.join() === 'banner-slots', 'the slot banner')
    await app.emit('slot-reconnected', { session_id: 's1', slot_index: 1 })
    await until(shown, (s) => s.banners.length === 0, 'no banner')
    expect(await page.locator('[data-testid="chat-peer-address"]').innerText()).toBe('macOS · 192.168.1.20')
  })
})

describe('contact profile', () => {
  it('the peer name and avatar open the contact card; a saved remark renames the header at once', async () => {
    const app = await suite.open({ messages: [message({ id: 'in', direction: 'incoming' })] })
    const page = app.page
    await page.evaluate((peer) => {
      const pinia = (window as unknown as { __chatHost: { pinia: { _s: Map<string, Record<string, unknown>> } } }).__chatHost.pinia
      pinia._s.get('discovery')!.recentDevices = [peer]
    }, PEER)
    await page.locator('#msg-in [data-testid="row-avatar"]').click()
    await page.locator('[data-testid="contact-profile-close"]').click()
    await page.locator('[data-testid="chat-peer-name"]').click()
    await page.locator('[data-testid="remark-button"]').click()
    await page.locator('[data-testid="remark-input"]').fill('Desk')
    await page.locator('[data-testid="remark-save"]').click()
    await until(app.calls, (c) => names(c).includes('update_device_remark'), 'the remark stored')
    await setInputs(page, {
      device: (await page.evaluate(
        () => (window as unknown as { __chatHost: { pinia: { _s: Map<string, { recentDevices: unknown[] }> } } }).__chatHost.pinia._s.get('discovery')!.recentDevices[0],
      )) as typeof PEER,
    })
    await until(
      () => page.locator('[data-testid="chat-peer-name"]').innerText(),
      (n) => n === 'Desk',
      'the new name',
    )
  })
})

describe('file card', () => {
  const offer = (extra: Parameters<typeof message>[0] = {}) =>
    message({
      msg_type: 'file',
      status: 'pending_accept',
      payloadObject: { file_name: 'report.pdf', file_size: 1536, task_id: 'task-1', source_path: '/home/kim/report.pdf' },
      ...extra,
    })

  it('follows an outgoing transfer from the offer to completed through the events', async () => {
    const app = await suite.open({ messages: [offer({ id: 'f1' })] })
    const page = app.page
    await setLocale(page, 'en')
    // Time flows on, and fastForward jumps it.
    await page.clock.install()
    const card = page.locator('#msg-f1 [data-testid="file-card"]')
    const look = async () => ({
      status: await card.getAttribute('data-status'),
      action: await card.getAttribute('data-action'),
      meta: (await card.locator('[data-testid="file-meta"]').innerText()).replace(/\s+/g, ' ').trim(),
    })
    expect(await look()).toEqual({ status: 'pending_accept', action: 'cancelOffer', meta: '1.5 KB Waiting for acceptance...' })

    const update = (status: string) =>
      app.emit('message-updated', {
        message_id: 'f1',
        session_id: 's1',
        status,
        payload: JSON.stringify({ file_name: 'report.pdf', file_size: 1536, task_id: 'task-1', source_path: '/home/kim/report.pdf' }),
      })
    await update('sending')
    await app.emit('file-response', { task_id: 'task-1', session_id: 's1', accepted: true })
    await until(look, (l) => l.status === 'sending', 'sending')
    expect(await look()).toEqual({ status: 'sending', action: null, meta: '1.5 KB Sending...' })

    await app.emit('task-queued', { task_id: 'task-1', position: 1 })
    await until(look, (l) => l.meta.includes('Queued'), 'queued')
    expect((await look()).meta).toBe('1.5 KB Queued (position 1)')
    await app.emit('transfer-progress', { taskId: 'task-1', completedChunks: 0, totalChunks: 4, bytesSent: 100, totalBytes: 1536 })
    await settled(page)
    expect((await look()).action).toBe(null)
    await app.emit('task-dequeued', { task_id: 'task-1' })
    await app.emit('transfer-progress', { taskId: 'task-1', completedChunks: 1, totalChunks: 4, bytesSent: 384, totalBytes: 1536 })
    await until(look, (l) => l.action === 'progress', 'progress')
    expect(await card.locator('[data-testid="file-percent"]').innerText()).toBe('25%')
    await app.emit('transfer-stalled', { task_id: 'task-1', stalled_seconds: 60 })
    await until(
      () => card.locator('[data-testid="file-stalled"]').count(),
      (n) => n === 1,
      'the stall',
    )
    expect(await card.locator('[data-testid="file-stalled"]').innerText()).toBe('⚠ Transfer stalled')
    // Samples closer than 100 ms give no speed.
    await page.clock.fastForward(200)
    await app.emit('transfer-progress', { taskId: 'task-1', completedChunks: 3, totalChunks: 4, bytesSent: 1152, totalBytes: 1536 })
    await until(
      () => card.locator('[data-testid="file-stalled"]').count(),
      (n) => n === 0,
      'the stall gone',
    )
    expect(await card.locator('[data-testid="file-percent"]').innerText()).toBe('75%')
    expect(await card.locator('[data-testid="file-speed"]').innerText()).toMatch(/(K|M)?B\/s$/)

    await update('completed')
    await until(look, (l) => l.status === 'completed', 'completed')
    expect(await look()).toEqual({ status: 'completed', action: 'completed', meta: '1.5 KB Completed' })
  })

  it.each([
    ['en', 'light'],
    ['en', 'dark'],
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
  ])('when the bytes stop, the speed falls each second and then gives way to the status text (%s, %s)', async (language, theme) => {
    const MiB = 1024 * 1024
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [
        offer({
          id: 'f1',
          status: 'sending',
          payloadObject: { file_name: 'holiday-2026.mov', file_size: 100 * MiB, task_id: 'task-1', source_path: '/home/kim/holiday-2026.mov' },
        }),
      ],
    })
    const page = app.page
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    // Paused, the page's clock moves only by runFor: each record and each tick of the speed lands on its millisecond.
    await page.clock.install()
    await page.clock.pauseAt(Date.now() + 60_000)
    const card = page.locator('#msg-f1 [data-testid="file-card"]')
    const speed = card.locator('[data-testid="file-speed"]')
    const progress = (bytesSent: number) => app.emit('transfer-progress', { taskId: 'task-1', completedChunks: 0, totalChunks: 50, bytesSent, totalBytes: 100 * MiB })
    // 1.8 MiB every 200 ms: 9 MiB/s. The speed's clock starts with the second record.
    await progress(0)
    for (let i = 1; i <= 5; i++) {
      await page.clock.runFor(200)
      await progress(i * 1.8 * MiB)
    }
    await until(
      () => speed.innerText(),
      (t) => t === '9.0 MB/s',
      'the speed',
    )
    await animationsDone(page)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await card.screenshot({ path: join(SCREENSHOT_DIR, `file-speed-moving-${language}-${theme}.png`) })

    const seen: string[] = []
    for (const ms of [1200, 1000, 1000]) {
      await page.clock.runFor(ms)
      seen.push(await speed.innerText())
    }
    expect(seen).toEqual(['6.3 MB/s', '4.4 MB/s', language === 'en' ? 'Sending...' : '发送中...'])
    expect(await card.locator('[data-testid="file-percent"]').innerText()).toBe('9%')
    await animationsDone(page)
    await card.screenshot({ path: join(SCREENSHOT_DIR, `file-speed-stopped-${language}-${theme}.png`) })
    expect(app.pageErrors).toEqual([])
  })

  it("a paused card's cancel calls cancel_paused_task; an incoming offer answers through respond_to_file", async () => {
    const app = await suite.open({
      messages: [
        offer({ id: 'p1', status: 'paused_peer' }),
        offer({ id: 'in1', direction: 'incoming', status: 'received', payloadObject: { file_name: 'photo.png', file_size: 10, task_id: 'task-in' } }),
        offer({ id: 'dir1', direction: 'incoming', status: 'received', payloadObject: { file_name: 'album', is_folder: true, manifest_ready: false, task_id: 'task-dir' } }),
      ],
      table: { cancel_paused_task: { error: 'Task not found: task-1' } },
    })
    const page = app.page
    await page.locator('#msg-p1 [data-testid="file-cancel-paused"]').click()
    await until(app.calls, (c) => names(c).includes('cancel_paused_task'), 'the cancel')
    expect((await app.calls()).find((c) => c.name === 'cancel_paused_task')!.args).toEqual({ taskId: 'task-1' })
    await until(
      async () => app.console.map((m) => m.text()),
      (t) => t.some((x) => x.startsWith('[FileCard] cancel_paused_task failed:')),
      'the log',
    )
    expect(await page.locator('#msg-p1 [data-testid="file-card"]').getAttribute('data-status')).toBe('paused_peer')

    // A folder whose manifest is not ready: Accept is inert, Reject works.
    expect(await page.locator('#msg-dir1 [data-testid="file-accept"]').isDisabled()).toBe(true)
    expect(await page.locator('#msg-dir1 [data-testid="file-preparing"]').count()).toBe(1)

    await page.locator('#msg-in1 [data-testid="file-accept"]').click()
    await until(app.calls, (c) => names(c).includes('respond_to_file'), 'the answer')
    expect((await app.calls()).find((c) => c.name === 'respond_to_file')!.args).toEqual({ sessionId: 's1', taskId: 'task-in', accept: true, targetDir: null })
    await until(
      () => page.locator('#msg-in1 [data-testid="file-card"]').getAttribute('data-status'),
      (s) => s === 'sending',
      'sending at once',
    )
  })

  it('asks check_file_exists and each thumbnail once per message, never the sender path of an incoming one', async () => {
    const file = (id: string, direction: string, status: string, payloadObject: Record<string, unknown>) => message({ id, msg_type: 'file', direction, status, payloadObject })
    const app = await suite.open({
      messages: [
        file('in-recv', 'incoming', 'received', { file_name: 'a.jpg', thumbnail_path: 'c1.jpg', source_path: '/peer/a.jpg' }),
        file('in-done', 'incoming', 'completed', { file_name: 'b.png', source_path: '/peer/b.png', saved_path: '/dl/b.png' }),
        file('in-cached', 'incoming', 'completed', { file_name: 'c.zip', thumbnail_path: 'c3.jpg' }),
        file('out-pending', 'outgoing', 'pending_accept', { file_name: 'd.jpg', thumbnail_path: 'c4.jpg', source_path: '/home/d.jpg' }),
        file('out-done', 'outgoing', 'completed', { file_name: 'e.mov', source_path: '/home/e.mov' }),
        file('out-zip', 'outgoing', 'completed', { file_name: 'f.zip', source_path: '/home/f.zip' }),
      ],
      table: {
        check_file_exists: { by: 'messageId', answers: { 'in-done': { value: false } }, otherwise: { value: true } },
        read_cached_thumbnail: { value: 'data:image/jpeg;base64,/9j/4AAQ' },
        get_file_thumbnail: { error: 'Failed to generate thumbnail' },
      },
    })
    const page = app.page
    await until(app.calls, (c) => names(c).filter((n) => n === 'check_file_exists').length === 4, 'the checks')
    // Redraws and updates ask nothing again.
    await store(page, 'session', 'updateMessageStatus', 'out-done', 'completed', JSON.stringify({ file_name: 'e.mov', source_path: '/home/e.mov' }))
    await app.emit('message-updated', { message_id: 'in-cached', session_id: 's1', status: 'completed', payload: JSON.stringify({ file_name: 'c.zip', thumbnail_path: 'c3.jpg' }) })
    await settled(page)
    const calls = await app.calls()
    const of = (name: string) => calls.filter((c) => c.name === name).map((c) => c.args)
    expect(
      of('check_file_exists')
        .map((a) => a.messageId)
        .sort(),
    ).toEqual(['in-cached', 'in-done', 'out-done', 'out-zip'])
    expect(
      of('read_cached_thumbnail')
        .map((a) => a.cacheName)
        .sort(),
    ).toEqual(['c3.jpg', 'c4.jpg'])
    expect(of('get_file_thumbnail')).toEqual([
      { fileName: 'b.png', sourcePath: null, savedPath: '/dl/b.png', maxSize: 600 },
      { fileName: 'e.mov', sourcePath: '/home/e.mov', savedPath: null, maxSize: 600 },
    ])
    expect(await page.locator('#msg-in-done [data-testid="file-missing"]').count()).toBe(1)
    expect(await page.locator('#msg-out-pending [data-testid="file-thumbnail"]').count()).toBe(1)
  })
})

describe('composer', () => {
  it('Enter sends the trimmed text, Shift+Enter breaks the line', async () => {
    const app = await suite.open({ messages: [] })
    const input = app.page.locator('[data-testid="chat-input"]')
    await input.click()
    await app.page.keyboard.type('  first')
    await app.page.keyboard.press('Shift+Enter')
    await app.page.keyboard.type('second  ')
    expect(await input.inputValue()).toBe('  first\nsecond  ')
    await app.page.keyboard.press('Enter')
    await until(app.calls, (c) => names(c).includes('send_text'), 'the send')
    expect((await app.calls()).find((c) => c.name === 'send_text')!.args).toEqual({ sessionId: 's1', text: 'first\nsecond', quote: null })
    expect(await input.inputValue()).toBe('')
  })

  it('shows the counter from 4,500 on, red at 4,900; an over-long paste keeps the draft', async () => {
    const app = await suite.open({ messages: [] })
    const page = app.page
    const input = page.locator('[data-testid="chat-input"]')
    const counter = page.locator('[data-testid="draft-counter"]')
    await input.fill('a'.repeat(4499))
    expect(await counter.count()).toBe(0)
    await input.fill('a'.repeat(4500))
    expect(await counter.innerText()).toBe('500')
    expect(await counter.getAttribute('class')).toContain('text-gray-400')
    await input.fill('a'.repeat(4900))
    expect(await counter.innerText()).toBe('100')
    expect(await counter.getAttribute('class')).toContain('text-red-500')

    await input.fill('keep this draft')
    await input.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(el.value.length, el.value.length))
    // A real paste of 6,000 characters through the clipboard.
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
    await page.evaluate((text) => navigator.clipboard.writeText(text), 'x'.repeat(6000))
    await input.focus()
    await page.keyboard.press('Control+V')
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the toast',
    )
    expect(await input.inputValue()).toBe('keep this draft')
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('消息过长（最多 5000 字符）')
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 0,
      'the toast gone after 3 s',
    )
    await input.fill('b'.repeat(5000))
    expect(await input.inputValue()).toHaveLength(5000)
  })

  it('inserts an emoji from the picker at the caret and leaves the caret behind it', async () => {
    const app = await suite.open({ messages: [] })
    const page = app.page
    const input = page.locator('[data-testid="chat-input"]')
    await input.fill('helloworld')
    await input.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(5, 5))
    await input.click({ position: { x: 1, y: 1 } }).catch(() => {})
    await input.evaluate((el: HTMLTextAreaElement) => {
      el.setSelectionRange(5, 5)
      el.dispatchEvent(new KeyboardEvent('keyup'))
    })
    await page.locator('[data-testid="emoji-button"]').click()
    const picker = page.locator('[data-testid="emoji-picker"]')
    await picker.waitFor()
    // The recent group and the smileys-and-people group, under their own names; nothing else.
    expect(await picker.locator('.v3-group h5').allInnerTexts()).toEqual(['最近使用', '全部表情'])
    expect(await picker.locator('.v3-search, .v3-footer:visible, .v3-skin-tones').count()).toBe(0)
    const first = picker.locator('.v3-group').nth(1).locator('.v3-emojis button').first()
    const emoji = await first.innerText()
    await first.click()
    expect(await picker.count()).toBe(0)
    expect(await input.inputValue()).toBe(`hello${emoji}world`)
    const caret = await input.evaluate((el: HTMLTextAreaElement) => [el.selectionStart, document.activeElement === el])
    expect(caret).toEqual([5 + emoji.length, true])
    // Opened again, the picker offers the chosen emoji as recently used.
    await page.locator('[data-testid="emoji-button"]').click()
    await until(
      () => picker.locator('.v3-group').first().locator('.v3-emojis button').allInnerTexts(),
      (e) => e[0] === emoji,
      'the recent emoji',
    )
  })

  it('the height grip resizes the input within 48..400 and the height survives a reload', async () => {
    const app = await suite.open({ messages: [] })
    const page = app.page
    const height = () => page.locator('[data-testid="chat-input"]').evaluate((el) => el.getBoundingClientRect().height)
    expect(await height()).toBe(72)
    const grip = (await page.locator('[data-testid="input-grip"]').boundingBox())!
    await page.mouse.move(grip.x + 50, grip.y + 2)
    await page.mouse.down()
    await page.mouse.move(grip.x + 50, grip.y + 2 - 30, { steps: 3 })
    expect(await page.evaluate(() => document.body.style.cursor)).toBe('ns-resize')
    await page.mouse.up()
    expect(await height()).toBe(102)
    expect(await page.evaluate(() => [document.body.style.cursor, localStorage.getItem('chat.inputHeight')])).toEqual(['', '102'])

    await page.reload()
    await page.waitForSelector('[data-testid="app-root"]')
    await setInputs(page, {
      device: {
        id: 'peer-1',
        name: 'x',
        platform: 'linux',
        ip: '1.2.3.4',
        port: 1,
        fingerprint: '',
        nickname: null,
        avatar: null,
        is_pinned: false,
        is_muted: false,
        is_hidden: false,
        remark: null,
      },
      sessionId: 's1',
    })
    await page.waitForSelector('[data-testid="chat-input"]')
    expect(await height()).toBe(102)
  })

  it('another contact keeps the draft, has its own staged files, and resets the paging', async () => {
    const app = await suite.open({
      messages: [],
      table: {
        'plugin:dialog|open': { value: ['/home/kim/a.txt'] },
        quick_file_info: { value: { name: 'a.txt', size: 10, is_dir: false } },
      },
    })
    const page = app.page
    await page.locator('[data-testid="file-button"]').click()
    await page.locator('[data-testid="menu-send-file"]').click()
    await page.locator('[data-pending-card]').waitFor()
    await page.locator('[data-testid="chat-input"]').fill('half typed')
    await setInputs(page, { device: { ...PEER, id: 'peer-2', nickname: 'Sam' }, sessionId: 's2' })
    await until(
      () => page.locator('[data-testid="chat-peer-name"]').innerText(),
      (n) => n === 'Sam',
      'the other contact',
    )
    expect(await page.locator('[data-testid="chat-input"]').inputValue()).toBe('half typed')
    expect(await page.locator('[data-pending-card]').count()).toBe(0)
    await until(
      () => page.evaluate(() => document.activeElement?.getAttribute('data-testid')),
      (v) => v === 'chat-input',
      'the focus',
    )
    await setInputs(page, { device: PEER, sessionId: 's1' })
    await until(
      () => page.locator('[data-pending-card]').count(),
      (n) => n === 1,
      'its staged file again',
    )
  })

  it('stages files through the file menu and sends them with placeholders', async () => {
    const app = await suite.open({
      messages: [],
      table: {
        'plugin:dialog|open': { value: ['/home/kim/a.txt', '/home/kim/b.bin'] },
        quick_file_info: {
          by: 'path',
          answers: { '/home/kim/a.txt': { value: { name: 'a.txt', size: 1536, is_dir: false } }, '/home/kim/b.bin': { value: { name: 'b.bin', size: 1610612736, is_dir: false } } },
        },
        send_file: { value: { message_id: 'msg_x', task_id: 'task_x' } },
      },
      hold: ['send_file'],
    })
    const page = app.page
    await page.locator('[data-testid="file-button"]').click()
    await page.locator('[data-testid="menu-send-file"]').click()
    await until(
      () => page.locator('[data-pending-card]').count(),
      (n) => n === 2,
      'two cards',
    )
    expect(await page.locator('[data-testid="pending-size"]').allInnerTexts()).toEqual(['1.5 KB', '1.50 GB'])
    const dialogCall = (await app.calls()).find((c) => c.name === 'plugin:dialog|open')!
    expect(dialogCall.args).toEqual({ options: { multiple: true, title: '选择要发送的文件' } })
    // The same path again is refused with the toast.
    await page.locator('[data-testid="file-button"]').click()
    await page.locator('[data-testid="menu-send-file"]').click()
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the toast',
    )
    expect(await page.locator('[data-pending-card]').count()).toBe(2)

    await page.locator('[data-testid="chat-input"]').press('Enter')
    await until(
      () => page.locator('[data-testid="file-card"]').count(),
      (n) => n === 2,
      'two placeholders',
    )
    expect(await page.locator('[data-pending-card]').count()).toBe(0)
    expect(await page.locator('[data-testid="file-button"]').isDisabled()).toBe(true)
    await app.release('send_file', { value: { message_id: 'msg_a', task_id: 'task_a' } })
    await app.release('send_file', { error: 'IO error: gone' })
    await until(
      () => page.locator('[data-pending-card]').count(),
      (n) => n === 1,
      'the failed one staged again',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('IO error: gone')
    expect(await page.locator('[data-testid="file-button"]').isDisabled()).toBe(false)
  })
})

describe('file card causes', () => {
  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ])('a full disk, a refused name and a resumed folder, %s, %s', async (language, theme) => {
    const now = Date.now()
    const at = (ago: number) => new Date(now - ago).toISOString()
    const full = { code: 'INSUFFICIENT_DISK_SPACE', message: 'INSUFFICIENT_DISK_SPACE' }
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [
        message({
          id: 'full-out',
          msg_type: 'file',
          status: 'failed',
          created_at: at(50_000),
          payloadObject: { file_name: 'backup-2026.tar', file_size: 209_715_200, task_id: 't1', error_reason: full },
        }),
        message({
          id: 'full-in',
          msg_type: 'file',
          status: 'failed',
          direction: 'incoming',
          created_at: at(40_000),
          payloadObject: { file_name: 'backup-2026.tar', file_size: 209_715_200, task_id: 't2', error_reason: full },
        }),
        message({
          id: 'refused',
          msg_type: 'file',
          status: 'failed',
          direction: 'incoming',
          created_at: at(30_000),
          payloadObject: { file_name: 'photo\\u{202e}gpj.exe', file_size: 4096, task_id: 't3', error_reason: { code: 'FILE_NAME_REFUSED', message: 'rejected file name' } },
        }),
        message({
          id: 'resumed',
          msg_type: 'file',
          status: 'sending',
          direction: 'incoming',
          created_at: at(20_000),
          payloadObject: { file_name: 'tree2', is_folder: true, file_size: 104_857_600, task_id: 't4' },
        }),
      ],
    })
    const page = app.page
    await page.setViewportSize({ width: 1000, height: 900 })
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    await app.emit('transfer-progress', { taskId: 't4', completedChunks: 47, totalChunks: 100, bytesSent: 49_283_072, totalBytes: 104_857_600 })
    await until(
      () => page.locator('#msg-resumed [data-testid="file-percent"]').count(),
      (n) => n === 1,
      'the resumed progress',
    )
    const cause = (id: string) => page.locator(`#msg-${id} [data-testid="file-refusal"]`).innerText()
    const texts =
      language === 'en'
        ? ['Receiver is out of disk space; transfer aborted', 'Not enough disk space to receive', 'Refused: the file name is unsafe or not allowed']
        : ['对方磁盘空间不足，传输已中止', '磁盘空间不足，无法接收', '已拒绝：文件名不安全或不被允许']
    expect(await cause('full-out')).toBe(texts[0])
    expect(await cause('full-in')).toBe(texts[1])
    expect(await cause('refused')).toBe(texts[2])
    expect(await page.locator('#msg-resumed [data-testid="file-percent"]').innerText()).toBe('47%')
    await animationsDone(page)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `file-causes-${language}-${theme}.png`) })
    expect(app.pageErrors).toEqual([])
  })
})

describe('messages the backend could not store', () => {
  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ])('a text kept until it is stored and a refused offer are marked and told, %s, %s', async (language, theme) => {
    const now = Date.now()
    const at = (ago: number) => new Date(now - ago).toISOString()
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [message({ id: 'before', direction: 'incoming', status: 'received', created_at: at(60_000), payloadObject: { text: 'Stored before the disk filled up' } })],
    })
    const page = app.page
    await page.setViewportSize({ width: 1000, height: 700 })
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    const incoming = (id: string, msgType: string, payload: Record<string, unknown>, ago: number) =>
      app.emit('incoming-message', { session_id: 's1', device_id: PEER.id, message_id: id, msg_type: msgType, payload: JSON.stringify(payload), created_at: at(ago) })
    await incoming('kept', 'text', { text: 'Are we still on for Friday?', not_saved: true }, 30_000)
    const offer = { file_name: 'slides.pdf', file_size: 2_400_000, task_id: 't1', not_saved: true }
    await incoming('offer', 'file', offer, 20_000)
    await app.emit('message-updated', {
      message_id: 'offer',
      session_id: 's1',
      status: 'failed',
      payload: JSON.stringify({ ...offer, error_reason: { code: 'INSUFFICIENT_DISK_SPACE', message: 'database or disk is full' } }),
    })
    const mark = (id: string) => page.locator(`#msg-${id} [data-testid="not-saved"]`)
    await until(
      () => mark('offer').count(),
      (n) => n === 1,
      'the refused offer marked',
    )
    const texts =
      language === 'en'
        ? [
            'Not saved yet: kept until it can be stored',
            'Not saved: the offer was declined',
            'A received message could not be saved (the disk is full or the history is unavailable)',
            'Not enough disk space to receive',
          ]
        : ['尚未保存：可保存时将自动保存', '未保存：已拒绝该文件', '收到的消息无法保存（磁盘已满或历史记录不可用）', '磁盘空间不足，无法接收']
    expect(await mark('kept').innerText()).toBe(texts[0])
    expect(await mark('offer').innerText()).toBe(texts[1])
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe(texts[2])
    expect(await page.locator('#msg-offer [data-testid="file-refusal"]').innerText()).toBe(texts[3])
    expect(await mark('before').count()).toBe(0)
    expect(await page.locator('#msg-offer [data-testid="file-actions"]').count()).toBe(0)
    expect(names(await app.calls()).filter((n) => n === 'respond_to_file')).toEqual([])
    await animationsDone(page)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `not-saved-${language}-${theme}.png`) })

    // Stored once there was room: the update without the mark takes the mark away.
    await app.emit('message-updated', { message_id: 'kept', session_id: 's1', status: 'received', payload: JSON.stringify({ text: 'Are we still on for Friday?' }) })
    await until(
      () => mark('kept').count(),
      (n) => n === 0,
      'the stored text unmarked',
    )
    expect(await mark('offer').count()).toBe(1)
    expect(app.pageErrors).toEqual([])
  })
})

describe('screenshots', () => {
  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ])('chat view, %s, %s', async (language, theme) => {
    const now = Date.now()
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [
        message({
          id: 's1',
          created_at: new Date(now - 3_600_000).toISOString(),
          direction: 'incoming',
          payloadObject: { text: 'Hi! The slides are at example.com/slides, take a look' },
        }),
        message({
          id: 's2',
          created_at: new Date(now - 3_500_000).toISOString(),
          payloadObject: {
            text: 'Thanks, looking now',
            quote: { message_id: 's1', author: 'Robin', type: 'text', preview: 'Hi! The slides are at example.com/slides, take a look' },
          },
        }),
        message({
          id: 's3',
          msg_type: 'file',
          status: 'received',
          direction: 'incoming',
          created_at: new Date(now - 60_000).toISOString(),
          payloadObject: { file_name: 'quarterly-report-final-version-2026-with-appendix.pdf', file_size: 2_400_000, task_id: 't3' },
        }),
        message({
          id: 's4',
          msg_type: 'file',
          status: 'completed',
          direction: 'outgoing',
          created_at: new Date(now - 30_000).toISOString(),
          payloadObject: { file_name: 'photos', is_folder: true, file_size: 52_428_800, task_id: 't4' },
        }),
        message({
          id: 's5',
          msg_type: 'file',
          status: 'failed',
          direction: 'outgoing',
          created_at: new Date(now - 20_000).toISOString(),
          payloadObject: { file_name: 'video.mp4', file_size: 900_000_000, task_id: 't5' },
        }),
      ],
      table: {
        'plugin:dialog|open': { value: ['/home/kim/notes.md'] },
        quick_file_info: { value: { name: 'notes.md', size: 4200, is_dir: false } },
      },
    })
    const page = app.page
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    await page.locator('[data-testid="file-button"]').click()
    await page.locator('[data-testid="menu-send-file"]').click()
    await page.locator('[data-pending-card]').waitFor()
    await page.locator('[data-testid="chat-input"]').fill('Draft reply')
    await animationsDone(page)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `chat-${language}-${theme}.png`) })
    await page.locator('[data-testid="emoji-button"]').click()
    await page.locator('[data-testid="emoji-picker"]').waitFor()
    await animationsDone(page)
    await page.screenshot({ path: join(SCREENSHOT_DIR, `chat-emoji-${language}-${theme}.png`) })
    await page.keyboard.press('Escape')
    await page.locator('[data-testid="chat-header"]').click({ position: { x: 600, y: 20 } })
    await page.locator('[data-testid="message-list"]').evaluate((el) => (el.scrollTop = 0))
    await frames(page)
    await animationsDone(page)
    await page.screenshot({ path: join(SCREENSHOT_DIR, `chat-top-${language}-${theme}.png`) })
    expect(app.pageErrors).toEqual([])
    expect(await app.cspViolations()).toEqual([])
    expect(app.console.filter((m) => m.type() === 'error' || m.type() === 'warning').map((m) => m.text())).toEqual([])
  })
})
