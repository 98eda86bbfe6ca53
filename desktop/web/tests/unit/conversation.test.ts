import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { ref } from 'vue'
import { useConversation, type Panel } from '../../src/composables/useConversation'
import { useDiscoveryStore } from '../../src/stores/discovery'
import { useSessionStore } from '../../src/stores/session'
import { deferred, makeScriptedBridge } from './scriptedBridge'
import { device } from './fixtures'

const fake = makeScriptedBridge()
beforeAll(() => {
  ;(globalThis as Record<string, unknown>).__varrowickFakeBridge = fake.bridge
})

const flush = () => vi.advanceTimersByTimeAsync(0)
let dispose: (() => void) | null = null

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  fake.reset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})
afterEach(() => {
  dispose?.()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

function setUp(online: string[] = ['A', 'B']) {
  const activePanel = ref<Panel>('favorites')
  const conversation = useConversation({ activePanel, now: () => Date.now() })
  dispose = conversation.dispose
  useDiscoveryStore().devices = online.map((id) => device(id))
  return { conversation, activePanel, session: useSessionStore() }
}

describe('openConversation', () => {
  it('selects, marks read, loads, connects and shows connecting for at least 800 ms', async () => {
    const { conversation, activePanel, session } = setUp()
    fake.on('connect_to_device', () => new Promise((r) => setTimeout(() => r('sA'), 100)))
    const opened = conversation.openConversation(device('A'))
    expect([conversation.selectedDeviceId.value, activePanel.value]).toEqual(['A', 'contacts'])
    await vi.advanceTimersByTimeAsync(150)
    expect(fake.calls.map((c) => c.name).slice(0, 3)).toEqual(['mark_read', 'list_messages_by_device', 'connect_to_device'])
    expect(fake.callsOf('list_messages_by_device')[0].args).toEqual({ deviceId: 'A', limit: 30, offset: 0 })
    expect(session.activeSessionId).toBe('sA')
    expect(conversation.connecting.value).toBe(true)
    await vi.advanceTimersByTimeAsync(640)
    expect(conversation.connecting.value).toBe(true)
    await vi.advanceTimersByTimeAsync(20)
    expect(conversation.connecting.value).toBe(false)
    await opened

    // The same device with a session: nothing happens; forced, it opens again.
    const before = fake.calls.length
    await conversation.openConversation(device('A'))
    expect(fake.calls.length).toBe(before)
    void conversation.openConversation(device('A'), true)
    await flush()
    expect(fake.callsOf('list_messages_by_device')).toHaveLength(2)
  })

  it('a connect that takes 2 s shows connecting for 2 s', async () => {
    const { conversation } = setUp()
    fake.on('connect_to_device', () => new Promise((r) => setTimeout(() => r('sA'), 2000)))
    void conversation.openConversation(device('A'))
    await vi.advanceTimersByTimeAsync(1999)
    expect(conversation.connecting.value).toBe(true)
    await vi.advanceTimersByTimeAsync(2)
    expect(conversation.connecting.value).toBe(false)
  })

  it.each([
    ['success', true],
    ['failure', false],
  ])("drops A's late %s once B was selected; connecting and the error are B's", async (_, succeeds) => {
    const { conversation, session } = setUp(['A'])
    const a = deferred<string>()
    fake.on('connect_to_device', ({ device: d }) => ((d as { id: string }).id === 'A' ? a.promise : Promise.reject('Device unreachable: B')))
    void conversation.openConversation(device('A'))
    await flush()
    void conversation.openConversation(device('B'))
    await flush()
    expect(conversation.connectError.value).toBe('offline') // B is not online
    if (succeeds) a.resolve('sA')
    else a.reject('Device unreachable: A')
    await flush()
    expect([session.activeSessionId, session.activeDeviceId]).toEqual([null, 'B'])
    expect(conversation.connectError.value).toBe('offline')
    expect(conversation.connecting.value).toBe(true)
    await vi.advanceTimersByTimeAsync(800)
    expect(conversation.connecting.value).toBe(false)
  })

  it('a first page that fails to load ends the opening without a connect', async () => {
    const { conversation } = setUp()
    fake.on('list_messages_by_device', () => Promise.reject('Database error: locked'))
    await conversation.openConversation(device('A'))
    expect(fake.callsOf('connect_to_device')).toEqual([])
    expect(conversation.connecting.value).toBe(false)
  })

  it('deleting the open contact clears the selection and the error; another contact changes nothing', async () => {
    const { conversation, session } = setUp()
    fake.on('connect_to_device', () => Promise.reject('no'))
    void conversation.openConversation(device('A'))
    await vi.advanceTimersByTimeAsync(900)
    expect(conversation.connectError.value).toBe('disconnected')
    conversation.contactDeleted('B')
    expect(conversation.selectedDeviceId.value).toBe('A')
    conversation.contactDeleted('A')
    expect([conversation.selectedDevice.value, session.activeDeviceId, conversation.connectError.value]).toEqual([null, null, ''])
  })
})

describe('state-based reconnect', () => {
  async function openWithSession() {
    const env = setUp()
    fake.on('connect_to_device', () => 'sA')
    await vi.runAllTimersAsync()
    void env.conversation.openConversation(device('A'))
    await vi.advanceTimersByTimeAsync(900)
    expect(env.session.activeSessionId).toBe('sA')
    fake.reset()
    return env
  }

  it('after the session goes: attempts at 1 s, 3 s and 8 s, then the error follows the peer', async () => {
    const { conversation, session } = await openWithSession()
    const at: number[] = []
    const start = Date.now()
    fake.on('connect_to_device', () => {
      at.push(Date.now() - start)
      return Promise.reject('Device unreachable: refused')
    })
    session.setActiveSession(null)
    await vi.advanceTimersByTimeAsync(8500)
    expect(at).toEqual([1000, 3000, 8000])
    expect(conversation.connectError.value).toBe('disconnected')
    expect(console.warn).toHaveBeenCalledWith('state-based reconnect exhausted')
    // The error did change, so the reaction ran again and a new cycle started.
    await vi.advanceTimersByTimeAsync(1000)
    expect(at).toHaveLength(4)
  })

  it('stops when the peer goes offline, and a connect under way then changes nothing', async () => {
    const { conversation, session } = await openWithSession()
    const pending = deferred<string>()
    fake.on('connect_to_device', () => pending.promise)
    session.setActiveSession(null)
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.callsOf('connect_to_device')).toHaveLength(1)
    useDiscoveryStore().devices = []
    await flush()
    pending.resolve('sA2')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(fake.callsOf('connect_to_device')).toHaveLength(1)
    expect(session.activeSessionId).toBeNull()
    expect(conversation.connectError.value).toBe('')
  })

  it('a success makes the session active and clears the error', async () => {
    const { conversation, session } = await openWithSession()
    fake.on('connect_to_device', () => 'sA3')
    session.setActiveSession(null)
    await vi.advanceTimersByTimeAsync(1100)
    expect(session.activeSessionId).toBe('sA3')
    expect(conversation.connectError.value).toBe('')
  })
})
