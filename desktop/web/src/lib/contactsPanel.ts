// Rules of the contacts panel: the order of its rows, each row's last
// message and time label, the stored width, the manual connect's port and
// error text, the search results' titles and where the context menu opens.

import { errorText } from './errorText'
import type { ContactEntry, DeviceInfo, SessionRecord } from './records'

export interface LastMessage {
  preview: string
  time: string
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== ''

/** The preview and time of the device's latest session with a message; the first wins a tie. */
export function lastMessageOf(deviceId: string, sessions: readonly SessionRecord[]): LastMessage | null {
  let best: LastMessage | null = null
  let bestAt = -Infinity
  for (const s of sessions) {
    if (s.peer_device_id !== deviceId || !nonEmpty(s.last_message_at) || !nonEmpty(s.last_message_preview)) continue
    const at = Date.parse(s.last_message_at)
    const instant = Number.isNaN(at) ? -Infinity : at
    if (best === null || instant > bestAt) {
      best = { preview: s.last_message_preview, time: s.last_message_at }
      bestAt = instant
    }
  }
  return best
}

/**
 * The rows shown: hidden devices dropped; pinned first; rows with a last
 * message before rows without; the later message first (time texts compared
 * as text: the backend writes them in one format); without one, online first,
 * then by `name` in the locale-aware order. Equal rows keep the store's order.
 */
export function visibleContacts(
  contacts: readonly ContactEntry[],
  sessions: readonly SessionRecord[],
  compare: (a: string, b: string) => number = (a, b) => a.localeCompare(b),
): ContactEntry[] {
  const rows = contacts.filter((c) => c.device.is_hidden !== true).map((entry) => ({ entry, last: lastMessageOf(entry.device.id, sessions) }))
  rows.sort((a, b) => {
    const pa = a.entry.device.is_pinned === true
    const pb = b.entry.device.is_pinned === true
    if (pa !== pb) return pa ? -1 : 1
    if ((a.last === null) !== (b.last === null)) return a.last ? -1 : 1
    if (a.last && b.last) return a.last.time === b.last.time ? 0 : a.last.time > b.last.time ? -1 : 1
    if (a.entry.isOnline !== b.entry.isOnline) return a.entry.isOnline ? -1 : 1
    return compare(String(a.entry.device.name ?? ''), String(b.entry.device.name ?? ''))
  })
  return rows.map((r) => r.entry)
}

export type ListTime = { kind: 'time'; text: string } | { kind: 'yesterday' } | { kind: 'date'; text: string }

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`

/** The row's time label in local time: hour:minute today, "yesterday", else month/day. */
export function formatListTime(time: string, now: Date = new Date(), locale?: string): ListTime | null {
  const at = new Date(time)
  if (Number.isNaN(at.getTime())) return null
  if (dayKey(at) === dayKey(now)) {
    return { kind: 'time', text: at.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' }) }
  }
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1)
  if (dayKey(at) === dayKey(yesterday)) return { kind: 'yesterday' }
  return { kind: 'date', text: `${at.getMonth() + 1}/${at.getDate()}` }
}

export const WIDTH_KEY = 'contacts.sidebarWidth'
export const DEFAULT_WIDTH = 260
export const MIN_WIDTH = 180
export const MAX_WIDTH = 480

export function clampWidth(width: number): number {
  if (!Number.isFinite(width)) return DEFAULT_WIDTH
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(width)))
}

/** The stored width: a leading decimal integer; missing, unreadable or 0 gives the default. */
export function storedWidth(text: string | null): number {
  const n = text === null ? NaN : parseInt(text, 10)
  return clampWidth(Number.isNaN(n) || n === 0 ? DEFAULT_WIDTH : n)
}

/** The port to send: the leading decimal integer of the text, or null (the default port). */
export function parsePort(text: string): number | null {
  const trimmed = text.trim()
  if (trimmed === '') return null
  const n = parseInt(trimmed, 10)
  return Number.isNaN(n) || n === 0 ? null : n
}

export type ConnectErrorText = { key: 'contacts.selfConnect' | 'contacts.connectFailed' } | { text: string }

/** What the manual-connect dialog shows for a failed connect. */
export function connectErrorText(err: unknown): ConnectErrorText {
  const text = errorText(err)
  if (text.includes('SELF_CONNECT')) return { key: 'contacts.selfConnect' }
  return text === '' ? { key: 'contacts.connectFailed' } : { text }
}

export const MENU_WIDTH = 160
export const MENU_HEIGHT = 230
export const MENU_MARGIN = 8

/** The context menu's corner: kept 8 px off the window's right and bottom edges. */
export function menuPosition(x: number, y: number, innerWidth: number, innerHeight: number): { x: number; y: number } {
  return {
    x: Math.min(x, innerWidth - MENU_WIDTH - MENU_MARGIN),
    y: Math.min(y, innerHeight - MENU_HEIGHT - MENU_MARGIN),
  }
}

export interface SearchHit {
  id: string
  session_id: string
  msg_type: string
  payload: string
}

/** A search result's title; fileFallback is the text shown for a file without a name. */
export function searchTitle(hit: SearchHit, fileFallback: string): string {
  let parsed: unknown
  try {
    parsed = JSON.parse(hit.payload)
  } catch {
    return hit.payload
  }
  const field = (name: string) => (parsed !== null && typeof parsed === 'object' ? (parsed as Record<string, unknown>)[name] : undefined)
  if (hit.msg_type === 'text') {
    const text = field('text')
    return typeof text === 'string' ? text : hit.payload
  }
  if (hit.msg_type === 'file') {
    const name = field('file_name')
    return typeof name === 'string' ? name : fileFallback
  }
  return hit.payload
}

export interface ConnectByIpReply {
  session_id?: string
  device_id: string
  device_name: string
  device_platform: string
  device_ip: string
  device_port: number
}

/**
 * The device a manual connect opens. The reply names the dialled placeholder
 * ("manual_" and the address); the session it made is stored under the
 * peer's own id once the handshake is in. So the contact is the one the
 * session names, else the one online contact at that address, else a record
 * built from the reply.
 */
export function manualConnectTarget(reply: ConnectByIpReply, contacts: readonly ContactEntry[], sessions: readonly SessionRecord[]): DeviceInfo {
  const peer = sessions.find((s) => s.id === reply.session_id)?.peer_device_id
  const bySession = peer ? contacts.find((c) => c.device.id === peer) : undefined
  if (bySession) return bySession.device
  const atAddress = contacts.filter((c) => c.isOnline && c.device.ip === reply.device_ip)
  if (atAddress.length === 1) return atAddress[0].device
  return {
    id: reply.device_id,
    name: reply.device_name,
    platform: reply.device_platform,
    ip: reply.device_ip,
    port: reply.device_port,
    fingerprint: '',
    nickname: reply.device_name,
    avatar: null,
    is_pinned: false,
    is_muted: false,
    is_hidden: false,
    remark: null,
  }
}
