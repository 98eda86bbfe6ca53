import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { startDetailsPoller, type PollerState } from '../../src/lib/folderPoller'
import type { TransferSummary, WorkerRow } from '../../src/lib/transferDetails'

const summary = (extra: Partial<TransferSummary> = {}): TransferSummary => ({
  direction: 'outgoing',
  status: 'sending',
  total_files: 3,
  total_folders: 1,
  succeeded_files: 0,
  failed_files: 0,
  succeeded_folders: 0,
  failed_folders: 0,
  total_bytes: 10_000,
  bytes_succeeded: 0,
  bytes_transferred: 0,
  started_at_ms: 1,
  finished_at_ms: 0,
  ...extra,
})

function setUp(answers: { stats: () => Promise<TransferSummary | null>; workers: () => Promise<WorkerRow[]> }, mode: 'folder' | 'file' = 'folder') {
  const seen: PollerState[] = []
  const calls = { stats: 0, workers: 0 }
  const logs: string[] = []
  const poller = startDetailsPoller({
    mode,
    fetchStats: () => (calls.stats++, answers.stats()),
    fetchWorkers: () => (calls.workers++, answers.workers()),
    now: () => Date.now(),
    changed: (s) => seen.push(s),
    log: (text) => logs.push(text),
  })
  return { poller, seen, calls, logs, last: () => seen[seen.length - 1] }
}

describe('details polling', () => {
  beforeEach(() => vi.useFakeTimers({ now: 100_000 }))
  afterEach(() => vi.useRealTimers())

  it('asks both at once, then every 500 ms, and stops after a round that leaves the folder finished', async () => {
    let bytes = 0
    let done = false
    const { calls, last, poller } = setUp({
      stats: async () => summary({ bytes_transferred: (bytes += 1000), ...(done ? { status: 'completed', bytes_succeeded: 10_000 } : {}) }),
      workers: async () => [{ child_task_id: 'c1', current_file_name: 'a.bin', bytes_sent: bytes, total_bytes: 400_000 }],
    })
    await vi.advanceTimersByTimeAsync(0)
    expect(calls).toEqual({ stats: 1, workers: 1 })
    expect(last().loading).toBe(false)
    // One sample, no span: no speed yet.
    expect(last().childSpeeds.get('c1')).toBeNull()
    await vi.advanceTimersByTimeAsync(500)
    expect(calls).toEqual({ stats: 2, workers: 2 })
    expect(last().summarySamples).toHaveLength(2)
    // 1,000 bytes more over 500 ms.
    expect(last().childSpeeds.get('c1')).toBe(2000)
    done = true
    await vi.advanceTimersByTimeAsync(500)
    expect(calls.stats).toBe(3)
    await vi.advanceTimersByTimeAsync(5000)
    expect(calls.stats).toBe(3)
    poller.stop()
  })

  it('keeps at most 16 samples, none older than 5 s; a child absent from the answer is forgotten', async () => {
    let tick = 0
    const { last, poller } = setUp({
      stats: async () => summary({ bytes_transferred: ++tick * 10 }),
      workers: async () => (tick < 5 ? [{ child_task_id: 'c1', current_file_name: 'a', bytes_sent: tick, total_bytes: 100 }] : []),
    })
    await vi.advanceTimersByTimeAsync(0)
    await vi.advanceTimersByTimeAsync(500 * 20)
    const samples = last().summarySamples
    expect(samples.length).toBeLessThanOrEqual(16)
    expect(samples[samples.length - 1].ts - samples[0].ts).toBeLessThanOrEqual(5000)
    expect(last().childSamples.has('c1')).toBe(false)
    expect(last().rows).toEqual([])
    poller.stop()
  })

  it('a failed request is logged and the old data stays; polling goes on', async () => {
    let fail = false
    const { calls, last, logs, poller } = setUp({
      stats: async () => {
        if (fail) throw 'Task not found'
        return summary({ bytes_transferred: 5 })
      },
      workers: async () => {
        if (fail) throw 'Task not found'
        return [{ child_task_id: 'c1', current_file_name: 'a', bytes_sent: 1, total_bytes: 2 }]
      },
    })
    await vi.advanceTimersByTimeAsync(0)
    fail = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(logs).toEqual(['get_folder_transfer_stats failed:', 'list_folder_workers failed:', 'get_folder_transfer_stats failed:', 'list_folder_workers failed:'])
    expect(last().summary?.bytes_transferred).toBe(5)
    expect(last().rows).toHaveLength(1)
    expect(calls.stats).toBe(3)
    poller.stop()
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls.stats).toBe(3)
  })

  it('a single file asks nothing; only its clock ticks every second', async () => {
    const { calls, seen, poller } = setUp({ stats: async () => null, workers: async () => [] }, 'file')
    await vi.advanceTimersByTimeAsync(2500)
    expect(calls).toEqual({ stats: 0, workers: 0 })
    expect(seen.map((s) => s.clock)).toEqual([101_000, 102_000])
    poller.stop()
  })
})
