import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { SCREENSHOT_DIR } from './support/harness'
import { chatSuite, message, setLocale } from './support/chatHost'

const suite = chatSuite()
const FACES = '😀😃😄'

/** Share of the drawn pixels that carry colour, when `text` is drawn in the font `el` uses. */
function colourShare(page: Page, selector: string, text: string): Promise<number> {
  return page
    .locator(selector)
    .first()
    .evaluate(async (el, t) => {
      const family = getComputedStyle(el).fontFamily
      const font = `48px ${family}`
      await document.fonts.load(font, t)
      const canvas = document.createElement('canvas')
      canvas.width = 240
      canvas.height = 80
      const ctx = canvas.getContext('2d')!
      ctx.font = font
      ctx.fillStyle = '#000'
      ctx.fillText(t, 4, 60)
      const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data
      let drawn = 0
      let coloured = 0
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] < 128) continue
        drawn++
        const [r, g, b] = [data[i], data[i + 1], data[i + 2]]
        if (Math.max(r, g, b) - Math.min(r, g, b) > 60) coloured++
      }
      return drawn === 0 ? 0 : coloured / drawn
    }, text)
}

describe('emoji', () => {
  it('draw in colour in bubbles, the input and the picker; text keeps its own font', async () => {
    const app = await suite.open({ messages: [message({ payloadObject: { text: `hi ${FACES}` } })] })
    const page = app.page
    await page.getByTestId('text-bubble').first().waitFor()
    expect(await colourShare(page, '[data-testid="text-bubble"]', FACES)).toBeGreaterThan(0.3)
    expect(await colourShare(page, '[data-testid="chat-input"]', FACES)).toBeGreaterThan(0.3)
    // Plain text and digits are not drawn by the emoji font.
    expect(await colourShare(page, '[data-testid="text-bubble"]', 'Ag 0123 #* © ™ →')).toBe(0)

    await page.getByTestId('emoji-button').click()
    await page.getByTestId('emoji-picker').waitFor()
    expect(await colourShare(page, '[data-testid="emoji-picker"] .v3-emojis button', FACES)).toBeGreaterThan(0.3)

    await mkdir(SCREENSHOT_DIR, { recursive: true })
    for (const [locale, dark] of [
      ['en', false],
      ['zh-CN', false],
      ['en', true],
      ['zh-CN', true],
    ] as const) {
      // Closed and opened again, as a person would after changing either.
      await page.getByTestId('emoji-button').click()
      await page.getByTestId('emoji-picker').waitFor({ state: 'detached' })
      await setLocale(page, locale)
      await page.evaluate((on) => document.documentElement.classList.toggle('dark', on), dark)
      await page.getByTestId('emoji-button').click()
      await page.getByTestId('emoji-picker').waitFor()
      // The picker speaks the language and wears the theme it was opened in.
      const picker = page.locator('[data-testid="emoji-picker"] .v3-emoji-picker')
      expect(await picker.locator('h5').last().textContent()).toBe(locale === 'en' ? 'All Emojis' : '全部表情')
      const background = await picker.evaluate((el) => getComputedStyle(el).backgroundColor)
      expect(background === 'rgb(255, 255, 255)', background).toBe(!dark)
      await page.screenshot({ path: join(SCREENSHOT_DIR, `emoji-${locale}-${dark ? 'dark' : 'light'}.png`) })
    }
  })
})
