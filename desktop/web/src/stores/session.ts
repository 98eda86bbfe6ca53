// Conversations: the stored sessions, the open conversation with its loaded
// messages, the sessions the backend announced, and worker slots being
// redialled. Failures of commands reach the caller and change nothing.
//
// Incoming messages the backend could not store (they carry the not-saved
// mark) are not in any list it returns: they are held here too and put back
// into every list loaded for their conversation, until an update without the
// mark says the row is stored.

import { ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke } from '../ipc'
import { isNotSaved, parseMessagePayload, parseUpdatedPayload, payloadTaskId } from '../lib/messagePayload'
import type { ChatMessage, DeviceInfo, MessageRecord, SessionRecord, WireMessageRecord } from '../lib/records'
import { readStatus, type MessageStatus } from '../lib/messageStatus'
import type { ConnectByIpReply } from '../lib/contactsPanel'
import { withHeld, type HeldMessage } from '../lib/heldMessages'

export const FIRST_PAGE = 30

export interface IncomingSession {
  sessionId: string
  deviceId: string
  deviceIp: string
}

async function list<T>(name: string, args?: Record<string, unknown>): Promise<T[]> {
  const result = await invoke<unknown>(name, args)
  if (!Array.isArray(result)) throw `invalid reply to ${name}`
  return result as T[]
}

const parseAll = (messages: WireMessageRecord[]): ChatMessage[] => messages.map((m) => parseMessagePayload({ ...m, status: readStatus(m.status) }))

export const useSessionStore = defineStore('session', () => {
  const sessions = ref<SessionRecord[]>([])
  const activeSessionId = ref<string | null>(null)
  const activeDeviceId = ref<string | null>(null)
  const messages = ref<ChatMessage[]>([])
  const incomingSessions = ref<IncomingSession[]>([])
  const sessionToDeviceIp = ref<Record<string, string>>({})
  const reconnectingSessions = ref<Record<string, true>>({})
  const sessionDevices = new Map<string, string>()
  const held = ref<HeldMessage[]>([])
  /** Counts every message held so far: a view tells the user of each new one. */
  const notSavedCount = ref(0)

  async function refreshSessions(): Promise<void> {
    sessions.value = await list<SessionRecord>('list_sessions')
  }

  function recordSessionIp(sessionId: string, ip: string): void {
    sessionToDeviceIp.value = { ...sessionToDeviceIp.value, [sessionId]: ip }
  }

  function registerIncomingSession(sessionId: string, deviceId: string, deviceIp: string): void {
    incomingSessions.value = [...incomingSessions.value.filter((e) => e.deviceId !== deviceId && e.deviceIp !== deviceIp), { sessionId, deviceId, deviceIp }]
    recordSessionIp(sessionId, deviceIp)
  }

  function removeIncomingSession(sessionId: string): void {
    if (!incomingSessions.value.some((e) => e.sessionId === sessionId)) return
    incomingSessions.value = incomingSessions.value.filter((e) => e.sessionId !== sessionId)
  }

  /** Dials the device and returns the session id; the caller makes it active once it knows it is still wanted. */
  async function connectToDevice(device: DeviceInfo): Promise<string> {
    const sessionId = await invoke<unknown>('connect_to_device', { device })
    if (typeof sessionId !== 'string' || sessionId === '') throw 'invalid reply to connect_to_device'
    recordSessionIp(sessionId, device.ip)
    await refreshSessions()
    return sessionId
  }

  /** Dials a device by address; the reply names the session and, when known, the device. */
  const connectByIp = (ip: string, port: number | null) => invoke<ConnectByIpReply>('connect_by_ip', { ip, port })

  async function loadMessages(sessionId: string, limit = FIRST_PAGE, offset = 0): Promise<void> {
    const loaded = parseAll(await list<WireMessageRecord>('list_messages', { sessionId, limit, offset }))
    messages.value = withHeld(loaded, held.value, (entry) => entry.message.session_id === sessionId)
  }

  async function loadMessagesByDevice(deviceId: string, limit = FIRST_PAGE, offset = 0): Promise<void> {
    const loaded = parseAll(await list<WireMessageRecord>('list_messages_by_device', { deviceId, limit, offset }))
    messages.value = withHeld(loaded, held.value, (entry) => entry.deviceId === deviceId)
  }

  /** Keeps a message shown with the not-saved mark until it is stored. */
  function holdUnsaved(message: MessageRecord | ChatMessage, deviceId: string | null): void {
    const parsed = parseMessagePayload(message)
    held.value = [...held.value.filter((entry) => entry.message.id !== parsed.id), { message: parsed, deviceId }]
    notSavedCount.value++
  }

  /** Puts the next older page in front; true when more may follow. */
  async function loadOlderMessagesByDevice(deviceId: string, limit = FIRST_PAGE): Promise<boolean> {
    const owner = activeDeviceId.value
    const page = await list<WireMessageRecord>('list_messages_by_device', { deviceId, limit, offset: messages.value.length })
    // Another conversation opened meanwhile: its list gets none of this one's messages.
    if (activeDeviceId.value !== owner) return false
    if (page.length === 0) return false
    const loaded = new Set(messages.value.map((m) => m.id))
    const fresh = page.filter((m) => !loaded.has(m.id))
    if (fresh.length === 0) return false
    messages.value = [...parseAll(fresh), ...messages.value]
    return page.length >= limit
  }

  async function reloadActiveMessages(): Promise<void> {
    if (activeDeviceId.value) await loadMessagesByDevice(activeDeviceId.value)
    else if (activeSessionId.value) await loadMessages(activeSessionId.value)
  }

  async function sendText(sessionId: string, text: string, quote?: unknown): Promise<void> {
    await invoke('send_text', { sessionId, text, quote: quote ?? null })
    if (activeDeviceId.value) await loadMessagesByDevice(activeDeviceId.value)
    else await loadMessages(sessionId)
  }

  /** With a device that differs from the open one the messages go; with a session alone they stay. */
  function setActiveSession(sessionId: string | null, deviceId?: string | null): void {
    if (deviceId !== undefined && deviceId !== activeDeviceId.value) messages.value = []
    activeSessionId.value = sessionId
    if (deviceId !== undefined) activeDeviceId.value = deviceId
  }

  function appendMessage(message: MessageRecord | ChatMessage): void {
    const parsed = parseMessagePayload(message)
    const index = messages.value.findIndex((m) => m.id === parsed.id)
    messages.value = index >= 0 ? messages.value.map((m, i) => (i === index ? parsed : m)) : [...messages.value, parsed]
  }

  function updateMessageStatus(messageId: string, status: MessageStatus, payload?: string): boolean {
    // A held message is stored once an update comes without the mark.
    const heldIndex = held.value.findIndex((entry) => entry.message.id === messageId)
    if (heldIndex >= 0) {
      if (typeof payload === 'string' && !isNotSaved(payload)) {
        held.value = held.value.filter((_, i) => i !== heldIndex)
      } else {
        const entry = held.value[heldIndex]
        const message = { ...entry.message, status, ...(typeof payload === 'string' ? { payload, payloadParsed: parseUpdatedPayload(payload) } : {}) }
        held.value = held.value.map((e, i) => (i === heldIndex ? { ...entry, message } : e))
      }
    }
    const index = messages.value.findIndex((m) => m.id === messageId)
    if (index < 0) return false
    const old = messages.value[index]
    let copy: ChatMessage = { ...old, status }
    if (typeof payload === 'string' && payload !== old.payload) {
      copy = { ...copy, payload, payloadParsed: parseUpdatedPayload(payload) }
    }
    messages.value = messages.value.map((m, i) => (i === index ? copy : m))
    return true
  }

  function updateStatusByTaskId(taskId: string, status: MessageStatus): number {
    let changed = 0
    const next = messages.value.map((m) => {
      if (m.msg_type !== 'file' || payloadTaskId(m.payloadParsed) !== taskId) return m
      changed++
      return { ...m, status }
    })
    if (changed > 0) messages.value = next
    return changed
  }

  // The page's own stand-ins for messages it is still sending.
  function addPlaceholders(list: ChatMessage[]): void {
    messages.value = [...messages.value, ...list]
  }

  function removeMessage(id: string): void {
    if (messages.value.some((m) => m.id === id)) messages.value = messages.value.filter((m) => m.id !== id)
  }

  /** The stand-in becomes the stored message: its id and task id. */
  function settlePlaceholder(tempId: string, sent: { message_id: string; task_id: string }): void {
    const index = messages.value.findIndex((m) => m.id === tempId)
    if (index < 0) return
    const old = messages.value[index]
    const payloadParsed = { ...(old.payloadParsed as Record<string, unknown>), task_id: sent.task_id }
    const copy = { ...old, id: sent.message_id, payload: JSON.stringify(payloadParsed), payloadParsed }
    messages.value = messages.value.map((m, i) => (i === index ? copy : m))
  }

  function findDeviceIdForSession(sessionId: string): string | null {
    const incoming = incomingSessions.value.find((e) => e.sessionId === sessionId)
    if (incoming) return incoming.deviceId
    const stored = sessions.value.find((s) => s.id === sessionId)
    if (stored) return stored.peer_device_id
    return sessionDevices.get(sessionId) ?? null
  }

  function rememberSessionDevice(sessionId: string, deviceId: string): void {
    if (sessionId && deviceId) sessionDevices.set(sessionId, deviceId)
  }

  function markSessionReconnecting(sessionId: string): void {
    reconnectingSessions.value = { ...reconnectingSessions.value, [sessionId]: true }
  }

  function clearSessionReconnecting(sessionId: string): void {
    if (!(sessionId in reconnectingSessions.value)) return
    const next = { ...reconnectingSessions.value }
    delete next[sessionId]
    reconnectingSessions.value = next
  }

  function isSessionReconnecting(sessionId: string): boolean {
    return !!sessionId && reconnectingSessions.value[sessionId] === true
  }

  return {
    sessions,
    activeSessionId,
    activeDeviceId,
    messages,
    incomingSessions,
    sessionToDeviceIp,
    reconnectingSessions,
    held,
    notSavedCount,
    holdUnsaved,
    refreshSessions,
    registerIncomingSession,
    removeIncomingSession,
    recordSessionIp,
    connectToDevice,
    connectByIp,
    sendText,
    loadMessages,
    loadMessagesByDevice,
    loadOlderMessagesByDevice,
    setActiveSession,
    reloadActiveMessages,
    appendMessage,
    updateMessageStatus,
    updateStatusByTaskId,
    addPlaceholders,
    removeMessage,
    settlePlaceholder,
    findDeviceIdForSession,
    rememberSessionDevice,
    markSessionReconnecting,
    clearSessionReconnecting,
    isSessionReconnecting,
  }
})
