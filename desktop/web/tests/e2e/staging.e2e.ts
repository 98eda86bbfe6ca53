// Staging files without the file dialog: the shell's drop events, pasting
// pictures and copied files into the input, the input's own menu, and the
// staging strip's keys.
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { SCREENSHOT_DIR, until } from './support/harness'
import { chatSuite, setInputs, setLocale } from './support/chatHost'
import { APP_DATA, fakeFiles, installFakeFiles, pageClock } from './support/stagingFiles'

const suite = chatSuite()
const named = (calls: { name: string; args: Record<string, unknown> }[], name: string) => calls.filter((c) => c.name === name)
const cards = (page: Page) => page.locator('[data-pending-card]')
const cardNames = (page: Page) =>
  page.locator('[data-pending-card]').evaluateAll((els) => els.map((e) => e.querySelector('[title]')?.getAttribute('title') ?? e.querySelector('img')?.getAttribute('alt') ?? ''))
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    if (el?.hasAttribute('data-pending-card')) return `card ${Array.from(document.querySelectorAll('[data-pending-card]')).indexOf(el)}`
    if (el?.dataset.testid === 'chat-input') return `input ${(el as HTMLTextAreaElement).selectionStart}`
    return el?.tagName ?? 'none'
  })

/** Changes answers of the fake's table for the calls from now on. */
const setTable = (page: Page, answers: Record<string, unknown>) =>
  page.evaluate((a) => void Object.assign((window as unknown as { __fakeIpcTable: Record<string, unknown> }).__fakeIpcTable, a), answers)
const info = (name: string, size: number, isDir = false) => ({ value: { name, size, is_dir: isDir } })
const fileInfos = {
  by: 'path',
  answers: {
    '/home/kim/a.txt': info('a.txt', 10),
    '/home/kim/b b.pdf': info('b b.pdf', 2048),
    '/home/kim/c.png': info('c.png', 3_145_728),
    '/home/kim/pics': info('pics', 4096, true),
  },
}

describe('dropping', () => {
  it('the shell drop stages the decoded paths once each, in every state; a repeat shows the toast', async () => {
    const app = await suite.open({ table: { quick_file_info: fileInfos, folder_recursive_size: { value: 52_428_800 } }, hold: ['folder_recursive_size'] })
    const page = app.page
    const overlay = page.locator('[data-testid="drop-overlay"]')
    expect(await overlay.isVisible()).toBe(false)
    await app.emit('shell://drag-enter', { paths: ['/home/kim/a.txt'], position: { x: 300, y: 300 } })
    await until(
      () => overlay.isVisible(),
      (v) => v,
      'the overlay',
    )
    expect(await overlay.innerText()).toBe('松开即可发送文件')
    await app.emit('shell://drag-leave', {})
    await until(
      () => overlay.isVisible(),
      (v) => !v,
      'the overlay gone on leave',
    )

    // Offline: dropped entries wait in the strip.
    await setInputs(page, { sessionId: '', connectError: 'disconnected', peerOnline: false })
    await app.emit('shell://drag-over', { position: { x: 300, y: 300 } })
    await until(
      () => overlay.isVisible(),
      (v) => v,
      'the overlay on over',
    )
    await app.emit('shell://drag-drop', { paths: ['/home/kim/a.txt', ' /home/kim/b b.pdf ', '', '/home/kim/a.txt', 'file:///home/kim/pics'], position: { x: 1, y: 1 } })
    await until(
      () => cards(page).count(),
      (n) => n === 3,
      'three cards',
    )
    expect(await overlay.isVisible()).toBe(false)
    expect(await cardNames(page)).toEqual(['a.txt', 'b b.pdf', 'pics'])
    expect(named(await app.calls(), 'quick_file_info').map((c) => c.args.path)).toEqual(['/home/kim/a.txt', '/home/kim/b b.pdf', '/home/kim/pics'])
    expect(await page.locator('[data-testid="toast-error"]').count()).toBe(0)
    // The folder shows "Calculating..." until its size comes.
    expect(await page.locator('[data-testid="pending-size"]').allInnerTexts()).toEqual(['10 B', '2.0 KB', '计算中...'])
    await app.release('folder_recursive_size', { value: 52_428_800 })
    await until(
      () => page.locator('[data-testid="pending-size"]').allInnerTexts(),
      (t) => t[2] === '50.0 MB',
      'the folder size',
    )

    await app.emit('shell://drag-drop', { paths: ['/home/kim/b b.pdf'], position: { x: 1, y: 1 } })
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the already-staged toast',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('该项已在待发送区')
    expect(await cards(page).count()).toBe(3)
    expect(app.pageErrors).toEqual([])
  })
})

/** Dispatches a paste on the input whose clipboard data holds these files. */
function pasteFiles(page: Page, files: { name: string; type: string; bytes: number[] }[]) {
  return page.locator('[data-testid="chat-input"]').evaluate((el, list) => {
    const data = new DataTransfer()
    for (const f of list) data.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }))
    return el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
  }, files)
}

describe('pasting', () => {
  it('a pasted picture is written exclusively under $APPDATA/paste/<date>/ and staged; a second in the same second gets the next name', async () => {
    const app = await suite.open({ table: { read_clipboard_file_paths: { value: [] }, get_file_thumbnail: { value: 'data:image/png;base64,iVBORw0KGgo=' } } })
    const page = app.page
    await page.clock.setFixedTime(new Date(2026, 11, 16, 9, 5, 7))
    await installFakeFiles(page)
    const { day, date, time } = await pageClock(page)
    const folder = `${APP_DATA}/paste/${day}`

    const input = page.locator('[data-testid="chat-input"]')
    await input.fill('draft stays')
    // The ordinary paste is suppressed (the dispatch answers false).
    expect(await pasteFiles(page, [{ name: 'image.png', type: 'image/jpeg', bytes: [0xff, 0xd8, 0xff] }])).toBe(false)
    await until(
      () => cards(page).count(),
      (n) => n === 1,
      'the pasted picture',
    )
    expect(await pasteFiles(page, [{ name: 'image.png', type: 'image/jpeg', bytes: [1, 2] }])).toBe(false)
    await until(
      () => cards(page).count(),
      (n) => n === 2,
      'the second picture',
    )

    const first = `${folder}/paste_${date}_${time}.jpeg`
    const second = `${folder}/paste_${date}_${time}_${time}.jpeg`
    expect(await fakeFiles(page)).toEqual({ [first]: '/9j/', [second]: 'AQI=' })
    const calls = await app.calls()
    expect(named(calls, 'plugin:fs|mkdir').map((c) => c.args)).toEqual([
      { path: folder, options: { recursive: true } },
      { path: folder, options: { recursive: true } },
    ])
    expect(named(calls, 'plugin:fs|write_file').map((c) => [c.args.path, c.args.options])).toEqual([
      [first, { createNew: true }],
      [first, { createNew: true }],
      [second, { createNew: true }],
    ])
    expect(named(calls, 'get_file_thumbnail').map((c) => c.args)).toEqual([
      { fileName: `paste_${date}_${time}.jpeg`, sourcePath: first, savedPath: null, maxSize: 320 },
      { fileName: `paste_${date}_${time}.jpeg`, sourcePath: second, savedPath: null, maxSize: 320 },
    ])
    expect(await page.locator('[data-pending-card] img').count()).toBe(2)
    expect(await input.inputValue()).toBe('draft stays')
  })

  it('copied files are staged by their paths; a failing write shows its text; while files are in flight only text is pasted', async () => {
    const app = await suite.open({
      table: {
        read_clipboard_file_paths: { value: ['/home/kim/a.txt'] },
        quick_file_info: fileInfos,
        send_file: { value: { message_id: 'msg_1', task_id: 'task_1' } },
      },
      hold: ['send_file'],
    })
    const page = app.page
    await installFakeFiles(page)
    expect(await pasteFiles(page, [{ name: 'a.txt', type: 'text/plain', bytes: [65] }])).toBe(false)
    await until(
      () => cards(page).count(),
      (n) => n === 1,
      'the copied file',
    )
    expect(await cardNames(page)).toEqual(['a.txt'])
    expect(named(await app.calls(), 'plugin:fs|write_file')).toHaveLength(0)

    // No paths on the clipboard: the file's own data would be stored, and the shell refuses.
    await setTable(page, { read_clipboard_file_paths: { value: [] }, 'plugin:fs|mkdir': { error: '/x/paste: Permission denied' } })
    await pasteFiles(page, [{ name: '../report.txt', type: 'text/plain', bytes: [66] }])
    await until(
      () => page.locator('[data-testid="toast-error"]').count(),
      (n) => n === 1,
      'the failure toast',
    )
    expect(await page.locator('[data-testid="toast-error"]').innerText()).toBe('/x/paste: Permission denied')
    expect(await cards(page).count()).toBe(1)

    // Sending: a paste of files is ignored, text goes in as usual.
    await page.locator('[data-testid="chat-input"]').press('Enter')
    await until(
      () => page.locator('[data-testid="file-card"]').count(),
      (n) => n === 1,
      'the placeholder',
    )
    const before = named(await app.calls(), 'read_clipboard_file_paths').length
    expect(await pasteFiles(page, [{ name: 'b.png', type: 'image/png', bytes: [1] }])).toBe(true)
    expect(named(await app.calls(), 'read_clipboard_file_paths')).toHaveLength(before)
    await app.release('send_file', { value: { message_id: 'msg_1', task_id: 'task_1' } })
  })
})

describe('the input menu', () => {
  it('opens at the pointer kept 8 px inside the window; cut and copy need a selection', async () => {
    const app = await suite.open({})
    const page = app.page
    const input = page.locator('[data-testid="chat-input"]')
    const menu = page.locator('[data-testid="input-menu"]')
    const box = (await input.boundingBox())!
    // Near the bottom right corner of the 1000 x 700 window.
    await page.mouse.click(box.x + box.width - 4, box.y + box.height - 4, { button: 'right' })
    await menu.waitFor()
    const placed = (await menu.boundingBox())!
    expect({ x: placed.x, y: placed.y }).toEqual({ x: 1000 - 160 - 8, y: 700 - 176 - 8 })
    expect(placed.width).toBe(160)
    expect(placed.height).toBeLessThanOrEqual(176)
    expect(await menu.locator('button').allInnerTexts()).toEqual(['剪切', '复制', '粘贴', '全选'])
    expect(await page.locator('[data-testid="input-menu-cut"]').isDisabled()).toBe(true)
    expect(await page.locator('[data-testid="input-menu-copy"]').isDisabled()).toBe(true)
    // A click elsewhere in the view closes it.
    await page.locator('[data-testid="message-list"]').click()
    expect(await menu.count()).toBe(0)

    // Near the top left it opens at the pointer itself.
    await page
      .locator('[data-testid="chat-input"]')
      .evaluate((el) => el.dispatchEvent(new MouseEvent('contextmenu', { clientX: 300, clientY: 200, bubbles: true, cancelable: true })))
    expect(await menu.boundingBox()).toMatchObject({ x: 300, y: 200 })
    // So does a right click elsewhere.
    await page.locator('[data-testid="message-list"]').click({ button: 'right' })
    expect(await menu.count()).toBe(0)
  })

  /** Opens the menu on the input with this selection. */
  async function menuOn(page: Page, start: number, end: number) {
    await page.locator('[data-testid="chat-input"]').evaluate(
      (el: HTMLTextAreaElement, [s, e]) => {
        el.focus()
        el.setSelectionRange(s, e)
        el.dispatchEvent(new MouseEvent('contextmenu', { clientX: 200, clientY: 500, bubbles: true, cancelable: true }))
      },
      [start, end] as const,
    )
    await page.locator('[data-testid="input-menu"]').waitFor()
  }
  const selection = (page: Page) =>
    page.locator('[data-testid="chat-input"]').evaluate((el: HTMLTextAreaElement) => [el.value, el.selectionStart, el.selectionEnd, document.activeElement === el])

  it('cut, copy and select all; paste takes files, then a picture, then text', async () => {
    const app = await suite.open({
      table: {
        read_clipboard_files: { value: [] },
        'plugin:clipboard-manager|read_image': { error: 'the clipboard holds no image' },
        'plugin:clipboard-manager|read_text': { value: 'XY' },
        quick_file_info: fileInfos,
      },
    })
    const page = app.page
    await installFakeFiles(page)
    const input = page.locator('[data-testid="chat-input"]')
    await input.fill('hello world')

    await menuOn(page, 6, 11)
    await page.locator('[data-testid="input-menu-copy"]').click()
    expect(await page.locator('[data-testid="input-menu"]').count()).toBe(0)
    expect(named(await app.calls(), 'plugin:clipboard-manager|write_text').map((c) => c.args)).toEqual([{ text: 'world' }])

    await menuOn(page, 0, 6)
    await page.locator('[data-testid="input-menu-cut"]').click()
    await until(
      () => selection(page),
      (s) => s[3] === true,
      'the focus back',
    )
    expect(await selection(page)).toEqual(['world', 0, 0, true])
    expect(named(await app.calls(), 'plugin:clipboard-manager|write_text').map((c) => c.args)).toEqual([{ text: 'world' }, { text: 'hello ' }])

    // Text replaces the selection, the caret behind it.
    await menuOn(page, 1, 3)
    await page.locator('[data-testid="input-menu-paste"]').click()
    await until(
      () => selection(page),
      (s) => s[0] === 'wXYld',
      'the pasted text',
    )
    expect(await selection(page)).toEqual(['wXYld', 3, 3, true])
    expect(named(await app.calls(), 'read_clipboard_files')).toHaveLength(1)

    await menuOn(page, 2, 2)
    await page.locator('[data-testid="input-menu-select-all"]').click()
    await until(
      () => selection(page),
      (s) => s[2] === 5,
      'all selected',
    )
    expect(await selection(page)).toEqual(['wXYld', 0, 5, true])

    // A picture: its RGBA bytes made into a PNG under the day's paste folder.
    await setTable(page, {
      'plugin:clipboard-manager|read_image': { value: { rid: 7 } },
      'plugin:image|size': { value: { width: 2, height: 1 } },
      'plugin:image|rgba': { value: Buffer.from([255, 0, 0, 255, 0, 0, 255, 128]).toString('base64') },
    })
    await page.clock.setFixedTime(new Date(2026, 11, 16, 23, 59, 58))
    const { day, date, time } = await pageClock(page)
    await menuOn(page, 0, 0)
    await page.locator('[data-testid="input-menu-paste"]').click()
    await until(
      () => cards(page).count(),
      (n) => n === 1,
      'the pasted picture',
    )
    const path = `${APP_DATA}/paste/${day}/paste_${date}_${time}.png`
    const written = await fakeFiles(page)
    expect(Object.keys(written)).toEqual([path])
    const png = Buffer.from(written[path], 'base64')
    expect(png.subarray(1, 4).toString()).toBe('PNG')
    expect(png.readUInt32BE(16)).toBe(2) // width in the IHDR chunk
    expect(png.readUInt32BE(20)).toBe(1)
    expect((await selection(page))[0]).toBe('wXYld')

    // Files on the clipboard come first.
    await setTable(page, { read_clipboard_files: { value: ['/home/kim/a.txt', '/home/kim/b b.pdf'] } })
    await menuOn(page, 0, 0)
    await page.locator('[data-testid="input-menu-paste"]').click()
    await until(
      () => cards(page).count(),
      (n) => n === 3,
      'the copied files',
    )
    expect((await cardNames(page)).slice(1)).toEqual(['a.txt', 'b b.pdf'])
    expect(named(await app.calls(), 'plugin:image|size')).toHaveLength(1)
  })
})

describe('the strip keys', () => {
  it('Left from the start of the input into the strip, along it and back; Backspace and Delete take cards out', async () => {
    const app = await suite.open({
      table: { 'plugin:dialog|open': { value: ['/home/kim/a.txt', '/home/kim/b b.pdf', '/home/kim/c.png'] }, quick_file_info: fileInfos },
    })
    const page = app.page
    await page.locator('[data-testid="file-button"]').click()
    await page.locator('[data-testid="menu-send-file"]').click()
    await until(
      () => cards(page).count(),
      (n) => n === 3,
      'three cards',
    )
    const input = page.locator('[data-testid="chat-input"]')
    await input.fill('ab')
    await input.press('ArrowLeft')
    expect(await focused(page)).toBe('input 1')
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('ArrowLeft')
    expect(await focused(page)).toBe('card 2')
    // The focused card shows its ring.
    expect(
      await cards(page)
        .nth(2)
        .evaluate((el) => getComputedStyle(el).boxShadow),
    ).not.toBe('none')
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('ArrowLeft')
    expect(await focused(page)).toBe('card 0')
    await page.keyboard.press('ArrowRight')
    await page.keyboard.press('ArrowRight')
    expect(await focused(page)).toBe('card 2')
    await page.keyboard.press('ArrowRight')
    expect(await focused(page)).toBe('input 0')
    expect(await input.inputValue()).toBe('ab')

    // Backspace on the third of three focuses the second.
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('Backspace')
    await until(
      () => cards(page).count(),
      (n) => n === 2,
      'two cards',
    )
    expect(await cardNames(page)).toEqual(['a.txt', 'b b.pdf'])
    expect(await focused(page)).toBe('card 1')
    // Delete on the first of two focuses the one left.
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('Delete')
    await until(
      () => cards(page).count(),
      (n) => n === 1,
      'one card',
    )
    expect(await cardNames(page)).toEqual(['b b.pdf'])
    expect(await focused(page)).toBe('card 0')
    // On the only card: back into the input with the caret at 0.
    await page.keyboard.press('Backspace')
    await until(
      () => cards(page).count(),
      (n) => n === 0,
      'no card',
    )
    await until(
      () => focused(page),
      (f) => f === 'input 0',
      'the input',
    )
    expect(await input.inputValue()).toBe('ab')

    // In an empty draft Backspace takes out the last staged entry.
    await page.locator('[data-testid="file-button"]').click()
    await page.locator('[data-testid="menu-send-file"]').click()
    await until(
      () => cards(page).count(),
      (n) => n === 3,
      'three again',
    )
    await input.fill('')
    await input.press('Backspace')
    await until(
      () => cards(page).count(),
      (n) => n === 2,
      'the last one out',
    )
    expect(await cardNames(page)).toEqual(['a.txt', 'b b.pdf'])
  })
})

describe('screenshots', () => {
  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ])('staging, %s, %s', async (language, theme) => {
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      table: {
        'plugin:dialog|open': { value: ['/home/kim/a.txt', '/home/kim/b b.pdf', '/home/kim/pics'] },
        quick_file_info: fileInfos,
        folder_recursive_size: { value: 52_428_800 },
      },
    })
    const page = app.page
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.locator('[data-testid="file-button"]').click()
    await page.locator('[data-testid="menu-send-file"]').click()
    await until(
      () => cards(page).count(),
      (n) => n === 3,
      'three cards',
    )
    const input = page.locator('[data-testid="chat-input"]')
    await input.fill('Some draft text')
    await input.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(5, 10))
    // A right click on the selected word keeps the selection.
    const box = (await input.boundingBox())!
    await page.mouse.click(box.x + 55, box.y + 10, { button: 'right' })
    await page.locator('[data-testid="input-menu"]').waitFor()
    await page.screenshot({ path: join(SCREENSHOT_DIR, `staging-menu-${language}-${theme}.png`) })
    await page.locator('[data-testid="message-list"]').click()
    await input.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(0, 0))
    await input.press('ArrowLeft')
    await page.screenshot({ path: join(SCREENSHOT_DIR, `staging-strip-${language}-${theme}.png`) })
    await app.emit('shell://drag-enter', { paths: ['/home/kim/a.txt'], position: { x: 300, y: 300 } })
    await page.locator('[data-testid="drop-overlay"]').waitFor()
    await page.screenshot({ path: join(SCREENSHOT_DIR, `staging-drop-${language}-${theme}.png`) })
    expect(app.pageErrors).toEqual([])
    expect(await app.cspViolations()).toEqual([])
    expect(app.console.filter((m) => m.type() === 'error' || m.type() === 'warning').map((m) => m.text())).toEqual([])
  })
})
