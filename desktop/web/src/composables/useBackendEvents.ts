// The page's one reaction to the backend's events: keeps the stores in step,
// accepts offers by itself when the user turned automatic saving on, redials
// the open conversation after its session drops, and pushes the unread total
// to the dock badge and the tray.
//
// Installed once by the root view: the badge reaction at once, everything
// else by start() when the view is mounted; dispose() releases it all.

import { computed, watch, type Ref } from 'vue'
import { invoke, listen, type Unlisten } from '../ipc'
import { SHELL_EVENTS, type FocusChangedPayload } from '../ipc/events'
import { shouldAutoAccept } from '../lib/autoAccept'
import { isNotSaved, payloadObject, payloadTaskId } from '../lib/messagePayload'
import { OPEN_STATUSES, readStatus, TERMINAL_STATUSES, type MessageStatus } from '../lib/messageStatus'
import { parseProgress } from '../lib/transferProgress'
import { sleep } from '../lib/sleep'
import { unreadTotal } from '../lib/unreadTotal'
import { useDiscoveryStore } from '../stores/discovery'
import { useSessionStore } from '../stores/session'
import { useSettingsStore } from '../stores/settings'
import { useTransferStore } from '../stores/transfer'
import { useUnreadStore } from '../stores/unread'

export type ConnectError = '' | 'disconnected' | 'offline'

export interface BackendEventsOptions {
  connecting: Ref<boolean>
  connectError: Ref<ConnectError>
  /** Where key and mouse presses are heard (the window). */
  target?: EventTarget
}

/** The events subscribed here, in the order they are subscribed. */
export const BACKEND_EVENTS = [
  'device-discovered',
  'device-lost',
  'new-session',
  'session-disconnected',
  'incoming-message',
  'file-response',
  'transfer-progress',
  'message-updated',
  'slot-reconnecting',
  'slot-reconnected',
  'slot-reconnect-failed',
  'task-queued',
  'task-dequeued',
  'transfer-stalled',
] as const
export type BackendEvent = (typeof BACKEND_EVENTS)[number]

/** Waits before the redial steps after the open conversation's session dropped. */
export const DROP_RECONNECT_WAITS_MS = [1000, 3000, 10000] as const
/** A finished task's live entry stays this long. */
export const COMPLETED_REMOVAL_MS = 1500

/** The code of the one failed start the backend does not announce a status for. */
const START_FAILED_CODE = 'FILE_WRITE_FAILED'

type Fields = Record<string, unknown>
const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const ignore = () => {}

export function useBackendEvents(options: BackendEventsOptions) {
  const { connectError } = options
  const discovery = useDiscoveryStore()
  const session = useSessionStore()
  const settings = useSettingsStore()
  const transfer = useTransferStore()
  const unread = useUnreadStore()

  const handles: Unlisten[] = []
  const acceptedTasks = new Set<string>()
  const timers = new Set<ReturnType<typeof setTimeout>>()
  const disposal = new AbortController()
  let attention = false
  let started = false
  const target = options.target ?? (typeof window !== 'undefined' ? window : undefined)

  // Unread total: pushed at installation and whenever it changes.
  const total = computed(() => unreadTotal(unread.counts, discovery.contacts))
  const stopTotal = watch(
    total,
    (count) => {
      invoke('update_badge_count', { count }).catch(ignore)
      invoke('update_tray_tooltip', { count }).catch(ignore)
    },
    { immediate: true },
  )

  function diag(tag: string, payload: string): void {
    invoke('log_diag', { tag, payload }).catch(ignore)
  }

  function isOnline(deviceId: string) {
    return discovery.contacts.find((c) => c.device.id === deviceId && c.isOnline)
  }

  /** The open conversation's session: the active one, or one announced for the active device. */
  function isOpenSession(sessionId: string): boolean {
    if (sessionId !== '' && sessionId === session.activeSessionId) return true
    const device = session.activeDeviceId
    return !!device && session.incomingSessions.some((e) => e.sessionId === sessionId && e.deviceId === device)
  }

  async function autoAccept(sessionId: string, messageId: string, payload: string, warning: string): Promise<void> {
    if (!settings.loaded) await settings.load()
    if (!shouldAutoAccept({ msg_type: 'file', status: 'received', payload }, settings)) return
    const taskId = payloadTaskId(payload)
    if (taskId === null || acceptedTasks.has(taskId)) return
    acceptedTasks.add(taskId)
    try {
      await invoke('respond_to_file', { sessionId, taskId, accept: true })
    } catch (err) {
      acceptedTasks.delete(taskId)
      console.warn(warning, err)
      return
    }
    // The command marks the offer's rows without announcing them.
    session.updateMessageStatus(messageId, 'sending')
    await session.refreshSessions().catch(ignore)
  }

  function onNewSession(p: Fields): void {
    const sessionId = text(p.session_id)
    const deviceId = text(p.device_id)
    diag(
      'new-session',
      JSON.stringify({
        session_id: sessionId,
        device_id: deviceId,
        activeDeviceId: session.activeDeviceId ?? null,
        activeSessionId: session.activeSessionId ?? null,
        connectError: connectError.value,
      }),
    )
    if (!sessionId || !deviceId) return
    session.registerIncomingSession(sessionId, deviceId, text(p.device_ip))
    session.refreshSessions().catch(ignore)
    discovery.refreshDevices().catch(ignore)
    discovery.refreshRecentDevices().catch(ignore)
    const match = session.activeDeviceId === deviceId
    if (match && !session.activeSessionId) {
      session.setActiveSession(sessionId, deviceId)
      connectError.value = ''
      diag('new-session', `auto-heal promoted session_id=${sessionId} for active device, cleared offline banner`)
    } else {
      diag('new-session', `auto-heal SKIPPED \u2014 activeDeviceId=${session.activeDeviceId ?? null} match=${match} activeSessionId=${session.activeSessionId ?? null}`)
    }
  }

  async function redialAfterDrop(deviceId: string): Promise<void> {
    for (let step = 0; step < DROP_RECONNECT_WAITS_MS.length; step++) {
      if (!(await sleep(DROP_RECONNECT_WAITS_MS[step], disposal.signal))) return
      if (session.activeDeviceId !== deviceId || session.activeSessionId) return
      const contact = isOnline(deviceId)
      if (!contact) continue
      const last = step === DROP_RECONNECT_WAITS_MS.length - 1
      try {
        const sessionId = await invoke<unknown>('connect_to_device', { device: contact.device })
        if (typeof sessionId !== 'string' || sessionId === '') throw 'invalid reply to connect_to_device'
        if (session.activeDeviceId !== deviceId) return
        session.setActiveSession(sessionId, deviceId)
        session.recordSessionIp(sessionId, contact.device.ip)
        connectError.value = ''
        return
      } catch (err) {
        if (!last) continue
        console.warn('auto-reconnect exhausted retry budget', err)
        if (!session.activeSessionId && !isOnline(deviceId)) connectError.value = 'offline'
      }
    }
  }

  function onSessionDisconnected(p: Fields): void {
    const sessionId = text(p.session_id)
    const wasActive = sessionId !== '' && sessionId === session.activeSessionId
    diag('session-disconnected', JSON.stringify({ session_id: sessionId, wasActive, activeDeviceId: session.activeDeviceId ?? null }))
    session.removeIncomingSession(sessionId)
    if (wasActive) {
      session.setActiveSession(null)
      connectError.value = 'disconnected'
      if (session.activeDeviceId) void redialAfterDrop(session.activeDeviceId)
    }
    session.refreshSessions().catch(ignore)
    session.reloadActiveMessages().catch(ignore)
  }

  function onIncomingMessage(p: Fields): void {
    const sessionId = text(p.session_id)
    const messageId = text(p.message_id)
    const msgType = text(p.msg_type)
    const payload = text(p.payload)
    const isFile = msgType === 'file'
    const parsed = payloadObject(payload)
    // Shown, but its row could not be stored: an offer the backend refused,
    // any other message held until it is stored.
    const notSaved = isNotSaved(parsed)
    const taskId = isFile ? payloadTaskId(parsed) : null
    if (taskId !== null) transfer.clearTimings(taskId)
    // The backend keeps "auto_accept" only when it accepts the offer itself.
    const peerRequested = isFile && parsed?.auto_accept === true
    const accepting = !notSaved && (peerRequested || shouldAutoAccept({ msg_type: msgType, status: 'received', payload }, settings))
    const status: MessageStatus = accepting ? 'sending' : 'received'
    if (isFile && !peerRequested && !notSaved) {
      void autoAccept(sessionId, messageId, payload, 'auto-save respond_to_file failed:')
    }

    const device = session.findDeviceIdForSession(sessionId)
    if (device) session.rememberSessionDevice(sessionId, device)
    if (!session.sessionToDeviceIp[sessionId]) {
      const announced = session.incomingSessions.find((e) => e.sessionId === sessionId)
      if (announced) session.recordSessionIp(sessionId, announced.deviceIp)
    }

    const open = isOpenSession(sessionId) || (!!device && device === session.activeDeviceId)
    const message = {
      id: messageId,
      session_id: sessionId,
      msg_type: msgType,
      payload,
      status,
      created_at: text(p.created_at),
      direction: 'incoming',
    }
    if (notSaved && messageId) session.holdUnsaved(message, device ?? (text(p.device_id) || null))
    if (open && messageId) {
      session.appendMessage(message)
      if (device && attention) void unread.markRead(device)
    }
    discovery.refreshDevices().catch(ignore)
    discovery.refreshRecentDevices().catch(ignore)
    session.refreshSessions().catch(ignore)
  }

  function onFileResponse(p: Fields): void {
    const taskId = text(p.task_id)
    const ended = p.cancelled === true || p.failed === true
    if (ended && taskId) {
      transfer.markFinished(taskId)
      transfer.removeTask(taskId)
    }
    // Every status the backend writes comes with its message-updated, but
    // one: a send that could not start after the peer accepted it has its
    // rows marked failed in silence.
    if (taskId && p.failed === true && p.code === START_FAILED_CODE && isOpenSession(text(p.session_id))) {
      session.updateStatusByTaskId(taskId, 'failed')
    }
    if (ended) session.refreshSessions().catch(ignore)
  }

  function onProgress(payload: unknown): void {
    const progress = parseProgress(payload)
    if (!progress) return
    transfer.updateProgress(progress)
    // The message's own status comes with message-updated: the last bytes
    // may still fail their check on the receiving side.
    if (progress.totalBytes > 0 && progress.bytesSent >= progress.totalBytes) {
      transfer.markFinished(progress.taskId)
      const timer = setTimeout(() => {
        timers.delete(timer)
        transfer.removeTask(progress.taskId)
      }, COMPLETED_REMOVAL_MS)
      timers.add(timer)
    }
  }

  function onMessageUpdated(p: Fields): void {
    const messageId = text(p.message_id)
    const status = readStatus(p.status)
    const payload = typeof p.payload === 'string' ? p.payload : undefined
    session.updateMessageStatus(messageId, status, payload)
    if (payloadObject(payload) === null) return
    const taskId = payloadTaskId(payload)
    if (taskId !== null && TERMINAL_STATUSES.has(status)) transfer.markFinished(taskId)
    if (taskId !== null && OPEN_STATUSES.has(status) && transfer.getTimings(taskId)?.finishedAtMs != null) {
      transfer.clearTimings(taskId)
    }
    if (status === 'received') {
      void autoAccept(text(p.session_id), messageId, payload!, 'deferred auto-save respond_to_file failed:')
    }
  }

  const reactions: Record<BackendEvent, (payload: unknown) => void> = {
    'device-discovered': () => discovery.refreshDevices().catch(ignore),
    'device-lost': () => {
      discovery.refreshDevices().catch(ignore)
      discovery.refreshRecentDevices().catch(ignore)
    },
    'new-session': (p) => onNewSession(p as Fields),
    'session-disconnected': (p) => onSessionDisconnected(p as Fields),
    'incoming-message': (p) => onIncomingMessage(p as Fields),
    'file-response': (p) => onFileResponse(p as Fields),
    'transfer-progress': onProgress,
    'message-updated': (p) => onMessageUpdated(p as Fields),
    'slot-reconnecting': (p) => session.markSessionReconnecting(text((p as Fields).session_id)),
    'slot-reconnected': (p) => session.clearSessionReconnecting(text((p as Fields).session_id)),
    'slot-reconnect-failed': (p) => session.clearSessionReconnecting(text((p as Fields).session_id)),
    'task-queued': (p) => {
      const { task_id, position } = p as Fields
      if (typeof task_id === 'string' && typeof position === 'number') transfer.setQueued(task_id, position)
    },
    'task-dequeued': (p) => transfer.clearQueued(text((p as Fields).task_id)),
    'transfer-stalled': (p) => transfer.setStalled(text((p as Fields).task_id)),
  }

  function onFocusChanged(payload: FocusChangedPayload | null): void {
    if (payload?.focused !== true) {
      if (payload?.focused === false) attention = false
      return
    }
    discovery.refreshDevices().catch((err) => console.warn('onFocus refreshDevices failed:', err))
    discovery.refreshRecentDevices().catch((err) => console.warn('onFocus refreshRecentDevices failed:', err))
    session.refreshSessions().catch((err) => console.warn('onFocus refreshSessions failed:', err))
  }

  function onPress(): void {
    if (attention) return
    attention = true
    if (session.activeDeviceId) void unread.markRead(session.activeDeviceId)
  }

  /** Keeps a handle, or releases it at once when the page has gone meanwhile. */
  function keep(off: Unlisten): void {
    if (disposal.signal.aborted) off()
    else handles.push(off)
  }

  async function start(): Promise<void> {
    if (started) return
    started = true
    try {
      keep(await listen<FocusChangedPayload | null>(SHELL_EVENTS.focusChanged, ({ payload }) => onFocusChanged(payload)))
    } catch (err) {
      console.warn('failed to subscribe to window focus:', err)
    }
    if (disposal.signal.aborted) return
    target?.addEventListener('mousedown', onPress, true)
    target?.addEventListener('keydown', onPress, true)
    for (const name of BACKEND_EVENTS) {
      if (disposal.signal.aborted) return
      try {
        keep(await listen<unknown>(name, ({ payload }) => reactions[name](payload)))
      } catch (err) {
        console.warn(`failed to subscribe to ${name}:`, err)
      }
    }
  }

  function dispose(): void {
    disposal.abort()
    stopTotal()
    for (const off of handles.splice(0)) off()
    for (const timer of timers) clearTimeout(timer)
    timers.clear()
    target?.removeEventListener('mousedown', onPress, true)
    target?.removeEventListener('keydown', onPress, true)
  }

  return { start, dispose, unreadTotal: total, hasAttention: () => attention }
}
