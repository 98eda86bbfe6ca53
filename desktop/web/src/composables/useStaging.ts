// Staging into a conversation's strip: one entry per path, its recursive size
// for a folder and a thumbnail for a picture arriving later; pasted data is
// first stored as a file of its own under $APPDATA/paste/<date>/.

import { useToasts } from './useToasts'
import { invoke } from '../ipc'
import { fs, path as paths } from '../ipc/plugins'
import { errorText } from '../lib/errorText'
import { cleanName, storePaste } from '../lib/pasteFiles'
import { newPendingId, wantsStagedThumbnail } from '../lib/pendingEntries'
import type { FileInfo } from '../lib/sendDraft'
import { usePendingStore } from '../stores/pending'

export const ALREADY_STAGED_TOAST_MS = 2500
export const STAGED_THUMBNAIL_SIZE = 320
export const PASTE_FAILED_TOAST_MS = 2000

export interface StagingTexts {
  alreadyStaged: () => string
  fileSendFailed: () => string
}

const pasteIo = {
  appDataDir: paths.appDataDir,
  join: paths.join,
  mkdir: fs.mkdir,
  writeFile: fs.writeFile,
}

export function useStaging(texts: StagingTexts) {
  const toasts = useToasts()
  const pending = usePendingStore()

  function askThumbnail(deviceId: string, id: string, name: string, path: string): void {
    if (!wantsStagedThumbnail(name)) return
    invoke<string>('get_file_thumbnail', { fileName: name, sourcePath: path, savedPath: null, maxSize: STAGED_THUMBNAIL_SIZE }).then(
      (url) => {
        if (typeof url === 'string') pending.setThumbnail(deviceId, id, url)
      },
      () => {},
    )
  }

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
    } else {
      askThumbnail(deviceId, id, info.name, path)
    }
  }

  /** Stages several paths one after another. */
  async function stagePaths(deviceId: string, paths: string[]): Promise<void> {
    for (const path of paths) await stagePath(deviceId, path)
  }

  /** Stores pasted bytes under a free name of the day's paste folder and stages that
   *  file (no test for a repeat: it is a new file). A failure shows its text. */
  async function stagePastedData(deviceId: string, content: Uint8Array | Blob, name: string, now = new Date()): Promise<void> {
    try {
      const data = content instanceof Uint8Array ? content : new Uint8Array(await content.arrayBuffer())
      const path = await storePaste(pasteIo, name, now, data)
      const id = newPendingId()
      const shown = cleanName(name)
      pending.add(deviceId, [{ id, path, name: shown, size: data.length, isFolder: false }])
      askThumbnail(deviceId, id, shown, path)
    } catch (err) {
      toasts.error(errorText(err) || texts.fileSendFailed(), PASTE_FAILED_TOAST_MS)
    }
  }

  return { stagePath, stagePaths, stagePastedData }
}
