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
  /** When the sample entered the speed estimate: a record's arrival or a quiet tick. */
  time: number
  /** When the last record entered the estimate; quiet ticks leave it. */
  recordTime: number
  /** The interval in ms that this record closed (0 for a task's first). */
  gap: number
  /** Quiet ticks entered since that record. */
  quietTicks: number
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
/** The period of the quiet clock, which runs while some speed is above 0. */
export const QUIET_TICK_MS = 1000
/**
 * A task counts as quiet once no record has entered its estimate for 1 s, or
 * for twice the interval its last record closed when that is longer: below
 * some 256 KiB/s the backend's records come further apart than a second.
 */
const QUIET_AFTER_MS = 1000
const QUIET_GAPS = 2
/** The quiet tick that ends the speed; the ones before it blend in a rate of 0. */
const QUIET_TICKS_TO_NONE = 3

export function emptyProgressState(): ProgressState {
  return { activeTasks: [], speeds: new Map(), samples: new Map(), timings: new Map(), stalled: new Set() }
}

export function applyProgress(state: ProgressState, p: TransferProgress, now: number): ProgressState {
  const id = p.taskId
  const index = state.activeTasks.findIndex((t) => t.taskId === id)
  const old = index >= 0 ? state.activeTasks[index] : undefined
  const sample = state.samples.get(id)
  // The window runs from the last record, not from a quiet tick: a task that
  // went quiet and restarts from a lower count is taken as it would be without them.
  if (old && p.bytesSent < old.bytesSent && sample && now - sample.recordTime < REGRESSION_WINDOW_MS) return state

  let { speeds, samples, stalled, timings } = state
  if (sample) {
    const dt = (now - sample.time) / 1000
    if (dt > MIN_INTERVAL_S) {
      const rate = (p.bytesSent - sample.bytes) / dt
      speeds = new Map(speeds).set(id, blend(speeds.get(id) ?? 0, rate))
      samples = new Map(samples).set(id, recordSample(p.bytesSent, now, now - sample.time))
    }
  } else {
    samples = new Map(samples).set(id, recordSample(p.bytesSent, now, 0))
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

function blend(estimate: number, rate: number): number {
  return estimate > 0 ? NEW_RATE_WEIGHT * rate + (1 - NEW_RATE_WEIGHT) * estimate : rate
}

function recordSample(bytes: number, now: number, gap: number): Sample {
  return { bytes, time: now, recordTime: now, gap, quietTicks: 0 }
}

/**
 * One tick of the quiet clock. A task with a speed whose records have stopped
 * enters a sample of its own bytes now, a rate of 0 blended like any other, so
 * its speed falls; at its third quiet tick speed and sample go, it reads as no
 * speed and its next record starts the speed afresh, as a first record does.
 * The interval of a later record runs from the last sample, quiet or not, whose
 * zero rate is in the estimate already. Records, stalls and timings stay.
 */
export function quietTick(state: ProgressState, now: number): ProgressState {
  let speeds: Map<string, number> | undefined
  let samples: Map<string, Sample> | undefined
  for (const [id, estimate] of state.speeds) {
    const s = state.samples.get(id)
    if (!(estimate > 0) || !s || now - s.recordTime < Math.max(QUIET_AFTER_MS, QUIET_GAPS * s.gap)) continue
    speeds ??= new Map(state.speeds)
    samples ??= new Map(state.samples)
    if (s.quietTicks + 1 >= QUIET_TICKS_TO_NONE) {
      speeds.delete(id)
      samples.delete(id)
    } else {
      speeds.set(id, blend(estimate, 0)) // the same bytes as the last sample
      samples.set(id, { ...s, time: now, quietTicks: s.quietTicks + 1 })
    }
  }
  return speeds && samples ? { ...state, speeds, samples } : state
}

/** Whether some task shows a speed, which the quiet clock may have to bring down. */
export function hasSpeed(state: ProgressState): boolean {
  for (const speed of state.speeds.values()) if (speed > 0) return true
  return false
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
