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

  const onlineSet = computed(() => new Set(devices.value.map((d) => d.id)))
  const contacts = computed(() => mergeContacts(devices.value, recentDevices.value))

  /** A failure reaches the caller; the list stays as it was. */
  async function refreshDevices(): Promise<void> {
    devices.value = await deviceList('list_discovered_devices')
  }

  async function refreshRecentDevices(): Promise<void> {
    recentDevices.value = await deviceList('list_recent_devices', { limit: RECENT_DEVICE_LIMIT })
  }

  /** Writes a change of one device into every record with its id, in both lists. */
  function patchDevice(id: string, patch: Partial<DeviceInfo>): void {
    const apply = (list: DeviceInfo[]) => (list.some((d) => d.id === id) ? list.map((d) => (d.id === id ? { ...d, ...patch } : d)) : list)
    devices.value = apply(devices.value)
    recentDevices.value = apply(recentDevices.value)
  }

  /** Shows the flag at once and puts it back when the backend refuses it (then rejects). */
  async function setFlag(id: string, flag: 'is_pinned' | 'is_muted', value: boolean, old: boolean): Promise<void> {
    patchDevice(id, { [flag]: value })
    try {
      if (flag === 'is_pinned') await invoke('set_device_pinned', { deviceId: id, pinned: value })
      else await invoke('set_device_muted', { deviceId: id, muted: value })
    } catch (err) {
      patchDevice(id, { [flag]: old })
      throw err
    }
  }

  /** Saves the remark; the lists show it once the backend has it. */
  async function updateRemark(id: string, remark: string | null): Promise<void> {
    await invoke('update_device_remark', { deviceId: id, remark })
    patchDevice(id, { remark })
  }

  async function deleteDevice(id: string): Promise<void> {
    await invoke('delete_device', { deviceId: id })
  }

  return {
    devices,
    recentDevices,
    onlineSet,
    contacts,
    refreshDevices,
    refreshRecentDevices,
    patchDevice,
    setFlag,
    updateRemark,
    deleteDevice,
  }
})
