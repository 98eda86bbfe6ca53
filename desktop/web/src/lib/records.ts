// Records as the backend sends them (field names as received), a message's
// status read into the page's status type.

import type { MessageStatus } from './messageStatus'

export interface DeviceInfo {
  id: string
  name: string
  platform: string
  ip: string
  port: number
  fingerprint: string
  nickname: string | null
  avatar: string | null
  is_pinned: boolean
  is_muted: boolean
  is_hidden: boolean
  remark: string | null
}

export interface SessionRecord {
  id: string
  peer_device_id: string
  last_message_at: string | null
  last_message_preview: string | null
}

/** A parsed payload: an object or an array, or {__corrupted__: true}. */
export type Payload = Record<string, unknown> | unknown[]

export interface MessageRecord {
  id: string
  session_id: string
  msg_type: string
  payload: string
  status: MessageStatus
  created_at: string
  direction: string
}

/** A message as a list command returns it, its status not yet read. */
export type WireMessageRecord = Omit<MessageRecord, 'status'> & { status: string }

export interface ChatMessage extends MessageRecord {
  payloadParsed: Payload
}

export interface ContactEntry {
  device: DeviceInfo
  isOnline: boolean
}

export interface UnreadEntry {
  device_id: string
  count: number
}
