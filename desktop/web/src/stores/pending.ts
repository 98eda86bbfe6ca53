// Files and folders staged per conversation, by peer device id, for the life
// of the page; nothing here is saved.

import { ref } from 'vue'
import { defineStore } from 'pinia'
import type { PendingEntry } from '../lib/pendingEntries'

export const usePendingStore = defineStore('pending', () => {
  const map = ref<Record<string, PendingEntry[]>>({})

  function get(deviceId: string): PendingEntry[] {
    return map.value[deviceId] ?? []
  }

  function add(deviceId: string, entries: PendingEntry[]): void {
    if (entries.length === 0) return
    map.value = { ...map.value, [deviceId]: [...get(deviceId), ...entries] }
  }

  function remove(deviceId: string, entryId: string): void {
    const list = map.value[deviceId]
    if (!list) return
    const rest = list.filter((e) => e.id !== entryId)
    if (rest.length === list.length) return
    const next = { ...map.value }
    if (rest.length === 0) delete next[deviceId]
    else next[deviceId] = rest
    map.value = next
  }

  function clear(deviceId: string): void {
    if (!(deviceId in map.value)) return
    const next = { ...map.value }
    delete next[deviceId]
    map.value = next
  }

  function change(deviceId: string, entryId: string, patch: Partial<PendingEntry>): void {
    const list = map.value[deviceId]
    const index = list?.findIndex((e) => e.id === entryId) ?? -1
    if (!list || index < 0) return
    map.value = { ...map.value, [deviceId]: list.map((e, i) => (i === index ? { ...e, ...patch } : e)) }
  }

  function setThumbnail(deviceId: string, entryId: string, dataUrl: string): void {
    change(deviceId, entryId, { thumbnail: dataUrl })
  }

  function setSize(deviceId: string, entryId: string, size: number): void {
    change(deviceId, entryId, { size, sizeComputing: false })
  }

  return { map, get, add, remove, clear, setThumbnail, setSize }
})
