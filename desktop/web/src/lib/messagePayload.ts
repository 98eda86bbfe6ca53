// Reading a message's payload text. A payload that cannot be read never fails
// an operation: it shows as {__corrupted__: true}.

import type { MessageRecord, Payload } from './records'

export const CORRUPTED_PAYLOAD = '__corrupted__'

function corrupted(): Payload {
  return { [CORRUPTED_PAYLOAD]: true }
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

/** A loaded message with `payloadParsed`: an object or array as it is, any other
 *  JSON value as an empty object, text that is not JSON as corrupted. A message
 *  that already has `payloadParsed` comes back unchanged; the input is never changed. */
export function parseMessagePayload<M extends Partial<MessageRecord> & { payloadParsed?: Payload }>(message: M): M & { payloadParsed: Payload } {
  if (message.payloadParsed !== undefined) return message as M & { payloadParsed: Payload }
  const parsed = parseJson(typeof message.payload === 'string' ? message.payload : '')
  let payloadParsed: Payload
  if (!parsed.ok) payloadParsed = corrupted()
  else if (parsed.value !== null && typeof parsed.value === 'object') payloadParsed = parsed.value as Payload
  else payloadParsed = {}
  return { ...message, payloadParsed }
}

/** The payload of a status update: an object or array, anything else corrupted. */
export function parseUpdatedPayload(text: string): Payload {
  const parsed = parseJson(text)
  return parsed.ok && parsed.value !== null && typeof parsed.value === 'object' ? (parsed.value as Payload) : corrupted()
}

/** The payload as an object (not an array), or null. */
export function payloadObject(text: unknown): Record<string, unknown> | null {
  if (typeof text !== 'string') return null
  const parsed = parseJson(text)
  if (!parsed.ok || parsed.value === null || typeof parsed.value !== 'object' || Array.isArray(parsed.value)) return null
  return parsed.value as Record<string, unknown>
}

/** The payload's non-empty text `task_id`, or null. */
export function payloadTaskId(payload: unknown): string | null {
  const object = payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? payload : payloadObject(payload)
  const id = (object as Record<string, unknown> | null)?.task_id
  return typeof id === 'string' && id !== '' ? id : null
}

/** The mark the backend shows an incoming message with while its row could not be stored. */
export const NOT_SAVED_KEY = 'not_saved'

/** Whether the payload (parsed, or as text) carries the not-saved mark. */
export function isNotSaved(payload: unknown): boolean {
  const object = payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? payload : payloadObject(payload)
  return (object as Record<string, unknown> | null)?.[NOT_SAVED_KEY] === true
}
