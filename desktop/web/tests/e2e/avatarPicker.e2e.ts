import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { SCREENSHOT_DIR, settled, until, type OpenOptions } from './support/harness'
import { avatarSuite } from './support/avatarHost'
import { callsOf, contactsTable } from './support/contacts'

const suite = avatarSuite()

const open = (options: OpenOptions & { settings?: Record<string, string> } = {}) =>
  suite.open({ ...options, table: { ...contactsTable({ settings: options.settings }), ...options.table } })

/** A PNG of the given size drawn by the browser: four coloured quarters. */
async function photo(page: Page, width: number, height: number): Promise<Buffer> {
  const data = await page.evaluate(
    ([w, h]) => {
      const canvas = document.createElement('canvas')
      canvas.width = w
      canvas.height = h
      const ctx = canvas.getContext('2d')!
      const colours = ['#ff0000', '#00ff00', '#0000ff', '#ffff00']
      colours.forEach((c, i) => {
        ctx.fillStyle = c
        ctx.fillRect((i % 2) * (w / 2), Math.floor(i / 2) * (h / 2), w / 2, h / 2)
      })
      return canvas.toDataURL('image/png').split(',')[1]
    },
    [width, height] as const,
  )
  return Buffer.from(data, 'base64')
}

/** The shown image's size and corner in the crop square. */
async function shown(page: Page) {
  return page.getByTestId('crop-image').evaluate((img) => {
    const style = (img as HTMLElement).style
    const [x, y] = /translate\(([-\d.e]+)px, ([-\d.e]+)px\)/.exec(style.transform)!.slice(1).map(Number)
    return { width: parseFloat(style.width), height: parseFloat(style.height), x, y }
  })
}

async function choosePhoto(page: Page, width = 4000, height = 3000) {
  await page.getByTestId('avatar-file').setInputFiles({ name: 'photo.png', mimeType: 'image/png', buffer: await photo(page, width, height) })
  await page.getByTestId('avatar-crop-card').waitFor()
}

const settingWrites = async (app: Awaited<ReturnType<typeof open>>) =>
  (await callsOf(app, 'set_setting_value')).map((c) => [c.args.key, c.args.key === 'avatar_thumbnail' ? 'thumbnail' : c.args.value])

describe('avatar picker', () => {
  it('marks the current picture; a built-in choice closes at once and writes the type, then the value', async () => {
    const app = await open({ settings: { avatar_type: 'builtin', avatar_value: '3' }, hold: ['set_setting_value'] })
    const page = app.page
    await until(
      () => page.locator('[data-avatar-number]').count(),
      (n) => n === 30,
      'the grid',
    )
    expect(await page.locator('[data-avatar-number="3"]').getAttribute('class')).toContain('border-blue-500')
    expect(await page.locator('[data-avatar-number="4"]').getAttribute('class')).toContain('border-transparent')
    expect(await page.getByTestId('avatar-grid-card').textContent()).toContain('内置头像')
    await page.locator('[data-avatar-number="12"]').click()
    // closed before the writes are answered
    await page.getByTestId('avatar-picker').waitFor({ state: 'detached' })
    expect(await page.getByTestId('avatar-host').getAttribute('data-closes')).toBe('1')
    expect(await settingWrites(app)).toEqual([['avatar_type', 'builtin']])
    await app.release('set_setting_value')
    await until(
      () => settingWrites(app),
      (w) => w.length === 2,
      'the second write',
    )
    expect(await settingWrites(app)).toEqual([
      ['avatar_type', 'builtin'],
      ['avatar_value', '12'],
    ])
  })

  it('ignores a file that is not an image; the backdrop closes the grid', async () => {
    const app = await open()
    const page = app.page
    await page.getByTestId('avatar-file').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') })
    await settled(page)
    expect(await page.getByTestId('avatar-grid-card').isVisible()).toBe(true)
    expect(await page.getByTestId('avatar-crop-card').count()).toBe(0)
    await page.getByTestId('avatar-picker').click({ position: { x: 5, y: 5 } })
    await page.getByTestId('avatar-picker').waitFor({ state: 'detached' })
  })

  it('opens a 4000 x 3000 photo centred at its smallest scale; the wheel zooms in steps about the centre', async () => {
    const app = await open()
    const page = app.page
    await choosePhoto(page)
    const first = await shown(page)
    const scale = 280 / 3000
    expect(first.width).toBeCloseTo(4000 * scale, 1)
    expect(first.height).toBeCloseTo(280, 1)
    expect(first.x).toBeCloseTo(-46.67, 1)
    expect(first.y).toBeCloseTo(0, 5)
    const square = (await page.getByTestId('crop-square').boundingBox())!
    await page.mouse.move(square.x + 140, square.y + 140)
    // zooming out below the smallest scale does nothing, and the page does not scroll
    await page.mouse.wheel(0, 100)
    expect(await shown(page)).toEqual(first)
    await page.mouse.wheel(0, -100)
    await until(
      () => shown(page),
      (s) => s.width > first.width,
      'one step in',
    )
    const zoomed = await shown(page)
    expect(zoomed.width / 4000).toBeCloseTo(scale + 0.05, 4)
    const ratio = (scale + 0.05) / scale
    expect(zoomed.x).toBeCloseTo(140 - (140 - first.x) * ratio, 2)
    expect(zoomed.y).toBeCloseTo(140 - (140 - first.y) * ratio, 2)
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100)
    await until(
      () => shown(page),
      (s) => Math.abs(s.width - 4000 * scale * 5) < 0.5,
      'the largest scale',
    )
    expect(Number(await page.getByTestId('crop-slider').inputValue())).toBeCloseTo(scale * 5, 2)
  })

  it('a drag can never uncover the square', async () => {
    const app = await open()
    const page = app.page
    await choosePhoto(page)
    const square = (await page.getByTestId('crop-square').boundingBox())!
    const drag = async (dx: number, dy: number) => {
      await page.mouse.move(square.x + 140, square.y + 140)
      await page.mouse.down()
      await page.mouse.move(square.x + 140 + dx, square.y + 140 + dy, { steps: 3 })
      await page.mouse.up()
      return shown(page)
    }
    const right = await drag(500, 500)
    expect([right.x, right.y]).toEqual([0, 0])
    const left = await drag(-2000, -2000)
    expect(left.x).toBeCloseTo(280 - left.width, 3)
    expect(left.y).toBeCloseTo(280 - left.height, 3)
    // a drag that ends on the backdrop is no click on it: the crop view stays
    await drag(0, 400)
    expect(await page.getByTestId('avatar-crop-card').isVisible()).toBe(true)
    // the backdrop itself returns to the grid
    await page.getByTestId('avatar-picker').click({ position: { x: 5, y: 5 } })
    await page.getByTestId('avatar-grid-card').waitFor()
  })

  it('saves a 128 x 128 PNG of the square, then the type, the file name and the JPEG thumbnail', async () => {
    const app = await open({ table: { save_custom_avatar: { value: 'custom_avatar.png' } } })
    const page = app.page
    await choosePhoto(page, 400, 400)
    await page.getByTestId('crop-save').click()
    await page.getByTestId('avatar-picker').waitFor({ state: 'detached' })
    const [save] = await callsOf(app, 'save_custom_avatar')
    const png = Buffer.from(save.args.base64Data as string, 'base64')
    expect(png.subarray(1, 4).toString()).toBe('PNG')
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([128, 128])
    const writes = (await callsOf(app, 'set_setting_value')).map((c) => c.args)
    expect(writes.map((w) => [w.key, w.key === 'avatar_thumbnail' ? 'jpeg' : w.value])).toEqual([
      ['avatar_type', 'custom'],
      ['avatar_value', 'custom_avatar.png'],
      ['avatar_thumbnail', 'jpeg'],
    ])
    const jpeg = Buffer.from(writes[2].value as string, 'base64')
    expect([jpeg[0], jpeg[1]]).toEqual([0xff, 0xd8])
    // the four quarters come out in their places: top-left red, bottom-right yellow
    const corners = await page.evaluate(async (b64) => {
      const img = new Image()
      img.src = `data:image/png;base64,${b64}`
      await img.decode()
      const c = document.createElement('canvas')
      c.width = 128
      c.height = 128
      const ctx = c.getContext('2d')!
      ctx.drawImage(img, 0, 0)
      return [[...ctx.getImageData(10, 10, 1, 1).data].slice(0, 3), [...ctx.getImageData(118, 118, 1, 1).data].slice(0, 3)]
    }, save.args.base64Data as string)
    expect(corners).toEqual([
      [255, 0, 0],
      [255, 255, 0],
    ])
    const store = await page.evaluate(() => {
      const host = (window as unknown as { __avatarHost: { pinia: { _s: Map<string, Record<string, unknown>> } } }).__avatarHost
      const avatar = host.pinia._s.get('avatar')!
      return [avatar.avatarType, avatar.avatarValue, String(avatar.myAvatarUrl).slice(0, 22)]
    })
    expect(store).toEqual(['custom', 'custom_avatar.png', 'data:image/png;base64,'])
  })

  it('a refused save logs the failure and stays in the crop view', async () => {
    const app = await open({ table: { save_custom_avatar: { error: 'disk full' } } })
    const page = app.page
    await choosePhoto(page, 300, 200)
    await page.getByTestId('crop-save').click()
    await until(async () => app.console.some((m) => m.text().startsWith('Failed to save avatar:')), Boolean, 'the console line')
    expect(await page.getByTestId('avatar-crop-card').isVisible()).toBe(true)
    expect(await page.getByTestId('crop-save').isDisabled()).toBe(false)
    expect(await callsOf(app, 'set_setting_value')).toEqual([])
    await page.getByTestId('crop-cancel').click()
    await page.getByTestId('avatar-grid-card').waitFor()
  })

  it.each([
    ['zh-CN', 'light'],
    ['en', 'dark'],
  ])('screenshots in %s, %s', async (language, theme) => {
    const app = await open({ locale: language })
    const page = app.page
    await page.evaluate(
      ([lang, dark]) => {
        const host = (window as unknown as { __avatarHost: { setLocale: (l: string) => void } }).__avatarHost
        host.setLocale(lang)
        document.documentElement.classList.toggle('dark', dark === 'dark')
      },
      [language, theme] as const,
    )
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.locator('[data-avatar-number="30"]').waitFor()
    await page.screenshot({ path: join(SCREENSHOT_DIR, `avatar-grid-${language}-${theme}.png`) })
    await choosePhoto(page, 1200, 800)
    await page.screenshot({ path: join(SCREENSHOT_DIR, `avatar-crop-${language}-${theme}.png`) })
  })
})
