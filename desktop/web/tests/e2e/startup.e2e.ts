import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { browserSuite, SCREENSHOT_DIR, settled, until, type Answer, type OpenOptions } from './support/harness'
import { CHINESE_NICKNAMES, ENGLISH_NICKNAMES } from '../../src/lib/nicknames'
import { BACKEND_EVENTS } from '../../src/composables/useBackendEvents'

const suite = browserSuite()

const names = (calls: { name: string }[]) => calls.map((c) => c.name)

type Call = { name: string; args: Record<string, unknown> }
/** Start-up work of the child views (the rail's avatar, the contact list, the self card), which begins before the root's. */
const CHILD_START = new Set(['list_discovered_devices', 'list_recent_devices', 'list_sessions', 'get_local_ips', 'get_device_info'])
const isChildCall = (c: Call, i: number, calls: Call[]) =>
  CHILD_START.has(c.name) ||
  (c.name === 'get_setting_value' && String(c.args.key).startsWith('avatar_')) ||
  (c.name === 'set_setting_value' && String(c.args.key).startsWith('avatar_')) ||
  // the self card's nickname read comes before the root reads the language
  (c.name === 'get_nickname' && !calls.slice(0, i).some((x) => x.name === 'get_setting_value' && x.args.key === 'language'))
/** The root's own calls, in order. */
const rootCalls = <T extends Call>(calls: T[]) => calls.filter((c, i) => !isChildCall(c, i, calls))

/** Opens the page with stored settings and waits for the end of its start-up (the nickname step). */
async function started(settings: Record<string, string> = {}, options: OpenOptions = {}) {
  const answers: Record<string, Answer> = Object.fromEntries(Object.entries(settings).map(([k, v]) => [k, { value: v }]))
  const app = await suite.open({
    ...options,
    table: {
      get_setting_value: { by: 'key', answers, otherwise: { value: '' } },
      get_nickname: { value: 'Someone' },
      list_unread: { value: [] },
      ...options.table,
    },
  })
  await until(app.calls, (c) => names(rootCalls(c)).includes('get_nickname'), 'the end of the start-up')
  await settled(app.page)
  return app
}

/** Changes the system's colour scheme and waits until the page's listeners were told of it: a
 *  listener added after the page's own hears the change after them. */
async function systemScheme(page: Page, scheme: 'light' | 'dark'): Promise<void> {
  type Seen = { __schemeSeen?: boolean[] }
  const seen = () => page.evaluate(() => (window as unknown as Seen).__schemeSeen!.slice())
  await page.evaluate(() => {
    const w = window as unknown as Seen
    if (w.__schemeSeen) return
    w.__schemeSeen = []
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => w.__schemeSeen!.push(e.matches))
  })
  const before = (await seen()).length
  await page.emulateMedia({ colorScheme: scheme })
  await until(seen, (s) => s.length > before && s.at(-1) === (scheme === 'dark'), `the page told of the ${scheme} scheme`)
}

const rootClasses = (page: Page) => page.evaluate(() => [...document.documentElement.classList].sort())

/** Calls an operation of one of the page's stores, as a view would. */
function callStore(page: Page, store: string, operation: string, ...args: unknown[]) {
  return page.evaluate(
    ([s, op, a]) => {
      const app = (
        document.querySelector('#app') as unknown as {
          __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, Record<string, (...x: unknown[]) => unknown>> } } } }
        }
      ).__vue_app__
      return app.config.globalProperties.$pinia._s.get(s as string)![op as string](...(a as unknown[]))
    },
    [store, operation, args] as const,
  )
}

describe('start-up order', () => {
  it('follows the order of its steps, with the badge and tray at 0 first and the 14 events after the focus', async () => {
    const app = await started({}, { table: { get_nickname: { value: '' } } })
    await until(app.calls, (c) => names(c).includes('set_nickname') && c.filter((x) => x.args.event === 'transfer-stalled').length > 0, 'everything')
    const all = await app.calls()
    // The child views start before the root's sequence.
    const first = all.findIndex((c) => c.name === 'fix_stale_transfers')
    expect(all.slice(2, first).every((c, i) => isChildCall(c, i + 2, all) || c.name === 'plugin:event|listen')).toBe(true)
    const calls = rootCalls(all)
    expect(calls.slice(0, 3).map((c) => [c.name, c.args])).toEqual([
      ['update_badge_count', { count: 0 }],
      ['update_tray_tooltip', { count: 0 }],
      ['fix_stale_transfers', {}],
    ])
    const steps = calls
      .filter((c) => c.name !== 'plugin:event|listen' || ['unread-changed', 'quit-confirm-needed'].includes(c.args.event as string))
      .map((c) => (c.name === 'get_setting_value' ? `get_setting_value ${c.args.key}` : c.name === 'plugin:event|listen' ? `listen ${c.args.event}` : c.name))
    expect(steps).toEqual([
      'update_badge_count',
      'update_tray_tooltip',
      'fix_stale_transfers',
      'listen unread-changed',
      'list_unread',
      'listen quit-confirm-needed',
      'list_favorites',
      'get_setting_value auto_save',
      'get_setting_value animations',
      'get_setting_value theme',
      'plugin:autostart|is_enabled',
      'get_setting_value language',
      'get_nickname',
      'set_nickname',
    ])
    const subscribed = calls.filter((c) => c.name === 'plugin:event|listen' && !['unread-changed', 'quit-confirm-needed'].includes(c.args.event as string)).map((c) => c.args.event)
    expect(subscribed).toEqual(['shell://focus-changed', ...BACKEND_EVENTS])
    expect(app.pageErrors).toEqual([])
  })

  it.each([
    ['en-US', ENGLISH_NICKNAMES],
    ['zh-TW', CHINESE_NICKNAMES],
    ['ja', ENGLISH_NICKNAMES],
  ])('seeds a blank nickname from the list of %s', async (locale, list) => {
    const app = await started({}, { locale, table: { get_nickname: { value: '  ' } } })
    const calls = await until(app.calls, (c) => names(c).includes('set_nickname'), 'set_nickname')
    const nickname = calls.find((c) => c.name === 'set_nickname')!.args.nickname as string
    expect(list).toContain(nickname)
  })

  it('keeps a stored nickname, and logs a failure to read it', async () => {
    const kept = await started()
    expect(names(await kept.calls())).not.toContain('set_nickname')
    const failed = await started({}, { table: { get_nickname: { error: 'Database error: locked' } } })
    expect(names(await failed.calls())).not.toContain('set_nickname')
    const warning = failed.console.find((m) => m.text().startsWith('Failed to seed default nickname:'))
    expect(warning?.type()).toBe('warning')
  })
})

describe('theme, animations and language', () => {
  it.each([
    ['dark', 'light', ['dark']],
    ['light', 'dark', []],
    ['system', 'dark', ['dark']],
    ['system', 'light', []],
    ['Dark', 'light', []],
  ])('theme %s with the system %s gives %j', async (theme, colorScheme, classes) => {
    const app = await started({ theme }, { colorScheme: colorScheme as 'light' | 'dark' })
    expect(await rootClasses(app.page)).toEqual(classes)
  })

  it('"system" follows the system\'s preference as it changes; "light" does not; the setter applies at once', async () => {
    const app = await started({ theme: 'system' })
    expect(await rootClasses(app.page)).toEqual([])
    await app.page.emulateMedia({ colorScheme: 'dark' })
    await until(
      () => rootClasses(app.page),
      (c) => c.includes('dark'),
      'dark',
    )
    await callStore(app.page, 'settings', 'setTheme', 'light')
    expect(await rootClasses(app.page)).toEqual([])
    await systemScheme(app.page, 'light')
    await systemScheme(app.page, 'dark')
    expect(await rootClasses(app.page)).toEqual([])
    const write = (await app.calls()).filter((c) => c.name === 'set_setting_value').at(-1)
    expect(write?.args).toEqual({ key: 'theme', value: 'light' })
  })

  it('animations "false" puts no-animations on the root, which stops every transition; turning them on removes it', async () => {
    const app = await started({ animations: 'false' })
    expect(await rootClasses(app.page)).toEqual(['no-animations'])
    const style = await app.page.evaluate(() => {
      const probe = document.createElement('div')
      probe.style.transition = 'opacity 1s'
      probe.style.animation = 'spin 1s infinite'
      document.body.append(probe)
      const s = getComputedStyle(probe)
      return [s.transitionDuration, s.animationName]
    })
    expect(style).toEqual(['0s', 'none'])
    await callStore(app.page, 'settings', 'setAnimations', true)
    expect(await rootClasses(app.page)).toEqual([])
  })

  it('the stored language "en" shows English; anything else but "zh-CN" leaves Chinese', async () => {
    const text = (page: Page) => page.locator('[data-testid="empty-main"]').innerText()
    expect(await text((await started({ language: 'en' })).page)).toContain('Select a contact to start')
    expect(await text((await started({ language: 'EN' })).page)).toContain('选择联系人开始')
    expect(await text((await started({ language: 'fr' })).page)).toContain('选择联系人开始')
  })

  it('a language switch changes the visible texts at once and stores the language', async () => {
    const app = await started()
    const main = app.page.locator('[data-testid="empty-main"]')
    expect(await main.innerText()).toContain('选择联系人开始')
    await callStore(app.page, 'settings', 'setLanguage', 'en')
    expect(await main.innerText()).toContain('Select a contact to start')
    const write = (await app.calls()).filter((c) => c.name === 'set_setting_value').at(-1)
    expect(write?.args).toEqual({ key: 'language', value: 'en' })
  })
})

describe('screenshots', () => {
  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ])('root layout, %s, %s', async (language, theme) => {
    const app = await started({ language, theme })
    expect((await rootClasses(app.page)).includes('dark')).toBe(theme === 'dark')
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    await app.page.screenshot({ path: join(SCREENSHOT_DIR, `layout-${language}-${theme}.png`) })
  })
})
