// The favorites the backend keeps, as loaded for this page, with the search
// text of the favorites panel. Every operation answers instead of throwing:
// loads keep the old list, changes answer false, use counts and status
// checks fail silently.
//
// A load reads page after page until a short page comes back, so that every
// favorite is listed however many there are. Loads may overlap (the panel's
// first load, the status check's reload, a change): the answer of the load
// started last among those that finished is the one kept.

import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke } from '../ipc'
import type { FavoriteRecord } from '../lib/favorites'

export const FAVORITES_PAGE = 200

function isRecord(value: unknown): value is FavoriteRecord {
  const v = value as Partial<FavoriteRecord> | null
  return typeof v?.id === 'string' && typeof v.message_id === 'string' && typeof v.msg_type === 'string'
}

export const useFavoritesStore = defineStore('favorites', () => {
  const favorites = ref<FavoriteRecord[]>([])
  const searchQuery = ref('')
  const running = ref(0)
  const loading = computed(() => running.value > 0)
  let started = 0
  let applied = 0

  async function readAll(pageSize: number): Promise<FavoriteRecord[]> {
    const all: FavoriteRecord[] = []
    for (let offset = 0; ;) {
      const page = await invoke<unknown>('list_favorites', { limit: pageSize, offset })
      if (!Array.isArray(page)) throw new Error('invalid reply to list_favorites')
      all.push(...page.filter(isRecord))
      if (page.length < pageSize) return all
      offset += page.length
    }
  }

  async function loadFavorites(pageSize = FAVORITES_PAGE): Promise<void> {
    const token = ++started
    running.value++
    try {
      const list = await readAll(pageSize)
      if (token > applied) {
        applied = token
        favorites.value = list
      }
    } catch (err) {
      console.error('Failed to load favorites:', err)
    } finally {
      running.value--
    }
  }

  /** Runs a change and reloads; false (with its console line) when the backend refuses. */
  async function addAndReload(command: string, args: Record<string, unknown>, failure: string): Promise<boolean> {
    try {
      await invoke(command, args)
    } catch (err) {
      console.error(failure, err)
      return false
    }
    await loadFavorites()
    return true
  }

  const addFavorite = (messageId: string, sessionId: string) => addAndReload('add_to_favorites', { messageId, sessionId }, 'Failed to add favorite:')
  const addGroupFavorite = (messageIds: string[], sessionId: string) => addAndReload('add_group_favorite', { messageIds, sessionId }, 'Failed to add group favorite:')
  const addTextFavorite = (text: string, name?: string | null) => addAndReload('add_text_favorite', { text, name: name || null }, 'Failed to add text favorite:')
  const addFileFavorite = (filePaths: string[], name?: string | null) => addAndReload('add_file_favorite', { filePaths, name: name || null }, 'Failed to add file favorite:')

  function update(id: string, change: Partial<FavoriteRecord>): void {
    if (favorites.value.some((f) => f.id === id)) {
      favorites.value = favorites.value.map((f) => (f.id === id ? { ...f, ...change } : f))
    }
  }

  async function removeFavorite(messageId: string): Promise<boolean> {
    try {
      await invoke('remove_from_favorites', { messageId })
    } catch (err) {
      console.error('Failed to remove favorite:', err)
      return false
    }
    favorites.value = favorites.value.filter((f) => f.message_id !== messageId)
    return true
  }

  async function renameFavorite(id: string, name: string): Promise<boolean> {
    try {
      await invoke('rename_favorite', { id, name })
    } catch (err) {
      console.error('Failed to rename favorite:', err)
      return false
    }
    update(id, { name })
    return true
  }

  async function pinFavorite(id: string, pinned: boolean): Promise<boolean> {
    try {
      await invoke('pin_favorite', { id, pinned })
    } catch (err) {
      console.error('Failed to pin favorite:', err)
      return false
    }
    update(id, { is_pinned: pinned })
    return true
  }

  async function recordUse(id: string, deviceId?: string | null, deviceName?: string | null): Promise<void> {
    try {
      await invoke('record_favorite_use', { id, targetDeviceId: deviceId || null, targetDeviceName: deviceName || null })
    } catch {
      return
    }
    const entry = favorites.value.find((f) => f.id === id)
    if (entry) update(id, { use_count: entry.use_count + 1, last_used_at: new Date().toISOString() })
  }

  async function checkFileStatus(): Promise<void> {
    try {
      await invoke('check_favorites_status')
    } catch {
      return
    }
    await loadFavorites()
  }

  /** A favorite file's preview as a data URL; null when the backend gives none. */
  async function thumbnail(fav: FavoriteRecord): Promise<string | null> {
    const url = await invoke<unknown>('get_file_thumbnail', { fileName: fav.content_preview, sourcePath: fav.file_path, maxSize: 600 })
    return typeof url === 'string' && url !== '' ? url : null
  }

  /** Opens a favorite file, or the folder that holds it. */
  async function openFile(fav: FavoriteRecord, folder: boolean): Promise<void> {
    await invoke(folder ? 'open_file_folder' : 'open_file', { fileName: fav.content_preview ?? '', sourcePath: fav.file_path ?? null })
  }

  function setSearchQuery(text: string): void {
    searchQuery.value = text
  }

  function isFavorited(messageId: string): boolean {
    return favorites.value.some((f) => f.message_id === messageId)
  }

  return {
    favorites,
    loading,
    searchQuery,
    setSearchQuery,
    loadFavorites,
    addFavorite,
    addGroupFavorite,
    addTextFavorite,
    addFileFavorite,
    removeFavorite,
    renameFavorite,
    pinFavorite,
    recordUse,
    checkFileStatus,
    thumbnail,
    openFile,
    isFavorited,
  }
})
