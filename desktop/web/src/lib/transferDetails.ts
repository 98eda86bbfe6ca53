// Rules of the transfer details dialog: the summary of a single file built
// from its message and the transfer store, the values derived from any
// summary (finished, shown bytes, speed, elapsed and remaining time), the
// sample windows that measure speed, and the text forms of sizes, counts,
// durations and times of day.

import { BAD_END_STATUSES, isKnownStatus, readStatus, statusText, TERMINAL_STATUSES, type KnownStatus, type MessageStatus } from './messageStatus'
import type { ChatMessage } from './records'

/** Poll period of a folder; also the shortest sample span that gives a speed. */
export const POLL_MS = 500
/** Samples older than this are dropped. */
export const SAMPLE_AGE_MS = 5_000
/** Most samples kept per list. */
export const MAX_SAMPLES = 16
/** Period of the clock behind elapsed time and time left. */
export const CLOCK_MS = 1_000
/** A file in flight at least this large shows "calculating" while it has no speed. */
export const CALCULATING_MIN_BYTES = 262_144
/** A time left above this shows "over 24 hours". */
export const ETA_CAP_S = 86_400

export interface ErrorReason {
  code: string
  message: string
}

export interface TransferSummary {
  task_id?: string
  direction: string
  status: MessageStatus
  total_files: number
  total_folders: number
  succeeded_files: number
  failed_files: number
  succeeded_folders: number
  failed_folders: number
  total_bytes: number
  bytes_succeeded: number
  bytes_transferred: number
  started_at_ms: number
  finished_at_ms: number
  error_reason?: ErrorReason | null
}

export interface WorkerRow {
  child_task_id: string
  current_file_name: string
  bytes_sent: number
  total_bytes: number
}

export interface Sample {
  bytes: number
  ts: number
}

export const isBadEnd = (status: MessageStatus | undefined): boolean => status !== undefined && BAD_END_STATUSES.has(status)

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

function payloadObject(message: Pick<ChatMessage, 'payload' | 'payloadParsed'>): Record<string, unknown> {
  const parsed = message.payloadParsed
  if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed
  try {
    const again = JSON.parse(message.payload) as unknown
    if (again !== null && typeof again === 'object' && !Array.isArray(again)) return again as Record<string, unknown>
  } catch {
    // an unreadable payload counts as empty
  }
  return {}
}

/** A payload's `error_reason` when its code is text; the message kept when it is text. */
export function readErrorReason(value: unknown): ErrorReason | null {
  if (value === null || typeof value !== 'object') return null
  const r = value as { code?: unknown; message?: unknown }
  if (typeof r.code !== 'string') return null
  return { code: r.code, message: typeof r.message === 'string' ? r.message : '' }
}

/** What the transfer store knows of the task. */
export interface StoreView {
  bytesSent?: number
  timings?: { startedAtMs: number; finishedAtMs: number | null; highWaterBytes: number }
}

/** The summary of a single file, built from its live message and the transfer store. */
export function fileSummary(message: ChatMessage | null | undefined, store: StoreView): TransferSummary {
  const empty: TransferSummary = {
    direction: 'outgoing',
    status: readStatus('unknown'),
    total_files: 1,
    total_folders: 0,
    succeeded_files: 0,
    failed_files: 0,
    succeeded_folders: 0,
    failed_folders: 0,
    total_bytes: 0,
    bytes_succeeded: 0,
    bytes_transferred: 0,
    started_at_ms: 0,
    finished_at_ms: 0,
  }
  if (!message) return empty
  const payload = payloadObject(message)
  const size = num(payload.file_size)
  const timings = store.timings
  const storeFinished = (timings?.finishedAtMs ?? 0) > 0
  const badEnd = isBadEnd(message.status)
  const ended = TERMINAL_STATUSES.has(message.status)
  const finished = storeFinished || ended
  const soFar = store.bytesSent !== undefined ? store.bytesSent : timings ? timings.highWaterBytes : num(payload.bytes_succeeded)
  // The store may finish before the status comes: a transfer that ran to its
  // end. A status that ended it otherwise (also expired, recalled) stays.
  const good = finished && (message.status === 'completed' || !ended)
  const created = Date.parse(message.created_at)
  let finishedAt = 0
  if (finished) {
    if ((timings?.finishedAtMs ?? 0) > 0) finishedAt = timings!.finishedAtMs!
    else if (num(payload.finished_at_ms) > 0) finishedAt = num(payload.finished_at_ms)
  }
  const errorReason = readErrorReason(payload.error_reason)
  return {
    ...empty,
    direction: message.direction === 'incoming' ? 'incoming' : 'outgoing',
    succeeded_files: good ? 1 : 0,
    failed_files: badEnd ? 1 : 0,
    total_bytes: size,
    bytes_succeeded: good ? size : soFar,
    bytes_transferred: good ? size : soFar,
    started_at_ms: timings?.startedAtMs ?? (Number.isFinite(created) ? created : 0),
    finished_at_ms: finishedAt,
    error_reason: errorReason,
    status: good && message.status !== 'completed' && !errorReason ? 'completed' : message.status,
  }
}

export function isFinished(s: TransferSummary): boolean {
  return s.finished_at_ms > 0 || TERMINAL_STATUSES.has(s.status)
}

export function shownBytes(s: TransferSummary): number {
  return isFinished(s) ? s.bytes_succeeded : s.bytes_transferred
}

export function percentOf(s: TransferSummary): number {
  if (s.total_bytes === 0) return 0
  return Math.min(100, Math.round((shownBytes(s) / s.total_bytes) * 100))
}

export function filesPending(s: TransferSummary): number {
  return Math.max(0, s.total_files - s.succeeded_files - s.failed_files)
}

/** Seconds since the start; null when finished without a finish time. */
export function elapsedSeconds(s: TransferSummary, clock: number): number | null {
  if (s.started_at_ms === 0) return 0
  if (isFinished(s) && s.finished_at_ms === 0) return null
  const end = s.finished_at_ms > 0 ? s.finished_at_ms : clock
  return Math.max(0, (end - s.started_at_ms) / 1000)
}

/** Bytes per second over a sample list that spans at least 500 ms and a rise; else null. */
export function windowSpeed(samples: readonly Sample[]): number | null {
  if (samples.length < 2) return null
  const first = samples[0]
  const last = samples[samples.length - 1]
  const span = last.ts - first.ts
  const rise = last.bytes - first.bytes
  if (span < POLL_MS || rise <= 0) return null
  return rise / (span / 1000)
}

/** The store's speed when above 0, else the window speed of the summary samples; null when finished. */
export function summarySpeed(s: TransferSummary, storeSpeed: number, samples: readonly Sample[]): number | null {
  if (isFinished(s)) return null
  if (storeSpeed > 0) return storeSpeed
  return windowSpeed(samples)
}

export function timeLeft(s: TransferSummary, speed: number | null): number | null {
  if (isFinished(s)) return null
  const remaining = s.total_bytes - shownBytes(s)
  if (remaining <= 0 || speed === null || speed <= 0) return null
  return remaining / speed
}

export function workerTimeLeft(row: WorkerRow, speed: number | null): number | null {
  const remaining = row.total_bytes - row.bytes_sent
  if (remaining <= 0 || speed === null || speed <= 0) return null
  return remaining / speed
}

/** The list with the sample appended, samples older than 5 s dropped and the last 16 kept. */
export function addSample(samples: readonly Sample[], sample: Sample): Sample[] {
  const kept = [...samples, sample].filter((s) => sample.ts - s.ts <= SAMPLE_AGE_MS)
  return kept.slice(-MAX_SAMPLES)
}

const UNITS = ['KB', 'MB', 'GB', 'TB']

/** 1,536 → "1.50 KB", 15,360 → "15.0 KB", 153,600 → "150 KB"; never beyond TB. */
export function formatBytes(bytes: number): string {
  const b = Number.isFinite(bytes) ? bytes : 0
  if (b < 1024) return `${Number.isInteger(b) ? b : b.toFixed(2)} B`
  let value = b
  let unit = -1
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2
  return `${value.toFixed(digits)} ${UNITS[unit]}`
}

/** The number with comma thousands separators. */
export function formatCount(n: number): string {
  return Math.trunc(num(n))
    .toString()
    .replace(/\B(?=(\d{3})+(?!\d))/g, ',')
}

export function formatRate(bytesPerSecond: number | null): string {
  return bytesPerSecond === null || !(bytesPerSecond > 0) ? '' : `${formatBytes(bytesPerSecond)}/s`
}

/** Whole seconds as "1 h 2 m 5 s", "2 m 0 s" or "59 s" with the given unit texts. */
export function formatDuration(seconds: number, units: { h: string; m: string; s: string }): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0
  const h = Math.floor(whole / 3600)
  const m = Math.floor((whole % 3600) / 60)
  const s = whole % 60
  if (h > 0) return `${h} ${units.h} ${m} ${units.m} ${s} ${units.s}`
  if (m > 0) return `${m} ${units.m} ${s} ${units.s}`
  return `${s} ${units.s}`
}

const two = (n: number) => String(n).padStart(2, '0')

/** Local "HH:MM:SS", preceded by "YYYY-MM-DD " unless on the day of `now`; "—" for 0. */
export function formatTimeOfDay(ms: number, now: number): string {
  if (!ms) return '—'
  const d = new Date(ms)
  const today = new Date(now)
  const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  const sameDay = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate()
  return sameDay ? time : `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${time}`
}

export const ERROR_REASON_PREFIX = 'transferDetails.errorReason.'
export const UNKNOWN_REASON_KEY = `${ERROR_REASON_PREFIX}unknown`
// The table words a full disk for the sender, whose peer's disk it is; on
// the receiving side it is this device's own.
const OWN_REASON_KEYS: Record<string, string> = { INSUFFICIENT_DISK_SPACE: 'file.errDiskFull' }

/** The message path of an error code's reason as the card's own device reads it. */
export function errorReasonKey(code: string, direction: string | undefined): string {
  const own = direction === 'incoming' && Object.prototype.hasOwnProperty.call(OWN_REASON_KEYS, code) ? OWN_REASON_KEYS[code] : undefined
  return own ?? ERROR_REASON_PREFIX + code
}

/** The error reason shown on a bad end, as a message path to look up or a text of its own:
 *  the table's entry of the code, else the reason's message, else the unknown entry. */
export function errorReasonText(
  summary: TransferSummary | null,
  message: Pick<ChatMessage, 'status' | 'payload' | 'payloadParsed' | 'direction'> | null | undefined,
  hasKey: (path: string) => boolean,
): { key: string } | { text: string } | null {
  const reason = summary?.error_reason ?? (message ? readErrorReason(payloadObject(message).error_reason) : null)
  if (!reason) return null
  if (!isBadEnd(summary?.status ?? message?.status)) return null
  const key = errorReasonKey(reason.code, summary?.direction ?? message?.direction)
  if (reason.code !== '' && reason.code !== 'unknown' && hasKey(key)) return { key }
  if (reason.message !== '') return { text: reason.message }
  return { key: UNKNOWN_REASON_KEY }
}

const STATUS_KEYS: Partial<Record<KnownStatus, string>> = {
  completed: 'file.completed',
  sending: 'file.sending',
  failed: 'file.errFailed',
  cancelled: 'file.cancelled',
  cancelled_by_peer: 'file.cancelledByPeer',
  interrupted: 'file.interrupted',
  rejected: 'file.rejected',
}

/** The status text of the single-file box: a message path, or the backend's text of the status.
 *  An offer this device rejected reads as the file card says it, not as the peer's refusal. */
export function fileStatusText(status: MessageStatus, direction: string): { key: string } | { text: string } {
  if (direction === 'incoming' && status === 'sending') return { key: 'file.receiving' }
  if (direction === 'incoming' && status === 'rejected') return { key: 'file.rejectedByMe' }
  const key = isKnownStatus(status) ? STATUS_KEYS[status] : undefined
  return key ? { key } : { text: statusText(status) }
}
