// Thumbnails and file-existence answers of the file cards of one chat view,
// asked at most once per message for the view's life. An entry is written
// before its request goes out, so a message drawn again meanwhile is not asked twice.
//
// An incoming message's thumbnail comes only from the local thumbnail cache
// (the name the receiving service recorded) or from the saved file; the
// sender's path of an incoming payload is never passed on.

import { reactive } from 'vue'
import { invoke } from '../ipc'
import { fileDisplayName, hasMeaningfulThumbnail, payloadSavedPath, payloadSourcePath, payloadThumbnailPath } from '../lib/fileMessage'
import type { ChatMessage } from '../lib/records'

export const CARD_THUMBNAIL_SIZE = 600

export function useFileCaches(fileFallback: () => string) {
  const thumbnails = reactive(new Map<string, string | null>())
  const exists = reactive(new Map<string, boolean>())

  function askThumbnail(message: ChatMessage): void {
    if (message.msg_type !== 'file') return
    const incoming = message.direction === 'incoming'
    if (incoming && message.status !== 'completed') return
    if (thumbnails.has(message.id)) return
    const cacheName = payloadThumbnailPath(message)
    let request: Promise<unknown>
    if (cacheName) {
      request = invoke('read_cached_thumbnail', { cacheName })
    } else {
      const name = fileDisplayName(message, fileFallback())
      if (message.status !== 'completed' || !hasMeaningfulThumbnail(name)) return
      request = invoke('get_file_thumbnail', {
        fileName: name,
        sourcePath: incoming ? null : payloadSourcePath(message),
        savedPath: payloadSavedPath(message),
        maxSize: CARD_THUMBNAIL_SIZE,
      })
    }
    thumbnails.set(message.id, null)
    request.then(
      (url) => {
        if (typeof url === 'string' && url !== '') thumbnails.set(message.id, url)
      },
      () => {},
    )
  }

  function askExists(message: ChatMessage): void {
    if (message.msg_type !== 'file' || message.status !== 'completed' || exists.has(message.id)) return
    exists.set(message.id, true)
    invoke('check_file_exists', { messageId: message.id }).then(
      (answer) => {
        if (typeof answer === 'boolean') exists.set(message.id, answer)
      },
      () => {},
    )
  }

  /** Asks what the list's file messages still need. */
  function visit(messages: readonly ChatMessage[]): void {
    for (const message of messages) {
      askThumbnail(message)
      askExists(message)
    }
  }

  return {
    visit,
    thumbnailOf: (id: string): string | null => thumbnails.get(id) ?? null,
    fileMissing: (id: string): boolean => exists.get(id) === false,
  }
}
