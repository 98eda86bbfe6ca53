import { beforeEach, describe, expect, it, vi, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { computed } from 'vue'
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

describe('transfer speed while no record arrives', () => {
  /** A first record at 0 bytes, then `count` records of `step` more bytes every `every` ms. */
  function flow(t: ReturnType<typeof useTransferStore>, step: number, every: number, count: number): number {
    t.updateProgress(p('a', 0, 1e9))
    for (let i = 1; i <= count; i++) {
      vi.advanceTimersByTime(every)
      t.updateProgress(p('a', i * step, 1e9))
    }
    return count * step
  }

  it.each([
    // The clock starts with the first speed, 200 ms in: ticks 200 ms after the last record, then every second.
    ['a record every 200 ms', 200_000, 200, 5, [1e6, 7e5, 4.9e5, 0]],
    // Ticks 1 s after each record: no quiet one before 4 s without a record (twice the 2 s interval).
    ['a slow link, a record every 2 s', 200_000, 2000, 3, [1e5, 1e5, 1e5, 7e4, 4.9e4, 0]],
  ])('%s: once records stop the speed falls each second and then reads as none; record, stall and timings stay', (_, step, every, count, perSecond) => {
    const t = useTransferStore()
    const shown = computed(() => t.formatSpeed(t.getSpeed('a'))) // what a card reads
    flow(t, step, every, count)
    t.setStalled('a')
    const before = [t.getTaskByTaskId('a'), t.getTimings('a')]
    const speeds: number[] = []
    const texts: string[] = []
    for (let second = 0; second < perSecond.length; second++) {
      vi.advanceTimersByTime(1000)
      speeds.push(Math.round(t.getSpeed('a')))
      texts.push(shown.value)
    }
    expect(speeds).toEqual(perSecond)
    expect(texts).toEqual(perSecond.map(formatSpeed))
    expect(texts.at(-1)).toBe('')
    expect([t.getTaskByTaskId('a'), t.getTimings('a')]).toEqual(before)
    expect(t.isStalled('a')).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  // After a record every 200 ms of 200,000 bytes up to 1,000,000 (1e6 B/s), the first quiet tick comes
  // 1.2 s after the last record (7e5 B/s); times below are from that record.
  it.each([
    ['more bytes after one quiet tick: the interval runs from the tick, whose zero is in the estimate', [[1700, 1_500_000, 0.3 * 1e6 + 0.7 * 7e5]]],
    [
      'a record within 100 ms of the tick leaves it, so the next interval spans from the tick',
      [
        [1250, 1_050_000, 7e5],
        [1700, 1_500_000, 0.3 * 1e6 + 0.7 * 7e5],
      ],
    ],
    [
      'more bytes once the speed has gone (third quiet tick, 3.2 s): no speed as for a first record, then the plain rate',
      [
        [5000, 1_500_000, 0],
        [5500, 2_000_000, 1e6],
      ],
    ],
    ['a lower count 1.7 s after the last record but 0.5 s after a tick is taken, its negative rate blended', [[1700, 400_000, 0.3 * -1.2e6 + 0.7 * 7e5]]],
  ])('%s', (_, records) => {
    const t = useTransferStore()
    const last = flow(t, 200_000, 200, 5)
    let at = 0
    for (const [atMs, bytes, speed] of records) {
      vi.advanceTimersByTime(atMs - at)
      at = atMs
      t.updateProgress(p('a', bytes, 1e9))
      expect(t.getTaskByTaskId('a')?.bytesSent).toBe(bytes)
      expect(t.getSpeed('a')).toBeCloseTo(speed, 6)
    }
    expect(t.getTimings('a')?.highWaterBytes).toBe(Math.max(last, ...records.map((r) => r[1])))
  })

  it('the clock runs only while some speed is above 0', () => {
    const t = useTransferStore()
    t.updateProgress(p('a', 0))
    expect(vi.getTimerCount()).toBe(0) // no speed yet
    vi.advanceTimersByTime(500)
    t.updateProgress(p('a', 1000))
    expect(vi.getTimerCount()).toBe(1)
    vi.advanceTimersByTime(1200)
    t.updateProgress(p('a', 0)) // 0.3 × -5000 + 0.7 × 1400 (one quiet tick)
    expect(t.getSpeed('a')).toBeCloseTo(-520)
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(500)
    t.updateProgress(p('a', 1500))
    expect(vi.getTimerCount()).toBe(1)
    t.removeTask('a')
    expect(vi.getTimerCount()).toBe(0)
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
