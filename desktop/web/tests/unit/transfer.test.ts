import { beforeEach, describe, expect, it, vi, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { formatSpeed, MAX_TIMINGS } from '../../src/lib/transferProgress'
import { useTransferStore } from '../../src/stores/transfer'

const p = (taskId: string, bytesSent: number, totalBytes = 10_000) => ({
  taskId,
  completedChunks: 0,
  totalChunks: 1,
  bytesSent,
  totalBytes,
})

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers({ now: 1_000_000 })
})
afterEach(() => vi.useRealTimers())

describe('transfer.updateProgress', () => {
  it('first sample gives no speed; the next beyond 0.1 s the plain rate; later ones blend 0.3 / 0.7', () => {
    const t = useTransferStore()
    t.updateProgress(p('a', 0))
    expect(t.getSpeed('a')).toBe(0)
    vi.advanceTimersByTime(1000)
    t.updateProgress(p('a', 1000))
    expect(t.getSpeed('a')).toBe(1000)
    vi.advanceTimersByTime(1000)
    t.updateProgress(p('a', 3000))
    expect(t.getSpeed('a')).toBeCloseTo(0.3 * 2000 + 0.7 * 1000)
  })

  it('a sample at 0.1 s or less leaves estimate and sample, so the next interval spans from the older one', () => {
    const t = useTransferStore()
    t.updateProgress(p('a', 0))
    vi.advanceTimersByTime(100)
    t.updateProgress(p('a', 500))
    expect(t.getSpeed('a')).toBe(0)
    expect(t.getTaskByTaskId('a')?.bytesSent).toBe(500)
    vi.advanceTimersByTime(400)
    t.updateProgress(p('a', 1000))
    expect(t.getSpeed('a')).toBe(2000) // 1000 bytes over 0.5 s
  })

  it('a lower count within 1 s of the last sample is dropped; at 1 s it enters the estimate', () => {
    const t = useTransferStore()
    t.updateProgress(p('a', 0))
    vi.advanceTimersByTime(1000)
    t.updateProgress(p('a', 2000))
    vi.advanceTimersByTime(999)
    t.updateProgress(p('a', 1000))
    expect(t.getTaskByTaskId('a')?.bytesSent).toBe(2000)
    expect(t.getSpeed('a')).toBe(2000)
    vi.advanceTimersByTime(1)
    t.updateProgress(p('a', 1000))
    expect(t.getTaskByTaskId('a')?.bytesSent).toBe(1000)
    expect(t.getSpeed('a')).toBeCloseTo(0.3 * -1000 + 0.7 * 2000)
    expect(t.getTimings('a')?.highWaterBytes).toBe(2000)
  })

  it('keeps timings of at most 200 tasks, evicting the one added first even while running', () => {
    const t = useTransferStore()
    for (let i = 0; i < MAX_TIMINGS; i++) t.updateProgress(p(`t${i}`, 1))
    t.updateProgress(p('t0', 2)) // an update does not move it
    t.updateProgress(p('new', 1))
    expect(t.getTimings('t0')).toBeUndefined()
    expect(t.getTimings('t1')).toBeDefined()
    expect(t.taskTimings.size).toBe(MAX_TIMINGS)
    expect(t.getTaskByTaskId('t0')?.bytesSent).toBe(2)
  })

  it('markFinished keeps the first finish time; clearTimings reopens; removeTask keeps the timings', () => {
    const t = useTransferStore()
    t.markFinished('lone')
    expect(t.getTimings('lone')).toEqual({ startedAtMs: 1_000_000, finishedAtMs: 1_000_000, highWaterBytes: 0, totalBytes: 0 })
    t.updateProgress(p('a', 10, 100))
    vi.advanceTimersByTime(50)
    t.markFinished('a')
    vi.advanceTimersByTime(50)
    t.markFinished('a')
    expect(t.getTimings('a')?.finishedAtMs).toBe(1_000_050)
    t.updateProgress(p('a', 100, 100)) // a late record does not reopen
    expect(t.getTimings('a')).toMatchObject({ finishedAtMs: 1_000_050, highWaterBytes: 100 })
    t.clearTimings('a')
    expect(t.getTimings('a')?.finishedAtMs).toBeNull()
    t.clearTimings('unknown')
    vi.advanceTimersByTime(10)
    t.markFinished('a')
    expect(t.getTimings('a')?.finishedAtMs).toBe(1_000_110)
    t.setQueued('a', 2)
    t.setStalled('a')
    t.removeTask('a')
    expect([t.getTaskByTaskId('a'), t.getSpeed('a'), t.getQueuePosition('a'), t.isStalled('a')]).toEqual([undefined, 0, null, false])
    expect(t.getTimings('a')?.startedAtMs).toBe(1_000_000)
  })

  it('a stall is cleared by a record with more bytes, not by one with equal bytes', () => {
    const t = useTransferStore()
    t.updateProgress(p('a', 10))
    t.setStalled('a')
    vi.advanceTimersByTime(500)
    t.updateProgress(p('a', 10))
    expect(t.isStalled('a')).toBe(true)
    t.updateProgress(p('a', 11))
    expect(t.isStalled('a')).toBe(false)
  })
})

describe('formatSpeed', () => {
  it.each([
    [0, ''],
    [-5, ''],
    [1, '1 B/s'],
    [1023.6, '1024 B/s'],
    [1024, '1.0 KB/s'],
    [1536, '1.5 KB/s'],
    [1048576, '1.0 MB/s'],
    [5.25 * 1048576, '5.3 MB/s'],
  ])('%d -> %j', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text)
  })
})
