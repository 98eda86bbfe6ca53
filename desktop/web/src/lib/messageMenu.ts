// Rules of the message menu and the actions on messages already in a
// conversation: which messages have a menu, its entries per kind of message,
// where it opens inside the window, whether a message can still be recalled,
// the path a file action uses, and the rows a drag selects.

import { fileDisplayName, extensionOf, payloadSavedPath, payloadSourcePath } from './fileMessage'
import { NO_MENU_STATUSES } from './messageStatus'
import type { ChatMessage } from './records'

/** Size assumed for the menu when placing it. */
export const MENU_WIDTH = 150
export const MENU_HEIGHT = 280
export const MENU_HEIGHT_WITH_SELECTION = 140
/** Least distance of a menu from the window edge. */
export const MENU_MARGIN = 8
/** How long after its creation an outgoing message can be recalled. */
export const RECALL_WINDOW_MS = 120_000

const COPYABLE_IMAGES = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp'])

export type MenuEntry = 'copy' | 'saveAs' | 'openFile' | 'showInFolder' | 'forward' | 'favorite' | 'favorited' | 'multiSelect' | 'quote' | 'recall' | 'delete' | 'divider'

type Message = Pick<ChatMessage, 'msg_type' | 'status' | 'direction' | 'created_at' | 'payloadParsed'>

/** A file message in flight or still awaiting an answer has no menu. */
export function hasMessageMenu(message: Pick<ChatMessage, 'msg_type' | 'status'>): boolean {
  return !(message.msg_type === 'file' && NO_MENU_STATUSES.has(message.status))
}

/** Outgoing, not recalled, with a readable creation time at most two minutes ago. */
export function canRecall(message: Pick<ChatMessage, 'status' | 'msg_type' | 'direction' | 'created_at'>, now: number): boolean {
  if (message.direction !== 'outgoing' || message.status === 'recalled' || message.msg_type === 'recalled') return false
  const created = Date.parse(message.created_at)
  return Number.isFinite(created) && now - created <= RECALL_WINDOW_MS
}

/** A text, or a completed picture of one of the formats the clipboard takes. */
export function canCopy(message: Message, fileFallback: string): boolean {
  if (message.msg_type === 'text') return true
  return message.msg_type === 'file' && message.status === 'completed' && COPYABLE_IMAGES.has(extensionOf(fileDisplayName(message, fileFallback)))
}

export interface MenuOptions {
  now: number
  fileMissing: boolean
  fileFallback: string
  /** Whether the favorites already hold the message; null leaves the favorite entry out. */
  favorited: boolean | null
}

/** The entries of the menu without selected text, in order, with their dividers. */
export function menuEntries(message: Message, options: MenuOptions): MenuEntry[] {
  const entries: MenuEntry[] = []
  if (canCopy(message, options.fileFallback)) entries.push('copy')
  if (message.msg_type === 'file' && message.status === 'completed' && !options.fileMissing) {
    entries.push('saveAs', 'openFile', 'showInFolder')
  }
  if (entries.length > 0) entries.push('divider')
  entries.push('forward')
  if (options.favorited !== null) entries.push(options.favorited ? 'favorited' : 'favorite')
  entries.push('multiSelect', 'quote')
  if (canRecall(message, options.now)) entries.push('recall')
  entries.push('divider', 'delete')
  return entries
}

/** The entries of the menu over selected text. */
export const SELECTION_ENTRIES: readonly MenuEntry[] = ['copy', 'multiSelect', 'quote']

export interface Point {
  x: number
  y: number
}

/** The pointer position, moved in so that a menu of the assumed size stays inside the window. */
export function placeMenu(pointer: Point, window: { width: number; height: number }, withSelection: boolean): Point {
  const height = withSelection ? MENU_HEIGHT_WITH_SELECTION : MENU_HEIGHT
  let { x, y } = pointer
  if (y + height > window.height - MENU_MARGIN) y = Math.max(MENU_MARGIN, window.height - height - MENU_MARGIN)
  if (x + MENU_WIDTH > window.width - MENU_MARGIN) x = Math.max(MENU_MARGIN, window.width - MENU_WIDTH - MENU_MARGIN)
  return { x, y }
}

/** The path the file actions of a message use: an incoming message names only
 *  the file this device saved; the sender's path is on the sender's machine. */
export function localFilePaths(message: Pick<ChatMessage, 'direction' | 'payloadParsed'>): {
  sourcePath: string | null
  savedPath: string | null
} {
  const savedPath = payloadSavedPath(message)
  return { sourcePath: message.direction === 'incoming' ? null : payloadSourcePath(message), savedPath }
}

/** The path copied to the clipboard: the saved file, else (outgoing only) the source. */
export function clipboardPath(message: Pick<ChatMessage, 'direction' | 'payloadParsed'>): string | null {
  const { sourcePath, savedPath } = localFilePaths(message)
  return savedPath ?? sourcePath
}

/** Ids from the start row to the entered row, both included, in list order. */
export function dragSelection(ids: readonly string[], startId: string, enteredId: string): string[] {
  const a = ids.indexOf(startId)
  const b = ids.indexOf(enteredId)
  if (a < 0 || b < 0) return []
  return ids.slice(Math.min(a, b), Math.max(a, b) + 1)
}
