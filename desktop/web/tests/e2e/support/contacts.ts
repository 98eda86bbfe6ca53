// Fake-IPC tables for the contact views: devices as the backend lists them,
// and a start-up table that answers everything the rail, the panel and the
// self card ask at start.

import type { DeviceInfo } from '../../../src/lib/records'
import { device } from '../../unit/fixtures'
import type { Answer, ByArgument, OpenedPage } from './harness'

export type FakeDevice = DeviceInfo

/** A device on the LAN as the lists give it. */
export const fakeDevice = (id: string, extra: Partial<DeviceInfo> = {}): DeviceInfo => device(id, { ip: '192.168.1.20', fingerprint: 'f'.repeat(64), ...extra })

export const SELF_INFO = {
  id: 'device_self',
  name: 'my-laptop',
  platform: 'linux',
  ip: '192.168.1.10',
  port: 42425,
  fingerprint: '0123456789abcdef'.repeat(4),
}

export interface ContactsTable {
  discovered?: FakeDevice[]
  recent?: FakeDevice[]
  sessions?: { id: string; peer_device_id: string; last_message_at: string | null; last_message_preview: string | null }[]
  unread?: { device_id: string; count: number }[]
  localIps?: { ip: string; iface: string }[]
  settings?: Record<string, string>
  extra?: Record<string, Answer | ByArgument>
}

export function contactsTable(t: ContactsTable = {}): Record<string, Answer | ByArgument> {
  const settings = { avatar_type: 'builtin', avatar_value: '3', ...t.settings }
  return {
    list_discovered_devices: { value: t.discovered ?? [] },
    list_recent_devices: { value: t.recent ?? [] },
    list_sessions: { value: t.sessions ?? [] },
    list_unread: { value: t.unread ?? [] },
    list_messages_by_device: { value: [] },
    get_local_ips: { value: t.localIps ?? [{ ip: '192.168.1.10', iface: 'eth0' }] },
    get_device_info: { value: SELF_INFO },
    get_nickname: { value: 'SleepyPanda' },
    get_setting_value: {
      by: 'key',
      answers: Object.fromEntries(Object.entries(settings).map(([k, v]) => [k, { value: v }])),
      otherwise: { value: '' },
    },
    ...t.extra,
  }
}

type Call = { name: string; args: Record<string, unknown> }
export const callsOf = async (app: OpenedPage, name: string): Promise<Call[]> => (await app.calls()).filter((c) => c.name === name)

/** The device ids of the rows, top to bottom. */
export const rowIds = (app: OpenedPage) => app.page.$$eval('[data-testid="contact-row"]', (rows) => rows.map((r) => r.getAttribute('data-device-id')))

export const row = (app: OpenedPage, id: string) => app.page.locator(`[data-testid="contact-row"][data-device-id="${id}"]`)
