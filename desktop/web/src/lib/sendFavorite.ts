// Sending a favorite to the open conversation, by its kind: a text as a text
// message, a chat record as one text of "who: content" lines, a file or
// folder as an offer, each path of a bundle as an offer of its own. A use is
// recorded once something went out. A file favorite that keeps no path (its
// file or folder was gone when it was favorited) is reported as missing.
//
// The JSON text of a bundle's path list or of a chat record's items is never
// sent in their place: a list that cannot be read, or sends that fail, are
// reported with the error toast. These sends have no time limit and no retry.

import { errorText } from './sendDraft'
import { bundlePaths, groupItems, type FavoriteRecord } from './favorites'

export interface FavoriteSendDeps {
  sessionId: string
  sendText(sessionId: string, text: string): Promise<void>
  sendFile(sessionId: string, path: string): Promise<unknown>
  sendFolder(sessionId: string, path: string): Promise<unknown>
  /** Whether the path names a folder; false when that cannot be told. */
  isFolder(path: string): Promise<boolean>
  reload(): Promise<void>
  recordUse(id: string): Promise<void>
  scrollToBottom(): void
  showError(text: string): void
  /** Texts of "chat.me", "chat.sendFailed" and "file.sourceFileMissing". */
  texts: { me: string; sendFailed: string; sourceMissing: string }
}

export type FavoriteSendOutcome = 'sent' | 'failed' | 'nothing'

type Sendable = Pick<FavoriteRecord, 'id' | 'msg_type' | 'content_preview' | 'file_path' | 'peer_device_name'>

/** The lines of a chat record as sent, or null when its items cannot be read. */
export function groupText(fav: Sendable, me: string): string | null {
  const items = groupItems(fav.content_preview)
  if (items === null) return null
  const peer = fav.peer_device_name ?? ''
  return items
    .filter((item) => (item.content ?? '') !== '')
    .map((item) => `${item.direction === 'outgoing' ? me : peer}: ${item.content}`)
    .join('\n')
}

class SendFailure extends Error {}

export async function sendFavorite(fav: Sendable, deps: FavoriteSendDeps): Promise<FavoriteSendOutcome> {
  const sid = deps.sessionId
  if (sid === '') return 'nothing'
  const fail = (err: unknown): FavoriteSendOutcome => {
    deps.showError(errorText(err) || deps.texts.sendFailed)
    return 'failed'
  }
  const offer = async (path: string) => {
    if (await deps.isFolder(path)) await deps.sendFolder(sid, path)
    else await deps.sendFile(sid, path)
  }

  try {
    switch (fav.msg_type) {
      case 'text':
        await deps.sendText(sid, fav.content_preview ?? '')
        break
      case 'group': {
        const text = groupText(fav, deps.texts.me)
        if (!text) throw new SendFailure()
        await deps.sendText(sid, text)
        break
      }
      case 'file':
        if (!fav.file_path) {
          deps.showError(deps.texts.sourceMissing)
          return 'failed'
        }
        try {
          await offer(fav.file_path)
        } finally {
          await reloadQuietly(deps)
        }
        break
      case 'bundle': {
        if (!fav.file_path) return 'nothing'
        const paths = bundlePaths(fav.file_path)
        if (paths === null) throw new SendFailure()
        // Every path gets its offer; the first failure is reported after the others went out.
        let firstError: unknown = null
        let sent = 0
        for (const path of paths) {
          try {
            await offer(path)
            sent++
          } catch (err) {
            firstError ??= err
          }
        }
        await reloadQuietly(deps)
        if (sent > 0) await recordAndScroll(fav, deps)
        if (firstError !== null) return fail(firstError)
        return 'sent'
      }
      default:
        return 'nothing'
    }
  } catch (err) {
    return fail(err instanceof SendFailure ? '' : err)
  }
  await recordAndScroll(fav, deps)
  return 'sent'
}

async function recordAndScroll(fav: Sendable, deps: FavoriteSendDeps): Promise<void> {
  await deps.recordUse(fav.id)
  deps.scrollToBottom()
}

async function reloadQuietly(deps: FavoriteSendDeps): Promise<void> {
  try {
    await deps.reload()
  } catch (err) {
    console.warn('reload after sending a favorite failed:', err)
  }
}
