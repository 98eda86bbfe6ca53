import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { browserSuite, SCREENSHOT_DIR, settled, until, type OpenOptions } from './support/harness'
import { DEVICE, DIAGNOSTICS, RECEIVE_DIR, names, openSettings, settingsTable, startedUp, textOf } from './support/settings'

const suite = browserSuite()

async function open(settings: Record<string, string> = {}, extra: OpenOptions['table'] = {}, options: OpenOptions = {}) {
  const app = await suite.open({ ...options, table: settingsTable(settings, extra) })
  await startedUp(app)
  return app
}

const DIALOG_LOADS = ['get_device_info', 'get_receive_dir', 'get_nickname', 'get_app_version']

describe('settings dialog: opening and closing', () => {
  it('loads its data one after another on every opening and reads the stored settings only once per run', async () => {
    const app = await open()
    const before = (await app.calls()).length
    await openSettings(app.page)
    const first = (await app.calls())
      .slice(before)
      .map((c) => c.name)
      .filter((n) => DIALOG_LOADS.includes(n))
    expect(first).toEqual(DIALOG_LOADS)
    expect(await textOf(app.page, 'device-id')).toBe(DEVICE.id)
    expect(await textOf(app.page, 'download-dir')).toBe(RECEIVE_DIR)
    expect(await app.page.inputValue('[data-testid="nickname-input"]')).toBe('Ada')
    expect(await app.page.getAttribute('[data-testid="nickname-input"]', 'placeholder')).toBe(DEVICE.name)

    // Close on the diagnostics tab; the next opening starts on the settings tab and loads again.
    await app.page.click('[data-testid="tab-diagnostics"]')
    await app.page.click('[data-testid="settings-close"]')
    expect(await app.page.locator('[data-testid="settings-modal"]').count()).toBe(0)
    const middle = (await app.calls()).length
    await openSettings(app.page)
    const second = (await app.calls()).slice(middle)
    expect(second.map((c) => c.name).filter((n) => DIALOG_LOADS.includes(n))).toEqual(DIALOG_LOADS)
    expect(second.filter((c) => c.name === 'get_setting_value' || c.name === 'plugin:autostart|is_enabled')).toEqual([])
    expect(await app.page.isVisible('[data-testid="settings-tab"]')).toBe(true)
    expect(app.pageErrors).toEqual([])
  })

  it('closes on its overlay, "×" and Escape only, never on a click inside the panel or a sub-dialog', async () => {
    const app = await open()
    await openSettings(app.page)
    await app.page.click('[data-testid="settings-footer"]')
    await app.page.click('[data-testid="open-about"]')
    await app.page.click('[data-testid="about-name"]')
    expect(await app.page.isVisible('[data-testid="about-card"]')).toBe(true)
    await app.page.click('[data-testid="about-card"]', { position: { x: 5, y: 5 } })
    expect(await app.page.locator('[data-testid="about-card"]').count()).toBe(0)
    expect(await app.page.isVisible('[data-testid="settings-modal"]')).toBe(true)
    await app.page.click('[data-testid="modal-overlay"]', { position: { x: 5, y: 5 } })
    expect(await app.page.locator('[data-testid="settings-modal"]').count()).toBe(0)

    // Escape closes the dialog on top: the about card first, then the settings, also from a field.
    await openSettings(app.page)
    await app.page.click('[data-testid="open-about"]')
    await app.page.keyboard.press('Escape')
    expect(await app.page.locator('[data-testid="about-card"]').count()).toBe(0)
    expect(await app.page.isVisible('[data-testid="settings-modal"]')).toBe(true)
    await app.page.click('[data-testid="nickname-input"]')
    await app.page.keyboard.press('Escape')
    expect(await app.page.locator('[data-testid="settings-modal"]').count()).toBe(0)
  })

  it('opens from the own-profile popover as well as from the rail', async () => {
    const app = await open()
    await app.page.click('[data-testid="rail-avatar"]')
    await app.page.click('[data-testid="self-open-settings"]')
    await app.page.waitForSelector('[data-testid="section-general"]')
    expect(await app.page.locator('[data-testid="self-open-settings"]').count()).toBe(0)
  })

  it('shows only the loading text and the footer until the device info arrives, and keeps it after a failure', async () => {
    const app = await open()
    // The views of the start-up ask for the device info too; only the dialog's call waits.
    await app.page.evaluate(() => (window as unknown as { __fakeIpc: { hold(n: string): void } }).__fakeIpc.hold('get_device_info'))
    await openSettings(app.page, false)
    expect(await textOf(app.page, 'settings-loading')).toBe('加载中...')
    expect(await app.page.isVisible('[data-testid="settings-footer"]')).toBe(true)
    await app.release('get_device_info', { error: 'boom' })
    await until(app.calls, (c) => names(c).includes('get_app_version'), 'the remaining loads')
    await settled(app.page)
    expect(await app.page.locator('[data-testid="section-general"]').count()).toBe(0)
    expect(app.console.map((m) => m.text())).toContain('Failed to get device info: boom')
  })
})

describe('settings dialog: general section', () => {
  it('saves the nickname exactly as typed, with Enter or the button, and shows "saved" for 2 s', async () => {
    const app = await open({}, {}, { hold: ['set_nickname'] })
    await openSettings(app.page)
    await app.page.fill('[data-testid="nickname-input"]', '  Ada Lovelace ')
    await app.page.press('[data-testid="nickname-input"]', 'Enter')
    await until(app.calls, (c) => names(c).includes('set_nickname'), 'set_nickname')
    expect(await app.page.isDisabled('[data-testid="nickname-save"]')).toBe(true)
    // From here the page's clock moves only by runFor, which also runs the bridge's answers.
    await app.page.clock.install()
    await app.page.clock.pauseAt(Date.now() + 60_000)
    await app.release('set_nickname')
    await app.page.clock.runFor(0)
    await app.page.waitForSelector('[data-testid="nickname-save"]:has-text("已保存")')
    expect(await app.page.isDisabled('[data-testid="nickname-save"]')).toBe(false)
    await app.page.clock.runFor(1999)
    expect(await textOf(app.page, 'nickname-save')).toBe('已保存')
    await app.page.clock.runFor(1)
    expect(await textOf(app.page, 'nickname-save')).toBe('保存')
    const saves = (await app.calls()).filter((c) => c.name === 'set_nickname')
    expect(saves.map((c) => c.args)).toEqual([{ nickname: '  Ada Lovelace ' }])

    // An empty nickname is saved unchanged; a failure shows no "saved" and is only logged.
    await app.page.fill('[data-testid="nickname-input"]', '')
    await app.page.click('[data-testid="nickname-save"]')
    await app.release('set_nickname', { error: 'database is locked' })
    await app.page.clock.runFor(0)
    await until(
      async () => app.console.map((m) => m.text()),
      (t) => t.includes('Failed to save nickname: database is locked'),
      'the log line',
    )
    expect(await textOf(app.page, 'nickname-save')).toBe('保存')
    expect((await app.calls()).filter((c) => c.name === 'set_nickname').at(-1)?.args).toEqual({ nickname: '' })
  })

  it('opens the avatar picker above the dialog from the avatar, and its close leaves the dialog open', async () => {
    const app = await open()
    await openSettings(app.page)
    expect(await app.page.getAttribute('[data-testid="avatar-button"]', 'title')).toBe('选择头像')
    await app.page.click('[data-testid="avatar-button"]')
    await app.page.waitForSelector('[data-testid="avatar-grid-card"]')
    await app.page.click('[data-testid="avatar-close"]')
    expect(await app.page.locator('[data-testid="avatar-picker"]').count()).toBe(0)
    expect(await app.page.isVisible('[data-testid="settings-modal"]')).toBe(true)
  })

  it('switches every visible text at once with the language buttons and stores the language', async () => {
    const app = await open()
    await openSettings(app.page)
    const zh = await app.page.innerText('[data-testid="settings-modal"]')
    expect(zh).toContain('通用')
    await app.page.click('[data-locale="en"]')
    const en = await app.page.innerText('[data-testid="settings-modal"]')
    for (const text of [
      'Settings',
      'Diagnostics',
      'General',
      'Receiving',
      'This Device',
      'Other',
      'Restart app to apply changes',
      'Privacy Policy',
      'Varrowick · All transfers encrypted via TLS · Chat history stored encrypted',
    ]) {
      expect(en).toContain(text)
    }
    // Nothing Chinese is left but the fixed name of the Chinese button.
    expect(en.replace('简体中文', '')).not.toMatch(/[\u4e00-\u9fff]/)
    expect(await app.page.getAttribute('[data-locale="en"]', 'aria-pressed')).toBe('true')
    const writes = (await app.calls()).filter((c) => c.name === 'set_setting_value' && c.args.key === 'language')
    expect(writes.map((c) => c.args)).toEqual([{ key: 'language', value: 'en' }])
    await app.page.click('[data-locale="zh-CN"]')
    expect(await app.page.innerText('[data-testid="settings-modal"]')).toContain('通用')
  })

  it('sets the theme from the select, and the switches call the store with the opposite value', async () => {
    const app = await open({ animations: 'true' })
    await openSettings(app.page)
    expect(await app.page.inputValue('[data-testid="theme-select"]')).toBe('system')
    await app.page.selectOption('[data-testid="theme-select"]', 'dark')
    await until(
      () => app.page.evaluate(() => document.documentElement.classList.contains('dark')),
      (d) => d,
      'the dark class',
    )
    await app.page.click('[data-testid="autostart-switch"]')
    await until(
      () => app.page.getAttribute('[data-testid="autostart-switch"]', 'aria-checked'),
      (v) => v === 'true',
      'autostart on',
    )
    await app.page.click('[data-testid="animations-switch"]')
    expect(await app.page.getAttribute('[data-testid="animations-switch"]', 'aria-checked')).toBe('false')
    expect(await app.page.evaluate(() => document.documentElement.classList.contains('no-animations'))).toBe(true)
    const ownKeys = ['theme', 'animations']
    const calls = (await app.calls()).filter((c) => (c.name === 'set_setting_value' && ownKeys.includes(c.args.key as string)) || c.name.startsWith('plugin:autostart|'))
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ['plugin:autostart|is_enabled', {}],
      ['set_setting_value', { key: 'theme', value: 'dark' }],
      ['plugin:autostart|enable', {}],
      ['set_setting_value', { key: 'animations', value: 'false' }],
    ])
  })

  it('keeps launch at login off when the plug-in refuses, showing the state it reports', async () => {
    const app = await open({}, { 'plugin:autostart|enable': { error: 'no autostart folder' } })
    await openSettings(app.page)
    await app.page.click('[data-testid="autostart-switch"]')
    await until(app.calls, (c) => c.filter((x) => x.name === 'plugin:autostart|is_enabled').length === 2, 'the state read back')
    await settled(app.page)
    expect(await app.page.getAttribute('[data-testid="autostart-switch"]', 'aria-checked')).toBe('false')
  })
})

describe('settings dialog: receive section', () => {
  it('turns auto-save on only through its confirmation; cancel and the backdrop leave it off; off needs none', async () => {
    const app = await open()
    await openSettings(app.page)
    const autoSaveWrites = async () => (await app.calls()).filter((c) => c.name === 'set_setting_value' && c.args.key === 'auto_save').map((c) => c.args.value)
    const state = () => app.page.getAttribute('[data-testid="autosave-switch"]', 'aria-checked')

    await app.page.click('[data-testid="autosave-switch"]')
    expect(await textOf(app.page, 'autosave-confirm')).toContain('开启后，本设备会自动接收所有同局域网发送过来的文件')
    await app.page.click('[data-testid="autosave-cancel"]')
    await app.page.click('[data-testid="autosave-switch"]')
    await app.page.click('[data-testid="autosave-confirm"] h4')
    expect(await app.page.isVisible('[data-testid="autosave-confirm"]')).toBe(true)
    await app.page.click('[data-testid="autosave-confirm"]', { position: { x: 5, y: 5 } })
    expect(await app.page.locator('[data-testid="autosave-confirm"]').count()).toBe(0)
    expect(await state()).toBe('false')
    expect(await autoSaveWrites()).toEqual([])

    await app.page.click('[data-testid="autosave-switch"]')
    await app.page.click('[data-testid="autosave-ok"]')
    expect(await app.page.locator('[data-testid="autosave-confirm"]').count()).toBe(0)
    expect(await state()).toBe('true')
    await app.page.click('[data-testid="autosave-switch"]')
    expect(await app.page.locator('[data-testid="autosave-confirm"]').count()).toBe(0)
    expect(await state()).toBe('false')
    await until(autoSaveWrites, (w) => w.length === 2, 'two writes')
    expect(await autoSaveWrites()).toEqual(['true', 'false'])
    expect(await app.page.isVisible('[data-testid="settings-modal"]')).toBe(true)
  })

  it('changes the download folder through the directory picker and set_receive_dir; cancel and failure change nothing', async () => {
    const app = await open({}, {}, { hold: ['plugin:dialog|open', 'set_receive_dir'] })
    await openSettings(app.page)
    const picks = async () => (await app.calls()).filter((c) => c.name === 'plugin:dialog|open')

    await app.page.click('[data-testid="download-dir-change"]')
    await until(picks, (p) => p.length === 1, 'the picker')
    // The picker starts in the folder in use.
    expect((await picks())[0]?.args).toEqual({ options: { directory: true, multiple: false, title: '选择下载文件夹', defaultPath: RECEIVE_DIR } })
    await app.release('plugin:dialog|open', { value: null })
    await settled(app.page)
    expect(names(await app.calls())).not.toContain('set_receive_dir')

    await app.page.click('[data-testid="download-dir-change"]')
    await until(picks, (p) => p.length === 2, 'the picker')
    await app.release('plugin:dialog|open', { value: '/mnt/data/Inbox' })
    await until(app.calls, (c) => names(c).includes('set_receive_dir'), 'set_receive_dir')
    expect(await textOf(app.page, 'download-dir-change')).toBe('保存中...')
    expect(await app.page.isDisabled('[data-testid="download-dir-change"]')).toBe(true)
    await app.release('set_receive_dir')
    await app.page.waitForSelector('[data-testid="download-dir"]:has-text("/mnt/data/Inbox")')
    expect(await textOf(app.page, 'download-dir-change')).toBe('更改')

    await app.page.click('[data-testid="download-dir-change"]')
    await until(picks, (p) => p.length === 3, 'the picker')
    expect((await picks())[2]?.args).toMatchObject({ options: { defaultPath: '/mnt/data/Inbox' } })
    await app.release('plugin:dialog|open', { value: '/readonly' })
    await until(app.calls, (c) => c.filter((x) => x.name === 'set_receive_dir').length === 2, 'the second save')
    await app.release('set_receive_dir', { error: 'Permission denied (os error 13)' })
    await until(
      async () => app.console.map((m) => m.text()),
      (t) => t.includes('Failed to set receive dir: Permission denied (os error 13)'),
      'the log line',
    )
    expect(await textOf(app.page, 'download-dir')).toBe('/mnt/data/Inbox')
    const saves = (await app.calls()).filter((c) => c.name === 'set_receive_dir').map((c) => c.args)
    expect(saves).toEqual([{ dir: '/mnt/data/Inbox' }, { dir: '/readonly' }])
  })

  it('shows the loading text while the receive directory is empty', async () => {
    const app = await open({}, { get_receive_dir: { value: '' } })
    await openSettings(app.page)
    expect(await textOf(app.page, 'download-dir')).toBe('加载中...')
  })
})

describe('settings dialog: device section', () => {
  it('copies the fingerprint to the clipboard and shows "copied" for 2 s', async () => {
    const app = await open()
    await app.page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
    await openSettings(app.page)
    expect(await textOf(app.page, 'device-platform')).toBe('linux')
    expect(await textOf(app.page, 'device-fingerprint')).toBe(DEVICE.fingerprint)
    await app.page.clock.install()
    await app.page.clock.pauseAt(Date.now() + 60_000)
    await app.page.click('[data-testid="fingerprint-copy"]')
    await app.page.waitForSelector('[data-testid="fingerprint-copy"]:has-text("已复制")')
    expect(await app.page.evaluate(() => navigator.clipboard.readText())).toBe(DEVICE.fingerprint)
    await app.page.clock.runFor(1999)
    expect(await textOf(app.page, 'fingerprint-copy')).toBe('已复制')
    await app.page.clock.runFor(1)
    expect(await textOf(app.page, 'fingerprint-copy')).toBe('复制')
  })

  it('falls back to the shell clipboard where the page may not write its own, and copies nothing without a fingerprint', async () => {
    const app = await open()
    await openSettings(app.page)
    await app.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('not allowed'))
    })
    await app.page.click('[data-testid="fingerprint-copy"]')
    await app.page.waitForSelector('[data-testid="fingerprint-copy"]:has-text("已复制")')
    const writes = (await app.calls()).filter((c) => c.name === 'plugin:clipboard-manager|write_text')
    expect(writes.map((c) => c.args)).toEqual([{ text: DEVICE.fingerprint }])

    const bare = await open({}, { get_device_info: { value: { ...DEVICE, fingerprint: '' } } })
    await openSettings(bare.page)
    await bare.page.click('[data-testid="fingerprint-copy"]')
    await settled(bare.page)
    expect(await textOf(bare.page, 'fingerprint-copy')).toBe('复制')
    expect(names(await bare.calls())).not.toContain('plugin:clipboard-manager|write_text')
  })
})

describe('settings dialog: diagnostics', () => {
  it('lists the rows in the order returned, keeps them while a new run is in progress and after a failed one', async () => {
    const app = await open({}, {}, { hold: ['run_diagnostics'] })
    await openSettings(app.page)
    await app.page.click('[data-testid="tab-diagnostics"]')
    expect(await textOf(app.page, 'diagnostics-hint')).toBe('检测本机的 UDP 广播、TCP 监听端口和网络接口。')
    await app.page.click('[data-testid="run-diagnostics"]')
    await until(app.calls, (c) => names(c).includes('run_diagnostics'), 'the run')
    expect(await app.page.isDisabled('[data-testid="run-diagnostics"]')).toBe(true)
    expect(await textOf(app.page, 'run-diagnostics')).toBe('检测中...')
    await app.release('run_diagnostics', { value: DIAGNOSTICS })
    await app.page.waitForSelector('[data-testid="diagnostic-rows"] li')
    const rows = app.page.locator('[data-testid="diagnostic-rows"] li')
    expect(await rows.count()).toBe(3)
    expect(await rows.evaluateAll((els) => els.map((e) => [e.getAttribute('data-passed'), (e as HTMLElement).innerText.replace(/\s+/g, ' ').trim()]))).toEqual([
      ['true', '✅ UDP Broadcast UDP broadcast is available'],
      ['false', '❌ TCP Listen Port 42425 is in use by another program PORT_UNAVAILABLE'],
      ['true', '✅ Network Interfaces Network interfaces: eth0 192.168.1.20'],
    ])

    await app.page.click('[data-testid="run-diagnostics"]')
    await until(app.calls, (c) => c.filter((x) => x.name === 'run_diagnostics').length === 2, 'the second run')
    expect(await rows.count()).toBe(3)
    await app.release('run_diagnostics', { error: 'runtime gone' })
    await until(
      async () => app.console.map((m) => m.text()),
      (t) => t.includes('Diagnostics failed: runtime gone'),
      'the log line',
    )
    expect(await rows.count()).toBe(3)
    expect(await app.page.isDisabled('[data-testid="run-diagnostics"]')).toBe(false)

    // Results stay while the dialog is open, also across the tabs.
    await app.page.click('[data-testid="tab-settings"]')
    await app.page.click('[data-testid="tab-diagnostics"]')
    expect(await rows.count()).toBe(3)
  })
})

describe('settings dialog: about and legal texts', () => {
  it.each([
    ['zh-CN', 'Quellet', 'Varrowick（Quellet）隐私政策', 'Varrowick（Quellet）服务条款'],
    ['en', 'Varrowick', 'Varrowick Privacy Policy', 'Varrowick Terms of Service'],
  ])('show the about card, the privacy policy and the terms in %s', async (language, name, privacy, terms) => {
    const app = await open({ language })
    await openSettings(app.page)
    expect(await textOf(app.page, 'about-row-version')).toBe('v0.7.3')
    await app.page.click('[data-testid="open-about"]')
    expect(await textOf(app.page, 'about-name')).toBe(name)
    expect(await textOf(app.page, 'about-version')).toBe('v0.7.3')
    expect(await app.page.getAttribute('[data-testid="about-card"] img', 'alt')).toBe(name)
    await app.page.click('[data-testid="about-ok"]')

    await app.page.click('[data-testid="open-privacy"]')
    const body = app.page.locator('[data-testid="md-body"]')
    expect(await body.locator('h1').innerText()).toBe(privacy)
    expect(await body.locator('h2').count()).toBe(9)
    expect(await body.locator('hr').count()).toBe(10)
    expect(await body.locator('pre.md-table').count()).toBe(2)
    await app.page.click('[data-testid="md-body"] h1')
    expect(await app.page.isVisible('[data-testid="legal-view"]')).toBe(true)
    await app.page.click('[data-testid="legal-view"]', { position: { x: 5, y: 5 } })
    expect(await app.page.locator('[data-testid="legal-view"]').count()).toBe(0)

    await app.page.click('[data-testid="open-terms"]')
    expect(await body.locator('h1').innerText()).toBe(terms)
    expect(await textOf(app.page, 'legal-title')).toBe(language === 'en' ? 'Terms of Service' : '服务条款')
    await app.page.click('[data-testid="legal-close"]')
    expect(await app.page.isVisible('[data-testid="settings-modal"]')).toBe(true)
  })

  it('opens the legal texts in the language just chosen', async () => {
    const app = await open()
    await openSettings(app.page)
    await app.page.click('[data-testid="open-privacy"]')
    expect(await app.page.locator('[data-testid="md-body"] h1').innerText()).toBe('Varrowick（Quellet）隐私政策')
    await app.page.click('[data-testid="legal-close"]')
    await app.page.click('[data-locale="en"]')
    await app.page.click('[data-testid="open-privacy"]')
    expect(await app.page.locator('[data-testid="md-body"] h1').innerText()).toBe('Varrowick Privacy Policy')
    expect(await textOf(app.page, 'legal-title')).toBe('Privacy Policy')
  })
})

describe('screenshots', () => {
  it.each([
    ['zh-CN', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ] as const)('of every section and sub-dialog in %s, %s', async (language, theme) => {
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    const app = await open({ language, theme }, { run_diagnostics: { value: DIAGNOSTICS } })
    await app.page.setViewportSize({ width: 1000, height: 1500 })
    const shot = (what: string) => app.page.screenshot({ path: join(SCREENSHOT_DIR, `settings-${what}-${language}-${theme}.png`) })
    await openSettings(app.page)
    await shot('tab')
    await app.page.locator('[data-testid="settings-body"]').evaluate((e) => (e.scrollTop = e.scrollHeight))
    await shot('tab-end')
    await app.page.click('[data-testid="autosave-switch"]')
    await shot('autosave-confirm')
    await app.page.click('[data-testid="autosave-cancel"]')
    await app.page.click('[data-testid="avatar-button"]')
    await app.page.waitForSelector('[data-testid="avatar-grid-card"]')
    await shot('avatar-picker')
    await app.page.click('[data-testid="avatar-close"]')
    await app.page.click('[data-testid="open-about"]')
    await shot('about')
    await app.page.click('[data-testid="about-ok"]')
    for (const kind of ['privacy', 'terms']) {
      await app.page.click(`[data-testid="open-${kind}"]`)
      await shot(kind)
      await app.page.locator('[data-testid="md-body"] hr').nth(5).scrollIntoViewIfNeeded()
      await shot(`${kind}-end`)
      await app.page.click('[data-testid="legal-close"]')
    }
    await app.page.click('[data-testid="tab-diagnostics"]')
    await app.page.click('[data-testid="run-diagnostics"]')
    await app.page.waitForSelector('[data-testid="diagnostic-rows"] li')
    await shot('diagnostics')
    expect(app.pageErrors).toEqual([])
    expect(await app.cspViolations()).toEqual([])
  })
})
