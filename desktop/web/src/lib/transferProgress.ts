// The live picture of transfers in flight, as plain values: every operation
// takes the current state and returns the next one (the same object when
// nothing changes), so that the store only swaps what changed.

export interface TransferProgress {
  taskId: string
  completedChunks: number
  totalChunks: number
  bytesSent: number
  totalBytes: number
}

export interface TaskTimings {
  startedAtMs: number
  finishedAtMs: number | null
  highWaterBytes: number
  totalBytes: number
}

export interface Sample {
  bytes: number
  time: number
}

export interface ProgressState {
  activeTasks: readonly TransferProgress[]
  speeds: ReadonlyMap<string, number>
  samples: ReadonlyMap<string, Sample>
  timings: ReadonlyMap<string, TaskTimings>
  stalled: ReadonlySet<string>
}

/** Timings kept for tasks that sent progress; the earliest added goes first. */
export const MAX_TIMINGS = 200
/** A lower byte count than the stored one is taken only this long after the last sample. */
const REGRESSION_WINDOW_MS = 1000
/** Samples closer than this leave the speed estimate alone. */
const MIN_INTERVAL_S = 0.1
const NEW_RATE_WEIGHT = 0.3

export function emptyProgressState(): ProgressState {
  return { activeTasks: [], speeds: new Map(), samples: new Map(), timings: new Map(), stalled: new Set() }
}

export function applyProgress(state: ProgressState, p: TransferProgress, now: number): ProgressState {
  const id = p.taskId
  const index = state.activeTasks.findIndex((t) => t.taskId === id)
  const old = index >= 0 ? state.activeTasks[index] : undefined
  const sample = state.samples.get(id)
  if (old && p.bytesSent < old.bytesSent && sample && now - sample.time < REGRESSION_WINDOW_MS) return state

  let { speeds, samples, stalled, timings } = state
  if (sample) {
    const dt = (now - sample.time) / 1000
    if (dt > MIN_INTERVAL_S) {
      const rate = (p.bytesSent - sample.bytes) / dt
      const estimate = speeds.get(id) ?? 0
      speeds = new Map(speeds).set(id, estimate > 0 ? NEW_RATE_WEIGHT * rate + (1 - NEW_RATE_WEIGHT) * estimate : rate)
      samples = new Map(samples).set(id, { bytes: p.bytesSent, time: now })
    }
  } else {
    samples = new Map(samples).set(id, { bytes: p.bytesSent, time: now })
  }

  const activeTasks = index >= 0 ? state.activeTasks.map((t, i) => (i === index ? p : t)) : [...state.activeTasks, p]

  const moved = old ? p.bytesSent > old.bytesSent : p.bytesSent > 0
  if (moved && stalled.has(id)) {
    stalled = new Set(stalled)
    ;(stalled as Set<string>).delete(id)
  }

  const known = timings.get(id)
  const next = new Map(timings)
  if (known) {
    next.set(id, {
      ...known,
      highWaterBytes: Math.max(known.highWaterBytes, p.bytesSent),
      totalBytes: Math.max(known.totalBytes, p.totalBytes),
    })
  } else {
    if (next.size >= MAX_TIMINGS) next.delete(next.keys().next().value as string)
    next.set(id, { startedAtMs: now, finishedAtMs: null, highWaterBytes: p.bytesSent, totalBytes: p.totalBytes })
  }
  timings = next

  return { activeTasks, speeds, samples, timings, stalled }
}

/** Removes everything live of a task; its timings stay. */
export function withoutTask(state: ProgressState, id: string): ProgressState {
  const drop = <V>(map: ReadonlyMap<string, V>) => {
    if (!map.has(id)) return map
    const copy = new Map(map)
    copy.delete(id)
    return copy
  }
  let stalled = state.stalled
  if (stalled.has(id)) {
    const copy = new Set(stalled)
    copy.delete(id)
    stalled = copy
  }
  return {
    activeTasks: state.activeTasks.some((t) => t.taskId === id) ? state.activeTasks.filter((t) => t.taskId !== id) : state.activeTasks,
    speeds: drop(state.speeds),
    samples: drop(state.samples),
    timings: state.timings,
    stalled,
  }
}

/** The first finish time stays; a task with no timings gets them, started and finished now. */
export function finishTimings(timings: ReadonlyMap<string, TaskTimings>, id: string, now: number): ReadonlyMap<string, TaskTimings> {
  const known = timings.get(id)
  if (known?.finishedAtMs != null) return timings
  const next = new Map(timings)
  next.set(id, known ? { ...known, finishedAtMs: now } : { startedAtMs: now, finishedAtMs: now, highWaterBytes: 0, totalBytes: 0 })
  return next
}

/** Reopens finished timings; start and byte counts stay. */
export function reopenTimings(timings: ReadonlyMap<string, TaskTimings>, id: string): ReadonlyMap<string, TaskTimings> {
  const known = timings.get(id)
  if (known?.finishedAtMs == null) return timings
  return new Map(timings).set(id, { ...known, finishedAtMs: null })
}

/** Speed in units of 1,024; the empty text for no speed. */
export function formatSpeed(bytesPerSecond: number): string {
  const b = bytesPerSecond
  if (!(b > 0)) return ''
  if (b < 1024) return `${Math.round(b)} B/s`
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB/s`
  return `${(b / (1024 * 1024)).toFixed(1)} MB/s`
}

/** A `transfer-progress` payload with the fields the store reads, or null. */
export function parseProgress(payload: unknown): TransferProgress | null {
  const p = payload as Partial<TransferProgress> | null
  if (!p || typeof p !== 'object' || typeof p.taskId !== 'string' || p.taskId === '') return null
  if (typeof p.bytesSent !== 'number' || typeof p.totalBytes !== 'number') return null
  return {
    ...(p as TransferProgress),
    completedChunks: typeof p.completedChunks === 'number' ? p.completedChunks : 0,
    totalChunks: typeof p.totalChunks === 'number' ? p.totalChunks : 0,
  }
}
