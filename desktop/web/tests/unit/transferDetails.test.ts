import { describe, expect, it } from 'vitest'
import { en } from '../../src/locales/en'
import {
  addSample,
  elapsedSeconds,
  errorReasonText,
  fileStatusText,
  fileSummary,
  formatBytes,
  formatCount,
  formatDuration,
  formatRate,
  formatTimeOfDay,
  isFinished,
  percentOf,
  shownBytes,
  summarySpeed,
  timeLeft,
  windowSpeed,
  workerTimeLeft,
  type TransferSummary,
} from '../../src/lib/transferDetails'
import { readStatus } from '../../src/lib/messageStatus'
import type { ChatMessage } from '../../src/lib/records'

const CREATED = Date.parse('2026-05-01T12:00:00Z')
const fileMsg = (status: string, payload: Record<string, unknown>, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id: 'm1',
  session_id: 's1',
  msg_type: 'file',
  payload: JSON.stringify(payload),
  payloadParsed: payload,
  status: readStatus(status),
  created_at: new Date(CREATED).toISOString(),
  direction: 'outgoing',
  ...extra,
})
const summary = (extra: Partial<TransferSummary> = {}): TransferSummary => ({
  direction: 'outgoing',
  status: 'sending',
  total_files: 1,
  total_folders: 0,
  succeeded_files: 0,
  failed_files: 0,
  succeeded_folders: 0,
  failed_folders: 0,
  total_bytes: 1000,
  bytes_succeeded: 200,
  bytes_transferred: 400,
  started_at_ms: 10_000,
  finished_at_ms: 0,
  ...extra,
})
const UNITS = en.transferDetails.unit

describe('summary of a single file', () => {
  it('without a message: unknown, one file, nothing else', () => {
    expect(fileSummary(null, {})).toMatchObject({ direction: 'outgoing', status: readStatus('unknown'), total_files: 1, total_bytes: 0, started_at_ms: 0 })
  })

  it.each([
    ['live bytes first', {}, { bytesSent: 300, timings: { startedAtMs: 5, finishedAtMs: null, highWaterBytes: 700 } }, 300],
    ['then the high-water mark', {}, { timings: { startedAtMs: 5, finishedAtMs: null, highWaterBytes: 700 } }, 700],
    ['then the payload', { bytes_succeeded: 650 }, {}, 650],
    ['else 0', {}, {}, 0],
  ])('bytes so far: %s', (_, payload, store, bytes) => {
    const s = fileSummary(fileMsg('sending', { file_size: 1000, ...payload }), store)
    expect([s.bytes_transferred, s.bytes_succeeded, isFinished(s)]).toEqual([bytes, bytes, false])
  })

  it('a store finish turns a sending message into completed with the whole size; times come from the timings', () => {
    const s = fileSummary(fileMsg('sending', { file_size: 1000 }), {
      bytesSent: 600,
      timings: { startedAtMs: 1000, finishedAtMs: 9000, highWaterBytes: 1000 },
    })
    expect(s).toMatchObject({ status: 'completed', succeeded_files: 1, failed_files: 0, bytes_succeeded: 1000, started_at_ms: 1000, finished_at_ms: 9000 })
  })

  it.each(['expired', 'recalled'])('a store finish leaves %s as it is, nothing counted done', (status) => {
    const s = fileSummary(fileMsg(status, { file_size: 1000 }), { bytesSent: 600, timings: { startedAtMs: 1000, finishedAtMs: 9000, highWaterBytes: 600 } })
    expect(s).toMatchObject({ status, succeeded_files: 0, bytes_succeeded: 600, finished_at_ms: 9000 })
  })

  it('a bad end keeps its status and bytes; the finish time falls back to the payload; the start to created_at', () => {
    const s = fileSummary(fileMsg('cancelled_by_peer', { file_size: 1000, bytes_succeeded: 250, finished_at_ms: 77, error_reason: { code: 'REMOTE_CANCELLED', message: 3 } }), {})
    expect(s).toMatchObject({ status: 'cancelled_by_peer', succeeded_files: 0, failed_files: 1, bytes_succeeded: 250, finished_at_ms: 77, started_at_ms: CREATED })
    expect(s.error_reason).toEqual({ code: 'REMOTE_CANCELLED', message: '' })
    expect(shownBytes(s)).toBe(250)
  })

  it('a payload that is only text is parsed again', () => {
    const m = { ...fileMsg('completed', {}), payloadParsed: { __corrupted__: true }, payload: '{"file_size": 42}' }
    // The parsed payload wins while it is an object.
    expect(fileSummary(m, {}).total_bytes).toBe(0)
    expect(fileSummary({ ...m, payloadParsed: [] as unknown[] }, {}).total_bytes).toBe(42)
  })
})

describe('derived values', () => {
  it.each([
    ['running', summary(), false, 400, 40],
    ['finish time set', summary({ finished_at_ms: 20_000 }), true, 200, 20],
    ['completed', summary({ status: 'completed', bytes_succeeded: 1000 }), true, 1000, 100],
    ['bad end', summary({ status: 'interrupted' }), true, 200, 20],
    ['expired', summary({ status: 'expired' }), true, 200, 20],
    ['recalled', summary({ status: 'recalled' }), true, 200, 20],
    ['no total', summary({ total_bytes: 0 }), false, 400, 0],
    ['above the total', summary({ bytes_transferred: 5000 }), false, 5000, 100],
  ])('%s: finished %s, shown %s, %s %%', (_, s, finished, shown, percent) => {
    expect([isFinished(s), shownBytes(s), percentOf(s)]).toEqual([finished, shown, percent])
  })

  it.each([
    ['no start', summary({ started_at_ms: 0 }), 0],
    ['finished without a finish time', summary({ status: 'completed' }), null],
    ['running, by the clock', summary(), 5],
    ['finished, by the finish time', summary({ finished_at_ms: 13_500 }), 3.5],
    ['a clock behind the start', summary({ started_at_ms: 20_000 }), 0],
  ])('elapsed: %s', (_, s, seconds) => {
    expect(elapsedSeconds(s, 15_000)).toBe(seconds)
  })

  it.each([
    ['one sample', [{ bytes: 0, ts: 0 }], null],
    [
      '499 ms apart',
      [
        { bytes: 0, ts: 0 },
        { bytes: 100, ts: 499 },
      ],
      null,
    ],
    [
      '500 ms apart',
      [
        { bytes: 0, ts: 0 },
        { bytes: 100, ts: 500 },
      ],
      200,
    ],
    [
      'no rise',
      [
        { bytes: 100, ts: 0 },
        { bytes: 100, ts: 2000 },
      ],
      null,
    ],
    [
      'first to last',
      [
        { bytes: 0, ts: 0 },
        { bytes: 5000, ts: 300 },
        { bytes: 1000, ts: 1000 },
      ],
      1000,
    ],
  ])('window speed: %s', (_, samples, speed) => {
    expect(windowSpeed(samples)).toBe(speed)
  })

  it('speed: the store first, then the samples, none once finished; time left from it', () => {
    const samples = [
      { bytes: 0, ts: 0 },
      { bytes: 300, ts: 1000 },
    ]
    expect(summarySpeed(summary(), 50, samples)).toBe(50)
    expect(summarySpeed(summary(), 0, samples)).toBe(300)
    expect(summarySpeed(summary(), 0, [])).toBeNull()
    expect(summarySpeed(summary({ status: 'completed' }), 50, samples)).toBeNull()
    expect(timeLeft(summary(), 300)).toBe(2)
    expect(timeLeft(summary(), null)).toBeNull()
    expect(timeLeft(summary({ bytes_transferred: 1000 }), 300)).toBeNull()
    expect(timeLeft(summary({ finished_at_ms: 1 }), 300)).toBeNull()
    const row = { child_task_id: 'c', current_file_name: 'a', bytes_sent: 100, total_bytes: 400 }
    expect([workerTimeLeft(row, 100), workerTimeLeft(row, 0), workerTimeLeft({ ...row, bytes_sent: 400 }, 100)]).toEqual([3, null, null])
  })

  it('samples older than 5 s are dropped, and at most 16 are kept', () => {
    let list = addSample([], { bytes: 0, ts: 0 })
    list = addSample(list, { bytes: 1, ts: 5000 })
    expect(list.map((s) => s.ts)).toEqual([0, 5000])
    list = addSample(list, { bytes: 2, ts: 5001 })
    expect(list.map((s) => s.ts)).toEqual([5000, 5001])
    let many: { bytes: number; ts: number }[] = []
    for (let i = 0; i < 20; i++) many = addSample(many, { bytes: i, ts: i * 100 })
    expect(many).toHaveLength(16)
    expect(many[0].ts).toBe(400)
  })
})

describe('text forms', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [10.5, '10.50 B'],
    [1536, '1.50 KB'],
    [15_360, '15.0 KB'],
    [153_600, '150 KB'],
    [1_048_576, '1.00 MB'],
    [5 * 1024 ** 4, '5.00 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('byte size of %s: %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  it('counts, speeds', () => {
    expect([formatCount(1_234_567), formatCount(999), formatCount(0)]).toEqual(['1,234,567', '999', '0'])
    expect([formatRate(0), formatRate(null), formatRate(-1), formatRate(1536)]).toEqual(['', '', '', '1.50 KB/s'])
  })

  it.each([
    [3725, '1 h 2 m 5 s'],
    [59.9, '59 s'],
    [120, '2 m 0 s'],
    [90_000, '25 h 0 m 0 s'],
    [-5, '0 s'],
    [Number.NaN, '0 s'],
    [Number.POSITIVE_INFINITY, '0 s'],
  ])('duration of %s s: %s', (seconds, text) => {
    expect(formatDuration(seconds, UNITS)).toBe(text)
  })

  it('time of day: the date only on another day; a dash for 0', () => {
    const at = new Date(2026, 4, 1, 9, 5, 7).getTime()
    expect(formatTimeOfDay(at, new Date(2026, 4, 1, 23, 0, 0).getTime())).toBe('09:05:07')
    expect(formatTimeOfDay(at, new Date(2026, 4, 2, 0, 0, 1).getTime())).toBe('2026-05-01 09:05:07')
    expect(formatTimeOfDay(0, at)).toBe('—')
  })
})

describe('error reason and status text', () => {
  const has = (path: string) => {
    const code = path.split('.').pop()!
    return Object.prototype.hasOwnProperty.call(en.transferDetails.errorReason, code)
  }
  const failed = (reason: unknown, status = 'failed') => fileMsg(status, { error_reason: reason })

  it.each([
    ['a known code', { code: 'REMOTE_CANCELLED', message: 'x' }, 'failed', { key: 'transferDetails.errorReason.REMOTE_CANCELLED' }],
    ['an unknown code with a message', { code: 'RECV_WATCHDOG_INTERRUPTED', message: '接收超时' }, 'failed', { text: '接收超时' }],
    ['an unknown code, empty message', { code: 'TLS_HANDSHAKE_FAILED', message: '' }, 'failed', { key: 'transferDetails.errorReason.unknown' }],
    ['a code that is not text', { code: 5, message: 'x' }, 'failed', null],
    ['on a completed message', { code: 'REMOTE_CANCELLED', message: '' }, 'completed', null],
    ['on a cancelled one', { code: 'USER_CANCELLED', message: '' }, 'cancelled', { key: 'transferDetails.errorReason.USER_CANCELLED' }],
    // An offer the receiver refused as it arrived: its own text, not the rule the receiver quotes.
    ['a refused name', { code: 'FILE_NAME_REFUSED', message: 'rejected file name: contains \'..\' in ".."' }, 'failed', { key: 'transferDetails.errorReason.FILE_NAME_REFUSED' }],
    ['a refused folder manifest', { code: 'MANIFEST_TOO_LARGE', message: 'MANIFEST_TOO_LARGE' }, 'failed', { key: 'transferDetails.errorReason.MANIFEST_TOO_LARGE' }],
  ])('%s', (_, reason, status, expected) => {
    const m = failed(reason, status)
    expect(errorReasonText(fileSummary(m, {}), m, has)).toEqual(expected)
  })

  it("a full disk reads as the peer's on the sending side and as this device's on the receiving one", () => {
    const hasAny = (path: string) => path.endsWith('.INSUFFICIENT_DISK_SPACE') || path === 'file.errDiskFull'
    for (const [direction, key] of [
      ['outgoing', 'transferDetails.errorReason.INSUFFICIENT_DISK_SPACE'],
      ['incoming', 'file.errDiskFull'],
    ]) {
      const m = { ...failed({ code: 'INSUFFICIENT_DISK_SPACE', message: 'INSUFFICIENT_DISK_SPACE' }), direction }
      expect(errorReasonText(fileSummary(m, {}), m, hasAny)).toEqual({ key })
    }
  })

  it("a folder's summary carries no reason: the message's is used, under the summary's status", () => {
    const m = failed({ code: 'FOLDER_CHILD_FAILED', message: '' })
    expect(errorReasonText(summary({ status: 'failed' }), m, has)).toEqual({ key: 'transferDetails.errorReason.FOLDER_CHILD_FAILED' })
    expect(errorReasonText(summary({ status: 'sending' }), m, has)).toBeNull()
  })

  it.each([
    ['sending', 'incoming', { key: 'file.receiving' }],
    ['sending', 'outgoing', { key: 'file.sending' }],
    ['rejected', 'outgoing', { key: 'file.rejected' }],
    ['rejected', 'incoming', { key: 'file.rejectedByMe' }],
    ['failed', 'outgoing', { key: 'file.errFailed' }],
    ['cancelled_by_peer', 'incoming', { key: 'file.cancelledByPeer' }],
    ['paused_peer', 'outgoing', { text: 'paused_peer' }],
  ])('status %s %s', (status, direction, expected) => {
    expect(fileStatusText(readStatus(status), direction)).toEqual(expected)
  })
})
