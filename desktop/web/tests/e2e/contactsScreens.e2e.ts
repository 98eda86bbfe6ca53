// Screenshots of the rail, the contact list and each of its dialogs, in both
// languages and both themes, for a person to look at (test-results/screenshots).
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { animationsDone, browserSuite, SCREENSHOT_DIR, until } from './support/harness'
import { contactsTable, fakeDevice, row } from './support/contacts'

const suite = browserSuite()
const today = new Date()
today.setHours(9, 41, 0, 0)
const yesterday = new Date(today.getTime() - 24 * 3600_000)

const table = (language: string, theme: string) =>
  contactsTable({
    settings: { language, theme },
    discovered: [
      fakeDevice('device_a', { name: 'studio-mac', nickname: 'CozyMochi', platform: 'macos', avatar: 'builtin:7' }),
      fakeDevice('device_b', { name: 'pixel-8', nickname: '会飞的章鱼', platform: 'android', is_muted: true }),
      fakeDevice('device_c', { name: 'desk-pc', remark: 'Office PC', platform: 'windows', avatar: 'builtin:12' }),
    ],
    recent: [
      fakeDevice('device_d', { name: 'old-laptop', nickname: 'GrumpyToast', is_pinned: true, avatar: 'builtin:22' }),
      fakeDevice('device_e', { name: 'ipad', nickname: 'NoodleSlurp', platform: 'ios' }),
    ],
    sessions: [
      { id: 's_a', peer_device_id: 'device_a', last_message_at: today.toISOString(), last_message_preview: 'See you at 10?' },
      { id: 's_b', peer_device_id: 'device_b', last_message_at: yesterday.toISOString(), last_message_preview: '[文件] photos.zip' },
    ],
    unread: [
      { device_id: 'device_a', count: 3 },
      { device_id: 'device_b', count: 12 },
      { device_id: 'device_c', count: 120 },
    ],
    localIps: [
      { ip: '192.168.1.10', iface: 'eth0' },
      { ip: '10.8.0.2', iface: 'wg0' },
    ],
    extra: { qr_payload_for_self: { value: 'varrowick://connect/v1?data=eyJkZXZpY2VfaWQiOiJkZXZpY2Vfc2VsZiIsImlwcyI6WyIxOTIuMTY4LjEuMTAiXX0' } },
  })

describe('screenshots of the contact views', () => {
  it.each([
    ['zh-CN', 'light'],
    ['en', 'light'],
    ['zh-CN', 'dark'],
    ['en', 'dark'],
  ])('%s %s', async (language, theme) => {
    const app = await suite.open({ table: table(language, theme), locale: language })
    const page = app.page
    await row(app, 'device_e').waitFor()
    await until(
      () => page.evaluate(() => document.documentElement.classList.contains('dark')),
      (d) => d === (theme === 'dark'),
      'the theme',
    )
    await until(
      () => page.getByTestId('rail-contacts').getAttribute('title'),
      (t) => t === (language === 'en' ? 'Contacts' : '联系人'),
      'the language',
    )
    await mkdir(SCREENSHOT_DIR, { recursive: true })
    const shot = (name: string) => page.screenshot({ path: join(SCREENSHOT_DIR, `contacts-${name}-${language}-${theme}.png`) })

    await page.getByTestId('toggle-ips').click()
    await animationsDone(page) // the chevron's turn
    await shot('panel')
    await page.getByTestId('toggle-ips').click()

    await row(app, 'device_a').click({ button: 'right' })
    await shot('menu')
    await page.getByTestId('menu-delete').click()
    await shot('delete')
    await page.getByTestId('delete-cancel').click()

    await page.getByTestId('manual-connect-open').click()
    await page.getByTestId('manual-ip').fill('192.168.1.10')
    await app.page.evaluate(() => {
      ;(window as unknown as { __fakeIpcTable: Record<string, unknown> }).__fakeIpcTable.connect_by_ip = { error: 'SELF_CONNECT' }
    })
    await page.getByTestId('manual-connect-button').click()
    await page.getByTestId('manual-error').waitFor()
    await shot('manual-connect')
    await page.getByTestId('manual-cancel').click()

    await row(app, 'device_c').getByTestId('row-avatar').click()
    await shot('contact-profile')
    await page.getByTestId('remark-button').click()
    await shot('contact-profile-edit')
    await page.getByTestId('contact-profile-close').click()

    await page.getByTestId('rail-avatar').click()
    await until(
      () => page.getByTestId('self-name').textContent(),
      (t) => t === 'SleepyPanda',
      'the self card',
    )
    await shot('self-profile')
    await page.getByTestId('self-profile-close').click()

    await page.getByTestId('rail-qr').click()
    await page.getByTestId('qr-code').waitFor()
    await shot('qr')
    await page.getByTestId('qr-close').click()

    await page.getByTestId('contact-search').fill('zzz')
    await page.getByTestId('search-no-results').waitFor()
    await shot('search-empty')
    expect(app.pageErrors).toEqual([])
  })
})
