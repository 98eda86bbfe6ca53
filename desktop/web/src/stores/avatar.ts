// This device's own avatar: a built-in picture or a cropped photo, kept in
// three settings that the service turns into the avatar text peers receive.

import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke } from '../ipc'
import { BUILTIN_COUNT, makeAvatarThumbnail, ownBuiltinSrc } from '../lib/avatar'

export type AvatarType = 'builtin' | 'custom'

export const THUMBNAIL_SIZE = 32
export const THUMBNAIL_QUALITY = 0.6

async function readSetting(key: string): Promise<string> {
  const value = await invoke<unknown>('get_setting_value', { key })
  return typeof value === 'string' ? value : ''
}

const writeSetting = (key: string, value: string) => invoke('set_setting_value', { key, value })

export const useAvatarStore = defineStore('avatar', () => {
  const avatarType = ref<AvatarType>('builtin')
  const avatarValue = ref('1')
  const customUrl = ref<string | null>(null)
  const loaded = ref(false)
  let loading: Promise<void> | null = null

  const myAvatarUrl = computed(() => {
    if (avatarType.value === 'custom' && customUrl.value) return customUrl.value
    return ownBuiltinSrc(avatarValue.value)
  })

  async function readAll(): Promise<void> {
    try {
      const type = await readSetting('avatar_type')
      const value = await readSetting('avatar_value')
      if (type !== '' && value !== '') {
        avatarType.value = type === 'custom' ? 'custom' : 'builtin'
        avatarValue.value = value
      } else {
        await setBuiltin(1 + Math.floor(Math.random() * BUILTIN_COUNT))
      }
      if (avatarType.value === 'custom') {
        try {
          const data = await invoke<unknown>('load_custom_avatar', { filename: avatarValue.value })
          if (typeof data === 'string' && data !== '') customUrl.value = `data:image/png;base64,${data}`
        } catch {
          // For this run only: the settings keep the photo, the next start tries again.
          avatarType.value = 'builtin'
          avatarValue.value = '1'
        }
      }
    } catch {
      // the initial picture stays
    } finally {
      loaded.value = true
    }
  }

  /** Once per page; a second caller while the first runs awaits that one. */
  function load(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    loading ??= readAll()
    return loading
  }

  async function setBuiltin(n: number): Promise<void> {
    const text = String(n)
    avatarType.value = 'builtin'
    avatarValue.value = text
    customUrl.value = null
    await writeSetting('avatar_type', 'builtin')
    await writeSetting('avatar_value', text)
  }

  /** A failure of any step reaches the caller; what the store took over stays. */
  async function setCustom(pngBase64: string): Promise<void> {
    const filename = await invoke<unknown>('save_custom_avatar', { base64Data: pngBase64 })
    if (typeof filename !== 'string' || filename === '') throw 'invalid reply to save_custom_avatar'
    avatarType.value = 'custom'
    avatarValue.value = filename
    customUrl.value = `data:image/png;base64,${pngBase64}`
    const thumbnail = await makeAvatarThumbnail(pngBase64, THUMBNAIL_SIZE, THUMBNAIL_QUALITY)
    await writeSetting('avatar_type', 'custom')
    await writeSetting('avatar_value', filename)
    await writeSetting('avatar_thumbnail', thumbnail)
  }

  return { avatarType, avatarValue, customUrl, loaded, myAvatarUrl, load, setBuiltin, setCustom }
})
