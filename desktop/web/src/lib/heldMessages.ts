// Incoming messages the backend showed but could not store: held by the page
// and put back into the lists it loads, which come from the stored rows only.

import type { ChatMessage } from './records'

/** A message shown but not stored, with the peer device it came from when known. */
export interface HeldMessage {
  message: ChatMessage
  deviceId: string | null
}

/** The loaded list with the held messages of its conversation that it lacks, in time order. */
export function withHeld(list: ChatMessage[], held: HeldMessage[], belongs: (entry: HeldMessage) => boolean): ChatMessage[] {
  const loaded = new Set(list.map((m) => m.id))
  const missing = held.filter((entry) => belongs(entry) && !loaded.has(entry.message.id)).map((entry) => entry.message)
  if (missing.length === 0) return list
  // Stable: equal times keep the loaded order, then the held order.
  return [...list, ...missing].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0))
}
