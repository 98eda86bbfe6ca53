import { describe, expect, it } from 'vitest'
import {
  clampWidth,
  connectErrorText,
  formatListTime,
  lastMessageOf,
  manualConnectTarget,
  menuPosition,
  parsePort,
  searchTitle,
  storedWidth,
  visibleContacts,
} from '../../src/lib/contactsPanel'
import { platformLabel, remarkToSave, selfCardPosition, shortFingerprint } from '../../src/lib/profile'
import type { ContactEntry, SessionRecord } from '../../src/lib/records'
import { device } from './fixtures'

const entry = (id: string, isOnline: boolean, extra = {}): ContactEntry => ({ device: device(id, extra), isOnline })
const session = (peer: string, at: string | null, preview: string | null, id = `sess_${peer}_${at}`): SessionRecord => ({
  id,
  peer_device_id: peer,
  last_message_at: at,
  last_message_preview: preview,
})

describe('visible contact list', () => {
  const ids = (rows: ContactEntry[]) => rows.map((r) => r.device.id)

  it('sorts pinned, then with a last message (latest first), then online, then by name', () => {
    const contacts = [
      entry('online-recent', true),
      entry('online-old', true),
      entry('online-none', true),
      entry('bob', false),
      entry('alice', false, { remark: 'Zed' }),
      entry('pinned-offline', false, { is_pinned: true }),
      entry('hidden', true, { is_hidden: true }),
    ]
    const sessions = [
      session('online-recent', '2026-12-15T10:00:00Z', 'hi'),
      session('online-old', '2026-12-14T10:00:00Z', 'old'),
      session('bob', '2026-12-15T09:00:00Z', ''), // an empty preview is no last message
    ]
    expect(ids(visibleContacts(contacts, sessions))).toEqual([
      'pinned-offline',
      'online-recent',
      'online-old',
      'online-none',
      'alice', // by name, not by the remark that shows
      'bob',
    ])
  })

  it('keeps the store order for rows equal under every key', () => {
    const contacts = [entry('b', true, { name: 'same' }), entry('a', true, { name: 'same' })]
    expect(ids(visibleContacts(contacts, []))).toEqual(['b', 'a'])
  })

  it('takes the latest of several sessions of a device; the first wins a tie', () => {
    const sessions = [
      session('d', '2026-12-15T08:00:00+01:00', 'first', 's1'),
      session('d', '2026-12-15T07:30:00Z', 'later instant', 's2'),
      session('d', '2026-12-15T07:30:00Z', 'tie', 's3'),
      session('d', null, 'no time'),
      session('other', '2027-01-01T00:00:00Z', 'not ours'),
    ]
    expect(lastMessageOf('d', sessions)).toEqual({ preview: 'later instant', time: '2026-12-15T07:30:00Z' })
    expect(lastMessageOf('nobody', sessions)).toBeNull()
  })
})

describe('formatListTime', () => {
  const now = new Date(2026, 11, 15, 0, 5) // 00:05 local, just past midnight
  it.each<[Date, string]>([
    [new Date(2026, 11, 15, 0, 1), 'time'],
    [new Date(2026, 11, 14, 23, 59), 'yesterday'],
    [new Date(2026, 11, 14, 0, 0), 'yesterday'],
    [new Date(2026, 11, 13, 23, 59), 'date 12/13'],
    [new Date(2026, 3, 6, 12, 0), 'date 4/6'],
    [new Date(2025, 11, 15, 0, 1), 'date 12/15'],
  ])('%s is %s', (at, want) => {
    const label = formatListTime(at.toISOString(), now, 'en-GB')
    const text = label?.kind === 'time' ? 'time' : label?.kind === 'yesterday' ? 'yesterday' : `date ${label?.text}`
    expect(text).toBe(want)
  })

  it('today shows two-digit hour and minute; an unreadable time shows nothing', () => {
    expect(formatListTime(new Date(2026, 11, 15, 9, 7).toISOString(), new Date(2026, 11, 15, 18), 'en-GB')).toEqual({
      kind: 'time',
      text: '09:07',
    })
    expect(formatListTime('not a time', now)).toBeNull()
  })
})

describe('panel width', () => {
  it.each<[string | null, number]>([
    [null, 260],
    ['', 260],
    ['abc', 260],
    ['0', 260],
    ['100', 180],
    ['1000', 480],
    ['300.7', 300],
    ['321px', 321],
  ])('stored %j gives %i', (text, width) => {
    expect(storedWidth(text)).toBe(width)
  })

  it.each<[number, number]>([
    [Number.NaN, 260],
    [Infinity, 260],
    [179.4, 180],
    [300.5, 301],
    [480.4, 480],
    [900, 480],
  ])('clamps %d to %i', (value, width) => {
    expect(clampWidth(value)).toBe(width)
  })
})

describe('manual connect', () => {
  it.each<[string, number | null]>([
    ['', null],
    ['   ', null],
    ['abc', null],
    ['0', null],
    ['8080', 8080],
    ['8080x', 8080],
    [' 42426 ', 42426],
  ])('port text %j is sent as %j', (text, port) => {
    expect(parsePort(text)).toBe(port)
  })

  it.each<[unknown, unknown]>([
    ['SELF_CONNECT', { key: 'contacts.selfConnect' }],
    ['Failed: SELF_CONNECT here', { key: 'contacts.selfConnect' }],
    ['', { key: 'contacts.connectFailed' }],
    [null, { key: 'contacts.connectFailed' }],
    [new Error('boom'), { text: 'boom' }],
    ['Failed to connect to 10.0.0.9:42425 — refused', { text: 'Failed to connect to 10.0.0.9:42425 — refused' }],
  ])('error %j shows %j', (err, shown) => {
    expect(connectErrorText(err)).toEqual(shown)
  })

  const reply = {
    session_id: 'sess_1',
    device_id: 'manual_10.0.0.9',
    device_name: 'peer',
    device_platform: 'linux',
    device_ip: '10.0.0.9',
    device_port: 42425,
  }

  it('opens the contact the new session names, else the one online at the address, else the reply', () => {
    const real = entry('device_real', true, { ip: '10.0.0.9' })
    expect(manualConnectTarget(reply, [real], [session('device_real', null, null, 'sess_1')]).id).toBe('device_real')
    expect(manualConnectTarget(reply, [real], [session('manual_10.0.0.9', null, null, 'sess_1')]).id).toBe('device_real')
    const twice = [real, entry('device_other', true, { ip: '10.0.0.9' })]
    expect(manualConnectTarget(reply, twice, [])).toMatchObject({
      id: 'manual_10.0.0.9',
      name: 'peer',
      nickname: 'peer',
      platform: 'linux',
      ip: '10.0.0.9',
      port: 42425,
      fingerprint: '',
    })
  })
})

describe('context menu and search results', () => {
  it.each<[number, number, { x: number; y: number }]>([
    [100, 100, { x: 100, y: 100 }],
    [980, 100, { x: 832, y: 100 }], // 20 px from the right edge of 1000: 168 px left of it
    [100, 690, { x: 100, y: 462 }],
    [999, 699, { x: 832, y: 462 }],
  ])('a right click at %i,%i opens at %j in a 1000 x 700 window', (x, y, at) => {
    expect(menuPosition(x, y, 1000, 700)).toEqual(at)
  })

  it.each([
    ['text', '{"text":"hello"}', 'hello'],
    ['text', '{"other":1}', '{"other":1}'],
    ['file', '{"file_name":"a.pdf"}', 'a.pdf'],
    ['file', '{}', 'FILE'],
    ['image', '{"x":1}', '{"x":1}'],
    ['text', 'not json', 'not json'],
    ['file', 'not json', 'not json'],
  ])('a %s result with payload %s is titled %j', (msg_type, payload, title) => {
    expect(searchTitle({ id: 'm', session_id: 's', msg_type, payload }, 'FILE')).toBe(title)
  })
})

describe('profile rules', () => {
  const sha = 'a'.repeat(12) + 'b'.repeat(44) + 'c'.repeat(8)
  it.each<[string, string]>([
    ['', ''],
    ['abc', 'abc'],
    ['x'.repeat(24), 'x'.repeat(24)],
    ['0123456789abcdefghijklmno', '0123456789ab…hijklmno'],
    [sha, `${'a'.repeat(12)}…${'c'.repeat(8)}`],
  ])('shortFingerprint(%j) = %j', (fp, short) => {
    expect(shortFingerprint(fp)).toBe(short)
  })

  it('a 64-character fingerprint shows 21 characters', () => {
    expect(shortFingerprint(sha)).toHaveLength(21)
  })

  it.each<[string, string]>([
    ['macos', 'Macos'],
    ['windows', 'Windows'],
    ['iOS', 'IOS'],
    ['', ''],
  ])('platform %j shows %j', (platform, label) => {
    expect(platformLabel(platform)).toBe(label)
  })

  it.each<[string, string | null]>([
    ['  Boss  ', 'Boss'],
    ['   ', null],
    ['', null],
  ])('remark %j is saved as %j', (text, saved) => {
    expect(remarkToSave(text)).toBe(saved)
  })

  it.each<[{ x: number; y: number }, { left: number; top: number }]>([
    [
      { x: 72, y: 50 },
      { left: 72, top: 50 },
    ],
    [
      { x: 72, y: 500 },
      { left: 72, top: 392 },
    ],
    [
      { x: 900, y: 50 },
      { left: 612, top: 50 },
    ],
  ])('the self card anchored at %j in 1000 x 700 opens at %j', (anchor, at) => {
    expect(selfCardPosition(anchor, 1000, 700)).toEqual(at)
  })

  it('is never placed above 8 px in a low window', () => {
    expect(selfCardPosition({ x: 10, y: 200 }, 1000, 250)).toEqual({ left: 10, top: 8 })
  })
})
