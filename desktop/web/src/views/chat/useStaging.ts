// Staging a path into a conversation's strip: one entry per path, its
// recursive size for a folder and a thumbnail for a picture arriving later.

import { invoke } from '../../ipc'
import { newPendingId, wantsStagedThumbnail } from '../../lib/pendingEntries'
import type { FileInfo } from '../../lib/sendDraft'
import { usePendingStore } from '../../stores/pending'

export const ALREADY_STAGED_TOAST_MS = 2500
export const STAGED_THUMBNAIL_SIZE = 320

export interface StagingToasts {
  error(text: string, ms?: number): void
}

export function useStaging(toasts: StagingToasts, texts: { alreadyStaged: () => string }) {
  const pending = usePendingStore()

  /** Stages one path into the device's conversation; a path already there shows a toast. */
  async function stagePath(deviceId: string, path: string): Promise<void> {
    if (pending.get(deviceId).some((e) => e.path === path)) {
      toasts.error(texts.alreadyStaged(), ALREADY_STAGED_TOAST_MS)
      return
    }
    let info: FileInfo
    try {
      info = await invoke<FileInfo>('quick_file_info', { path })
    } catch {
      return
    }
    const id = newPendingId()
    const isFolder = info.is_dir === true
    pending.add(deviceId, [{ id, path, name: info.name, size: info.size, isFolder, sizeComputing: isFolder }])
    if (isFolder) {
      invoke<number>('folder_recursive_size', { path }).then(
        (total) => pending.setSize(deviceId, id, typeof total === 'number' ? total : info.size),
        () => pending.setSize(deviceId, id, info.size),
      )
    } else if (wantsStagedThumbnail(info.name)) {
      invoke<string>('get_file_thumbnail', { fileName: info.name, sourcePath: path, savedPath: null, maxSize: STAGED_THUMBNAIL_SIZE }).then(
        (url) => {
          if (typeof url === 'string') pending.setThumbnail(deviceId, id, url)
        },
        () => {},
      )
    }
  }

  /** Stages several paths one after another. */
  async function stagePaths(deviceId: string, paths: string[]): Promise<void> {
    for (const path of paths) await stagePath(deviceId, path)
  }

  return { stagePath, stagePaths }
}
