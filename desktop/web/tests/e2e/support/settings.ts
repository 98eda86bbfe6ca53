// Opening the settings dialog against the fake IPC: the start-up answers, the
// dialog's own loads, and the rail's settings button.
import type { Page } from 'playwright-core'
import { settled, until, type Answer, type OpenOptions, type OpenedPage } from './harness'

export const DEVICE = {
  id: 'device_5f0c1a7e-2b44-4f7e-9a61-0d2c3b4a5e6f',
  name: 'studio-desktop',
  platform: 'linux',
  ip: '192.168.1.20',
  port: 42425,
  fingerprint: '3f9a0c5be21d47aa8c6e0b19f2d43e57a1c09b8d6e4f3a2b1c0d9e8f7a6b5c4d',
  nickname: 'Ada',
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
  remark: null,
}

export const RECEIVE_DIR = '/home/ada/Downloads/Varrowick'

export const DIAGNOSTICS = [
  { name: 'UDP Broadcast', passed: true, detail: 'UDP broadcast is available', error_code: null },
  { name: 'TCP Listen', passed: false, detail: 'Port 42425 is in use by another program', error_code: 'PORT_UNAVAILABLE' },
  { name: 'Network Interfaces', passed: true, detail: 'Network interfaces: eth0 192.168.1.20', error_code: null },
]

/** The table of a page whose settings dialog has everything to show; `settings` are the stored values. */
export function settingsTable(settings: Record<string, string> = {}, extra: OpenOptions['table'] = {}): OpenOptions['table'] {
  const stored: Record<string, Answer> = Object.fromEntries(Object.entries(settings).map(([k, v]) => [k, { value: v }]))
  return {
    get_setting_value: { by: 'key', answers: stored, otherwise: { value: '' } },
    list_unread: { value: [] },
    get_nickname: { value: 'Ada' },
    get_device_info: { value: DEVICE },
    get_receive_dir: { value: RECEIVE_DIR },
    get_app_version: { value: '0.7.3' },
    'plugin:autostart|is_enabled': { value: false },
    ...extra,
  }
}

export const names = (calls: { name: string }[]) => calls.map((c) => c.name)

/** Waits for the end of the page's start-up (its nickname step). */
export async function startedUp(app: OpenedPage): Promise<void> {
  await until(app.calls, (c) => names(c).includes('get_nickname'), 'the end of the start-up')
  await settled(app.page)
}

/** Opens the dialog from the rail; with `loaded`, waits until its sections show. */
export async function openSettings(page: Page, loaded = true): Promise<void> {
  await page.click('[data-testid="rail-settings"]')
  await page.waitForSelector('[data-testid="settings-modal"]')
  if (loaded) await page.waitForSelector('[data-testid="section-general"]')
}

export const textOf = (page: Page, testid: string) => page.locator(`[data-testid="${testid}"]`).innerText()
