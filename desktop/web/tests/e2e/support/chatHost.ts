// The chat view's own browser tests: serve the build of tests/e2e/support/chat-host
// (the view alone, its inputs set by the test; see hostBuilds.ts) and drive it
// with the fake IPC.

import type { Page } from 'playwright-core'
import { browserSuite, type OpenOptions, type OpenedPage } from './harness'
import { CHAT_HOST_DIR } from './hostBuilds'
import type { DeviceInfo, WireMessageRecord } from '../../../src/lib/records'

export const PEER: DeviceInfo = {
  id: 'peer-1',
  name: 'studio-mac',
  platform: 'macos',
  ip: '192.168.1.20',
  port: 42425,
  fingerprint: 'ab',
  nickname: 'Robin',
  avatar: null,
  is_pinned: false,
  is_muted: false,
  is_hidden: false,
  remark: null,
}

export interface HostInputs {
  device?: DeviceInfo | null
  sessionId?: string
  connecting?: boolean
  connectError?: string
  peerOnline?: boolean
  shown?: boolean
}

let counter = 0
/** A stored message record as the backend lists it. */
export function message(extra: Partial<WireMessageRecord> & { payloadObject?: Record<string, unknown> } = {}): WireMessageRecord {
  const { payloadObject, ...rest } = extra
  counter++
  return {
    id: `m${counter}`,
    session_id: 's1',
    msg_type: 'text',
    payload: JSON.stringify(payloadObject ?? { text: `hello ${counter}` }),
    status: 'sent',
    created_at: new Date().toISOString(),
    direction: 'outgoing',
    ...rest,
  }
}

export function chatSuite() {
  const suite = browserSuite(async () => CHAT_HOST_DIR)
  return {
    /** Opens the host with the peer shown and its session active; `messages` is the first page. */
    async open(options: OpenOptions & { inputs?: HostInputs; messages?: unknown[] } = {}): Promise<OpenedPage> {
      const table = {
        get_nickname: { value: 'Kim' },
        get_device_info: { value: { name: 'kim-laptop' } },
        list_messages_by_device: { value: options.messages ?? [] },
        ...options.table,
      }
      const app = await suite.open({ ...options, table })
      await setInputs(app.page, { device: PEER, sessionId: 's1', ...options.inputs })
      await app.page.evaluate(async () => {
        const host = (window as unknown as HostWindow).__chatHost
        const session = host.pinia._s.get('session')!
        session.setActiveSession(host.state.sessionId || null, host.state.device?.id ?? null)
        await session.loadMessagesByDevice(host.state.device!.id)
      })
      await app.page.waitForSelector('[data-testid="chat-view"]')
      return app
    },
  }
}

interface HostWindow {
  __chatHost: {
    state: Record<string, unknown> & { sessionId: string; device: DeviceInfo | null }
    setLocale(l: string): void
    pinia: { _s: Map<string, Record<string, (...a: unknown[]) => unknown>> }
  }
}

export function setInputs(page: Page, inputs: HostInputs): Promise<void> {
  return page.evaluate((i) => void Object.assign((window as unknown as HostWindow).__chatHost.state, i), inputs)
}

export function setLocale(page: Page, locale: string): Promise<void> {
  return page.evaluate((l) => (window as unknown as HostWindow).__chatHost.setLocale(l), locale)
}

export function store(page: Page, name: string, operation: string, ...args: unknown[]): Promise<unknown> {
  return page.evaluate(([n, op, a]) => (window as unknown as HostWindow).__chatHost.pinia._s.get(n as string)![op as string](...(a as unknown[])), [name, operation, args] as const)
}

/** The list's scroll figures. */
export function scrollState(page: Page): Promise<{ top: number; height: number; client: number; gap: number }> {
  return page.locator('[data-testid="message-list"]').evaluate((el) => ({
    top: el.scrollTop,
    height: el.scrollHeight,
    client: el.clientHeight,
    gap: el.scrollHeight - el.clientHeight - el.scrollTop,
  }))
}
