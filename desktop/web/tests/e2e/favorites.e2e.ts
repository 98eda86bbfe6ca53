import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { browserSuite, SCREENSHOT_DIR, settled, until } from './support/harness'
import { callsOf } from './support/contacts'
import { answer, chatRecord, favorite, listAnswer, openFavorites } from './support/favorites'

const suite = browserSuite()
const open = (options: Parameters<typeof openFavorites>[1] = {}) => openFavorites((o) => suite.open(o), options)
const EN = { contacts: { settings: { language: 'en' } } }
const REFUSED = { error: 'Database error: database is locked' }

const rowTitles = (app: Awaited<ReturnType<typeof open>>) =>
  app.page.$$eval('[data-testid="favorite-row"]', (rows) => rows.map((r) => r.querySelector('[data-testid="favorite-title"]')?.textContent?.trim()))
const toast = (app: Awaited<ReturnType<typeof open>>) => app.page.getByTestId('favorites-toast').textContent()

describe('favorites panel', () => {
  it('loads on start-up and again with a status check each time it is shown; the category and search stay', async () => {
    const list = [favorite({ content_preview: 'Alpha' }), favorite({ msg_type: 'file', content_preview: 'b.pdf', file_path: '/f/b.pdf' })]
    const app = await open({ ...EN, favorites: list })
    const page = app.page
    await until(
      () => callsOf(app, 'check_favorites_status'),
      (c) => c.length === 1,
      'the status check',
    )
    // start-up, the panel's load and the check's reload
    await until(
      () => callsOf(app, 'list_favorites'),
      (c) => c.length === 3,
      'three loads',
    )
    expect(await page.getByTestId('favorites-count').textContent()).toBe('2 items')
    await page.getByTestId('favorites-category-file').click()
    await page.getByTestId('favorites-search').fill('B.P')
    expect(await rowTitles(app)).toEqual(['b.pdf'])
    await page.getByTestId('rail-contacts').click()
    await page.getByTestId('rail-favorites').click()
    await until(
      () => callsOf(app, 'check_favorites_status'),
      (c) => c.length === 2,
      'the second check',
    )
    expect(await page.getByTestId('favorites-search').inputValue()).toBe('B.P')
    expect(await page.getByTestId('favorites-category-file').getAttribute('data-active')).toBe('true')
    // the numbers count the loaded list whatever the search
    const counts = await page.$$eval('[data-testid="favorites-category-count"]', (els) => els.map((e) => e.textContent))
    expect(counts).toEqual(['2', '1', '1', '2'])
    expect(app.pageErrors).toEqual([])
  })

  it('reaches every one of 250 favorites, the last included, and removes the 250th', async () => {
    const list = Array.from({ length: 250 }, (_, i) => favorite({ id: `n${i}`, message_id: `nm${i}`, content_preview: `entry ${i + 1}` }))
    const app = await open({ ...EN, favorites: list })
    const page = app.page
    await until(
      () => page.getByTestId('favorite-row').count(),
      (n) => n === 250,
      '250 rows',
    )
    expect(await page.getByTestId('favorites-count').textContent()).toBe('250 items')
    const offsets = (await callsOf(app, 'list_favorites')).map((c) => c.args.offset)
    expect(offsets.slice(0, 2)).toEqual([0, 200])
    const last = page.locator('[data-testid="favorite-row"][data-id="n249"]')
    await last.scrollIntoViewIfNeeded()
    expect(await last.isVisible()).toBe(true)
    await last.hover()
    await last.getByTestId('favorite-remove').click()
    await page.getByTestId('favorite-remove-ok').click()
    await until(
      () => page.getByTestId('favorite-row').count(),
      (n) => n === 249,
      'the row gone',
    )
    expect((await callsOf(app, 'remove_from_favorites')).map((c) => c.args)).toEqual([{ messageId: 'nm249' }])
    expect(await toast(app)).toBe('Removed from favorites')
  })

  it('rename: the row changes in place; a refusal shows "Operation failed" and keeps the name', async () => {
    const list = [favorite({ id: 'r1', name: 'Old name' }), favorite({ id: 'r2', content_preview: 'second' })]
    const app = await open({ ...EN, favorites: list })
    const page = app.page
    await page.locator('[data-id="r1"]').click({ button: 'right' })
    await page.getByTestId('favorite-menu-rename').click()
    expect(await page.getByTestId('favorite-rename-input').inputValue()).toBe('Old name')
    await page.getByTestId('favorite-rename-input').fill(' New name ')
    await page.getByTestId('favorite-rename-input').press('Enter')
    await until(
      () => rowTitles(app),
      (t) => t[0] === 'New name',
      'the new name',
    )
    expect((await callsOf(app, 'rename_favorite')).map((c) => c.args)).toEqual([{ id: 'r1', name: ' New name ' }])
    expect(await toast(app)).toBe('Renamed')

    await answer(app, 'rename_favorite', REFUSED)
    await page.locator('[data-id="r2"]').click({ button: 'right' })
    await page.getByTestId('favorite-menu-rename').click()
    expect(await page.getByTestId('favorite-rename-input').inputValue()).toBe('')
    await page.getByTestId('favorite-rename-input').fill('Never')
    await page.getByTestId('favorite-rename-ok').click()
    await until(
      () => toast(app),
      (t) => t === 'Operation failed',
      'the failure toast',
    )
    expect(await rowTitles(app)).toEqual(['New name', 'second'])
    expect(await page.getByTestId('favorite-rename').count()).toBe(0)
  })

  it('pin reloads so that the backend order applies; a refusal shows "Operation failed" and reloads nothing', async () => {
    const a = favorite({ id: 'p1', content_preview: 'first' })
    const b = favorite({ id: 'p2', content_preview: 'second' })
    const app = await open({ ...EN, favorites: [a, b] })
    const page = app.page
    await until(
      () => rowTitles(app),
      (t) => t.length === 2,
      'the rows',
    )
    const loads = (await callsOf(app, 'list_favorites')).length
    await answer(app, 'list_favorites', listAnswer([{ ...b, is_pinned: true }, a]))
    await page.locator('[data-id="p2"]').click({ button: 'right' })
    expect(await page.getByTestId('favorite-menu-pin').textContent()).toContain('Pin to Top')
    await page.getByTestId('favorite-menu-pin').click()
    await until(
      () => rowTitles(app),
      (t) => t[0] === 'second',
      'the pinned entry on top',
    )
    expect((await callsOf(app, 'pin_favorite')).map((c) => c.args)).toEqual([{ id: 'p2', pinned: true }])
    expect(await callsOf(app, 'list_favorites')).toHaveLength(loads + 1)
    expect(await page.locator('[data-id="p2"] [data-testid="favorite-pin-icon"]').count()).toBe(1)

    await answer(app, 'pin_favorite', REFUSED)
    await page.locator('[data-id="p2"]').click({ button: 'right' })
    expect(await page.getByTestId('favorite-menu-pin').textContent()).toContain('Unpin')
    await page.getByTestId('favorite-menu-pin').click()
    await until(
      () => toast(app),
      (t) => t === 'Operation failed',
      'the failure toast',
    )
    expect(await callsOf(app, 'list_favorites')).toHaveLength(loads + 1)
    expect(await page.locator('[data-id="p2"]').getAttribute('data-pinned')).toBe('true')
  })

  it('remove from the menu or from the row\'s bin, which opens no detail; a refusal shows "Operation failed" and keeps the row', async () => {
    const list = [favorite({ id: 'x1', message_id: 'mx1', content_preview: 'one' }), favorite({ id: 'x2', message_id: 'mx2', content_preview: 'two' })]
    const app = await open({ ...EN, favorites: list, table: { remove_from_favorites: REFUSED } })
    const page = app.page
    await page.locator('[data-id="x1"]').click({ button: 'right' })
    await page.getByTestId('favorite-menu-remove').click()
    expect(await page.getByTestId('favorite-remove-confirm').textContent()).toContain('Remove this favorite?This cannot be undone.')
    await page.getByTestId('favorite-remove-ok').click()
    await until(
      () => toast(app),
      (t) => t === 'Operation failed',
      'the failure toast',
    )
    expect(await rowTitles(app)).toEqual(['one', 'two'])

    await answer(app, 'remove_from_favorites', { value: null })
    await page.locator('[data-id="x2"]').click()
    await page.getByTestId('favorite-detail').waitFor()
    // the bin of a row opens the confirmation without opening the entry
    await page.getByTestId('favorite-detail-close').click()
    await page.locator('[data-id="x2"]').hover()
    await page.locator('[data-id="x2"] [data-testid="favorite-remove"]').click()
    expect(await page.getByTestId('favorite-detail').count()).toBe(0)
    await page.getByTestId('favorite-remove-ok').click()
    await until(
      () => rowTitles(app),
      (t) => t.length === 1,
      'one row left',
    )
    expect(await toast(app)).toBe('Removed from favorites')
  })

  it('creating: a refused text, files and a folder each say "Operation failed"; a cancelled dialog does nothing', async () => {
    const app = await open({
      ...EN,
      table: { add_text_favorite: REFUSED, add_file_favorite: REFUSED, 'plugin:dialog|open': { value: ['/home/u/a.txt', '/home/u/b.txt'] } },
    })
    const page = app.page
    await page.getByTestId('favorites-new-text').click()
    expect(await page.getByTestId('favorite-new-text-save').isDisabled()).toBe(true)
    await page.getByTestId('favorite-new-text-body').fill('   ')
    expect(await page.getByTestId('favorite-new-text-save').isDisabled()).toBe(true)
    await page.getByTestId('favorite-new-text-name').fill('  Wifi ')
    await page.getByTestId('favorite-new-text-body').fill('  password: hunter2 \n')
    await page.getByTestId('favorite-new-text-save').click()
    await until(
      () => toast(app),
      (t) => t === 'Operation failed',
      'the text failure',
    )
    expect((await callsOf(app, 'add_text_favorite')).map((c) => c.args)).toEqual([{ text: 'password: hunter2', name: 'Wifi' }])

    await page.getByTestId('favorites-new-file').click()
    await until(
      () => callsOf(app, 'add_file_favorite'),
      (c) => c.length === 1,
      'the file favorite',
    )
    expect((await callsOf(app, 'add_file_favorite'))[0].args).toEqual({ filePaths: ['/home/u/a.txt', '/home/u/b.txt'], name: null })
    expect(await toast(app)).toBe('Operation failed')

    await answer(app, 'add_file_favorite', { value: 'new-id' })
    await answer(app, 'plugin:dialog|open', { value: '/home/u/photos' })
    await page.getByTestId('favorites-new-folder').click()
    await until(
      () => callsOf(app, 'add_file_favorite'),
      (c) => c.length === 2,
      'the folder favorite',
    )
    const dialogs = (await callsOf(app, 'plugin:dialog|open')).map((c) => c.args.options)
    expect(dialogs).toEqual([
      { multiple: true, title: 'Select files to add to favorites' },
      { directory: true, multiple: false, title: 'Select a folder to add to favorites' },
    ])
    expect((await callsOf(app, 'add_file_favorite'))[1].args).toEqual({ filePaths: ['/home/u/photos'], name: null })
    await until(
      () => toast(app),
      (t) => t === 'Favorited',
      'the folder toast',
    )

    await answer(app, 'plugin:dialog|open', { value: null })
    await page.getByTestId('favorites-new-file').click()
    await until(
      () => callsOf(app, 'plugin:dialog|open'),
      (c) => c.length === 3,
      'the third dialog',
    )
    await settled(page)
    expect(await callsOf(app, 'add_file_favorite')).toHaveLength(2)
  })

  it("a chat record's detail shows each message with its author and time, and an avatar where the author changes", async () => {
    const record = chatRecord(
      [
        { direction: 'outgoing', content: 'Are you coming?' },
        { direction: 'outgoing', content: 'The train leaves at 9' },
        { direction: 'incoming', content: 'Yes\nsee you there' },
        { direction: 'incoming', msg_type: 'file', content: 'ticket.pdf' },
        { direction: 'outgoing', content: 'Great' },
      ],
      { peer_device_name: 'Robin', peer_device_id: 'peer-1' },
    )
    const app = await open({ ...EN, favorites: [record] })
    const page = app.page
    const row = page.getByTestId('favorite-row')
    const joined = 'Are you coming? | The train leaves at 9 | Yes\nsee you there | ticket.pdf | Great'
    expect(await row.getByTestId('favorite-title').textContent()).toBe(joined.slice(0, 60))
    await row.click()
    const detail = page.getByTestId('favorite-detail')
    await detail.waitFor()
    const items = detail.getByTestId('favorite-detail-item')
    expect(await items.count()).toBe(5)
    const avatars = await items.evaluateAll((els) => els.map((el) => el.querySelector('[data-testid="favorite-detail-avatar"]')?.getAttribute('data-avatar-of') ?? null))
    expect(avatars).toEqual(['me', null, 'peer', null, 'me'])
    // the own avatar is the rail's picture; the peer's a tile with its initial
    expect(await items.nth(0).locator('[data-avatar="image"]').count()).toBe(1)
    expect((await items.nth(2).locator('[data-avatar="tile"]').textContent())?.trim()).toBe('R')
    const texts = await detail.getByTestId('favorite-detail-content').allTextContents()
    expect(texts).toEqual(['Are you coming?', 'The train leaves at 9', 'Yes\nsee you there', '📎 ticket.pdf', 'Great'])
    expect(await items.nth(2).textContent()).toMatch(/Robin\s*2026-06-1[34] \d\d:05:07/)
    expect(await items.nth(0).textContent()).toContain('Me')
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, 'favorites-detail-group-en-light.png') })
    await page.getByTestId('favorite-detail-backdrop').click({ position: { x: 5, y: 5 } })
    expect(await detail.count()).toBe(0)
  })

  it('a file entry opens its file or folder from the detail; failures show the error text', async () => {
    const file = favorite({ msg_type: 'file', content_preview: 'report.pdf', file_path: '/data/favorites/report.pdf' })
    const app = await open({
      ...EN,
      favorites: [file],
      table: {
        get_file_thumbnail: { value: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==' },
        open_file_folder: { error: 'File not found' },
      },
    })
    const page = app.page
    await page.getByTestId('favorite-thumbnail').waitFor()
    expect((await callsOf(app, 'get_file_thumbnail')).map((c) => c.args)).toEqual([{ fileName: 'report.pdf', sourcePath: '/data/favorites/report.pdf', maxSize: 600 }])
    await page.getByTestId('favorite-row').click()
    await page.getByTestId('favorite-detail-open').click()
    await page.getByTestId('favorite-detail-open-folder').click()
    await until(
      () => toast(app),
      (t) => t === 'File not found',
      'the error toast',
    )
    expect((await callsOf(app, 'open_file')).map((c) => c.args)).toEqual([{ fileName: 'report.pdf', sourcePath: '/data/favorites/report.pdf' }])
  })
})

describe('link favorites', () => {
  it('a click opens the first link through the opener; when it cannot be opened the detail shows instead', async () => {
    const link = favorite({ id: 'l1', content_preview: 'Guide www.example.com/guide.' })
    const app = await open({ ...EN, favorites: [link] })
    const page = app.page
    expect(await page.getByTestId('favorite-link').getAttribute('data-url')).toBe('www.example.com/guide')
    await until(
      () => callsOf(app, 'fetch_link_preview'),
      (c) => c.length === 1,
      'the preview',
    )
    expect((await callsOf(app, 'fetch_link_preview'))[0].args).toMatchObject({ url: 'https://www.example.com/guide' })
    await page.getByTestId('favorites-category-link').click()
    expect(await page.getByTestId('favorite-row').count()).toBe(1)
    await page.getByTestId('link-card').click()
    await until(
      () => callsOf(app, 'plugin:shell|open'),
      (c) => c.length === 1,
      'the opener',
    )
    expect((await callsOf(app, 'plugin:shell|open'))[0].args).toEqual({ path: 'https://www.example.com/guide' })
    expect(await page.getByTestId('favorite-detail').count()).toBe(0)

    // the row outside its card: the entry's own opening, with the detail when the opener fails
    await answer(app, 'plugin:shell|open', { error: 'no browser' })
    await page.getByTestId('favorite-icon').click()
    await page.getByTestId('favorite-detail').waitFor()
    expect(await page.getByTestId('favorite-detail-content').textContent()).toBe('Guide www.example.com/guide.')
  })
})

describe('screenshots of the favorites panel', () => {
  it.each([
    ['en', 'light'],
    ['en', 'dark'],
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
  ])('%s, %s', async (language, theme) => {
    const day = 24 * 60 * 60 * 1000
    const list = [
      favorite({ content_preview: 'Meeting room code 4711', name: 'Door code', is_pinned: true, use_count: 3 }),
      favorite({ content_preview: 'Read this www.example.com/guide.', favorited_at: new Date(Date.now() - day).toISOString() }),
      favorite({ msg_type: 'file', content_preview: 'holiday.jpg', file_path: '/f/holiday.jpg', file_exists: false }),
      favorite({ msg_type: 'bundle', content_preview: 'a.txt, b.txt, c.txt', name: '3个文件', file_path: '["/a.txt","/b.txt","/c.txt"]' }),
      chatRecord(
        [
          { direction: 'outgoing', content: 'See you at nine' },
          { direction: 'incoming', content: 'Sure' },
        ],
        { favorited_at: new Date(Date.now() - 9 * day).toISOString() },
      ),
    ]
    const app = await open({ favorites: list, contacts: { settings: { language, theme } } })
    const page = app.page
    await until(
      () => page.getByTestId('favorite-row').count(),
      (n) => n === 5,
      'the rows',
    )
    await page.getByTestId('favorite-row').nth(1).click({ button: 'right' })
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `favorites-panel-${language}-${theme}.png`) })
  })
})
