// The composer's send routine: the draft text (with its quote) first and
// alone, then every staged file and folder of the conversation at once, each
// under its own time limit and with its own single reconnect for "not ready".
//
// The routine keeps the device and session it started with: a contact
// selected meanwhile never receives its files, placeholders or session.
// A file call that passes the time limit is not withdrawn and its entry is
// not staged again (that would offer the file twice): its placeholder stays
// as pending until the late reply gives it its ids, and only a definite
// failure stages the entry again.

import type { ChatMessage, DeviceInfo } from './records'
import type { QuoteRecord } from './quote'
import { randomBase36, type PendingEntry } from './pendingEntries'
import { DRAFT_LIMIT } from './draft'

export const SEND_TIMEOUT_MS = 8000

export interface FileInfo {
  name: string
  size: number
  is_dir: boolean
}

export interface SentFile {
  message_id: string
  task_id: string
}

export interface SendFlags {
  sending: boolean
  filesInFlight: boolean
}

export interface SendDeps {
  /** The conversation's peer and the session id shown when the routine starts. */
  device: DeviceInfo
  sessionId: string
  flags: SendFlags
  /** The input's text; emptying and restoring it. */
  draft(): string
  setDraft(text: string): void
  /** Builds the quote record from the quote draft and drops the draft; null without one. */
  takeQuote(): QuoteRecord | null
  staged(deviceId: string): PendingEntry[]
  unstage(deviceId: string, entryId: string): void
  restage(deviceId: string, entries: PendingEntry[]): void
  /** Whether this device's conversation is still the one shown. */
  isShown(deviceId: string): boolean
  sendText(sessionId: string, text: string, quote: QuoteRecord | null): Promise<void>
  connect(device: DeviceInfo): Promise<string>
  activate(sessionId: string, deviceId: string): void
  quickFileInfo(path: string): Promise<FileInfo>
  sendFile(sessionId: string, path: string): Promise<SentFile>
  sendFolder(sessionId: string, path: string): Promise<SentFile>
  messages(): ChatMessage[]
  addPlaceholders(placeholders: ChatMessage[]): void
  removePlaceholder(id: string): void
  settlePlaceholder(tempId: string, sent: SentFile): void
  reload(): Promise<void>
  refreshSessions(): Promise<void>
  scrollToBottom(): void
  showError(text: string): void
  clearError(): void
  /** Texts of "chat.textTooLong" and "chat.sendFailed". */
  texts: { textTooLong: string; sendFailed: string }
  timeoutMs?: number
  now?: () => number
  random?: () => number
}

/** An error as text: a text unchanged, else its message, else empty. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  if (err !== null && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message
  }
  return ''
}

export function isNotReady(err: unknown): boolean {
  const text = errorText(err)
  return text.includes('not ready') || text.includes('Not ready')
}

type Limited<T> = { kind: 'done'; value: T } | { kind: 'failed'; error: unknown } | { kind: 'late'; late: Promise<T> }

/** Waits for the call at most `ms`; past that the call goes on and its promise is handed back. */
function withinLimit<T>(call: Promise<T>, ms: number): Promise<Limited<T>> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ kind: 'late', late: call }), ms)
    call.then(
      (value) => {
        clearTimeout(timer)
        resolve({ kind: 'done', value })
      },
      (error) => {
        clearTimeout(timer)
        resolve({ kind: 'failed', error })
      },
    )
  })
}

interface FileJob {
  entry: PendingEntry
  tempId: string
  placeholder: ChatMessage | null
  outcome?: Limited<SentFile>
}

export async function sendDraft(deps: SendDeps): Promise<void> {
  const { device, flags, texts } = deps
  const deviceId = device.id
  const untrimmed = deps.draft()
  const text = untrimmed.trim()
  const entries = [...deps.staged(deviceId)]
  if ((text === '' && entries.length === 0) || flags.sending || flags.filesInFlight) return
  if (text.length > DRAFT_LIMIT) {
    deps.showError(texts.textTooLong)
    return
  }

  flags.sending = true
  deps.clearError()
  deps.setDraft('')
  const quote = deps.takeQuote()
  let session = deps.sessionId
  const now = deps.now ?? Date.now
  const timeoutMs = deps.timeoutMs ?? SEND_TIMEOUT_MS

  const reconnect = async (): Promise<string> => {
    const fresh = await deps.connect(device)
    if (deps.isShown(deviceId)) deps.activate(fresh, deviceId)
    return fresh
  }
  const ensureSession = async (): Promise<string> => {
    if (session === '') session = await reconnect()
    return session
  }

  try {
    if (text !== '') {
      try {
        const sid = await ensureSession()
        try {
          await deps.sendText(sid, text, quote)
        } catch (err) {
          if (!isNotReady(err)) throw err
          session = await reconnect()
          await deps.sendText(session, text, quote)
        }
      } catch (err) {
        deps.showError(errorText(err) || texts.sendFailed)
        deps.setDraft(untrimmed)
        return
      }
    }
    if (entries.length > 0) await sendFiles(deps, entries, session, ensureSession, reconnect, now(), timeoutMs)
  } finally {
    deps.scrollToBottom()
    flags.sending = false
  }
}

async function sendFiles(
  deps: SendDeps,
  entries: PendingEntry[],
  startSession: string,
  ensureSession: () => Promise<string>,
  reconnect: () => Promise<string>,
  start: number,
  timeoutMs: number,
): Promise<void> {
  const { device, flags, texts } = deps
  const deviceId = device.id
  const random = deps.random ?? Math.random
  const knownIds = new Set(deps.messages().map((m) => m.id))
  const jobs: FileJob[] = entries.map((entry, index) => ({
    entry,
    tempId: `temp_${start}_${index}_${randomBase36(6, random)}`,
    placeholder: null,
  }))

  await Promise.all(
    jobs.map(async (job) => {
      try {
        const info = await deps.quickFileInfo(job.entry.path)
        const isFolder = job.entry.isFolder || info.is_dir === true
        if (isFolder) job.entry = { ...job.entry, isFolder: true }
        const payload: Record<string, unknown> = {
          file_name: info.name || job.entry.name,
          file_size: job.entry.sizeComputing ? info.size : job.entry.size,
          task_id: job.tempId,
          source_path: job.entry.path,
        }
        if (isFolder) payload.is_folder = true
        const json = JSON.stringify(payload)
        job.placeholder = {
          id: job.tempId,
          session_id: startSession,
          msg_type: 'file',
          payload: json,
          payloadParsed: payload,
          status: 'pending_accept',
          created_at: new Date().toISOString(),
          direction: 'outgoing',
        }
      } catch {
        // no placeholder; the entry is sent all the same
      }
    }),
  )

  const placeholders = jobs.flatMap((j) => (j.placeholder ? [j.placeholder] : []))
  if (placeholders.length > 0 && deps.isShown(deviceId)) deps.addPlaceholders(placeholders)
  for (const job of jobs) deps.unstage(deviceId, job.entry.id)
  deps.scrollToBottom()
  flags.filesInFlight = true

  try {
    let sid: string
    try {
      sid = await ensureSession()
    } catch (error) {
      for (const job of jobs) job.outcome = { kind: 'failed', error }
      sid = ''
    }
    if (sid !== '') {
      const call = (job: FileJob, id: string) => (job.entry.isFolder ? deps.sendFolder(id, job.entry.path) : deps.sendFile(id, job.entry.path))
      await Promise.all(
        jobs.map(async (job) => {
          let outcome = await withinLimit(call(job, sid), timeoutMs)
          if (outcome.kind === 'failed' && isNotReady(outcome.error)) {
            try {
              outcome = await withinLimit(call(job, await reconnect()), timeoutMs)
            } catch (error) {
              outcome = { kind: 'failed', error }
            }
          }
          job.outcome = outcome
          if (outcome.kind === 'done') deps.settlePlaceholder(job.tempId, outcome.value)
        }),
      )
    }

    const failed = jobs.filter((j) => j.outcome?.kind === 'failed')
    for (const job of failed) deps.removePlaceholder(job.tempId)
    if (failed.length > 0) {
      deps.restage(
        deviceId,
        failed.map((j) => j.entry),
      )
      const first = failed.map((j) => errorText((j.outcome as { error: unknown }).error)).find((t) => t !== '')
      deps.showError(first ?? texts.sendFailed)
    }
    await reloadQuietly(deps)
    const late = jobs.filter((j) => j.outcome?.kind === 'late')
    keepLatePlaceholders(deps, late, knownIds)
    deps.scrollToBottom()
    for (const job of late) void followLateReply(deps, job)
  } finally {
    flags.filesInFlight = false
  }
}

async function reloadQuietly(deps: SendDeps): Promise<void> {
  try {
    await deps.reload()
    await deps.refreshSessions()
  } catch (err) {
    console.warn('reload after send failed:', err)
  }
}

/** After the reload, a timed-out entry whose message has not arrived yet shows its placeholder again. */
function keepLatePlaceholders(deps: SendDeps, late: FileJob[], knownIds: Set<string>): void {
  if (late.length === 0 || !deps.isShown(deps.device.id)) return
  const arrived = (path: string) =>
    deps.messages().some((m) => {
      if (knownIds.has(m.id) || m.direction !== 'outgoing' || m.msg_type !== 'file') return false
      const payload = m.payloadParsed as Record<string, unknown>
      return !Array.isArray(payload) && payload.source_path === path
    })
  const shown = new Set(deps.messages().map((m) => m.id))
  const again = late.flatMap((j) => (j.placeholder && !shown.has(j.tempId) && !arrived(j.entry.path) ? [j.placeholder] : []))
  if (again.length > 0) deps.addPlaceholders(again)
}

/** The reply of a call that passed the limit: its ids on success; a definite failure stages the entry again. */
async function followLateReply(deps: SendDeps, job: FileJob): Promise<void> {
  const outcome = job.outcome as { kind: 'late'; late: Promise<SentFile> }
  try {
    const sent = await outcome.late
    deps.settlePlaceholder(job.tempId, sent)
  } catch (error) {
    deps.removePlaceholder(job.tempId)
    deps.restage(deps.device.id, [job.entry])
    deps.showError(errorText(error) || deps.texts.sendFailed)
    return
  }
  await reloadQuietly(deps)
}
