import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { ref } from 'vue'
import { BACKEND_EVENTS, useBackendEvents, type ConnectError } from '../../src/composables/useBackendEvents'
import { useDiscoveryStore } from '../../src/stores/discovery'
import { useSessionStore } from '../../src/stores/session'
import { useSettingsStore } from '../../src/stores/settings'
import { useTransferStore } from '../../src/stores/transfer'
import { useUnreadStore } from '../../src/stores/unread'
import { makeScriptedBridge } from './scriptedBridge'
import { device } from './fixtures'

const fake = makeScriptedBridge()
beforeAll(() => {
  ;(globalThis as Record<string, unknown>).__varrowickFakeBridge = fake.bridge
})

const flush = () => vi.advanceTimersByTimeAsync(0)
let disposers: (() => void)[] = []

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  fake.reset()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})
afterEach(() => {
  disposers.forEach((d) => d())
  disposers = []
  vi.restoreAllMocks()
  vi.useRealTimers()
})

async function install(options: { autoSave?: boolean } = {}) {
  fake.on('get_setting_value', ({ key }) => (key === 'auto_save' && options.autoSave ? 'true' : ''))
  const connecting = ref(false)
  const connectError = ref<ConnectError>('')
  const target = new EventTarget()
  const events = useBackendEvents({ connecting, connectError, target })
  disposers.push(events.dispose)
  await events.start()
  await flush()
  return { events, connectError, target }
}

const offer = (taskId: string, extra: Record<string, unknown> = {}) => JSON.stringify({ task_id: taskId, file_name: 'a.bin', ...extra })
const incoming = (messageId: string, payload: string, sessionId = 's1', msg_type = 'file') => ({
  session_id: sessionId,
  device_id: 'd1',
  message_id: messageId,
  msg_type,
  payload,
  created_at: '2026-01-01T00:00:00Z',
})
const statusOf = (id: string) => useSessionStore().messages.find((m) => m.id === id)?.status

describe('subscriptions', () => {
  it('pushes the total 0 at installation, then listens to the focus and the 14 events in order', async () => {
    await install()
    expect(fake.calls.slice(0, 2).map((c) => [c.name, c.args])).toEqual([
      ['update_badge_count', { count: 0 }],
      ['update_tray_tooltip', { count: 0 }],
    ])
    expect(fake.callsOf('plugin:event|listen').map((c) => c.args.event)).toEqual(['shell://focus-changed', ...BACKEND_EVENTS])
  })
})

describe('automatic acceptance', () => {
  beforeEach(() => useSessionStore().setActiveSession('s1', 'd1'))

  it('accepts an offer once although incoming-message and message-updated "received" both announce it', async () => {
    await install({ autoSave: true })
    await useSettingsStore().load()
    fake.emit('incoming-message', incoming('m1', offer('t1')))
    expect(statusOf('m1')).toBe('sending')
    await flush()
    fake.emit('message-updated', { message_id: 'm1', session_id: 's1', status: 'received', payload: offer('t1') })
    await flush()
    expect(fake.callsOf('respond_to_file').map((c) => c.args)).toEqual([{ sessionId: 's1', taskId: 't1', accept: true }])
  })

  it('waits for the settings when they are not loaded yet, then accepts', async () => {
    await install({ autoSave: true })
    expect(useSettingsStore().loaded).toBe(false)
    fake.emit('incoming-message', incoming('m1', offer('t9')))
    expect(statusOf('m1')).toBe('received')
    await flush()
    expect(useSettingsStore().loaded).toBe(true)
    expect(fake.callsOf('respond_to_file')).toHaveLength(1)
    expect(statusOf('m1')).toBe('sending')
  })

  it("sends nothing for an offer the backend accepts on the peer's request, and nothing with auto-save off", async () => {
    await install({ autoSave: false })
    fake.emit('incoming-message', incoming('m1', offer('t1', { auto_accept: true })))
    fake.emit('incoming-message', incoming('m2', offer('t2')))
    await flush()
    expect([statusOf('m1'), statusOf('m2')]).toEqual(['sending', 'received'])
    expect(fake.callsOf('respond_to_file')).toEqual([])
  })

  it('accepts a folder only once its manifest is ready', async () => {
    await install({ autoSave: true })
    fake.emit('incoming-message', incoming('m1', offer('t1', { is_folder: true })))
    await flush()
    expect(statusOf('m1')).toBe('received')
    expect(fake.callsOf('respond_to_file')).toEqual([])
    fake.emit('message-updated', { message_id: 'm1', session_id: 's1', status: 'received', payload: offer('t1', { is_folder: true, manifest_ready: true }) })
    await flush()
    expect(fake.callsOf('respond_to_file').map((c) => c.args.taskId)).toEqual(['t1'])
    expect(statusOf('m1')).toBe('sending')
  })

  it('a failed acceptance keeps the card, logs, and frees the task for the next event', async () => {
    await install({ autoSave: true })
    await useSettingsStore().load()
    fake.on('respond_to_file', () => {
      throw 'Insufficient disk space: need 9 bytes, have 1'
    })
    fake.emit('incoming-message', incoming('m1', offer('t1')))
    await flush()
    expect(statusOf('m1')).toBe('sending')
    expect(console.warn).toHaveBeenCalledWith('auto-save respond_to_file failed:', 'Insufficient disk space: need 9 bytes, have 1')
    fake.on('respond_to_file', () => null)
    fake.emit('message-updated', { message_id: 'm1', session_id: 's1', status: 'received', payload: offer('t1') })
    await flush()
    expect(fake.callsOf('respond_to_file')).toHaveLength(2)
    expect(statusOf('m1')).toBe('sending')
  })
})

describe('file-response', () => {
  // The backend announces the statuses it writes; only the failed start it
  // marks in silence changes a card here.
  it.each([
    [{ accepted: true }, 'pending_accept'],
    [{ accepted: false }, 'pending_accept'],
    [{ failed: true, code: 'FILE_WRITE_FAILED' }, 'failed'],
    [{ failed: true, code: 'INTERRUPTED' }, 'pending_accept'],
    [{ failed: true, cancelled: true }, 'pending_accept'],
    [{}, 'pending_accept'],
    [{ accepted: 'yes' }, 'pending_accept'],
  ])('%j on the open conversation gives %s', async (flags, status) => {
    await install()
    const session = useSessionStore()
    session.setActiveSession('s1', 'd1')
    session.appendMessage({ id: 'm1', session_id: 's1', msg_type: 'file', payload: offer('t1'), status: 'pending_accept', created_at: '', direction: 'outgoing' })
    session.appendMessage({ id: 'm2', session_id: 's1', msg_type: 'text', payload: offer('t1'), status: 'sent', created_at: '', direction: 'outgoing' })
    const transfer = useTransferStore()
    transfer.updateProgress({ taskId: 't1', completedChunks: 0, totalChunks: 1, bytesSent: 1, totalBytes: 9 })
    fake.emit('file-response', { task_id: 't1', session_id: 's1', ...flags })
    expect(statusOf('m1')).toBe(status)
    expect(statusOf('m2')).toBe('sent')
    const ended = 'failed' in flags || 'cancelled' in flags
    expect(transfer.getTaskByTaskId('t1') === undefined).toBe(ended)
    expect(transfer.getTimings('t1')?.finishedAtMs != null).toBe(ended)
  })

  it('changes no card of another conversation', async () => {
    await install()
    const session = useSessionStore()
    session.setActiveSession('s1', 'd1')
    session.appendMessage({ id: 'm1', session_id: 's1', msg_type: 'file', payload: offer('t1'), status: 'pending_accept', created_at: '', direction: 'outgoing' })
    fake.emit('file-response', { task_id: 't1', session_id: 's2', failed: true, code: 'FILE_WRITE_FAILED' })
    expect(statusOf('m1')).toBe('pending_accept')
  })
})

describe('transfer-progress', () => {
  it('finishes the live entry at the total and removes it 1,500 ms later, leaving the status to the backend', async () => {
    await install()
    const session = useSessionStore()
    const transfer = useTransferStore()
    session.setActiveSession('s1', 'd1')
    for (const [id, task] of [
      ['m1', 't1'],
      ['m0', 't0'],
    ]) {
      session.appendMessage({ id, session_id: 's1', msg_type: 'file', payload: offer(task), status: 'sending', created_at: '', direction: 'incoming' })
    }
    fake.emit('transfer-progress', { taskId: 't0', completedChunks: 0, totalChunks: 0, bytesSent: 0, totalBytes: 0 })
    fake.emit('transfer-progress', { taskId: 't1', completedChunks: 1, totalChunks: 1, bytesSent: 10, totalBytes: 10 })
    expect([statusOf('m1'), statusOf('m0')]).toEqual(['sending', 'sending'])
    expect(transfer.getTimings('t1')?.finishedAtMs).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1499)
    expect(transfer.getTaskByTaskId('t1')).toBeDefined()
    await vi.advanceTimersByTimeAsync(1)
    expect(transfer.getTaskByTaskId('t1')).toBeUndefined()
    expect(transfer.getTaskByTaskId('t0')).toBeDefined()
    expect(transfer.getTimings('t0')?.finishedAtMs).toBeNull()
  })
})

describe('message-updated', () => {
  // The live entry ends on every ending status and opens again on a running
  // one: a resumed receive runs as "transferring".
  it.each([
    ['expired', false, true],
    ['recalled', false, true],
    ['transferring', true, false],
  ])('%s: an entry finished before (%s) is finished after: %s', async (status, finishedBefore, finishedAfter) => {
    await install()
    const session = useSessionStore()
    const transfer = useTransferStore()
    session.setActiveSession('s1', 'd1')
    session.appendMessage({ id: 'm1', session_id: 's1', msg_type: 'file', payload: offer('t1'), status: 'sending', created_at: '', direction: 'incoming' })
    transfer.updateProgress({ taskId: 't1', completedChunks: 0, totalChunks: 2, bytesSent: 1, totalBytes: 9 })
    if (finishedBefore) transfer.markFinished('t1')
    fake.emit('message-updated', { message_id: 'm1', session_id: 's1', status, payload: offer('t1') })
    expect(statusOf('m1')).toBe(status)
    expect(transfer.getTimings('t1')?.finishedAtMs != null).toBe(finishedAfter)
  })
})

describe('session-disconnected', () => {
  async function dropped(connect: (attempt: number) => unknown) {
    const env = await install()
    const discovery = useDiscoveryStore()
    const session = useSessionStore()
    discovery.devices = [device('d1')]
    session.setActiveSession('s1', 'd1')
    const at: number[] = []
    const start = Date.now()
    fake.on('connect_to_device', () => {
      at.push(Date.now() - start)
      return connect(at.length)
    })
    fake.emit('session-disconnected', { session_id: 's1' })
    expect(session.activeSessionId).toBeNull()
    expect(session.activeDeviceId).toBe('d1')
    expect(env.connectError.value).toBe('disconnected')
    return { ...env, at, discovery, session }
  }

  it('redials after 1 s, 4 s and 14 s; with the peer still online "disconnected" stays', async () => {
    const { at, connectError } = await dropped(() => Promise.reject('Device unreachable: refused'))
    await vi.advanceTimersByTimeAsync(20_000)
    expect(at).toEqual([1000, 4000, 14000])
    expect(connectError.value).toBe('disconnected')
    expect(console.warn).toHaveBeenCalledWith('auto-reconnect exhausted retry budget', 'Device unreachable: refused')
  })

  it('ends "offline" when the third attempt fails with the peer gone', async () => {
    const { at, connectError, discovery } = await dropped((n) => {
      if (n === 3) discovery.devices = []
      return Promise.reject('Device unreachable: refused')
    })
    await vi.advanceTimersByTimeAsync(20_000)
    expect(at).toHaveLength(3)
    expect(connectError.value).toBe('offline')
  })

  it('makes no attempt while the peer is not online, and then "disconnected" stays', async () => {
    const { at, connectError, discovery } = await dropped(() => Promise.reject('no'))
    discovery.devices = []
    await vi.advanceTimersByTimeAsync(20_000)
    expect(at).toEqual([])
    expect(connectError.value).toBe('disconnected')
  })

  it('the first success makes the session active and clears the banner', async () => {
    const { at, connectError, session } = await dropped((n) => (n === 1 ? Promise.reject('no') : 's2'))
    await vi.advanceTimersByTimeAsync(20_000)
    expect(at).toEqual([1000, 4000])
    expect(session.activeSessionId).toBe('s2')
    expect(session.sessionToDeviceIp.s2).toBe('10.0.0.1')
    expect(connectError.value).toBe('')
  })

  it('drops a success that comes after another conversation was opened', async () => {
    const { session } = await dropped(() => new Promise((r) => setTimeout(() => r('s2'), 500)))
    await vi.advanceTimersByTimeAsync(1200)
    session.setActiveSession(null, 'd2')
    await vi.advanceTimersByTimeAsync(20_000)
    expect([session.activeSessionId, session.activeDeviceId]).toEqual([null, 'd2'])
  })
})

describe('window attention', () => {
  it('marks the open conversation read only while the user is at the window', async () => {
    const { target } = await install()
    const session = useSessionStore()
    session.setActiveSession('s1', 'd1')
    session.rememberSessionDevice('s1', 'd1')
    useUnreadStore().counts = { d1: 3 }
    fake.emit('incoming-message', incoming('m1', '{"text":"hi"}', 's1', 'text'))
    expect(session.messages.map((m) => m.id)).toEqual(['m1'])
    expect(fake.callsOf('mark_read')).toEqual([])

    target.dispatchEvent(new Event('mousedown'))
    await flush()
    expect(fake.callsOf('mark_read').map((c) => c.args)).toEqual([{ peerDeviceId: 'd1' }])
    target.dispatchEvent(new Event('keydown'))
    await flush()
    expect(fake.callsOf('mark_read')).toHaveLength(1)

    fake.emit('incoming-message', incoming('m2', '{"text":"again"}', 's1', 'text'))
    await flush()
    expect(fake.callsOf('mark_read')).toHaveLength(2)

    fake.emit('shell://focus-changed', { focused: false })
    fake.emit('incoming-message', incoming('m3', '{"text":"away"}', 's1', 'text'))
    await flush()
    expect(fake.callsOf('mark_read')).toHaveLength(2)
    fake.emit('incoming-message', incoming('x1', '{"text":"elsewhere"}', 's9', 'text'))
    expect(session.messages.map((m) => m.id)).toEqual(['m1', 'm2', 'm3'])
  })
})

describe('messages the backend could not store', () => {
  const stored = (id: string, text: string, created_at: string) => ({
    id,
    session_id: 's1',
    msg_type: 'text',
    payload: JSON.stringify({ text }),
    status: 'received',
    created_at,
    direction: 'incoming',
  })

  it('keeps a text shown as not saved through every reload, in time order, until its update without the mark', async () => {
    await install()
    const session = useSessionStore()
    session.setActiveSession('s1', 'd1')
    session.rememberSessionDevice('s1', 'd1')
    let rows = [stored('m0', 'before', '2026-01-01T00:00:00Z'), stored('m2', 'after', '2026-01-01T00:00:02Z')]
    fake.on('list_messages_by_device', () => rows)
    fake.emit('incoming-message', { ...incoming('m1', JSON.stringify({ text: 'kept', not_saved: true }), 's1', 'text'), created_at: '2026-01-01T00:00:01Z' })
    expect(session.notSavedCount).toBe(1)
    await session.reloadActiveMessages()
    expect(session.messages.map((m) => m.id)).toEqual(['m0', 'm1', 'm2'])
    expect(session.messages[1].payloadParsed).toEqual({ text: 'kept', not_saved: true })

    fake.emit('message-updated', { message_id: 'm1', session_id: 's1', status: 'received', payload: JSON.stringify({ text: 'kept' }) })
    expect(session.messages[1].payloadParsed).toEqual({ text: 'kept' })
    rows = [rows[0]]
    await session.reloadActiveMessages()
    expect(session.messages.map((m) => m.id)).toEqual(['m0'])
    expect(session.held).toEqual([])
  })

  it('accepts no offer shown as not saved, auto-save on or not, and keeps it with its failure', async () => {
    await install({ autoSave: true })
    await useSettingsStore().load()
    const session = useSessionStore()
    session.setActiveSession('s1', 'd1')
    fake.emit('incoming-message', incoming('m1', offer('t1', { not_saved: true })))
    await flush()
    expect(statusOf('m1')).toBe('received')
    const refused = offer('t1', { not_saved: true, error_reason: { code: 'INSUFFICIENT_DISK_SPACE', message: 'full' } })
    fake.emit('message-updated', { message_id: 'm1', session_id: 's1', status: 'failed', payload: refused })
    await flush()
    expect(fake.callsOf('respond_to_file')).toEqual([])
    expect(statusOf('m1')).toBe('failed')
    fake.on('list_messages_by_device', () => [])
    await session.reloadActiveMessages()
    expect(session.messages.map((m) => [m.id, m.status])).toEqual([['m1', 'failed']])
  })
})

describe('unread total', () => {
  it('is pushed to the badge and the tray only when it changes', async () => {
    await install()
    const discovery = useDiscoveryStore()
    const unread = useUnreadStore()
    const pushes = () => fake.callsOf('update_badge_count').map((c) => c.args.count)
    const tray = () => fake.callsOf('update_tray_tooltip').map((c) => c.args.count)
    unread.counts = { d1: 2, stranger: 5 }
    await flush()
    expect(pushes()).toEqual([0])
    discovery.devices = [device('d1')]
    await flush()
    discovery.recentDevices = [device('d9', { is_muted: true })]
    unread.counts = { ...unread.counts, d9: 4 }
    await flush()
    discovery.recentDevices = [device('d9')]
    await flush()
    expect(pushes()).toEqual([0, 2, 6])
    expect(tray()).toEqual([0, 2, 6])
  })
})

describe('sessions, slots, queue and stalls', () => {
  it('new-session for the open device without a session promotes it and clears the banner; for another device it changes nothing', async () => {
    const { connectError } = await install()
    const session = useSessionStore()
    session.setActiveSession(null, 'd1')
    connectError.value = 'offline'
    fake.emit('new-session', { session_id: 's7', device_id: 'd2', device_ip: '10.0.0.7' })
    expect([session.activeSessionId, connectError.value]).toEqual([null, 'offline'])
    fake.emit('new-session', { session_id: 's8', device_id: 'd1', device_ip: '10.0.0.8' })
    expect([session.activeSessionId, session.activeDeviceId, connectError.value]).toEqual(['s8', 'd1', ''])
    expect(session.sessionToDeviceIp).toMatchObject({ s7: '10.0.0.7', s8: '10.0.0.8' })
    await flush()
    const lines = fake.callsOf('log_diag').map((c) => c.args.payload)
    expect(lines).toContain('auto-heal SKIPPED \u2014 activeDeviceId=d1 match=false activeSessionId=null')
    expect(lines).toContain('auto-heal promoted session_id=s8 for active device, cleared offline banner')
    expect(JSON.parse(lines[0] as string)).toEqual({ session_id: 's7', device_id: 'd2', activeDeviceId: 'd1', activeSessionId: null, connectError: 'offline' })
  })

  it('a message of a conversation that is not open is not added, but the lists are refreshed', async () => {
    await install()
    useSessionStore().setActiveSession('s1', 'd1')
    fake.emit('incoming-message', incoming('x', '{"text":"hi"}', 's2', 'text'))
    await flush()
    expect(useSessionStore().messages).toEqual([])
    expect(['list_discovered_devices', 'list_recent_devices', 'list_sessions'].map((n) => fake.callsOf(n).length)).toEqual([1, 1, 1])
  })

  it('follows slot redials, queue positions and stalls', async () => {
    await install()
    const session = useSessionStore()
    const transfer = useTransferStore()
    fake.emit('slot-reconnecting', { session_id: 's1', slot_index: 1, attempt: 1 })
    expect(session.isSessionReconnecting('s1')).toBe(true)
    fake.emit('slot-reconnect-failed', { session_id: 's1', slot_index: 1 })
    expect(session.isSessionReconnecting('s1')).toBe(false)
    fake.emit('task-queued', { task_id: 't1', position: 3 })
    fake.emit('transfer-stalled', { task_id: 't1', stalled_seconds: 60 })
    expect([transfer.getQueuePosition('t1'), transfer.isStalled('t1')]).toEqual([3, true])
    fake.emit('task-dequeued', { task_id: 't1' })
    expect(transfer.getQueuePosition('t1')).toBeNull()
  })
})
