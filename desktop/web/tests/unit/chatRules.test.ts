import { describe, expect, it } from 'vitest'
import {
  fileCardAction,
  fileDisplayName,
  fileSizeText,
  fileStatusLabel,
  isAwaitingMyAnswer,
  isFolderMessage,
  isManifestReady,
  progressPercent,
  cardReasonKey,
  shortFileName,
  type CardAction,
} from '../../src/lib/fileMessage'
import { buildQuoteRecord, messageText, readQuote, shortenForQuote } from '../../src/lib/quote'
import { separatorLabel, startsSeparator } from '../../src/lib/timeSeparator'
import { clampInputHeight, draftCounter, limitDraft, parseInputHeight } from '../../src/lib/draft'
import { pendingKind, pendingSizeText } from '../../src/lib/pendingEntries'
import { MESSAGE_STATUSES, readStatus, type KnownStatus } from '../../src/lib/messageStatus'
import type { ChatMessage } from '../../src/lib/records'

const file = (payload: Record<string, unknown>, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id: 'm1',
  session_id: 's',
  msg_type: 'file',
  payload: JSON.stringify(payload),
  payloadParsed: payload,
  status: 'completed',
  created_at: '2026-01-01T00:00:00Z',
  direction: 'outgoing',
  ...extra,
})
const named = (name: string) => file({ file_name: name })
const cjk = (n: number) => '文'.repeat(n)

describe('file names', () => {
  it.each([
    ['50 a + .txt', 'a'.repeat(50) + '.txt', 'a'.repeat(23) + '...' + 'a'.repeat(14) + '.txt'],
    ['60 b, no dot', 'b'.repeat(60), 'b'.repeat(25) + '...' + 'b'.repeat(16)],
    ['30 CJK + .pdf', cjk(30) + '.pdf', cjk(11) + '...' + cjk(7) + '.pdf'],
    ['60 ASCII + .pdf', 'x'.repeat(60) + '.pdf', 'x'.repeat(23) + '...' + 'x'.repeat(14) + '.pdf'],
    ['exactly 44 wide', 'c'.repeat(40) + '.txt', 'c'.repeat(40) + '.txt'],
    // The last dot lies 12 units from the end: no extension, the tail is cut like the rest.
    ['far dot', 'd'.repeat(40) + '.' + 'e'.repeat(11), 'd'.repeat(25) + '...' + 'dddd.' + 'e'.repeat(11)],
    ['dot first', '.' + 'f'.repeat(50), '.' + 'f'.repeat(24) + '...' + 'f'.repeat(16)],
  ])('%s', (_, name, expected) => {
    expect(shortFileName(named(name), 'File')).toBe(expected)
  })

  it('display name: saved_name, else file_name, else the fallback; a damaged payload falls back', () => {
    expect(fileDisplayName(file({ saved_name: 's.txt', file_name: 'f.txt' }), 'File')).toBe('s.txt')
    expect(fileDisplayName(file({ saved_name: '', file_name: 'f.txt' }), 'File')).toBe('f.txt')
    expect(fileDisplayName(file({ file_name: 7 }), 'File')).toBe('File')
    expect(fileDisplayName(file({ __corrupted__: true }), 'File')).toBe('File')
  })

  it.each([
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [0, ''],
    [-5, ''],
    [1023, '1023 B'],
    ['2048', '2.0 KB'],
    ['abc', ''],
    [null, ''],
    [1610612736, '1.5 GB'],
  ])('size %s shows %j', (size, text) => {
    expect(fileSizeText(file({ file_size: size }))).toBe(text)
  })

  it('folder test and manifest readiness', () => {
    for (const v of [false, 0, null, '']) expect(isFolderMessage(file({ is_folder: v }))).toBe(false)
    for (const v of [true, 1, 'yes']) expect(isFolderMessage(file({ is_folder: v }))).toBe(true)
    expect(isManifestReady(file({ is_folder: true, manifest_ready: false }))).toBe(false)
    expect(isManifestReady(file({ is_folder: true }))).toBe(true)
    expect(isManifestReady(file({ manifest_ready: false }))).toBe(true)
    expect(isAwaitingMyAnswer(file({}, { direction: 'incoming', status: 'received' }))).toBe(true)
    expect(isAwaitingMyAnswer(file({}, { direction: 'outgoing', status: 'received' }))).toBe(false)
    expect(isAwaitingMyAnswer(file({}, { direction: 'incoming', status: 'received', msg_type: 'text' }))).toBe(false)
  })
})

describe('file card', () => {
  it.each([
    ['pending_accept', 'file.waitingAccept', 'file.waitingAccept', 'grey'],
    ['sending', 'file.sending', 'file.receiving', 'blue'],
    ['completed', 'file.completed', 'file.completed', 'green'],
    ['rejected', 'file.rejected', 'file.rejectedByMe', 'red'],
    ['interrupted', 'file.interrupted', 'file.interrupted', 'red'],
    ['expired', 'file.expired', 'file.expired', 'red'],
    ['cancelled', 'file.cancelled', 'file.cancelled', 'red'],
    ['cancelled_by_peer', 'file.cancelledByPeer', 'file.cancelledByPeer', 'red'],
    ['failed', 'file.sendFailed', 'file.errFailed', 'red'],
    ['paused_local', 'file.pausedLocal', 'file.pausedLocal', 'amber'],
    ['paused_peer', 'file.pausedPeer', 'file.pausedPeer', 'amber'],
    ['paused_network_unstable', 'file.pausedNetworkUnstable', 'file.pausedNetworkUnstable', 'amber'],
    ['received', null, null, 'grey'],
    ['transferring', null, null, 'grey'],
    ['toString', null, null, 'grey'],
  ])('%s: outgoing %s, incoming %s, %s', (status, outgoing, incoming, colour) => {
    expect(fileStatusLabel(readStatus(status), 'outgoing')).toEqual({ key: outgoing, colour })
    expect(fileStatusLabel(readStatus(status), 'incoming')).toEqual({ key: incoming, colour })
  })

  it.each([
    // status, direction, queued, live record, action
    ['received', 'incoming', false, true, 'answer'],
    ['received', 'outgoing', false, true, 'progress'],
    ['pending_accept', 'outgoing', false, true, 'cancelOffer'],
    ['pending_accept', 'incoming', false, false, null],
    ['failed', 'incoming', false, true, 'resume'],
    ['interrupted', 'outgoing', false, true, 'resume'],
    ['sending', 'outgoing', false, false, null],
    ['sending', 'outgoing', false, true, 'progress'],
    ['sending', 'outgoing', true, true, null],
    ['completed', 'incoming', false, true, 'completed'],
    ['paused_peer', 'outgoing', false, true, 'cancelPaused'],
    ['paused_local', 'incoming', false, false, 'resumePaused'],
    ['paused_local', 'outgoing', false, true, 'resumePaused'],
    ['cancelled', 'outgoing', false, true, null],
    ['rejected', 'incoming', false, true, null],
  ])('%s %s queued=%s live=%s: %s', (status, direction, queued, live, action) => {
    expect(fileCardAction(file({}, { status: readStatus(status), direction }), queued, live)).toBe(action)
  })

  // Every status a card can show, on both sides, with no live record: a
  // transfer that can go on only by a user's action offers it (Resume after
  // this side's pause or a broken-off transfer), one that goes on by itself
  // (the peer's pause, an unstable network, a transfer under way) offers
  // only Cancel or nothing, and an ending that stands offers nothing to go on.
  const BY_STATUS: Record<KnownStatus, [outgoing: CardAction, incoming: CardAction]> = {
    sent: [null, null],
    delivered: [null, null],
    sending: [null, null],
    accepted: [null, null],
    pending_accept: ['cancelOffer', null],
    received: [null, 'answer'],
    transferring: [null, null],
    paused_local: ['resumePaused', 'resumePaused'],
    paused_peer: ['cancelPaused', 'cancelPaused'],
    paused_network_unstable: ['cancelPaused', 'cancelPaused'],
    completed: ['completed', 'completed'],
    failed: ['resume', 'resume'],
    cancelled: [null, null],
    cancelled_by_peer: [null, null],
    rejected: [null, null],
    interrupted: ['resume', 'resume'],
    expired: [null, null],
    recalled: [null, null],
  }
  it.each(MESSAGE_STATUSES.map((status) => [status, ...BY_STATUS[status]] as const))('%s offers %s outgoing, %s incoming', (status, outgoing, incoming) => {
    expect(fileCardAction(file({ task_id: 't' }, { status, direction: 'outgoing' }), false, false)).toBe(outgoing)
    expect(fileCardAction(file({ task_id: 't' }, { status, direction: 'incoming' }), false, false)).toBe(incoming)
  })

  it.each(['received', 'failed'])('an offer shown as not saved (%s) offers no action: it was refused', (status) => {
    expect(fileCardAction(file({ not_saved: true }, { status: readStatus(status), direction: 'incoming' }), false, false)).toBeNull()
  })

  it.each([
    // status, direction, error_reason, the cause the card names
    ['failed', 'incoming', { code: 'FILE_NAME_REFUSED', message: 'rejected file name: contains \'..\' in ".."' }, 'transferDetails.errorReason.FILE_NAME_REFUSED'],
    ['failed', 'outgoing', { code: 'MANIFEST_TOO_LARGE', message: 'MANIFEST_TOO_LARGE' }, 'transferDetails.errorReason.MANIFEST_TOO_LARGE'],
    ['failed', 'incoming', { code: 'FILE_SIZE_INVALID', message: 'offered size -1 is not a number of bytes' }, 'transferDetails.errorReason.FILE_SIZE_INVALID'],
    ['failed', 'outgoing', { code: 'FOLDER_ENTRY_CONFLICT', message: 'FOLDER_ENTRY_CONFLICT' }, 'transferDetails.errorReason.FOLDER_ENTRY_CONFLICT'],
    ['failed', 'outgoing', { code: 'TASK_ID_CONFLICT', message: 'TASK_ID_CONFLICT' }, 'transferDetails.errorReason.TASK_ID_CONFLICT'],
    // A full disk: the sender reads that its receiver's disk is full, the receiver that its own is.
    ['failed', 'outgoing', { code: 'INSUFFICIENT_DISK_SPACE', message: '' }, 'file.errDiskFullPeer'],
    ['failed', 'incoming', { code: 'INSUFFICIENT_DISK_SPACE', message: '' }, 'file.errDiskFull'],
    ['failed', 'incoming', { code: 'FILE_WRITE_FAILED', message: 'disk' }, null],
    ['failed', 'incoming', { code: 7 }, null],
    ['failed', 'incoming', undefined, null],
    ['received', 'incoming', { code: 'FILE_NAME_REFUSED', message: '' }, null],
  ])('a %s %s card with reason %j names %s', (status, direction, reason, key) => {
    expect(cardReasonKey(file(reason === undefined ? {} : { error_reason: reason }, { status: readStatus(status), direction }))).toBe(key)
  })

  it('percent: rounded, at most 100, 0 without a total', () => {
    expect(progressPercent(null)).toBe(0)
    expect(progressPercent({ bytesSent: 5, totalBytes: 0 })).toBe(0)
    expect(progressPercent({ bytesSent: 1, totalBytes: 3 })).toBe(33)
    expect(progressPercent({ bytesSent: 9, totalBytes: 4 })).toBe(100)
  })
})

describe('quotes', () => {
  it.each([
    ['60 ASCII + .pdf as file', 'x'.repeat(60) + '.pdf', 'file', 'x'.repeat(25) + '...' + 'x'.repeat(16) + '.pdf'],
    ['30 CJK as text', cjk(30), 'text', cjk(22) + '...'],
    ['48 wide unchanged', 'y'.repeat(48), 'text', 'y'.repeat(48)],
    ['49 wide text', 'y'.repeat(49), 'text', 'y'.repeat(45) + '...'],
    // Budget 45: head 27, tail 18, no extension kept.
    ['file whose only dot is first', '.' + 'z'.repeat(60), 'file', '.' + 'z'.repeat(26) + '...' + 'z'.repeat(18)],
    // An emoji is one character of width 2, never split.
    ['emoji', '😀'.repeat(30), 'text', '😀'.repeat(22) + '...'],
  ])('%s', (_, text, type, expected) => {
    expect(shortenForQuote(text, type)).toBe(expected)
  })

  const names = { myName: 'Me', peerName: 'Bob', corruptedText: '[damaged]', fileFallback: 'File' }
  it('record: author by direction, type, the preview cut to 200 characters', () => {
    const long = file({ text: 'q'.repeat(250) }, { id: 't1', msg_type: 'text', direction: 'incoming' })
    expect(buildQuoteRecord(long, names)).toEqual({ message_id: 't1', author: 'Bob', type: 'text', preview: 'q'.repeat(200) })
    const f = file({ file_name: 'a.pdf' }, { id: 'f1' })
    expect(buildQuoteRecord(f, names)).toEqual({ message_id: 'f1', author: 'Me', type: 'file', preview: 'a.pdf' })
    const damaged = file({ __corrupted__: true }, { msg_type: 'text' })
    expect(buildQuoteRecord(damaged, names).preview).toBe('[damaged]')
    const surrogates = file({ text: '😀'.repeat(201) }, { msg_type: 'text' })
    expect(buildQuoteRecord(surrogates, names).preview).toBe('😀'.repeat(200))
  })

  it('read from a payload: only an object with a text preview; defaults for the rest', () => {
    expect(readQuote({ quote: { preview: 'p' } })).toEqual({ message_id: '', author: '', type: 'text', preview: 'p' })
    expect(readQuote({ quote: { preview: 'p', author: 'A', type: 'file', message_id: 'x' } })).toEqual({
      message_id: 'x',
      author: 'A',
      type: 'file',
      preview: 'p',
    })
    for (const quote of [null, 'text', ['p'], { preview: 3 }]) expect(readQuote({ quote })).toBeNull()
    expect(readQuote([1])).toBeNull()
  })

  it('message text: damaged, the text, else the raw payload', () => {
    expect(messageText(file({ __corrupted__: true }), 'X')).toBe('X')
    expect(messageText(file({ text: 'hi' }), 'X')).toBe('hi')
    expect(messageText({ payload: '{"n":1}', payloadParsed: { n: 1 } }, 'X')).toBe('{"n":1}')
  })
})

describe('time separators', () => {
  const t0 = '2026-03-05T10:00:00.000Z'
  it.each([
    ['first message', t0, undefined, true],
    ['exactly 5 minutes later', '2026-03-05T10:05:00.000Z', t0, false],
    ['5 minutes and 1 ms later', '2026-03-05T10:05:00.001Z', t0, true],
    ['unreadable time', 'yesterday', t0, false],
    ['unreadable previous', t0, 'nope', false],
  ])('%s', (_, created, previous, expected) => {
    expect(startsSeparator(created, previous)).toBe(expected)
  })

  it('labels today, yesterday and older dates in local time', () => {
    const now = new Date(2026, 2, 5, 9, 30)
    const local = (d: number, h: number, m: number) => new Date(2026, 2, d, h, m).toISOString()
    expect(separatorLabel(local(5, 8, 7), now, '昨天')).toBe('08:07')
    expect(separatorLabel(local(4, 23, 59), now, '昨天')).toBe('昨天 23:59')
    expect(separatorLabel(local(3, 9, 5), now, '昨天')).toBe('3/3 09:05')
    expect(separatorLabel('bad', now, '昨天')).toBe('')
    // Across a month boundary
    expect(separatorLabel(new Date(2026, 1, 28, 12, 0).toISOString(), new Date(2026, 2, 1, 1, 0), 'Y')).toBe('Y 12:00')
  })
})

describe('draft limits', () => {
  it('a draft past 5,000 keeps the text before the change, or is cut at 5,000', () => {
    expect(limitDraft('a', 'a'.repeat(5000))).toEqual({ draft: 'a'.repeat(5000), tooLong: false })
    expect(limitDraft('a'.repeat(5000), 'a'.repeat(5001))).toEqual({ draft: 'a'.repeat(5000), tooLong: true })
    expect(limitDraft('keep me', 'keep me' + 'x'.repeat(6000))).toEqual({ draft: 'keep me', tooLong: true })
    expect(limitDraft('y'.repeat(5200), 'y'.repeat(5300)).draft).toHaveLength(5000)
  })

  it.each([
    [4499, null],
    [4500, { left: 500, red: false }],
    [4899, { left: 101, red: false }],
    [4900, { left: 100, red: true }],
    [5000, { left: 0, red: true }],
  ])('counter at %i', (length, counter) => {
    expect(draftCounter(length)).toEqual(counter)
  })

  it.each([
    [null, 72],
    ['1000', 400],
    ['30', 48],
    ['abc', 72],
    ['0', 72],
    ['12.5', 72],
    ['120', 120],
    ['-3', 48],
  ])('stored height %j reads %i', (stored, height) => {
    expect(parseInputHeight(stored)).toBe(height)
  })

  it('dragging 30 px up from 72 gives 102; the grip stays within 48..400', () => {
    expect(clampInputHeight(72 + 30)).toBe(102)
    expect(clampInputHeight(72 - 100)).toBe(48)
    expect(clampInputHeight(72 + 900)).toBe(400)
  })
})

describe('staged entries', () => {
  it.each([
    ['a.HEIC', false, 'image'],
    ['clip.mkv', false, 'video'],
    ['x.tar', false, 'archive'],
    ['main.rs', false, 'code'],
    ['setup.exe', false, 'executable'],
    ['notes', false, 'file'],
    ['photos.png', true, 'folder'],
  ])('%s folder=%s is %s', (name, isFolder, kind) => {
    expect(pendingKind({ name, isFolder })).toBe(kind)
  })

  it.each([
    [1536, '1.5 KB'],
    [1610612736, '1.50 GB'],
    [512, '512 B'],
    [0, '0 B'],
  ])('%i bytes show %s', (bytes, text) => {
    expect(pendingSizeText(bytes)).toBe(text)
  })
})
