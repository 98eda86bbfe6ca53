import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { SCREENSHOT_DIR, settled, until } from './support/harness'
import { chatSuite, message, PEER, setLocale } from './support/chatHost'
import { wrapping } from './support/wrapping'

const suite = chatSuite()
type Calls = { name: string; args: Record<string, unknown> }[]
const of = (calls: Calls, name: string) => calls.filter((c) => c.name === name).map((c) => c.args)
const T0 = Date.parse('2026-06-01T10:00:00.000Z')

const file = (id: string, direction: string, status: string, payloadObject: Record<string, unknown>) =>
  message({ id, msg_type: 'file', direction, status, payloadObject, created_at: new Date(T0 - 3_600_000).toISOString() })
const menuEntries = (page: Page) => page.locator('[data-testid="menu-entry"]').evaluateAll((els) => els.map((e) => e.dataset.entry))

async function rightClick(page: Page, selector: string, at?: { x: number; y: number }): Promise<void> {
  await page.locator(selector).scrollIntoViewIfNeeded()
  const box = (await page.locator(selector).boundingBox())!
  await page.mouse.click(at?.x ?? box.x + box.width / 2, at?.y ?? box.y + box.height / 2, { button: 'right' })
}

/** A mouse event of the given type and position on the element, as the browser sends it. */
function mouseEvent(page: Page, selector: string, type: string, init: { clientX?: number; clientY?: number; button?: number }): Promise<void> {
  return page.locator(selector).evaluate((el, a) => void el.dispatchEvent(new MouseEvent(a.type, { bubbles: true, cancelable: true, ...a.init })), { type, init })
}

describe('message menu', () => {
  it('entries per kind of message; the menu stays inside the window at its assumed size', async () => {
    const app = await suite.open({
      messages: [
        message({ id: 'txt', direction: 'incoming', payloadObject: { text: 'some words to select here' } }),
        file('pic', 'incoming', 'completed', { file_name: 'shot.PNG', saved_path: '/dl/shot.PNG', task_id: 't1' }),
        file('doc', 'outgoing', 'completed', { file_name: 'a.pdf', source_path: '/home/a.pdf', task_id: 't2' }),
        file('gone', 'incoming', 'completed', { file_name: 'b.jpg', saved_path: '/dl/b.jpg', task_id: 't3' }),
        file('run', 'outgoing', 'sending', { file_name: 'c.bin', task_id: 't4' }),
        file('offer', 'incoming', 'received', { file_name: 'd.bin', task_id: 't5' }),
      ],
      table: { check_file_exists: { by: 'messageId', answers: { gone: { value: false } }, otherwise: { value: true } } },
    })
    const page = app.page
    await until(
      () => page.locator('[data-testid="file-missing"]').count(),
      (n) => n === 1,
      'the missing file',
    )
    const entriesOf = async (id: string) => {
      await rightClick(page, `#msg-${id} [data-testid="${id === 'txt' ? 'text-bubble' : 'file-card'}"]`)
      const entries = (await page.locator('[data-testid="message-menu"]').count()) ? await menuEntries(page) : null
      await page.locator('[data-testid="chat-header"]').click({ position: { x: 300, y: 20 } })
      return entries
    }
    expect(await entriesOf('txt')).toEqual(['copy', 'forward', 'favorite', 'multiSelect', 'quote', 'delete'])
    expect(await entriesOf('pic')).toEqual(['copy', 'saveAs', 'openFile', 'showInFolder', 'forward', 'favorite', 'multiSelect', 'quote', 'delete'])
    expect(await entriesOf('doc')).toEqual(['saveAs', 'openFile', 'showInFolder', 'forward', 'favorite', 'multiSelect', 'quote', 'delete'])
    expect(await entriesOf('gone')).toEqual(['copy', 'forward', 'favorite', 'multiSelect', 'quote', 'delete'])
    expect(await entriesOf('run')).toBeNull()
    expect(await entriesOf('offer')).toBeNull()

    // Room enough: at the pointer, 150 wide. Near the bottom right corner of the 1000 × 700 window:
    // moved in by the assumed 150 × 280 and 8 px.
    await page.locator('#msg-txt [data-testid="text-bubble"]').scrollIntoViewIfNeeded()
    const box = (await page.locator('#msg-txt [data-testid="text-bubble"]').boundingBox())!
    const y = Math.round(box.y + box.height / 2)
    await page.mouse.click(box.x + 20, y, { button: 'right' })
    const near = await page.locator('[data-testid="message-menu"]').boundingBox()
    expect([near!.x, near!.y, near!.width]).toEqual([box.x + 20, y, 150])
    await page.locator('[data-testid="chat-header"]').click({ position: { x: 300, y: 20 } })
    expect(await page.locator('[data-testid="message-menu"]').count()).toBe(0)
    await mouseEvent(page, '#msg-txt [data-testid="text-bubble"]', 'contextmenu', { clientX: 990, clientY: 690 })
    expect(await page.locator('[data-testid="message-menu"]').boundingBox()).toMatchObject({ x: 1000 - 150 - 8, y: 700 - 280 - 8 })

    // Over selected text: three entries, placed by the smaller assumed height of 140.
    await page.locator('[data-testid="chat-header"]').click({ position: { x: 300, y: 20 } })
    await page.locator('#msg-txt [data-testid="text-body"]').evaluate((el) => {
      const range = document.createRange()
      range.setStart(el.querySelector('span')!.firstChild!, 5)
      range.setEnd(el.querySelector('span')!.firstChild!, 10)
      getSelection()!.removeAllRanges()
      getSelection()!.addRange(range)
    })
    await mouseEvent(page, '#msg-txt [data-testid="text-bubble"]', 'mousedown', { button: 2 })
    await mouseEvent(page, '#msg-txt [data-testid="text-bubble"]', 'contextmenu', { clientX: 20, clientY: 690 })
    expect(await menuEntries(page)).toEqual(['copy', 'multiSelect', 'quote'])
    expect(await page.locator('[data-testid="message-menu"]').boundingBox()).toMatchObject({ x: 20, y: 700 - 140 - 8 })
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
    await page.locator('[data-entry="copy"]').click()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('words')

    // A later right click without a press that held a selection gives the full menu and clears the selection.
    await mouseEvent(page, '#msg-txt [data-testid="text-bubble"]', 'contextmenu', { clientX: 20, clientY: 100 })
    expect(await menuEntries(page)).toEqual(['copy', 'forward', 'favorite', 'multiSelect', 'quote', 'delete'])
    expect(await page.evaluate(() => getSelection()!.toString())).toBe('')
    await page.locator('[data-entry="quote"]').click()
    await until(
      () => page.locator('[data-testid="quote-bar"]').count(),
      (n) => n === 1,
      'the quote bar',
    )
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('chat-input')
  })

  it('offers Recall 119 s after sending and not at 121 s; recalling reloads the list', async () => {
    const app = await suite.open({
      messages: [
        message({ id: 'mine', created_at: new Date(T0 - 119_000).toISOString() }),
        message({ id: 'theirs', direction: 'incoming', created_at: new Date(T0 - 10_000).toISOString() }),
      ],
    })
    const page = app.page
    await page.clock.setFixedTime(T0)
    await rightClick(page, '#msg-mine [data-testid="text-bubble"]')
    expect(await menuEntries(page)).toContain('recall')
    await page.locator('[data-testid="chat-header"]').click({ position: { x: 300, y: 20 } })
    await rightClick(page, '#msg-theirs [data-testid="text-bubble"]')
    expect(await menuEntries(page)).not.toContain('recall')
    await page.locator('[data-testid="chat-header"]').click({ position: { x: 300, y: 20 } })

    await page.clock.setFixedTime(T0 + 2_000)
    await rightClick(page, '#msg-mine [data-testid="text-bubble"]')
    expect(await menuEntries(page)).not.toContain('recall')
    await page.locator('[data-testid="chat-header"]').click({ position: { x: 300, y: 20 } })

    await page.clock.setFixedTime(T0 - 60_000)
    await rightClick(page, '#msg-mine [data-testid="text-bubble"]')
    const before = of(await app.calls(), 'list_messages_by_device').length
    await page.locator('[data-entry="recall"]').click()
    await until(app.calls, (c) => of(c, 'list_sessions').length === 1, 'the reload')
    const calls = await app.calls()
    expect(of(calls, 'recall_message')).toEqual([{ messageId: 'mine' }])
    expect(of(calls, 'list_messages_by_device').length).toBe(before + 1)
  })

  it('deletes only after the confirmation; a failure shows the toast', async () => {
    const app = await suite.open({ messages: [message({ id: 'a' }), message({ id: 'b' })] })
    const page = app.page
    await setLocale(page, 'en')
    await rightClick(page, '#msg-a [data-testid="text-bubble"]')
    await page.locator('[data-entry="delete"]').click()
    expect(await page.locator('[data-testid="confirm-text"]').innerText()).toBe('Delete this message?')
    await page.locator('[data-testid="confirm-cancel"]').click()
    expect(await page.locator('[data-testid="confirm-card"]').count()).toBe(0)
    await rightClick(page, '#msg-a [data-testid="text-bubble"]')
    await page.locator('[data-entry="delete"]').click()
    // The backdrop cancels too.
    await page.locator('[data-testid="confirm-backdrop"]').click({ position: { x: 5, y: 5 } })
    expect(of(await app.calls(), 'delete_message')).toEqual([])

    await rightClick(page, '#msg-a [data-testid="text-bubble"]')
    await page.locator('[data-entry="delete"]').click()
    await page.locator('[data-testid="confirm-ok"]').click()
    await until(app.calls, (c) => of(c, 'list_sessions').length === 1, 'the reload')
    expect(of(await app.calls(), 'delete_message')).toEqual([{ messageId: 'a' }])

    await page.evaluate(() => ((window as unknown as { __fakeIpcTable: Record<string, unknown> }).__fakeIpcTable.delete_message = { error: 'Message not found' }))
    await rightClick(page, '#msg-b [data-testid="text-bubble"]')
    await page.locator('[data-entry="delete"]').click()
    await page.locator('[data-testid="confirm-ok"]').click()
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the toast',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('Operation failed')
  })
})

describe('forward', () => {
  it('lists the other online contacts; a file goes as a text with its name, without reloading the list', async () => {
    const other = { ...PEER, id: 'peer-2', nickname: 'Sam', ip: '192.168.1.30' }
    const away = { ...PEER, id: 'peer-3', nickname: 'Lee', ip: '192.168.1.40' }
    const app = await suite.open({
      messages: [file('f', 'outgoing', 'completed', { file_name: 'plan.pdf', source_path: '/home/kim/plan.pdf', task_id: 't1' })],
      table: { connect_to_device: { value: 'sess-2' }, check_file_exists: { value: true } },
    })
    const page = app.page
    await page.evaluate(
      ([a, b, c]) => {
        const pinia = (window as unknown as { __chatHost: { pinia: { _s: Map<string, Record<string, unknown>> } } }).__chatHost.pinia
        const discovery = pinia._s.get('discovery')!
        discovery.devices = [a, b]
        discovery.recentDevices = [c]
      },
      [PEER, other, away] as const,
    )
    await rightClick(page, '#msg-f [data-testid="file-card"]')
    await page.locator('[data-entry="forward"]').click()
    expect(await page.locator('[data-testid="forward-target"] span.truncate').allInnerTexts()).toEqual(['Sam'])
    const loads = of(await app.calls(), 'list_messages_by_device').length
    await page.locator('[data-testid="forward-target"]').click()
    await until(app.calls, (c) => of(c, 'send_text').length === 1, 'the forward')
    const calls = await app.calls()
    expect(of(calls, 'connect_to_device')).toEqual([{ device: other }])
    expect(of(calls, 'send_text')).toEqual([{ sessionId: 'sess-2', text: 'plan.pdf', quote: null }])
    expect(of(calls, 'list_messages_by_device').length).toBe(loads)
    expect(await page.locator('[data-testid="forward-dialog"]').count()).toBe(0)
  })
})

describe('forwarding the selection', () => {
  const other = { ...PEER, id: 'peer-2', nickname: 'Sam', ip: '192.168.1.30' }
  const mixed = () => [
    message({ id: 'a', direction: 'incoming', payloadObject: { text: 'Here is the plan' } }),
    file('b', 'outgoing', 'completed', { file_name: 'plan.pdf', source_path: '/home/kim/plan.pdf', file_size: 204_800, task_id: 't1' }),
    message({ id: 'c', payloadObject: { text: 'not this one' } }),
    file('d', 'incoming', 'completed', { file_name: 'photos', is_folder: true, saved_path: '/dl/photos', file_size: 9_000_000, task_id: 't2' }),
  ]
  async function online(page: Page): Promise<void> {
    await page.evaluate(
      ([a, b]) => {
        const pinia = (window as unknown as { __chatHost: { pinia: { _s: Map<string, Record<string, unknown>> } } }).__chatHost.pinia
        pinia._s.get('discovery')!.devices = [a, b]
      },
      [PEER, other] as const,
    )
  }
  /** A click on the blank side of a row, away from its bubble, card and avatar. */
  async function clickRow(page: Page, id: string): Promise<void> {
    const row = page.locator(`#msg-${id}`)
    await row.scrollIntoViewIfNeeded()
    const box = (await row.boundingBox())!
    const outgoing = (await row.getAttribute('data-direction')) === 'outgoing'
    await page.mouse.click(outgoing ? box.x + 30 : box.x + box.width - 30, box.y + box.height / 2)
  }
  /** Selects the folder from its menu, then the text and the file: chosen out of list order. */
  async function selectThree(page: Page): Promise<void> {
    await rightClick(page, '#msg-d [data-testid="file-card"]')
    await page.locator('[data-entry="multiSelect"]').click()
    await clickRow(page, 'a')
    await clickRow(page, 'b')
    expect(await page.locator('[data-testid="multi-select-bar"]').getAttribute('data-count')).toBe('3')
  }
  const selected = (page: Page) => page.locator('[data-testid="message-row"][data-selected]').evaluateAll((els) => els.map((e) => e.id))

  it.each([
    ['en', 'light', 'Forwarded'],
    ['en', 'dark', 'Forwarded'],
    ['zh-CN', 'light', '已转发'],
    ['zh-CN', 'dark', '已转发'],
  ])('sends each in list order as the menu forwards one, then ends the mode with the toast (%s, %s)', async (language, theme, toast) => {
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: mixed(),
      table: { connect_to_device: { value: 'sess-2' }, check_file_exists: { value: true } },
    })
    const page = app.page
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    await online(page)
    await selectThree(page)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `forward-bar-${language}-${theme}.png`) })
    const loads = of(await app.calls(), 'list_messages_by_device').length

    await page.locator('[data-testid="bar-forward"]').click()
    expect(await page.locator('[data-testid="forward-target"] span.truncate').allInnerTexts()).toEqual(['Sam'])
    await page.screenshot({ path: join(SCREENSHOT_DIR, `forward-dialog-${language}-${theme}.png`) })
    await page.locator('[data-testid="forward-target"]').click()
    // Read as it shows: the toast goes after 1,500 ms.
    const shown = await until(
      () => page.locator('[data-testid="toast-info"]').allInnerTexts(),
      (texts) => texts.length === 1,
      'the toast',
    )
    await page.screenshot({ path: join(SCREENSHOT_DIR, `forward-toast-${language}-${theme}.png`) })
    expect(shown).toEqual([toast])
    const calls = await app.calls()
    expect(of(calls, 'connect_to_device')).toEqual([{ device: other }])
    expect(of(calls, 'send_text')).toEqual(['Here is the plan', 'plan.pdf', 'photos'].map((text) => ({ sessionId: 'sess-2', text, quote: null })))
    expect(of(calls, 'list_messages_by_device').length).toBe(loads)
    expect(await page.locator('[data-testid="multi-select-bar"]').count()).toBe(0)
    expect(await page.locator('[data-testid="row-check"]').count()).toBe(0)
    expect(await page.locator('[data-testid="composer"]').isVisible()).toBe(true)
    expect(app.pageErrors).toEqual([])
  })

  it('a failure stops there with the forward toast and leaves the messages not yet sent selected', async () => {
    const app = await suite.open({
      messages: mixed(),
      table: {
        connect_to_device: { value: 'sess-2' },
        check_file_exists: { value: true },
        send_text: { by: 'text', answers: { 'plan.pdf': { error: 'Session not ready' } }, otherwise: { value: null } },
      },
    })
    const page = app.page
    await setLocale(page, 'en')
    await online(page)
    await selectThree(page)
    await page.locator('[data-testid="bar-forward"]').click()
    await page.locator('[data-testid="forward-target"]').click()
    const shown = await until(
      () => page.locator('[data-testid="toast-error"]').allInnerTexts(),
      (texts) => texts.length === 1,
      'the failure toast',
    )
    expect(shown).toEqual(['Send failed'])
    expect(of(await app.calls(), 'send_text').map((a) => a.text)).toEqual(['Here is the plan', 'plan.pdf'])
    expect(await selected(page)).toEqual(['msg-b', 'msg-d'])
    expect(await page.locator('[data-testid="multi-select-bar"]').getAttribute('data-count')).toBe('2')
    expect(await page.locator('[data-testid="toast-info"]').count()).toBe(0)

    // A failed connect sends nothing and keeps both.
    await page.evaluate(() => ((window as unknown as { __fakeIpcTable: Record<string, unknown> }).__fakeIpcTable.connect_to_device = { error: 'Device unreachable' }))
    await page.locator('[data-testid="bar-forward"]').click()
    await page.locator('[data-testid="forward-target"]').click()
    await until(app.calls, (c) => of(c, 'connect_to_device').length === 2, 'the second connect')
    await settled(page)
    expect(of(await app.calls(), 'send_text').length).toBe(2)
    expect(await selected(page)).toEqual(['msg-b', 'msg-d'])
  })
})

describe('Escape', () => {
  it('closes the forward dialog, the confirmation as its Cancel and the transfer details, one at a time', async () => {
    const app = await suite.open({
      messages: [
        message({ id: 'a', payloadObject: { text: 'hello' } }),
        file('b', 'outgoing', 'completed', { file_name: 'plan.pdf', source_path: '/home/kim/plan.pdf', task_id: 't1' }),
      ],
      table: { check_file_exists: { value: true } },
    })
    const page = app.page
    const open = () => page.evaluate(() => ['forward-dialog', 'confirm-card', 'transfer-details'].filter((id) => document.querySelector(`[data-testid="${id}"]`) !== null))
    await rightClick(page, '#msg-a [data-testid="text-bubble"]')
    await page.locator('[data-entry="forward"]').click()
    expect(await open()).toEqual(['forward-dialog'])
    await page.keyboard.press('Escape')
    expect(await open()).toEqual([])

    await rightClick(page, '#msg-a [data-testid="text-bubble"]')
    await page.locator('[data-entry="delete"]').click()
    expect(await open()).toEqual(['confirm-card'])
    await page.keyboard.press('Escape')
    expect(await open()).toEqual([])

    await page.locator('#msg-b [data-testid="file-details"]').click()
    expect(await open()).toEqual(['transfer-details'])
    await page.keyboard.press('Escape')
    expect(await open()).toEqual([])
    await settled(page)
    const calls = await app.calls()
    expect([of(calls, 'connect_to_device'), of(calls, 'send_text'), of(calls, 'delete_message')]).toEqual([[], [], []])
  })
})

describe('multi-select', () => {
  it('a drag from the third to the seventh row selects five, back to the fifth leaves three; the bar deletes them', async () => {
    const msgs = Array.from({ length: 8 }, (_, i) => message({ id: `r${i + 1}`, direction: 'incoming', payloadObject: { text: `row ${i + 1}` } }))
    const app = await suite.open({ messages: msgs })
    const page = app.page
    const spot = async (n: number) => {
      const box = (await page.locator(`#msg-r${n}`).boundingBox())!
      return { x: box.x + box.width - 30, y: box.y + box.height / 2 }
    }
    const selected = () => page.locator('[data-testid="message-row"][data-selected]').evaluateAll((els) => els.map((e) => e.id))
    const start = await spot(3)
    await page.mouse.move(start.x, start.y)
    await page.mouse.down()
    for (const n of [4, 5, 6, 7]) {
      const p = await spot(n)
      await page.mouse.move(p.x, p.y, { steps: 2 })
    }
    expect(await selected()).toEqual(['msg-r3', 'msg-r4', 'msg-r5', 'msg-r6', 'msg-r7'])
    expect(await page.locator('[data-testid="row-check"]').count()).toBe(8)
    const back = await spot(5)
    await page.mouse.move(back.x, back.y, { steps: 2 })
    expect(await selected()).toEqual(['msg-r3', 'msg-r4', 'msg-r5'])
    await page.mouse.up()
    // The release that ends a drag toggles nothing.
    expect(await selected()).toEqual(['msg-r3', 'msg-r4', 'msg-r5'])
    expect(await page.locator('[data-testid="multi-select-bar"]').getAttribute('data-count')).toBe('3')
    expect(await page.locator('[data-testid="composer"]').isVisible()).toBe(false)

    // A click on a row toggles it in the mode.
    await page.mouse.click((await spot(8)).x, (await spot(8)).y)
    await page.mouse.click((await spot(3)).x, (await spot(3)).y)
    expect(await selected()).toEqual(['msg-r4', 'msg-r5', 'msg-r8'])

    await page.locator('[data-testid="bar-delete"]').click()
    await page.locator('[data-testid="confirm-ok"]').click()
    await until(
      () => page.locator('[data-testid="multi-select-bar"]').count(),
      (n) => n === 0,
      'the mode ended',
    )
    const calls = await app.calls()
    expect(of(calls, 'delete_message').map((a) => a.messageId)).toEqual(['r4', 'r5', 'r8'])
    expect(await page.locator('[data-testid="composer"]').isVisible()).toBe(true)

    // Select from the menu, then close: nothing selected, the bar's buttons inert while empty.
    await rightClick(page, '#msg-r1 [data-testid="text-bubble"]')
    await page.locator('[data-entry="multiSelect"]').click()
    expect(await selected()).toEqual(['msg-r1'])
    await page.mouse.click((await spot(1)).x, (await spot(1)).y)
    expect(await page.locator('[data-testid="bar-delete"]').isDisabled()).toBe(true)
    await page.locator('[data-testid="bar-close"]').click()
    expect(await page.locator('[data-testid="row-check"]').count()).toBe(0)
  })
})

describe('file actions', () => {
  it('copy, save as, open and show in folder of an incoming file name its saved path only', async () => {
    const app = await suite.open({
      messages: [
        file('in', 'incoming', 'completed', { file_name: 'shot.png', source_path: '/peer/home/shot.png', saved_path: '/dl/shot.png', task_id: 't1' }),
        file('unsaved', 'incoming', 'completed', { file_name: 'x.png', source_path: '/peer/home/x.png', task_id: 't2' }),
        file('out', 'outgoing', 'completed', { file_name: 'mine.png', source_path: '/home/kim/mine.png', task_id: 't3' }),
      ],
      table: { check_file_exists: { value: true }, 'plugin:dialog|save': { value: '/home/kim/copy.png' } },
    })
    const page = app.page
    await setLocale(page, 'en')
    const pick = async (id: string, entry: string) => {
      await rightClick(page, `#msg-${id} [data-testid="file-card"]`)
      await page.locator(`[data-entry="${entry}"]`).click()
    }
    await pick('in', 'copy')
    await pick('in', 'saveAs')
    await until(
      () => page.locator('[data-testid="toast-info"]').count(),
      (n) => n === 1,
      'saved',
    )
    expect(await page.locator('[data-testid="toast-info"]').innerText()).toBe('Saved')
    await pick('in', 'openFile')
    await pick('in', 'showInFolder')
    await pick('out', 'copy')
    await page.locator('#msg-in [data-testid="file-open"]').click()
    await until(app.calls, (c) => of(c, 'open_file').length === 2, 'the opens')
    await pick('unsaved', 'copy')
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the copy failure',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('Failed to copy image to clipboard')

    const calls = await app.calls()
    expect(of(calls, 'copy_path_to_clipboard')).toEqual([
      { savedPath: '/dl/shot.png', isFolder: false },
      { savedPath: '/home/kim/mine.png', isFolder: false },
    ])
    const ref = { fileName: 'shot.png', sourcePath: null, savedPath: '/dl/shot.png' }
    expect(of(calls, 'plugin:dialog|save')).toEqual([{ options: { defaultPath: 'shot.png', title: 'Save As…' } }])
    expect(of(calls, 'save_file_as')).toEqual([{ ...ref, destPath: '/home/kim/copy.png' }])
    expect(of(calls, 'open_file')).toEqual([ref, ref])
    expect(of(calls, 'open_file_folder')).toEqual([ref])
  })

  it('an answer failing for disk space shows the message and reloads; Save as accepts into the chosen folder', async () => {
    const app = await suite.open({
      messages: [
        file('o1', 'incoming', 'received', { file_name: 'big.iso', file_size: 5e9, task_id: 'task-big' }),
        file('o2', 'incoming', 'received', { file_name: 'small.txt', file_size: 10, task_id: 'task-small' }),
      ],
      table: {
        respond_to_file: { by: 'taskId', answers: { 'task-big': { error: 'Insufficient disk space: need 5.0 GB, have 1.2 GB' } }, otherwise: { value: null } },
        'plugin:dialog|open': { value: '/home/kim/inbox' },
      },
    })
    const page = app.page
    await setLocale(page, 'en')
    const loads = async () => of(await app.calls(), 'list_messages_by_device').length
    const before = await loads()
    await page.locator('#msg-o1 [data-testid="file-accept"]').click()
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the toast',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('Not enough disk space to receive')
    await until(loads, (n) => n === before + 1, 'the reload')

    await page.locator('#msg-o2 [data-testid="file-save-as"]').click()
    await until(app.calls, (c) => of(c, 'respond_to_file').length === 2, 'the answer')
    const calls = await app.calls()
    expect(of(calls, 'plugin:dialog|open')).toEqual([{ options: { directory: true, multiple: false, title: 'Choose a folder to save to' } }])
    expect(of(calls, 'respond_to_file')[1]).toEqual({ sessionId: 's1', taskId: 'task-small', accept: true, targetDir: '/home/kim/inbox' })
    await until(
      () => page.locator('#msg-o2 [data-testid="file-card"]').getAttribute('data-status'),
      (s) => s === 'sending',
      'sending',
    )
  })

  it('the cancel confirmation names the file cut to 44 units; resume checks the source, then retries', async () => {
    const long = 'x'.repeat(60) + '.pdf'
    const app = await suite.open({
      messages: [
        file('c1', 'outgoing', 'pending_accept', { file_name: long, task_id: 'task-c' }),
        file('c2', 'outgoing', 'pending_accept', { file_name: 'minutes of the quarterly planning meeting.pdf', task_id: 'task-d' }),
        file('f1', 'outgoing', 'failed', { file_name: 'a.bin', task_id: 'task-f' }),
        file('f2', 'outgoing', 'interrupted', { file_name: 'b.bin', task_id: 'task-g' }),
        file('f3', 'incoming', 'failed', { file_name: 'c.bin', task_id: 'task-h' }),
      ],
      table: { check_retry_source: { by: 'messageId', answers: { f2: { value: { exists: false } } }, otherwise: { value: { exists: true } } } },
    })
    const page = app.page
    await setLocale(page, 'en')
    // The peer online: Resume is live.
    await page.evaluate((peer) => {
      const pinia = (window as unknown as { __chatHost: { pinia: { _s: Map<string, Record<string, unknown>> } } }).__chatHost.pinia
      pinia._s.get('discovery')!.devices = [peer]
    }, PEER)
    await page.locator('#msg-c1 [data-testid="file-cancel"]').click()
    expect(await page.locator('[data-testid="confirm-text"]').innerText()).toBe(`Cancel sending ${'x'.repeat(23)}...${'x'.repeat(14)}.pdf?`)
    await page.locator('[data-testid="confirm-ok"]').click()
    await until(app.calls, (c) => of(c, 'cancel_transfer').length === 1, 'the cancel')
    expect(of(await app.calls(), 'cancel_transfer')).toEqual([{ taskId: 'task-c', sessionId: 's1' }])
    // A name with blanks: the question wraps at them.
    await page.locator('#msg-c2 [data-testid="file-cancel"]').click()
    const asked = await wrapping(page.locator('[data-testid="confirm-text"]'))
    expect(asked.lines).toBeGreaterThan(1)
    expect(asked.broken).toEqual([])
    await page.locator('[data-testid="confirm-cancel"]').click()

    await page.locator('#msg-f1 [data-testid="file-resume"]').click()
    await until(app.calls, (c) => of(c, 'retry_transfer').length === 1, 'the retry')
    await page.locator('#msg-f2 [data-testid="file-resume"]').click()
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'source missing',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('Source file no longer exists')
    await page.locator('#msg-f3 [data-testid="file-resume"]').click()
    await until(
      () => page.locator('[data-testid="toast-error"]').innerText(),
      (t) => t === 'Waiting for the sender to tap Resume',
      'the incoming hint',
    )
    const calls = await app.calls()
    const order = calls.filter((c) => c.name === 'check_retry_source' || c.name === 'retry_transfer').map((c) => [c.name, c.args.messageId])
    expect(order).toEqual([
      ['check_retry_source', 'f1'],
      ['retry_transfer', 'f1'],
      ['check_retry_source', 'f2'],
    ])
    expect(of(calls, 'retry_transfer')).toEqual([{ sessionId: 's1', messageId: 'f1' }])
  })
})

describe('a transfer paused on this side', () => {
  const payload = { file_name: 'holiday.mov', file_size: 734_003_200, task_id: 'task-p', source_path: '/home/kim/holiday.mov' }

  it('offers Resume beside Cancel; Resume asks mark_resumed_local for its session and the card follows the updates', async () => {
    const app = await suite.open({
      messages: [
        file('p1', 'outgoing', 'paused_local', payload),
        { ...file('p2', 'incoming', 'paused_local', { file_name: 'scan.pdf', task_id: 'task-q' }), session_id: 's2' },
        file('p3', 'outgoing', 'paused_peer', { file_name: 'a.bin', task_id: 'task-r' }),
        file('p4', 'incoming', 'paused_network_unstable', { file_name: 'b.bin', task_id: 'task-s' }),
      ],
      table: { mark_resumed_local: { by: 'sessionId', answers: { s2: { error: 'Session not ready' } }, otherwise: { value: null } } },
    })
    const page = app.page
    await setLocale(page, 'en')
    const card = (id: string) => page.locator(`#msg-${id} [data-testid="file-card"]`)
    const buttons = (id: string) =>
      card(id)
        .locator('[data-testid="file-actions"] button')
        .evaluateAll((els) => els.map((e) => e.textContent!.trim()))
    expect(await buttons('p1')).toEqual(['Resume', 'Cancel transfer'])
    expect(await buttons('p2')).toEqual(['Resume', 'Cancel transfer'])
    // The peer's pause and an unstable network end by themselves: only the cancel.
    expect(await buttons('p3')).toEqual(['Cancel transfer'])
    expect(await buttons('p4')).toEqual(['Cancel transfer'])

    const listed = of(await app.calls(), 'list_messages_by_device').length
    await card('p1').locator('[data-testid="file-resume"]').click()
    await until(app.calls, (c) => of(c, 'mark_resumed_local').length === 1, 'the resume')
    const calls = await app.calls()
    expect(of(calls, 'mark_resumed_local')).toEqual([{ sessionId: 's1' }])
    expect(calls.filter((c) => c.name === 'check_retry_source' || c.name === 'retry_transfer')).toEqual([])

    // The backend's updates move the card on; the conversation is not loaded again.
    await app.emit('message-updated', { message_id: 'p1', session_id: 's1', status: 'transferring', payload: JSON.stringify(payload) })
    await app.emit('transfer-progress', { taskId: 'task-p', completedChunks: 40, totalChunks: 100, bytesSent: 293_601_280, totalBytes: 734_003_200 })
    await until(
      () => card('p1').getAttribute('data-action'),
      (a) => a === 'progress',
      'the progress again',
    )
    expect(await card('p1').locator('[data-testid="file-percent"]').innerText()).toBe('40%')
    expect(of(await app.calls(), 'list_messages_by_device').length).toBe(listed)

    // A receive paused here resumes through its own session; a refusal is told and the card stays.
    await card('p2').locator('[data-testid="file-resume"]').click()
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the refusal',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('Session not ready')
    expect(of(await app.calls(), 'mark_resumed_local')).toEqual([{ sessionId: 's1' }, { sessionId: 's2' }])
    expect(await card('p2').getAttribute('data-status')).toBe('paused_local')

    // Its cancel is the paused card's own, as before.
    await card('p2').locator('[data-testid="file-cancel-paused"]').click()
    await until(app.calls, (c) => of(c, 'cancel_paused_task').length === 1, 'the cancel')
    expect(of(await app.calls(), 'cancel_paused_task')).toEqual([{ taskId: 'task-q' }])
    expect(app.pageErrors).toEqual([])
  })

  it('greys Resume while the peer is away', async () => {
    const app = await suite.open({ messages: [file('p1', 'outgoing', 'paused_local', payload)], inputs: { sessionId: '', peerOnline: false } })
    const resume = app.page.locator('#msg-p1 [data-testid="file-resume"]')
    expect(await resume.isDisabled()).toBe(true)
    await resume.click({ force: true })
    await settled(app.page)
    expect(of(await app.calls(), 'mark_resumed_local')).toEqual([])
  })

  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ])('reads in %s, %s', async (language, theme) => {
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [file('p1', 'outgoing', 'paused_local', payload), file('p2', 'incoming', 'paused_local', { file_name: 'scan.pdf', file_size: 52_428_800, task_id: 'task-q' })],
    })
    const page = app.page
    await page.setViewportSize({ width: 1000, height: 600 })
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    const texts = language === 'en' ? ['Paused', 'Resume', 'Cancel transfer'] : ['已暂停', '继续', '取消传输']
    const card = page.locator('#msg-p1 [data-testid="file-card"]')
    expect(await card.locator('[data-testid="file-status"]').innerText()).toBe(texts[0])
    expect(await card.locator('[data-testid="file-resume"]').innerText()).toBe(texts[1])
    expect(await card.locator('[data-testid="file-cancel-paused"]').innerText()).toBe(texts[2])
    // Both buttons on one line, each label whole.
    for (const id of ['file-resume', 'file-cancel-paused']) {
      const box = await card.locator(`[data-testid="${id}"]`).evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, height: el.getBoundingClientRect().height }))
      expect(box.scroll).toBeLessThanOrEqual(box.client)
      expect(box.height).toBeLessThan(40)
    }
    await settled(page)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `file-paused-local-${language}-${theme}.png`) })
    expect(app.pageErrors).toEqual([])
  })
})

describe('transfer details', () => {
  it('a single file follows its live message; an offer rejected here reads as the card says', async () => {
    const app = await suite.open({
      messages: [file('in', 'incoming', 'sending', { file_name: 'movie.mkv', file_size: 153_600, task_id: 'task-in' })],
    })
    const page = app.page
    await setLocale(page, 'en')
    await app.emit('transfer-progress', { taskId: 'task-in', completedChunks: 1, totalChunks: 10, bytesSent: 15_360, totalBytes: 153_600 })
    await page.locator('#msg-in [data-testid="file-details"]').click()
    const dialog = page.locator('[data-testid="transfer-details"]')
    await dialog.waitFor()
    expect(await dialog.getAttribute('data-mode')).toBe('file')
    expect(await page.locator('[data-testid="details-line1"]').innerText()).toBe('15.0 KB / 150 KB · calculating… · 10%')
    expect(await page.locator('[data-testid="details-status"]').innerText()).toBe('Receiving...')

    await app.emit('message-updated', {
      message_id: 'in',
      session_id: 's1',
      status: 'rejected',
      payload: JSON.stringify({ file_name: 'movie.mkv', file_size: 153_600, task_id: 'task-in', error_reason: { code: 'REJECTED', message: '' } }),
    })
    await until(
      () => page.locator('[data-testid="details-status"]').innerText(),
      (t) => t === 'Rejected',
      'rejected by me',
    )
    expect(await page.locator('[data-testid="details-reason"]').innerText()).toBe('Peer declined')
    expect(await page.locator('[data-testid="details-workers"]').count()).toBe(0)
    await page.locator('[data-testid="details-close"]').click()
    expect(await dialog.count()).toBe(0)
    expect(app.pageErrors).toEqual([])
  })

  it.each([
    ['en', 'light'],
    ['zh-CN', 'dark'],
  ])('a folder in flight polls every 500 ms and shows workers, speed and time left (%s, %s)', async (language, theme) => {
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [file('dir', 'outgoing', 'sending', { file_name: 'photos', is_folder: true, file_size: 50 * 1024 * 1024, task_id: 'task-dir' })],
    })
    const page = app.page
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    // Installed, the clock still follows the real one; paused, it moves only by runFor, so a busy
    // machine's delays add no rounds and no milliseconds to the speeds the samples give.
    await page.clock.install({ time: T0 - 60_000 })
    await page.clock.pauseAt(T0)
    await app.emit('transfer-progress', { taskId: 'task-dir', completedChunks: 1, totalChunks: 50, bytesSent: 1024 * 1024, totalBytes: 50 * 1024 * 1024 })
    await page.evaluate(() => {
      const w = window as unknown as { __fakeIpcTable: Record<string, unknown>; __round: number }
      w.__round = 0
    })
    // Answers that grow with every request.
    const answer = (round: number) => ({
      stats: {
        task_id: 'task-dir',
        direction: 'outgoing',
        status: 'sending',
        total_files: 12,
        total_folders: 3,
        succeeded_files: 4,
        failed_files: 1,
        succeeded_folders: 1,
        failed_folders: 0,
        total_bytes: 50 * 1024 * 1024,
        bytes_succeeded: 10 * 1024 * 1024,
        bytes_transferred: (10 + round * 2) * 1024 * 1024,
        started_at_ms: T0 - 65_000,
        finished_at_ms: 0,
      },
      workers: [
        { child_task_id: 'c1', current_file_name: 'IMG_0001-very-long-name-of-a-holiday-picture.jpg', bytes_sent: (1 + round) * 1024 * 1024, total_bytes: 8 * 1024 * 1024 },
        { child_task_id: 'c2', current_file_name: 'notes.txt', bytes_sent: 0, total_bytes: 100 * 1024 },
      ],
    })
    const setRound = (round: number) =>
      page.evaluate((a) => {
        const w = window as unknown as { __fakeIpcTable: Record<string, unknown> }
        w.__fakeIpcTable.get_folder_transfer_stats = { value: a.stats }
        w.__fakeIpcTable.list_folder_workers = { value: a.workers }
      }, answer(round))
    const count = async (name: string) => of(await app.calls(), name).length
    // The bridge answers in a timer task of its own: the paused clock runs it at once, and 1 ms
    // after a poll that asked inside a timer.
    const pollRound = async () => {
      await page.clock.runFor(500)
      await page.clock.runFor(1)
    }
    await setRound(0)
    await page.locator('#msg-dir [data-testid="file-details"]').click()
    await until(
      async () => [await count('get_folder_transfer_stats'), await count('list_folder_workers')],
      (n) => n.join() === '1,1',
      'the first round',
    )
    await page.clock.runFor(0)
    await page.locator('[data-testid="details-line1"]').waitFor()
    await setRound(1)
    await pollRound()
    expect([await count('get_folder_transfer_stats'), await count('list_folder_workers')]).toEqual([2, 2])
    await setRound(2)
    await pollRound()
    expect([await count('get_folder_transfer_stats'), await count('list_folder_workers')]).toEqual([3, 3])
    const rows = page.locator('[data-testid="worker-row"]')
    await until(
      () => rows.count(),
      (n) => n === 2,
      'two worker rows',
    )
    // c1 moved 1 MiB per 500 ms: 2.00 MB/s, 5 MiB left; c2 of 100 KiB has no speed and shows nothing.
    if (language === 'en') {
      await until(
        () => rows.nth(0).locator('[data-testid="worker-right"]').innerText(),
        (t) => t === 'ETA 2 s · 2.00 MB/s',
        'the worker speed',
      )
      expect(await rows.nth(1).locator('[data-testid="worker-right"]').innerText()).toBe('')
      expect(await page.locator('[data-testid="details-line2"]').innerText()).toMatch(/^Elapsed 1 m 6 s · ETA \d+ s · Started \d\d:\d\d:\d\d$/)
      expect(await page.locator('[data-testid="tile-failed-bytes"]').innerText()).toBe('—')
      expect(await page.locator('[data-testid="details-pending"]').innerText()).toContain('7 files')
    }
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `transfer-details-${language}-${theme}.png`) })

    // Finished: the next round stops the polling.
    await page.evaluate(() => {
      const w = window as unknown as { __fakeIpcTable: Record<string, { value: Record<string, unknown> }> }
      w.__fakeIpcTable.get_folder_transfer_stats = { value: { ...w.__fakeIpcTable.get_folder_transfer_stats.value, status: 'completed', finished_at_ms: Date.now() } }
    })
    await pollRound()
    await until(
      () => page.locator('[data-testid="transfer-details"]').getAttribute('data-finished'),
      (v) => v === 'true',
      'finished',
    )
    const after = await count('get_folder_transfer_stats')
    await page.clock.runFor(3000)
    expect(await count('get_folder_transfer_stats')).toBe(after)
    expect(await page.locator('[data-testid="details-workers"]').count()).toBe(0)
    expect(app.pageErrors).toEqual([])
  })
})

describe('screenshots', () => {
  it.each([
    ['zh-CN', 'light'],
    ['en', 'dark'],
  ])('menu and confirmation, %s, %s', async (language, theme) => {
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [
        message({ id: 'a', direction: 'incoming', payloadObject: { text: 'Could you send the slides?' } }),
        file('b', 'outgoing', 'completed', { file_name: 'slides.png', source_path: '/home/kim/slides.png', file_size: 204_800, task_id: 't1' }),
        message({ id: 'c', payloadObject: { text: 'Here they are' } }),
      ],
      table: { check_file_exists: { value: true } },
    })
    const page = app.page
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    await rightClick(page, '#msg-b [data-testid="file-card"]')
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `message-menu-${language}-${theme}.png`) })
    await page.locator('[data-entry="multiSelect"]').click()
    await page.screenshot({ path: join(SCREENSHOT_DIR, `multi-select-${language}-${theme}.png`) })
    await page.locator('[data-testid="bar-delete"]').click()
    await page.screenshot({ path: join(SCREENSHOT_DIR, `confirm-${language}-${theme}.png`) })
    expect(app.pageErrors).toEqual([])
    expect(app.console.filter((m) => m.type() === 'error' || m.type() === 'warning').map((m) => m.text())).toEqual([])
  })
})
