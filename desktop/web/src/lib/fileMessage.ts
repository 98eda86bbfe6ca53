// Rules of a file or folder message: its names and size text, the small
// payload readers, the status label with its colour, and which action area
// its card shows. Used by the file card, the chat view and the message actions.

import { isNotSaved } from './messagePayload'
import { isKnownStatus, NO_PROGRESS_STATUSES, PAUSED_STATUSES, type KnownStatus, type MessageStatus } from './messageStatus'
import type { ChatMessage, Payload } from './records'
import { shortenName } from './shortName'
import { errorReasonKey } from './transferDetails'

/** The width a shortened file name may take. */
export const SHORT_NAME_WIDTH = 44

type FileMessage = Pick<ChatMessage, 'msg_type' | 'status' | 'direction'> & { payloadParsed: Payload }

function field(message: { payloadParsed: Payload }, key: string): unknown {
  const payload = message.payloadParsed
  return payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? payload[key] : undefined
}

function textValue(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null
}

/** `saved_name`, else `file_name`, else the fallback (the text of "file.file"). */
export function fileDisplayName(message: { payloadParsed: Payload }, fallback: string): string {
  return textValue(field(message, 'saved_name')) ?? textValue(field(message, 'file_name')) ?? fallback
}

export function shortFileName(message: { payloadParsed: Payload }, fallback: string): string {
  return shortenName(fileDisplayName(message, fallback), SHORT_NAME_WIDTH)
}

/** Units of 1,024 with one decimal; nothing for 0 or less. */
export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return ''
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`
}

/** The size text of `file_size`; a numeric text counts, anything else is 0. */
export function fileSizeText(message: { payloadParsed: Payload }): string {
  const raw = field(message, 'file_size')
  let bytes = 0
  if (typeof raw === 'number') bytes = raw
  else if (typeof raw === 'string' && raw.trim() !== '' && Number.isFinite(Number(raw))) bytes = Number(raw)
  return sizeText(bytes)
}

export function isFolderMessage(message: { payloadParsed: Payload }): boolean {
  const value = field(message, 'is_folder')
  return value !== undefined && value !== false && value !== 0 && value !== null && value !== ''
}

export const payloadSourcePath = (m: { payloadParsed: Payload }) => textValue(field(m, 'source_path'))
export const payloadSavedPath = (m: { payloadParsed: Payload }) => textValue(field(m, 'saved_path'))
export const payloadFileTaskId = (m: { payloadParsed: Payload }) => textValue(field(m, 'task_id'))
export const payloadThumbnailPath = (m: { payloadParsed: Payload }) => textValue(field(m, 'thumbnail_path'))

/** An offer this device has not answered yet. */
export function isAwaitingMyAnswer(message: FileMessage): boolean {
  return message.direction === 'incoming' && message.msg_type === 'file' && message.status === 'received'
}

/** A folder is ready unless its payload says `manifest_ready` false; a file always is. */
export function isManifestReady(message: FileMessage): boolean {
  return !isFolderMessage(message) || field(message, 'manifest_ready') !== false
}

// Causes a failed card names under its status, on both sides: an offer the
// receiver refused as it arrived (a name the name rules refuse, a folder
// manifest past its bounds or with clashing entries, a size that is none, a
// task id of another device's) and a receive that ran out of disk space,
// which the user can mend before trying again.
const CARD_REASON_CODES = new Set([
  'FILE_NAME_REFUSED',
  'MANIFEST_TOO_LARGE',
  'FILE_SIZE_INVALID',
  'FOLDER_ENTRY_CONFLICT',
  'TASK_ID_CONFLICT',
  'UNANSWERED_FOLDERS_FULL',
  'INSUFFICIENT_DISK_SPACE',
])
// The sender of a transfer its receiver's full disk ended reads that it was aborted.
const OUTGOING_CARD_KEYS: Record<string, string> = { INSUFFICIENT_DISK_SPACE: 'file.errDiskFullPeer' }

/** The message path of the cause a failed card names under its status, or null. */
export function cardReasonKey(message: { status: MessageStatus; direction: string; payloadParsed: Payload }): string | null {
  if (message.status !== 'failed') return null
  const reason = field(message, 'error_reason')
  if (reason === null || typeof reason !== 'object' || Array.isArray(reason)) return null
  const code = (reason as { code?: unknown }).code
  if (typeof code !== 'string' || !CARD_REASON_CODES.has(code)) return null
  if (message.direction !== 'incoming' && Object.prototype.hasOwnProperty.call(OUTGOING_CARD_KEYS, code)) return OUTGOING_CARD_KEYS[code]
  return errorReasonKey(code, message.direction)
}

export type StatusColour = 'grey' | 'blue' | 'green' | 'red' | 'amber'
export interface StatusLabel {
  /** Message path, or null for no label. */
  key: string | null
  colour: StatusColour
}

const STATUS_LABELS: Partial<Record<KnownStatus, { outgoing: string; incoming?: string; colour: StatusColour }>> = {
  pending_accept: { outgoing: 'file.waitingAccept', colour: 'grey' },
  sending: { outgoing: 'file.sending', incoming: 'file.receiving', colour: 'blue' },
  completed: { outgoing: 'file.completed', colour: 'green' },
  rejected: { outgoing: 'file.rejected', incoming: 'file.rejectedByMe', colour: 'red' },
  interrupted: { outgoing: 'file.interrupted', colour: 'red' },
  expired: { outgoing: 'file.expired', colour: 'red' },
  cancelled: { outgoing: 'file.cancelled', colour: 'red' },
  cancelled_by_peer: { outgoing: 'file.cancelledByPeer', colour: 'red' },
  failed: { outgoing: 'file.sendFailed', incoming: 'file.errFailed', colour: 'red' },
  paused_local: { outgoing: 'file.pausedLocal', colour: 'amber' },
  paused_peer: { outgoing: 'file.pausedPeer', colour: 'amber' },
  paused_network_unstable: { outgoing: 'file.pausedNetworkUnstable', colour: 'amber' },
}

export function fileStatusLabel(status: MessageStatus, direction: string): StatusLabel {
  const entry = isKnownStatus(status) ? STATUS_LABELS[status] : undefined
  if (!entry) return { key: null, colour: 'grey' }
  return { key: direction === 'incoming' ? (entry.incoming ?? entry.outgoing) : entry.outgoing, colour: entry.colour }
}

/** Whether the progress block shows: not queued, a live record, and a status that has not ended or paused. */
export function progressShown(status: MessageStatus, queued: boolean, hasLiveRecord: boolean): boolean {
  return !queued && hasLiveRecord && !NO_PROGRESS_STATUSES.has(status)
}

/**
 * The card's action area, which decides the buttons it offers:
 * - `answer`: Accept, Save as, Reject;
 * - `cancelOffer`: Cancel of an offer not yet answered;
 * - `resume`: Resume of a transfer that broke off (a retry of the send; the
 *   receiver's card tells that the sender resumes it);
 * - `progress`: Details and Cancel beside the progress bar;
 * - `completed`: Open, Open Folder, Details;
 * - `resumePaused`: Resume and Cancel transfer of a transfer paused on this side;
 * - `cancelPaused`: Cancel transfer of a transfer the peer or the network holds,
 *   which goes on by itself when they let it;
 * - null: nothing to do (an ending that stands, or a transfer that goes on by itself).
 */
export type CardAction = 'answer' | 'cancelOffer' | 'resume' | 'progress' | 'completed' | 'resumePaused' | 'cancelPaused' | null

/** The card's action area, the first that applies. */
export function fileCardAction(message: FileMessage, queued: boolean, hasLiveRecord: boolean): CardAction {
  const { status, direction } = message
  // An offer this device could not store was refused: nothing is left to answer or resume.
  if (isNotSaved(message.payloadParsed)) return null
  if (isAwaitingMyAnswer(message)) return 'answer'
  if (status === 'pending_accept' && direction === 'outgoing') return 'cancelOffer'
  if (status === 'interrupted' || status === 'failed') return 'resume'
  if (progressShown(status, queued, hasLiveRecord)) return 'progress'
  if (status === 'completed') return 'completed'
  // A pause of this side (the user's own, or the system's sleep) waits for
  // this side to take the transfer up again, after a wake too: the card must
  // offer the way on beside the cancel.
  if (status === 'paused_local') return 'resumePaused'
  if (PAUSED_STATUSES.has(status)) return 'cancelPaused'
  return null
}

/** 0 without a record or total, else the rounded share, at most 100. */
export function progressPercent(record: { bytesSent: number; totalBytes: number } | null | undefined): number {
  if (!record || !(record.totalBytes > 0)) return 0
  return Math.min(100, Math.round((record.bytesSent / record.totalBytes) * 100))
}

const THUMBNAIL_EXTENSIONS = new Set(
  'jpg jpeg png gif webp bmp heic heif tiff tif pdf doc docx xls xlsx ppt pptx pages numbers key rtf txt csv ai psd svg eps mp4 mov avi mkv webm'.split(' '),
)

/** The lower-cased text after the last dot, or the empty text. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase()
}

/** A completed file of this name has a preview worth asking the backend for. */
export function hasMeaningfulThumbnail(name: string): boolean {
  return THUMBNAIL_EXTENSIONS.has(extensionOf(name))
}
