import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { SCREENSHOT_DIR, until, type OpenedPage } from './support/harness'
import { chatSuite, setLocale } from './support/chatHost'
import { callsOf } from './support/contacts'
import { answer, chatRecord, favorite, listAnswer } from './support/favorites'

const suite = chatSuite()
const day = 24 * 60 * 60 * 1000

const text = favorite({ id: 'k-text', content_preview: 'Door code 4711', use_count: 2 })
const record = chatRecord(
  [
    { direction: 'outgoing', content: 'Are you coming?' },
    { direction: 'incoming', content: '' },
    { direction: 'incoming', content: 'Yes' },
  ],
  { id: 'k-group', favorited_at: new Date(Date.now() - day).toISOString() },
)
const file = favorite({
  id: 'k-file',
  msg_type: 'file',
  content_preview: 'plan.pdf',
  file_path: '/data/favorites/plan.pdf',
  favorited_at: new Date(Date.now() - 9 * day).toISOString(),
})
const folder = favorite({ id: 'k-folder', msg_type: 'file', content_preview: 'photos', file_path: '/home/u/photos' })
const bundle = favorite({ id: 'k-bundle', msg_type: 'bundle', content_preview: '', name: null, file_path: '["/home/u/a.txt","/home/u/b.txt"]' })
const broken = favorite({ id: 'k-broken', msg_type: 'bundle', content_preview: 'x, y', file_path: '{"paths": "not a list"}' })
// A folder message favorited after its folder had gone: kept with no path.
const missing = favorite({ id: 'k-missing', msg_type: 'file', content_preview: 'album', file_path: null, file_exists: false })
const ALL = [text, record, file, folder, bundle, broken, missing]

async function openPicker(options: { table?: Record<string, unknown> } = {}): Promise<OpenedPage> {
  const app = await suite.open({
    table: {
      list_favorites: listAnswer(ALL),
      quick_file_info: {
        by: 'path',
        answers: { '/home/u/photos': { value: { name: 'photos', size: 0, is_dir: true } } },
        otherwise: { value: { name: 'f', size: 1, is_dir: false } },
      },
      send_file: { value: { message_id: 'sent-1', task_id: 't1' } },
      send_folder: { value: { message_id: 'sent-2', task_id: 't2' } },
      ...(options.table as object),
    },
  })
  await setLocale(app.page, 'en')
  await app.page.getByTestId('favorites-button').click()
  await app.page.getByTestId('favorites-picker').waitFor()
  await until(
    () => app.page.getByTestId('picker-row').count(),
    (n) => n === ALL.length,
    'the rows',
  )
  return app
}

const row = (app: OpenedPage, id: string) => app.page.locator(`[data-testid="picker-row"][data-id="${id}"]`)
const chosen = (app: OpenedPage) => app.page.$$eval('[data-testid="picker-row"][data-chosen="true"]', (rows) => rows.map((r) => r.getAttribute('data-id')))

describe('favorites picker', () => {
  it('one choice at a time, Send inert until something is chosen; titles and dates of the picker', async () => {
    const app = await openPicker()
    const page = app.page
    expect(await page.getByTestId('favorites-picker-title').textContent()).toContain('Send Favorite to "Robin"')
    const send = page.getByTestId('picker-send')
    expect(await send.isDisabled()).toBe(true)
    await send.click({ force: true })
    expect(await page.getByTestId('favorites-picker').count()).toBe(1)

    await row(app, 'k-text').click()
    await row(app, 'k-file').click()
    expect(await chosen(app)).toEqual(['k-file'])
    await row(app, 'k-file').click()
    expect(await chosen(app)).toEqual([])
    expect(await send.isDisabled()).toBe(true)

    const titles = await page.getByTestId('picker-title').allTextContents()
    expect(titles).toEqual(['Door code 4711', 'Are you coming? | Yes', 'plan.pdf', 'photos', '(No preview)', 'x, y', 'album'])
    const dates = await page.getByTestId('picker-date').allTextContents()
    expect(dates[1]).toBe('Yesterday')
    expect(dates[2]).toMatch(/^\d{1,2}\/\d{1,2}$/)
    expect(dates[0]).toMatch(/^\d\d:\d\d$/)

    // a chosen entry hidden by the search stays chosen and is still sent
    await row(app, 'k-text').click()
    await page.getByTestId('picker-search').fill('nothing like it')
    expect(await page.getByTestId('picker-empty').count()).toBe(1)
    await page.getByTestId('picker-category-file').click()
    expect(await page.getByTestId('picker-heading').textContent()).toBe('File')
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.getByTestId('picker-search').fill('')
    await page.screenshot({ path: join(SCREENSHOT_DIR, 'favorites-picker-en-light.png') })
    await send.click()
    await until(
      () => callsOf(app, 'send_text'),
      (c) => c.length === 1,
      'the text',
    )
    expect((await callsOf(app, 'send_text'))[0].args).toEqual({ sessionId: 's1', text: 'Door code 4711', quote: null })
    expect(await page.getByTestId('favorites-picker').count()).toBe(0)
  })

  it.each([
    ['a text', 'k-text', [['send_text', { sessionId: 's1', text: 'Door code 4711', quote: null }]]],
    ['a chat record', 'k-group', [['send_text', { sessionId: 's1', text: 'Me: Are you coming?\nRobin: Yes', quote: null }]]],
    ['a file', 'k-file', [['send_file', { sessionId: 's1', filePath: '/data/favorites/plan.pdf' }]]],
    ['a folder', 'k-folder', [['send_folder', { sessionId: 's1', folderPath: '/home/u/photos' }]]],
    [
      'a bundle',
      'k-bundle',
      [
        ['send_file', { sessionId: 's1', filePath: '/home/u/a.txt' }],
        ['send_file', { sessionId: 's1', filePath: '/home/u/b.txt' }],
      ],
    ],
  ])('%s is sent by its kind and its use recorded for the peer', async (_, id, sends) => {
    const app = await openPicker()
    await row(app, id).click()
    await app.page.getByTestId('picker-send').click()
    await until(
      () => callsOf(app, 'record_favorite_use'),
      (c) => c.length === 1,
      'the use',
    )
    const sent = (await app.calls()).filter((c) => ['send_text', 'send_file', 'send_folder'].includes(c.name)).map((c) => [c.name, c.args])
    expect(sent).toEqual(sends)
    expect((await callsOf(app, 'record_favorite_use'))[0].args).toEqual({ id, targetDeviceId: 'peer-1', targetDeviceName: 'Robin' })
    expect(await app.page.getByTestId('toast-error').count()).toBe(0)
  })

  it('an unreadable bundle and a refused send show the error toast, send no JSON text and count no use', async () => {
    const app = await openPicker({ table: { send_file: { error: 'Not a regular file: /data/favorites/plan.pdf' } } })
    const page = app.page
    await row(app, 'k-broken').click()
    await page.getByTestId('picker-send').click()
    await until(
      () => page.getByTestId('toast-error').count(),
      (n) => n === 1,
      'the toast',
    )
    expect(await page.getByTestId('toast-error').textContent()).toBe('Send failed')

    await page.getByTestId('favorites-button').click()
    await row(app, 'k-file').click()
    await page.getByTestId('picker-send').click()
    await until(
      () => page.getByTestId('toast-error').textContent(),
      (t) => t === 'Not a regular file: /data/favorites/plan.pdf',
      'the error text',
    )
    const files = (await callsOf(app, 'send_file')).map((c) => c.args.filePath)
    expect(files).toEqual(['/data/favorites/plan.pdf'])
    expect(await callsOf(app, 'send_text')).toEqual([])
    expect(await callsOf(app, 'record_favorite_use')).toEqual([])
  })

  it('a file favorite without a path says its source is missing, sends nothing and counts no use', async () => {
    const app = await openPicker()
    const page = app.page
    await row(app, 'k-missing').click()
    await page.getByTestId('picker-send').click()
    await until(
      () => page.getByTestId('toast-error').textContent(),
      (t) => t === 'Source file no longer exists',
      'the toast',
    )
    expect(await page.getByTestId('favorites-picker').count()).toBe(0)
    const sent = (await app.calls()).filter((c) => ['send_text', 'send_file', 'send_folder', 'record_favorite_use'].includes(c.name))
    expect(sent).toEqual([])
  })

  it('opens with a fresh load; a choice whose favorite left the list counts as none; the backdrop closes it', async () => {
    const app = await openPicker()
    const page = app.page
    const loads = (await callsOf(app, 'list_favorites')).length
    await row(app, 'k-text').click()
    // the entry was removed meanwhile (another load brings the list without it)
    await answer(app, 'list_favorites', listAnswer(ALL.filter((f) => f.id !== 'k-text')))
    await page.evaluate(() => {
      const host = (window as unknown as { __chatHost: { pinia: { _s: Map<string, { loadFavorites(): Promise<void> }> } } }).__chatHost
      return host.pinia._s.get('favorites')!.loadFavorites()
    })
    await until(
      () => page.getByTestId('picker-row').count(),
      (n) => n === ALL.length - 1,
      'the shorter list',
    )
    expect(await page.getByTestId('picker-send').isDisabled()).toBe(true)
    expect(await callsOf(app, 'list_favorites')).toHaveLength(loads + 1)
    await page.getByTestId('favorites-picker-backdrop').click({ position: { x: 5, y: 5 } })
    expect(await page.getByTestId('favorites-picker').count()).toBe(0)
  })

  it('screenshot: Chinese, dark, a chosen row', async () => {
    const app = await openPicker()
    await setLocale(app.page, 'zh-CN')
    await app.page.evaluate(() => document.documentElement.classList.add('dark'))
    await row(app, 'k-group').click()
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await app.page.screenshot({ path: join(SCREENSHOT_DIR, 'favorites-picker-zh-CN-dark.png') })
    expect(await app.page.getByTestId('favorites-picker-title').textContent()).toContain('Robin')
  })
})
