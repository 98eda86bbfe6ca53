// Devices found on the network and recently seen devices, merged into one
// contact list.

import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke } from '../ipc'
import { mergeContacts } from '../lib/contacts'
import type { DeviceInfo } from '../lib/records'

export const RECENT_DEVICE_LIMIT = 10

async function deviceList(name: string, args?: Record<string, unknown>): Promise<DeviceInfo[]> {
  const list = await invoke<unknown>(name, args)
  if (!Array.isArray(list)) throw `invalid reply to ${name}`
  return list as DeviceInfo[]
}

export const useDiscoveryStore = defineStore('discovery', () => {
  const devices = ref<DeviceInfo[]>([])
  const recentDevices = ref<DeviceInfo[]>([])
  const isScanning = ref(false)

  const onlineSet = computed(() => new Set(devices.value.map((d) => d.id)))
  const contacts = computed(() => mergeContacts(devices.value, recentDevices.value))

  /** A failure reaches the caller; the list stays as it was. */
  async function refreshDevices(): Promise<void> {
    devices.value = await deviceList('list_discovered_devices')
  }

  async function refreshRecentDevices(): Promise<void> {
    recentDevices.value = await deviceList('list_recent_devices', { limit: RECENT_DEVICE_LIMIT })
  }

  return { devices, recentDevices, isScanning, onlineSet, contacts, refreshDevices, refreshRecentDevices }
})
