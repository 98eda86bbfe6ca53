import { beforeAll, beforeEach, describe, expect, it, vi, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useSettingsStore } from '../../src/stores/settings'
import { useSessionStore } from '../../src/stores/session'
import { useUnreadStore } from '../../src/stores/unread'
import { useDiscoveryStore } from '../../src/stores/discovery'
import { useProfileStore } from '../../src/stores/profile'
import { getLocale, setLocale } from '../../src/locales'
import { deferred, makeScriptedBridge } from './scriptedBridge'
import { device } from './fixtures'
import type { MessageRecord } from '../../src/lib/records'

const fake = makeScriptedBridge()
beforeAll(() => {
  ;(globalThis as Record<string, unknown>).__varrowickFakeBridge = fake.bridge
})
const flush = () => new Promise<void>((r) => setTimeout(r, 0))

beforeEach(() => {
  setActivePinia(createPinia())
  fake.reset()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('settings', () => {
  it('reads each key as its rule says; a failed plug-in still completes the load', async () => {
    const stored: Record<string, string> = { auto_save: 'TRUE', animations: '0', theme: 'Dark' }
    fake.on('get_setting_value', ({ key }) => stored[key as string] ?? '')
    fake.on('plugin:autostart|is_enabled', () => Promise.reject('no plug-in'))
    const s = useSettingsStore()
    await s.load()
    expect([s.autoSave, s.animations, s.theme, s.autoStart, s.loaded]).toEqual([false, true, 'system', false, true])
    expect(console.warn).toHaveBeenCalledWith('autostart plugin unavailable:', 'no plug-in')

    setActivePinia(createPinia())
    Object.assign(stored, { auto_save: 'true', animations: 'false', theme: 'dark' })
    fake.on('plugin:autostart|is_enabled', () => true)
    const t = useSettingsStore()
    await t.load()
    expect([t.autoSave, t.animations, t.theme, t.autoStart]).toEqual([true, false, 'dark', true])
  })

  it('a second load awaits the first and reads nothing again', async () => {
    const first = deferred<string>()
    fake.on('get_setting_value', ({ key }) => (key === 'auto_save' ? first.promise : ''))
    const s = useSettingsStore()
    const a = s.load()
    const b = s.load()
    let bDone = false
    void b.then(() => (bDone = true))
    await flush()
    expect(bDone).toBe(false)
    first.resolve('true')
    await Promise.all([a, b])
    expect(s.autoSave).toBe(true)
    expect(fake.callsOf('get_setting_value')).toHaveLength(3)
    await s.load()
    expect(fake.callsOf('get_setting_value')).toHaveLength(3)
  })

  it('two quick changes, the first answered last: the second value is the one stored', async () => {
    const answers: ReturnType<typeof deferred>[] = []
    const store = new Map<string, unknown>()
    fake.on('set_setting_value', ({ key, value }) => {
      const d = deferred()
      answers.push(d)
      return d.promise.then(() => void store.set(key as string, value))
    })
    const s = useSettingsStore()
    const one = s.setTheme('dark')
    const two = s.setTheme('light')
    expect(s.theme).toBe('light')
    await flush()
    expect(fake.callsOf('set_setting_value')).toHaveLength(1) // the second waits for the first
    answers[0].resolve(null)
    await one
    await flush()
    answers[1].resolve(null)
    await two
    expect(store.get('theme')).toBe('light')
    expect(fake.callsOf('set_setting_value').map((c) => c.args.value)).toEqual(['dark', 'light'])
  })

  it('a change superseded before its turn is not written; a failed write keeps the value and logs', async () => {
    const first = deferred()
    fake.on('set_setting_value', ({ value }) => (value === 'true' ? first.promise : Promise.reject('Database error: full')))
    const s = useSettingsStore()
    const writes = [s.setAutoSave(true), s.setAutoSave(false), s.setAutoSave(true), s.setAutoSave(false)]
    first.resolve(null)
    await Promise.all(writes)
    expect(fake.callsOf('set_setting_value').map((c) => c.args.value)).toEqual(['true', 'false'])
    expect(s.autoSave).toBe(false)
    expect(console.error).toHaveBeenCalledWith('Failed to save auto_save:', 'Database error: full')
  })

  it('switches the language at once and stores it', async () => {
    const s = useSettingsStore()
    await s.setLanguage('en')
    expect(getLocale()).toBe('en')
    expect(fake.callsOf('set_setting_value').map((c) => c.args)).toEqual([{ key: 'language', value: 'en' }])
    setLocale('zh-CN')
  })

  it('a failed enable of launch at login leaves what the plug-in reports afterwards', async () => {
    fake.on('plugin:autostart|enable', () => Promise.reject('denied'))
    fake.on('plugin:autostart|is_enabled', () => false)
    const s = useSettingsStore()
    await s.setAutoStart(true)
    expect(s.autoStart).toBe(false)
    expect(console.error).toHaveBeenCalledWith('Failed to toggle autostart:', 'denied')
  })
})

describe('session', () => {
  const msg = (id: string, payload = '{}', msg_type = 'file'): MessageRecord => ({
    id,
    session_id: 's1',
    msg_type,
    payload,
    status: 'received',
    created_at: '',
    direction: 'incoming',
  })

  it('status updates: the same payload keeps its parse, a number payload is corrupted, unknown ids are refused', () => {
    const session = useSessionStore()
    session.appendMessage(msg('m1', '42'))
    expect(session.messages[0].payloadParsed).toEqual({})
    const parsed = session.messages[0].payloadParsed
    expect(session.updateMessageStatus('m1', 'sending', '42')).toBe(true)
    expect(session.messages[0].payloadParsed).toBe(parsed)
    session.updateMessageStatus('m1', 'failed', '7')
    expect(session.messages[0]).toMatchObject({ status: 'failed', payload: '7', payloadParsed: { __corrupted__: true } })
    expect(session.updateMessageStatus('nope', 'failed')).toBe(false)
  })

  it('updates by task id only file messages', () => {
    const session = useSessionStore()
    session.appendMessage(msg('f', '{"task_id":"t"}'))
    session.appendMessage(msg('x', '{"task_id":"t"}', 'text'))
    expect(session.updateStatusByTaskId('t', 'completed')).toBe(1)
    expect(session.messages.map((m) => m.status)).toEqual(['completed', 'received'])
  })

  it('setActiveSession empties the messages only for another device', () => {
    const session = useSessionStore()
    session.setActiveSession('s1', 'd1')
    session.appendMessage(msg('m1'))
    session.setActiveSession(null)
    expect([session.activeDeviceId, session.messages.length]).toEqual(['d1', 1])
    session.setActiveSession('s2', 'd2')
    expect(session.messages).toEqual([])
  })

  it('an announced session replaces the one of the same device or IP; the old IP stays recorded', () => {
    const session = useSessionStore()
    session.registerIncomingSession('s1', 'd1', '10.0.0.1')
    session.registerIncomingSession('s2', 'd2', '10.0.0.1')
    session.registerIncomingSession('s3', 'd2', '10.0.0.3')
    expect(session.incomingSessions).toEqual([{ sessionId: 's3', deviceId: 'd2', deviceIp: '10.0.0.3' }])
    expect(session.sessionToDeviceIp.s1).toBe('10.0.0.1')
    expect(session.findDeviceIdForSession('s3')).toBe('d2')
    expect(session.findDeviceIdForSession('s1')).toBeNull()
  })

  it.each([
    ['an empty page', [], false],
    ['a page of loaded messages only', ['m1', 'm2'], false],
    ['a full page with a new one', ['m0', 'm1'], true],
    ['a short page with a new one', ['m0'], false],
  ])('loading older messages: %s gives %s', async (_, ids, more) => {
    const session = useSessionStore()
    fake.on('list_messages_by_device', ({ offset }) => (offset === 0 ? [msg('m1'), msg('m2')] : ids.map((id) => msg(id))))
    await session.loadMessagesByDevice('d1')
    expect(await session.loadOlderMessagesByDevice('d1', 2)).toBe(more)
    expect(fake.callsOf('list_messages_by_device').at(-1)?.args).toEqual({ deviceId: 'd1', limit: 2, offset: 2 })
  })

  it('an older page that arrives after another conversation opened is dropped', async () => {
    const session = useSessionStore()
    session.setActiveSession(null, 'd1')
    fake.on('list_messages_by_device', ({ deviceId, offset }) => (offset === 0 ? [msg(`${deviceId}-new`)] : [msg('d1-old')]))
    await session.loadMessagesByDevice('d1')
    const older = session.loadOlderMessagesByDevice('d1', 1)
    session.setActiveSession(null, 'd2')
    await session.loadMessagesByDevice('d2')
    expect(await older).toBe(false)
    expect(session.messages.map((m) => m.id)).toEqual(['d2-new'])
  })

  it('connectToDevice records the IP and refreshes, but leaves the session inactive; a failure records nothing', async () => {
    const session = useSessionStore()
    fake.on('connect_to_device', () => 's9')
    expect(await session.connectToDevice(device('d1', { ip: '10.1.1.1' }))).toBe('s9')
    expect([session.sessionToDeviceIp.s9, session.activeSessionId]).toEqual(['10.1.1.1', null])
    expect(fake.callsOf('list_sessions')).toHaveLength(1)
    fake.on('connect_to_device', () => Promise.reject('TLS handshake failed: x'))
    await expect(session.connectToDevice(device('d2'))).rejects.toBe('TLS handshake failed: x')
  })
})

describe('unread and discovery', () => {
  it('subscribes once; events set counts; markRead keeps the 0 when the backend refuses', async () => {
    const unread = useUnreadStore()
    fake.on('list_unread', () => [{ device_id: 'd1', count: 3 }])
    fake.on('mark_read', () => Promise.reject('Database error: x'))
    await unread.subscribe()
    await unread.subscribe()
    expect(fake.callsOf('plugin:event|listen')).toHaveLength(1)
    await unread.seed()
    fake.emit('unread-changed', { device_id: 'd2', count: 1 })
    expect(unread.counts).toEqual({ d1: 3, d2: 1 })
    await unread.markRead('d1')
    expect(unread.unreadFor('d1')).toBe(0)
    expect(console.warn).toHaveBeenCalledWith('[unread] mark_read failed:', 'Database error: x')
  })

  it('a failed refresh leaves the list as it was', async () => {
    const discovery = useDiscoveryStore()
    fake.on('list_discovered_devices', () => [device('a')])
    await discovery.refreshDevices()
    fake.on('list_discovered_devices', () => Promise.reject('x'))
    await expect(discovery.refreshDevices()).rejects.toBe('x')
    expect(discovery.devices.map((d) => d.id)).toEqual(['a'])
    expect(discovery.onlineSet.has('a')).toBe(true)
  })
})

describe('profile', () => {
  it.each([
    ['', 'Mochi'],
    ['  ', 'Mochi'],
    [null, 'Mochi'],
    ['Kim', 'Kim'],
  ])('seeds the nickname %j to %j', async (stored, shown) => {
    fake.on('get_nickname', () => stored)
    fake.on('set_nickname', () => null)
    const profile = useProfileStore()
    await profile.seedNickname('Mochi')
    expect(profile.nickname).toBe(shown)
    expect(fake.callsOf('set_nickname').map((c) => c.args.nickname)).toEqual(shown === 'Mochi' ? ['Mochi'] : [])
  })

  it('keeps what it had when a read fails, and the addresses as ip and interface texts', async () => {
    fake.on('get_local_ips', () => [{ ip: '192.0.2.7', iface: 'lan0' }, { iface: 'lan1' }])
    fake.on('get_device_info', () => device('self'))
    const profile = useProfileStore()
    await profile.loadAddresses()
    await profile.loadDevice()
    fake.on('get_local_ips', () => Promise.reject('gone'))
    fake.on('get_device_info', () => Promise.reject('gone'))
    await expect(profile.loadAddresses()).rejects.toBe('gone')
    await expect(profile.loadDevice()).rejects.toBe('gone')
    expect(profile.addresses).toEqual([
      { ip: '192.0.2.7', iface: 'lan0' },
      { ip: '', iface: 'lan1' },
    ])
    expect(profile.device?.id).toBe('self')
  })
})
