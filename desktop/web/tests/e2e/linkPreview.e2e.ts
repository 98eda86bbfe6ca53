import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { animationsDone, SCREENSHOT_DIR, until, type Answer, type OpenedPage } from './support/harness'
import { chatSuite, message, setInputs, setLocale } from './support/chatHost'

const suite = chatSuite()

// A 16 x 16 PNG, as the backend hands a preview's picture to the page.
const PICTURE =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAACJUlEQVR42g3Ooa2AMBAA0D/OH4ABGKADMEAHqERUNF+dIhUVpOoUQVQ0VacI4gRBnSKICmQlI3wGeMn7+R1rN179KGo8h5H1uJmR7FhgTGFccMQ0RhoDj5OMUMe/n19XO3f1TpQ7B8fabcaRdQVcCm5Bh8lFcoHdJA6q+wDUDq4eRME5AGvYDJCFApACLAiYIBIEhkkAKnzA185fvRflz8Gz9pvxZH0Bn4Jf0GPykXxgP4mH6j8w126++lnUfA4z63kzM9m5wJzCvOCMaY40B54nmaHOH8Da4dWjKDwHZI2bQbJYvkvABRETRsLAOAlCxQ+stVuvfhW1nsPKet3MSnYtsKawLrhiWiOtgddJVqjrB3Lt8tVnUfkcMuu8mUw2F8gp5AUzphwpB86TZKj5A1Q7unoSRedArGkzRJYKUAq0IGGiSBSYJiGo9IG9dvvV76L2c9hZ75vZye4F9hT2BXdMe6Q98D7JDnX/wFG74+oPUcc5HKyPzRxkjwJHCseCB6Yj0hH4mOSAenxAaidXL6LkHIS1bEbISgFJQRYUTBJJAsskAlU+cNfuvvpb1H0ON+t7MzfZu8Cdwr3gjemOdAe+J7mh3h94avdc/SPqOYeH9bOZh+xT4EnhWfDB9ER6Aj+TPFCfD7Tatatvoto5NNZtM41sK9BSaAs2TC1SC9wmaVDbB97avVf/inrP4WX9buYl+xZ4U3gXfDG9kd7A7yQv1PfvH58M5RCgoO/RAAAAAElFTkSuQmCC'

const STORY = {
  url: 'https://news.example.com/story?id=1',
  title: '<b>Big</b> news & more',
  description: '<img src=x onerror="window.__ran=1">A description long enough to run over two lines of the card, so that it is cut there with an ellipsis and no more',
  image_url: 'https://img.example.com/p.png',
  site_name: 'Example <i>News</i>',
}

const card = (page: Page, id: string) => page.locator(`#msg-${id} [data-testid="link-card"]`)
const stateOf = (page: Page, id: string) => () => card(page, id).getAttribute('data-state')
const fetchedUrls = async (app: OpenedPage, name = 'fetch_link_preview') => (await app.calls()).filter((c) => c.name === name).map((c) => c.args.url)
const link = (id: string, text: string, extra = {}) => message({ id, direction: 'incoming', payloadObject: { text }, ...extra })
const errors = (app: OpenedPage) => app.console.filter((m) => m.type() === 'error').map((m) => m.text())

describe('link preview card', () => {
  it('pulses while loading, then shows the page as text and its picture from a data URL only', async () => {
    const app = await suite.open({
      messages: [link('story', '  https://news.example.com/story?id=1  ')],
      hold: ['fetch_link_preview', 'fetch_link_preview_image'],
    })
    const page = app.page
    const requests: string[] = []
    page.on('request', (r) => requests.push(r.url()))
    await until(stateOf(page, 'story'), (s) => s === 'loading', 'the placeholder')
    expect(await card(page, 'story').locator('[data-testid="link-card-loading"]').isVisible()).toBe(true)
    expect(await fetchedUrls(app)).toEqual(['https://news.example.com/story?id=1'])

    await app.release('fetch_link_preview', { value: STORY })
    await until(stateOf(page, 'story'), (s) => s === 'preview', 'the preview')
    const story = card(page, 'story')
    expect(await story.getByTestId('link-card-title').textContent()).toBe(STORY.title)
    expect(await story.getByTestId('link-card-description').textContent()).toBe(STORY.description)
    expect(await story.getByTestId('link-card-site').textContent()).toBe(STORY.site_name)
    expect(await story.locator('b, i, img').count()).toBe(0)
    // The picture is asked of the backend, and shown only once it answers.
    await until(
      () => fetchedUrls(app, 'fetch_link_preview_image'),
      (u) => u.length === 1,
      'the picture call',
    )
    expect(await fetchedUrls(app, 'fetch_link_preview_image')).toEqual([STORY.image_url])
    expect(await story.getByTestId('link-card-picture').count()).toBe(0)
    await app.release('fetch_link_preview_image', { value: PICTURE })
    const img = story.locator('[data-testid="link-card-picture"] img')
    await img.waitFor()
    expect(await img.getAttribute('src')).toBe(PICTURE)
    expect(await img.getAttribute('referrerpolicy')).toBe('no-referrer')
    await until(
      () => img.evaluate((el: HTMLImageElement) => el.naturalWidth),
      (w) => w === 16,
      'the decoded picture',
    )
    const box = (await story.getByTestId('link-card-picture').boundingBox())!
    expect(box.width).toBe(80)
    expect((await story.boundingBox())!.width).toBeLessThanOrEqual(320)

    const server = new URL(page.url()).origin
    expect(requests.filter((u) => !u.startsWith(server) && !u.startsWith('data:'))).toEqual([])
    expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran)).toBeUndefined()
    expect(await app.cspViolations()).toEqual([])
  })

  it('title only, no text, failure as a plain link; one fetch per address, never repeated', async () => {
    const table: Record<string, Answer> = {
      'https://title.example.com': { value: { url: 'https://title.example.com', final_url: 'https://www.moved.org/x', title: 'Only a title' } },
      'https://bare.example.com/x': { value: { url: 'https://bare.example.com/x' } },
      'https://fail.example.com': { error: 'HTTP 404' },
      'https://rel.example.com': { value: { url: 'https://rel.example.com', title: 'Relative', image_url: '/p.png' } },
      'https://broken.example.com': { value: { url: 'https://broken.example.com', title: 'Broken', image_url: 'https://img.example.com/broken' } },
    }
    const app = await suite.open({
      messages: [
        link('title', 'title.example.com'),
        link('bare', 'https://bare.example.com/x'),
        link('fail', 'https://fail.example.com'),
        link('fail2', 'https://fail.example.com', { direction: 'outgoing' }),
        link('rel', 'https://rel.example.com'),
        link('broken', 'https://broken.example.com'),
        link('inside', 'see https://fail.example.com now'),
      ],
      table: {
        fetch_link_preview: { by: 'url', answers: table },
        fetch_link_preview_image: { error: 'picture could not be decoded' },
      },
    })
    const page = app.page
    for (const id of ['title', 'bare', 'rel', 'broken']) await until(stateOf(page, id), (s) => s === 'preview', id)
    for (const id of ['fail', 'fail2']) await until(stateOf(page, id), (s) => s === 'plain', id)

    const title = card(page, 'title')
    expect(await title.getByTestId('link-card-title').textContent()).toBe('Only a title')
    expect(await title.getByTestId('link-card-site').textContent()).toBe('moved.org')
    expect(await title.getByTestId('link-card-description').count()).toBe(0)
    expect(await title.getByTestId('link-card-url').count()).toBe(0)
    const bare = card(page, 'bare')
    expect(await bare.getByTestId('link-card-site').textContent()).toBe('bare.example.com')
    expect(await bare.getByTestId('link-card-url').textContent()).toBe('https://bare.example.com/x')
    expect(await card(page, 'fail').getByTestId('link-card-plain').textContent()).toContain('https://fail.example.com')
    expect(await page.locator('#msg-inside [data-testid="link-card"]').count()).toBe(0)
    expect(await page.locator('#msg-inside [data-testid="text-link"]').textContent()).toBe('https://fail.example.com')
    // A relative picture is not asked for; a picture the backend cannot give leaves the texts alone.
    await until(
      () => fetchedUrls(app, 'fetch_link_preview_image'),
      (u) => u.length === 1,
      'the picture call',
    )
    expect(await fetchedUrls(app, 'fetch_link_preview_image')).toEqual(['https://img.example.com/broken'])
    expect(await page.locator('[data-testid="link-card-picture"]').count()).toBe(0)
    expect(await card(page, 'broken').getByTestId('link-card-title').textContent()).toBe('Broken')

    const once = Object.keys(table)
    expect((await fetchedUrls(app)).sort()).toEqual([...once].sort())
    // Cards made again after the failure show the plain link at once, with no new fetch.
    await setInputs(page, { shown: false })
    await setInputs(page, { shown: true })
    await card(page, 'fail').waitFor()
    expect(await card(page, 'fail').getAttribute('data-state')).toBe('plain')
    expect(await card(page, 'title').getAttribute('data-state')).toBe('preview')
    expect((await fetchedUrls(app)).sort()).toEqual([...once].sort())
    expect(app.pageErrors).toEqual([])
  })

  it('a click opens the normalised address through the shell and stops there', async () => {
    const app = await suite.open({
      messages: [link('www', 'www.example.com/path'), link('fail', 'https://fail.example.com')],
      table: {
        fetch_link_preview: {
          by: 'url',
          answers: { 'https://www.example.com/path': { value: { url: 'https://www.example.com/path', title: 'Path' } } },
          otherwise: { error: 'request failed: refused' },
        },
      },
    })
    const page = app.page
    await until(stateOf(page, 'www'), (s) => s === 'preview', 'the preview')
    await page.locator('#msg-www').evaluate((row) => row.addEventListener('click', () => ((window as unknown as { __rowClicks: number }).__rowClicks = 1)))
    const opened = async () => (await app.calls()).filter((c) => c.name === 'plugin:shell|open').map((c) => c.args)
    await card(page, 'www').click()
    await until(opened, (o) => o.length === 1, 'the open')
    expect(await opened()).toEqual([{ path: 'https://www.example.com/path' }])
    expect(await page.evaluate(() => (window as unknown as { __rowClicks?: number }).__rowClicks)).toBeUndefined()
    // The plain card opens too; a refused open is only written to the console.
    await page.evaluate(() => {
      const w = window as unknown as { __fakeIpcTable: Record<string, unknown> }
      w.__fakeIpcTable['plugin:shell|open'] = { error: 'not allowed' }
    })
    await until(stateOf(page, 'fail'), (s) => s === 'plain', 'the plain card')
    await card(page, 'fail').click()
    await until(
      async () => errors(app),
      (e) => e.some((t) => t.startsWith('openShell failed:')),
      'the console line',
    )
    expect((await opened()).at(-1)).toEqual({ path: 'https://fail.example.com' })
    expect(errors(app).find((t) => t.startsWith('openShell failed:'))).toContain('not allowed')
  })

  it("copies through the document's copy command when the web clipboard refuses, and says so for 1,500 ms", async () => {
    const app = await suite.open({
      messages: [link('copy', 'copy.example.com/a')],
      table: { fetch_link_preview: { value: { url: 'https://copy.example.com/a', title: 'Copy me' } } },
    })
    const page = app.page
    await until(stateOf(page, 'copy'), (s) => s === 'preview', 'the preview')
    await page.evaluate(() => {
      const w = window as unknown as { __copied: string[] }
      w.__copied = []
      navigator.clipboard.writeText = () => Promise.reject(new Error('refused'))
      document.addEventListener('copy', (e) => w.__copied.push((e.target as HTMLTextAreaElement).value))
    })
    const copy = card(page, 'copy').getByTestId('link-card-copy')
    expect(await copy.getAttribute('aria-label')).toBe('复制链接')
    expect(await copy.evaluate((el) => getComputedStyle(el).opacity)).toBe('0')
    await card(page, 'copy').hover()
    await until(
      () => copy.evaluate((el) => getComputedStyle(el).opacity),
      (o) => o === '1',
      'the button on hover',
    )

    await page.clock.install()
    await page.clock.pauseAt(Date.now() + 60_000)
    await copy.click()
    await copy.getByTestId('link-card-copied').waitFor()
    expect(await copy.getByTestId('link-card-copied').textContent()).toBe('已复制')
    expect(await page.evaluate(() => (window as unknown as { __copied: string[] }).__copied)).toEqual(['https://copy.example.com/a'])
    await page.clock.runFor(1499)
    expect(await copy.getByTestId('link-card-copied').count()).toBe(1)
    await page.clock.runFor(1)
    expect(await copy.getByTestId('link-card-copied').count()).toBe(0)

    // A new copy starts the time again.
    await copy.click()
    await page.clock.runFor(1000)
    await copy.click()
    await page.clock.runFor(1000)
    expect(await copy.getByTestId('link-card-copied').count()).toBe(1)
    await page.clock.runFor(500)
    expect(await copy.getByTestId('link-card-copied').count()).toBe(0)

    const names = (await app.calls()).map((c) => c.name)
    expect(names).not.toContain('plugin:shell|open')
    expect(errors(app)).toEqual([])
  })

  it('only logs when the copy command fails too, and shows no mark', async () => {
    const app = await suite.open({
      messages: [link('copy', 'https://copy.example.com/b')],
      table: { fetch_link_preview: { error: 'HTTP 500' } },
    })
    const page = app.page
    await until(stateOf(page, 'copy'), (s) => s === 'plain', 'the plain card')
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('refused'))
      document.execCommand = () => false
    })
    const copy = card(page, 'copy').getByTestId('link-card-copy')
    await card(page, 'copy').hover()
    await copy.click()
    await until(
      async () => errors(app),
      (e) => e.some((t) => t.startsWith('copyUrl failed:')),
      'the console line',
    )
    expect(await copy.getByTestId('link-card-copied').count()).toBe(0)
    expect((await app.calls()).map((c) => c.name)).not.toContain('plugin:shell|open')
  })
})

describe('screenshots', () => {
  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ])('link cards, %s, %s', async (language, theme) => {
    const answers: Record<string, Answer> = {
      'https://news.example.com/story?id=1': { value: STORY },
      'https://title.example.com': { value: { url: 'https://title.example.com', title: '只有标题的页面 A page with only a title' } },
      'https://bare.example.com/x': { value: { url: 'https://bare.example.com/x' } },
      'https://fail.example.com/a/very/long/path/that/does/not/fit/on/one/line': { error: 'HTTP 404' },
    }
    const app = await suite.open({
      colorScheme: theme as 'light' | 'dark',
      messages: [
        link('story', STORY.url),
        link('title', 'title.example.com', { direction: 'outgoing' }),
        link('bare', 'https://bare.example.com/x'),
        link('fail', 'https://fail.example.com/a/very/long/path/that/does/not/fit/on/one/line', { direction: 'outgoing' }),
        link('text', 'A text with a link https://title.example.com inside it'),
        link('loading', 'https://slow.example.com'),
      ],
      hold: ['fetch_link_preview'],
      table: { fetch_link_preview_image: { value: PICTURE } },
    })
    const page = app.page
    if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'))
    await setLocale(page, language)
    // Answer every held fetch but the slow one, which stays loading.
    await until(
      () => fetchedUrls(app),
      (u) => u.length === 5,
      'the fetches',
    )
    for (const url of (await fetchedUrls(app)).slice(0, 4)) await app.release('fetch_link_preview', answers[url as string])
    await card(page, 'story').locator('img').waitFor()
    await card(page, 'bare').hover()
    await animationsDone(page)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await page.screenshot({ path: join(SCREENSHOT_DIR, `link-cards-${language}-${theme}.png`) })
    expect(app.pageErrors).toEqual([])
    expect(await app.cspViolations()).toEqual([])
  })
})
