// The open conversation of the root view: selecting a device, connecting to
// it with a `connecting` state shown for at least 800 ms, and the reconnect
// that follows the peer's state while the conversation has no session.
//
// Each opening takes a selection token; work of an older opening drops its
// results. Each reconnect cycle has a cancellation signal; a cancelled cycle,
// or one whose device is no longer selected, applies nothing.

import { computed, ref, shallowRef, watch, type Ref } from 'vue'
import type { DeviceInfo } from '../lib/records'
import { sleep } from '../lib/sleep'
import { useDiscoveryStore } from '../stores/discovery'
import { useSessionStore } from '../stores/session'
import { useUnreadStore } from '../stores/unread'
import type { ConnectError } from './useBackendEvents'

export type Panel = 'contacts' | 'favorites'

export const MIN_CONNECTING_MS = 800
export const RECONNECT_DELAY_MS = 1000
/** Extra waits before the three attempts of a reconnect cycle. */
export const RECONNECT_WAITS_MS = [0, 2000, 5000] as const

export interface ConversationOptions {
  activePanel: Ref<Panel>
  /** A monotonic clock in ms. */
  now?: () => number
}

export function useConversation(options: ConversationOptions) {
  const { activePanel } = options
  const now = options.now ?? (() => performance.now())
  const discovery = useDiscoveryStore()
  const session = useSessionStore()
  const unread = useUnreadStore()

  const selectedDeviceId = ref<string | null>(null)
  const snapshot = shallowRef<DeviceInfo | null>(null)
  const connecting = ref(false)
  const connectError = ref<ConnectError>('')
  let selectionToken = 0
  let cycle: AbortController | null = null

  /** The live record of the selected device, or the one handed over when the list lacks it. */
  const selectedDevice = computed<DeviceInfo | null>(() => {
    const id = selectedDeviceId.value
    if (id === null) return null
    return discovery.contacts.find((c) => c.device.id === id)?.device ?? snapshot.value
  })
  const peerOnline = computed(() => {
    const id = selectedDeviceId.value
    return id !== null && discovery.contacts.some((c) => c.device.id === id && c.isOnline)
  })

  const offlineOrDisconnected = (): ConnectError => (peerOnline.value ? 'disconnected' : 'offline')

  async function openConversation(device: DeviceInfo, force = false): Promise<void> {
    if (!force && selectedDeviceId.value === device.id && session.activeSessionId) return
    const token = ++selectionToken
    const current = () => token === selectionToken

    selectedDeviceId.value = device.id
    snapshot.value = device
    activePanel.value = 'contacts'
    void unread.markRead(device.id)
    session.setActiveSession(null, device.id)
    try {
      await session.loadMessagesByDevice(device.id)
    } catch (err) {
      console.error('Failed to load messages:', err)
      if (current()) connecting.value = false
      return
    }
    if (!current()) return

    connecting.value = true
    connectError.value = ''
    const started = now()
    try {
      const sessionId = await session.connectToDevice(device)
      if (current()) session.setActiveSession(sessionId, device.id)
    } catch (err) {
      if (current()) {
        console.error('Failed to connect:', err)
        connectError.value = offlineOrDisconnected()
      }
    }
    if (!current()) return
    const rest = MIN_CONNECTING_MS - (now() - started)
    if (rest > 0) await sleep(rest)
    if (current()) connecting.value = false
  }

  async function reconnectCycle(signal: AbortSignal, device: DeviceInfo): Promise<void> {
    if (!(await sleep(RECONNECT_DELAY_MS, signal))) return
    for (let attempt = 1; attempt <= RECONNECT_WAITS_MS.length; attempt++) {
      if (!(await sleep(RECONNECT_WAITS_MS[attempt - 1], signal))) return
      if (signal.aborted || session.activeSessionId || selectedDeviceId.value !== device.id || !peerOnline.value) return
      try {
        const sessionId = await session.connectToDevice(device)
        if (!signal.aborted && selectedDeviceId.value === device.id) {
          session.setActiveSession(sessionId, device.id)
          connectError.value = ''
        }
        return
      } catch (err) {
        console.debug(`reconnect attempt ${attempt}/${RECONNECT_WAITS_MS.length} failed`, err)
      }
    }
    console.warn('state-based reconnect exhausted')
    if (!signal.aborted) connectError.value = offlineOrDisconnected()
  }

  // The state-based reconnect: runs after the view has followed each change.
  const stopReconnect = watch(
    [peerOnline, () => session.activeSessionId, connectError],
    () => {
      cycle?.abort()
      cycle = null
      const device = selectedDevice.value
      if (!device || !peerOnline.value) return
      if (session.activeSessionId) {
        if (connectError.value !== '') connectError.value = ''
        return
      }
      if (connecting.value) return
      cycle = new AbortController()
      void reconnectCycle(cycle.signal, device)
    },
    { flush: 'post' },
  )

  /** The contact list deleted a device: when it is the open one, nothing stays selected. */
  function contactDeleted(deviceId: string): void {
    if (deviceId !== selectedDeviceId.value) return
    selectionToken++
    selectedDeviceId.value = null
    snapshot.value = null
    session.setActiveSession(null, null)
    connecting.value = false
    connectError.value = ''
  }

  function dispose(): void {
    stopReconnect()
    cycle?.abort()
    cycle = null
    selectionToken++
  }

  return {
    selectedDeviceId,
    selectedDevice,
    peerOnline,
    connecting,
    connectError,
    openConversation,
    contactDeleted,
    dispose,
  }
}
