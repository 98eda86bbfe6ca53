// The page's own acceptance of an offer: only when the user turned automatic
// saving on. A peer's request to be accepted is never enough here.

import { payloadObject } from './messagePayload'
import type { MessageStatus } from './messageStatus'

export interface AutoAcceptSettings {
  loaded: boolean
  autoSave: boolean
}

export interface OfferLike {
  msg_type: string
  status: MessageStatus
  payload: string
}

export function shouldAutoAccept(message: OfferLike, settings: AutoAcceptSettings): boolean {
  if (!settings.loaded || !settings.autoSave) return false
  if (message.msg_type !== 'file' || message.status !== 'received') return false
  const payload = payloadObject(message.payload)
  if (!payload || typeof payload.task_id !== 'string' || payload.task_id === '') return false
  return payload.is_folder !== true || payload.manifest_ready === true
}
