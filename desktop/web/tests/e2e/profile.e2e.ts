import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { browserSuite, until, type OpenOptions } from './support/harness'
import { SELF_INFO, callsOf, contactsTable, fakeDevice, row, type ContactsTable } from './support/contacts'

const suite = browserSuite()

async function open(table: ContactsTable = {}, options: OpenOptions = {}) {
  const app = await suite.open({ ...options, table: { ...contactsTable(table), ...options.table } })
  await until(app.calls, (c) => c.some((x) => x.name === 'get_local_ips'), 'the panel start-up')
  return app
}

/** Calls an operation of one of the page's stores, as a view would. */
function callStore(page: Page, store: string, operation: string, ...args: unknown[]) {
  return page.evaluate(
    ([s, op, a]) => {
      type Stores = Map<string, Record<string, (...x: unknown[]) => unknown>>
      const app = (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $pinia: { _s: Stores } } } } }).__vue_app__
      return app.config.globalProperties.$pinia._s.get(s as string)![op as string](...(a as unknown[]))
    },
    [store, operation, args] as const,
  )
}

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/102.0 Safari/537.36'

describe('icon rail', () => {
  it.each([
    ['a Linux web view', 16, undefined],
    ['a macOS web view', 50, MAC_UA],
  ])('on %s the avatar button starts %i px below the top', async (_, top, userAgent) => {
    const app = await open({}, { userAgent })
    const box = (await app.page.getByTestId('rail-avatar').boundingBox())!
    expect([box.x, box.y, box.width, box.height]).toEqual([12, top, 40, 40])
    const settings = (await app.page.getByTestId('rail-settings').boundingBox())!
    expect(settings.y + settings.height).toBe(700 - 12)
  })

  it('shows the own avatar from the store, first picture 1, and stores a random one on a first run', async () => {
    const app = await open({ settings: { avatar_type: '', avatar_value: '' } })
    await until(
      () => callsOf(app, 'set_setting_value'),
      (c) => c.length === 2,
      'the two writes',
    )
    const writes = (await callsOf(app, 'set_setting_value')).map((c) => c.args)
    expect(writes[0]).toEqual({ key: 'avatar_type', value: 'builtin' })
    expect(writes[1].key).toBe('avatar_value')
    const n = Number(writes[1].value)
    expect(n >= 1 && n <= 30).toBe(true)
    const src = await app.page.locator('[data-testid="rail-avatar"] img').getAttribute('src')
    expect(src).toMatch(n >= 11 && [11, 12, 13, 15, 18, 19, 30].includes(n) ? /^data:image\/png;base64,/ : new RegExp(`avatar_${n}-`))
  })

  it('a press on the empty rail moves the window; presses on its buttons never do', async () => {
    const app = await open()
    const page = app.page
    for (const id of ['rail-contacts', 'rail-favorites', 'rail-contacts', 'rail-qr']) await page.getByTestId(id).click()
    await page.getByTestId('qr-close').click()
    await page.getByTestId('rail-settings').click()
    // The settings dialog opens above the rail; its "×" closes it again.
    await page.getByTestId('settings-close').click()
    expect(await callsOf(app, 'plugin:window|start_dragging')).toEqual([])
    await page.mouse.down({ button: 'right' })
    await page.mouse.up({ button: 'right' })
    await page.mouse.move(32, 400)
    await page.mouse.down()
    await page.mouse.up()
    await until(
      () => callsOf(app, 'plugin:window|start_dragging'),
      (c) => c.length === 1,
      'the window move',
    )
  })

  it('switches the left column; a second click on the shown panel changes nothing', async () => {
    const app = await open({ discovered: [fakeDevice('a')] })
    const page = app.page
    const left = page.locator('[data-region="left"]')
    await page.getByTestId('rail-favorites').click()
    expect(await left.getAttribute('data-panel')).toBe('favorites')
    expect(await page.getByTestId('contacts-panel').count()).toBe(0)
    expect(await page.getByTestId('rail-favorites').getAttribute('data-active')).toBe('true')
    await page.getByTestId('rail-favorites').click()
    expect(await left.getAttribute('data-panel')).toBe('favorites')
    await page.getByTestId('rail-contacts').click()
    await row(app, 'a').waitFor()
  })

  it('switching the language changes the five tooltips at once', async () => {
    const app = await open()
    const titles = () => Promise.all(['rail-avatar', 'rail-contacts', 'rail-favorites', 'rail-qr', 'rail-settings'].map((id) => app.page.getByTestId(id).getAttribute('title')))
    expect(await titles()).toEqual(['联系人信息', '联系人', '收藏', '我的二维码', '设置'])
    await callStore(app.page, 'settings', 'setLanguage', 'en')
    expect(await titles()).toEqual(['Contact Info', 'Contacts', 'Favorites', 'My QR', 'Settings'])
  })
})

describe('self profile', () => {
  it('opens beside the avatar with this device, reloading on every opening', async () => {
    const app = await open({ localIps: [{ ip: '192.168.1.33', iface: 'wlan0' }] })
    const page = app.page
    await page.getByTestId('rail-avatar').click()
    const card = page.getByTestId('self-profile')
    await until(
      () => page.getByTestId('self-name').textContent(),
      (t) => t === 'SleepyPanda',
      'the nickname',
    )
    const box = (await card.boundingBox())!
    expect([box.x, box.y, box.width]).toEqual([60, 16, 380])
    expect(await page.getByTestId('self-ip').textContent()).toContain('192.168.1.33')
    expect(await page.getByTestId('self-port').textContent()).toContain('42425')
    const fp = page.locator('[data-testid="self-fingerprint"] [title]')
    expect(await fp.getAttribute('title')).toBe(SELF_INFO.fingerprint)
    expect(await fp.textContent()).toBe('0123456789ab…89abcdef')
    const before = (await callsOf(app, 'get_device_info')).length
    await page.getByTestId('self-profile-close').click()
    await card.waitFor({ state: 'detached' })
    await page.getByTestId('rail-avatar').click()
    await until(
      () => callsOf(app, 'get_device_info'),
      (c) => c.length === before + 1,
      'a reload',
    )
    // a click on the layer outside the card closes it, as Escape does; the settings button closes it too
    await page.mouse.click(900, 650)
    await card.waitFor({ state: 'detached' })
    await page.getByTestId('rail-avatar').click()
    await card.waitFor()
    await page.keyboard.press('Escape')
    await card.waitFor({ state: 'detached' })
    await page.getByTestId('rail-avatar').click()
    await page.getByTestId('self-open-settings').click()
    await card.waitFor({ state: 'detached' })
  })

  it('is moved inside the window near its right and bottom edges', async () => {
    const app = await open()
    await app.page.setViewportSize({ width: 430, height: 310 })
    await app.page.getByTestId('rail-avatar').click()
    const box = (await app.page.getByTestId('self-profile').boundingBox())!
    expect([box.x, box.y]).toEqual([430 - 388, 8])
  })

  it('falls back to the device name and address and hides a zero port when the reads fail', async () => {
    const app = await open(
      {},
      {
        table: {
          get_nickname: { error: 'locked' },
          get_local_ips: { error: 'no interfaces' },
          get_device_info: { value: { ...SELF_INFO, port: 0, fingerprint: '' } },
        },
      },
    )
    await app.page.getByTestId('rail-avatar').click()
    await until(
      () => app.page.getByTestId('self-name').textContent(),
      (t) => t === 'my-laptop',
      'the device name',
    )
    expect(await app.page.getByTestId('self-ip').textContent()).toContain('192.168.1.10')
    expect(await app.page.getByTestId('self-port').count()).toBe(0)
    expect(await app.page.getByTestId('self-fingerprint').count()).toBe(0)
    expect(await app.page.getByTestId('own-addresses').count()).toBe(0)
  })
})

describe('contact profile', () => {
  const peer = fakeDevice('peer', { name: 'peer-host', nickname: 'Peer', platform: 'macos' })

  it('saves the remark trimmed, limits typing to 32 and removes an empty one; Escape in the field ends the edit, not the card', async () => {
    const app = await open({ discovered: [peer] })
    const page = app.page
    await row(app, 'peer').getByTestId('row-avatar').click()
    const dialog = page.getByTestId('contact-profile')
    expect(await row(app, 'peer').getAttribute('data-selected')).toBe('false')
    expect(await dialog.textContent()).toContain('平台：Macos')
    expect(await page.getByTestId('profile-status').textContent()).toContain('在线')
    await page.getByTestId('remark-button').click()
    const input = page.getByTestId('remark-input')
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true)
    await input.fill('  Boss  ')
    await input.press('Enter')
    await page.getByTestId('remark-button').waitFor()
    expect((await callsOf(app, 'update_device_remark'))[0].args).toEqual({ deviceId: 'peer', remark: 'Boss' })
    expect(await page.getByTestId('profile-name').textContent()).toBe('Boss')
    expect(await row(app, 'peer').getByTestId('row-name').textContent()).toBe('Boss')

    await page.getByTestId('remark-button').click()
    await input.fill('')
    await input.pressSequentially('x'.repeat(40))
    expect(await input.inputValue()).toBe('x'.repeat(32))
    await input.press('Escape')
    expect(await page.getByTestId('remark-button').textContent()).toContain('Boss')

    await page.getByTestId('remark-button').click()
    await input.fill('   ')
    await page.getByTestId('remark-save').click()
    await page.getByTestId('remark-button').waitFor()
    expect((await callsOf(app, 'update_device_remark'))[1].args).toEqual({ deviceId: 'peer', remark: null })
    expect(await page.getByTestId('profile-name').textContent()).toBe('Peer')
    expect(await page.getByTestId('remark-button').textContent()).toContain('点击添加备注')
    // The field's Escape above ended the edit only; outside the field Escape closes the card.
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
  })

  it('a refused save shows the error and keeps editing; send message selects the contact', async () => {
    const offline = fakeDevice('off', { port: 0, fingerprint: '', ip: '' })
    const app = await open({ recent: [offline] }, { table: { update_device_remark: { error: 'Database error: locked' }, connect_to_device: { error: 'offline' } } })
    const page = app.page
    await row(app, 'off').getByTestId('row-avatar').click()
    expect(await page.getByTestId('profile-status').textContent()).toContain('离线')
    expect(await page.getByTestId('profile-ip').textContent()).toContain('—')
    expect(await page.getByTestId('profile-port').textContent()).toContain('—')
    expect(await page.getByTestId('profile-fingerprint').count()).toBe(0)
    await page.getByTestId('remark-button').click()
    await page.getByTestId('remark-input').fill('x')
    await page.getByTestId('remark-save').click()
    await until(
      () => page.getByTestId('remark-error').textContent(),
      (t) => t === 'Database error: locked',
      'the error',
    )
    expect(await page.getByTestId('remark-input').isVisible()).toBe(true)
    await page.getByTestId('profile-send-message').click()
    await page.getByTestId('contact-profile').waitFor({ state: 'detached' })
    await until(
      () => row(app, 'off').getAttribute('data-selected'),
      (v) => v === 'true',
      'selected',
    )
  })
})

describe('QR dialog', () => {
  it('draws a 280 px code, loads again after 300,000 ms and on Refresh without moving the timer', async () => {
    const app = await open({}, { table: { qr_payload_for_self: { value: 'varrowick://connect/v1?data=eyJ0ZXN0Ijp0cnVlfQ' } } })
    const page = app.page
    await page.clock.install()
    await page.clock.pauseAt(Date.now() + 10_000)
    await page.getByTestId('rail-qr').click()
    await page.clock.runFor(5)
    await page.getByTestId('qr-code').waitFor()
    const code = (await page.getByTestId('qr-code').boundingBox())!
    expect([code.width, code.height]).toEqual([280, 280])
    const loads = () => callsOf(app, 'qr_payload_for_self').then((c) => c.length)
    expect(await loads()).toBe(1)
    await page.clock.runFor(240_000)
    await page.getByTestId('qr-refresh').click()
    await page.clock.runFor(5)
    expect(await loads()).toBe(2)
    await page.clock.runFor(60_000 - 20)
    expect(await loads()).toBe(2)
    await page.clock.runFor(10)
    expect(await loads()).toBe(3)
    // the code is black on white with no margin: the corner pixel is dark
    const corner = await page.getByTestId('qr-code').evaluate((c) => {
      const canvas = c as HTMLCanvasElement
      return [...canvas.getContext('2d')!.getImageData(1, 1, 1, 1).data]
    })
    expect(corner.slice(0, 3)).toEqual([0, 0, 0])
  })

  it('shows the error of a failed load until Refresh succeeds; every opening starts afresh', async () => {
    const app = await open({}, { hold: ['qr_payload_for_self'] })
    const page = app.page
    await page.getByTestId('rail-qr').click()
    expect(await page.getByTestId('qr-loading').textContent()).toBe('生成中…')
    await app.release('qr_payload_for_self', { error: 'no local address' })
    await until(
      () => page.getByTestId('qr-error').textContent(),
      (t) => t === 'no local address',
      'the error',
    )
    await page.getByTestId('qr-refresh').click()
    await app.release('qr_payload_for_self', { value: 'varrowick://connect/v1?data=x' })
    await page.getByTestId('qr-code').waitFor()
    expect(await page.getByTestId('qr-error').count()).toBe(0)
    await page.getByTestId('qr-backdrop').click({ position: { x: 5, y: 5 } })
    await page.getByTestId('qr-card').waitFor({ state: 'detached' })
    await page.getByTestId('rail-qr').click()
    expect(await page.getByTestId('qr-loading').isVisible()).toBe(true)
    await app.release('qr_payload_for_self', { value: 'varrowick://connect/v1?data=y' })
    await page.getByTestId('qr-code').waitFor()
  })
})
