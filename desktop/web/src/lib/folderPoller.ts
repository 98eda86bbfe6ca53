// The polling behind the details dialog of a folder: the folder's counters
// and its files in flight asked together, first at once and then every
// 500 ms from the end of the first round, until a round leaves the folder
// finished. Speeds come from the dialog's own samples, never the rows' rates.
// A single file asks nothing; only its clock runs.

import { addSample, CLOCK_MS, isFinished, POLL_MS, shownBytes, windowSpeed, type Sample, type TransferSummary, type WorkerRow } from './transferDetails'

export interface PollerState {
  loading: boolean
  summary: TransferSummary | null
  rows: WorkerRow[]
  summarySamples: Sample[]
  childSamples: ReadonlyMap<string, Sample[]>
  childSpeeds: ReadonlyMap<string, number | null>
  clock: number
}

export interface PollerDeps {
  mode: 'folder' | 'file'
  fetchStats(): Promise<TransferSummary | null>
  fetchWorkers(): Promise<WorkerRow[]>
  now(): number
  /** Called with the new state after every change. */
  changed(state: PollerState): void
  log(text: string, err: unknown): void
}

export function startDetailsPoller(deps: PollerDeps): { stop(): void } {
  let state: PollerState = {
    loading: deps.mode === 'folder',
    summary: null,
    rows: [],
    summarySamples: [],
    childSamples: new Map(),
    childSpeeds: new Map(),
    clock: deps.now(),
  }
  let poll: ReturnType<typeof setInterval> | undefined
  let clock: ReturnType<typeof setInterval> | undefined
  let stopped = false
  const set = (next: Partial<PollerState>) => {
    if (stopped) return
    state = { ...state, ...next }
    deps.changed(state)
  }
  const stop = () => {
    stopped = true
    clearInterval(poll)
    clearInterval(clock)
  }
  const startClock = () => {
    clock = setInterval(() => set({ clock: deps.now() }), CLOCK_MS)
  }

  async function askStats(): Promise<void> {
    try {
      const summary = await deps.fetchStats()
      if (stopped) return
      const next: Partial<PollerState> = { summary }
      if (summary) next.summarySamples = addSample(state.summarySamples, { bytes: shownBytes(summary), ts: deps.now() })
      set(next)
    } catch (err) {
      deps.log('get_folder_transfer_stats failed:', err)
    }
  }

  async function askWorkers(): Promise<void> {
    try {
      const rows = await deps.fetchWorkers()
      if (stopped) return
      const ts = deps.now()
      const childSamples = new Map<string, Sample[]>()
      const childSpeeds = new Map<string, number | null>()
      for (const row of rows) {
        const samples = addSample(state.childSamples.get(row.child_task_id) ?? [], { bytes: row.bytes_sent, ts })
        childSamples.set(row.child_task_id, samples)
        childSpeeds.set(row.child_task_id, windowSpeed(samples))
      }
      set({ rows, childSamples, childSpeeds })
    } catch (err) {
      deps.log('list_folder_workers failed:', err)
    }
  }

  const round = () => Promise.all([askStats(), askWorkers()])

  if (deps.mode === 'file') {
    startClock()
  } else {
    void round().then(() => {
      if (stopped) return
      set({ loading: false, clock: deps.now() })
      startClock()
      poll = setInterval(() => {
        void round().then(() => {
          if (state.summary && isFinished(state.summary)) {
            clearInterval(poll)
            clearInterval(clock)
          }
        })
      }, POLL_MS)
    })
  }
  return { stop }
}
