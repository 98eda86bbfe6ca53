// Unread messages per peer device. The store listens to "unread-changed"
// itself; the page seeds it once at start-up.

import { ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke, listen, type Unlisten } from '../ipc'
import type { UnreadEntry } from '../lib/records'

export const UNREAD_CHANGED = 'unread-changed'

function isEntry(value: unknown): value is UnreadEntry {
  const e = value as Partial<UnreadEntry> | null
  return typeof e?.device_id === 'string' && typeof e.count === 'number' && Number.isFinite(e.count)
}

export const useUnreadStore = defineStore('unread', () => {
  const counts = ref<Record<string, number>>({})
  let subscription: Unlisten | null = null
  let subscribing: Promise<void> | null = null

  function setCount(deviceId: string, count: number): void {
    counts.value = { ...counts.value, [deviceId]: count }
  }

  /** Listens once for the life of the page; a later call does nothing. */
  function subscribe(): Promise<void> {
    if (subscription) return Promise.resolve()
    subscribing ??= listen<unknown>(UNREAD_CHANGED, ({ payload }) => {
      if (isEntry(payload)) setCount(payload.device_id, payload.count)
      else console.warn('[unread] ignored unread-changed with payload:', payload)
    }).then(
      (off) => {
        subscription = off
      },
      (err) => {
        subscribing = null
        console.warn('[unread] subscribe failed:', err)
      },
    )
    return subscribing
  }

  async function seed(): Promise<void> {
    try {
      const entries = await invoke<unknown>('list_unread')
      if (!Array.isArray(entries)) throw 'invalid reply to list_unread'
      const next: Record<string, number> = {}
      for (const entry of entries) if (isEntry(entry)) next[entry.device_id] = entry.count
      counts.value = next
    } catch (err) {
      console.warn('[unread] seed failed:', err)
    }
  }

  function unreadFor(deviceId: string): number {
    return counts.value[deviceId] ?? 0
  }

  /** The local 0 stays even when the backend refuses. */
  async function markRead(deviceId: string): Promise<void> {
    if (!deviceId) return
    setCount(deviceId, 0)
    try {
      await invoke('mark_read', { peerDeviceId: deviceId })
    } catch (err) {
      console.warn('[unread] mark_read failed:', err)
    }
  }

  return { counts, subscribe, seed, unreadFor, markRead }
})
