// This device's own profile as the backend describes it: its device record,
// the nickname the user chose (empty when none) and the addresses it has on
// the LAN. Each read stands alone: one that fails rejects and leaves the
// value it would have replaced.

import { ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke } from '../ipc'
import type { DeviceInfo } from '../lib/records'

export interface LocalAddress {
  ip: string
  iface: string
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

export const useProfileStore = defineStore('profile', () => {
  const device = ref<DeviceInfo | null>(null)
  const nickname = ref('')
  const addresses = ref<LocalAddress[]>([])

  async function loadDevice(): Promise<void> {
    const value = await invoke<unknown>('get_device_info')
    device.value = value && typeof value === 'object' ? (value as DeviceInfo) : null
  }

  async function loadNickname(): Promise<void> {
    nickname.value = text(await invoke<unknown>('get_nickname'))
  }

  async function loadAddresses(): Promise<void> {
    const value = await invoke<unknown>('get_local_ips')
    if (!Array.isArray(value)) return
    addresses.value = value.map((e) => ({
      ip: String((e as { ip?: unknown })?.ip ?? ''),
      iface: String((e as { iface?: unknown })?.iface ?? ''),
    }))
  }

  /** Stores the nickname exactly as given. */
  async function saveNickname(value: string): Promise<void> {
    await invoke('set_nickname', { nickname: value })
    nickname.value = value
  }

  /** Gives a device without a nickname the default one. */
  async function seedNickname(fallback: string): Promise<void> {
    await loadNickname()
    if (nickname.value.trim() === '') await saveNickname(fallback)
  }

  /** The text this device's QR code carries; '' when the answer is no text. */
  async function qrPayload(): Promise<string> {
    return text(await invoke<unknown>('qr_payload_for_self'))
  }

  return { qrPayload, device, nickname, addresses, loadDevice, loadNickname, loadAddresses, saveNickname, seedNickname }
})
