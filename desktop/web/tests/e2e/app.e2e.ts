import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { browserSuite, SCREENSHOT_DIR, settled, until, type OpenOptions } from './support/harness'

const suite = browserSuite()
const open = (options?: OpenOptions) => suite.open(options)

const names = (calls: { name: string }[]) => calls.map((c) => c.name)

describe('start-up', () => {
  it('asks for fix_stale_transfers before any other start-up step and waits for its answer', async () => {
    const app = await open({ hold: ['fix_stale_transfers'] })
    await until(app.calls, (c) => names(c).includes('fix_stale_transfers'), 'the first call')
    await settled(app.page)
    // Only the unread total, the event subscriptions and the child views' own start-up run beside it.
    const childStart = /^(list_discovered_devices|list_recent_devices|list_sessions|get_local_ips|get_device_info|get_nickname)$/
    const early = (await app.calls())
      .filter((c) => c.name !== 'plugin:event|listen' && !childStart.test(c.name))
      .filter((c) => !(/_setting_value$/.test(c.name) && String(c.args.key).startsWith('avatar_')))
      .map((c) => c.name)
    expect(early).toEqual(['update_badge_count', 'update_tray_tooltip', 'fix_stale_transfers'])
    expect((await app.calls()).find((c) => c.name === 'fix_stale_transfers')).toMatchObject({ args: {} })

    await app.release('fix_stale_transfers')
    await until(app.calls, (c) => names(c).includes('list_unread'), 'the rest of the start-up')
  })

  it('goes on when fix_stale_transfers fails, and logs the failure', async () => {
    const app = await open({ table: { fix_stale_transfers: { error: 'database is locked' } } })
    await until(app.calls, (c) => names(c).includes('list_unread'), 'the next step')
    const warning = app.console.find((m) => m.type() === 'warning' && m.text().startsWith('Failed to fix stale transfers:'))
    expect(warning?.text()).toContain('database is locked')
  })

  it('shows the page under its policy: title, the three regions, no script error and no blocked resource', async () => {
    // The favorites load wants a list; the fake's default null is no answer the backend gives.
    const app = await open({ table: { list_favorites: { value: [] } } })
    await until(app.calls, (c) => names(c).includes('set_nickname'), 'start-up')
    expect(await app.page.title()).toBe('Varrowick / Quellet')
    for (const region of ['rail', 'left', 'main']) {
      expect(await app.page.locator(`[data-region="${region}"]`).isVisible(), region).toBe(true)
    }
    const rail = await app.page.locator('[data-region="rail"]').boundingBox()
    expect(rail).toMatchObject({ x: 0, y: 0, width: 64, height: 700 })
    expect(app.pageErrors).toEqual([])
    expect(await app.cspViolations()).toEqual([])
    expect(app.console.filter((m) => m.type() === 'error').map((m) => m.text())).toEqual([])
  })

  it('runs no script that the page itself did not load', async () => {
    const app = await open()
    // An injected inline script is refused by the page's policy.
    const outcome = await app.page.evaluate(() => {
      const w = window as unknown as { inlineRan?: boolean }
      const inline = document.createElement('script')
      inline.textContent = 'window.inlineRan = true'
      document.body.append(inline)
      return w.inlineRan ?? false
    })
    expect(outcome).toBe(false)
    await until(app.cspViolations, (v) => v.length > 0, 'the violation report')
    expect((await app.cspViolations()).some((v) => v.startsWith('script-src'))).toBe(true)
  })

  it("suppresses the web view's context menu everywhere on the page", async () => {
    const app = await open()
    await app.page.evaluate(() => {
      const w = window as unknown as { prevented: boolean[] }
      w.prevented = []
      window.addEventListener('contextmenu', (e) => w.prevented.push(e.defaultPrevented))
    })
    await app.page.mouse.click(500, 350, { button: 'right' })
    await app.page.mouse.click(30, 600, { button: 'right' })
    expect(await app.page.evaluate(() => (window as unknown as { prevented: boolean[] }).prevented)).toEqual([true, true])
  })
})

describe('quit confirmation', () => {
  const backdrop = '[data-testid="quit-backdrop"]'
  const card = '[data-testid="quit-card"]'

  async function started() {
    const app = await open({ table: { confirm_quit: { error: 'quit refused' } } })
    await until(app.calls, (c) => c.some((x) => x.args.event === 'quit-confirm-needed'), 'the listen call')
    // Let the listen reply land before the shell's event is sent.
    await settled(app.page)
    return app
  }

  it('shows the count, replaces it on a second request, and closes on the backdrop but not on the card', async () => {
    const app = await started()
    const { page } = app
    expect(await page.locator(backdrop).count()).toBe(0)

    await app.emit('quit-confirm-needed', 2)
    await page.waitForSelector(card)
    expect(await page.locator(card).innerText()).toContain('确认退出？')
    expect(await page.locator(card).innerText()).toContain('有 2 个文件/文件夹正在传输，退出后会中断传输。')

    const look = await page.evaluate(() => {
      const layer = getComputedStyle(document.querySelector('[data-testid="quit-backdrop"]')!)
      const card = document.querySelector('[data-testid="quit-card"]')!.getBoundingClientRect()
      return { z: layer.zIndex, position: layer.position, backdrop: layer.backgroundColor, width: card.width, centre: card.left + card.width / 2 }
    })
    expect(look).toEqual({ z: '400', position: 'fixed', backdrop: 'rgba(0, 0, 0, 0.3)', width: 288, centre: 500 })

    await app.emit('quit-confirm-needed', 5)
    await page.waitForFunction(() => document.body.innerText.includes('有 5 个'))
    expect(await page.locator(card).count()).toBe(1)
    expect(await page.locator(card).innerText()).not.toContain('有 2 个')

    await page.locator('#quit-title').click()
    await page.locator('#quit-message').click()
    expect(await page.locator(card).isVisible()).toBe(true)

    await page.mouse.click(20, 20) // the dimmed backdrop, outside the card
    await page.waitForSelector(backdrop, { state: 'detached' })

    await app.emit('quit-confirm-needed', 1)
    await page.getByRole('button', { name: '继续传输' }).click()
    await page.waitForSelector(backdrop, { state: 'detached' })
    expect(names(await app.calls())).not.toContain('confirm_quit')
  })

  it('"仍然退出" calls confirm_quit; when that fails the dialog stays and the failure is logged', async () => {
    const app = await started()
    const { page } = app
    await app.emit('quit-confirm-needed', 3)
    await page.getByRole('button', { name: '仍然退出' }).click()
    await until(app.calls, (c) => names(c).includes('confirm_quit'), 'confirm_quit')
    const quit = (await app.calls()).find((c) => c.name === 'confirm_quit')
    expect(quit?.args).toEqual({})
    await until(async () => app.console.some((m) => m.text().startsWith('confirm_quit failed:')), Boolean, 'the warning')
    expect(await page.locator(card).isVisible()).toBe(true)
  })

  it('ignores a request whose payload is not a count', async () => {
    const app = await started()
    await app.emit('quit-confirm-needed', 'two')
    await settled(app.page)
    expect(await app.page.locator(backdrop).count()).toBe(0)
  })
})

describe('screenshots', () => {
  it.each([
    ['light', false],
    ['dark', true],
  ])('root layout with the quit dialog, zh-CN, %s', async (theme, dark) => {
    const app = await open()
    await until(app.calls, (c) => names(c).includes('set_nickname'), 'start-up')
    await settled(app.page)
    await app.page.evaluate((on) => document.documentElement.classList.toggle('dark', on), dark)
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await app.page.screenshot({ path: join(SCREENSHOT_DIR, `root-zh-CN-${theme}.png`) })
    await app.emit('quit-confirm-needed', 2)
    await app.page.waitForSelector('[data-testid="quit-card"]')
    await app.page.screenshot({ path: join(SCREENSHOT_DIR, `quit-zh-CN-${theme}.png`) })
  })
})
