import { describe, expect, it } from 'vitest'
import { parseMessagePayload, parseUpdatedPayload } from '../../src/lib/messagePayload'
import { mergeContacts } from '../../src/lib/contacts'
import { shouldAutoAccept, type OfferLike } from '../../src/lib/autoAccept'
import { unreadTotal } from '../../src/lib/unreadTotal'
import { parseAnimations, parseAutoSave, parseLanguage, parseTheme, wantsDark } from '../../src/lib/settingsValues'
import { CHINESE_NICKNAMES, ENGLISH_NICKNAMES, pickDefaultNickname } from '../../src/lib/nicknames'
import { device } from './fixtures'

describe('message payloads', () => {
  it.each([
    ['an object', '{"text":"hi"}', { text: 'hi' }, { text: 'hi' }],
    ['an array', '[1,2]', [1, 2], [1, 2]],
    ['a number', '42', {}, { __corrupted__: true }],
    ['a text', '"x"', {}, { __corrupted__: true }],
    ['null', 'null', {}, { __corrupted__: true }],
    ['not JSON', '{oops', { __corrupted__: true }, { __corrupted__: true }],
    ['empty', '', { __corrupted__: true }, { __corrupted__: true }],
  ])('%s: loaded as the first, updated as the second', (_, text, loaded, updated) => {
    expect(parseMessagePayload({ id: 'm', payload: text }).payloadParsed).toEqual(loaded)
    expect(parseUpdatedPayload(text)).toEqual(updated)
  })

  it('leaves a parsed message and its input alone', () => {
    const parsed = { id: 'm', payload: '{}', payloadParsed: { kept: true } }
    expect(parseMessagePayload(parsed)).toBe(parsed)
    const raw = { id: 'm', payload: '{"a":1}' }
    const out = parseMessagePayload(raw)
    expect(out).not.toBe(raw)
    expect(raw).not.toHaveProperty('payloadParsed')
  })
})

describe('contact list', () => {
  it('lists a device seen both ways once, as discovered; online first; names in locale order', () => {
    const discovered = [device('z', { name: 'Zed', ip: '10.0.0.9' }), device('b', { name: 'Bob' })]
    const recent = [device('z', { name: 'Zed', ip: '10.0.0.2' }), device('B', { name: 'Bob' }), device('a', { name: 'alice' })]
    const contacts = mergeContacts(discovered, recent)
    expect(contacts.map((c) => [c.device.name, c.isOnline])).toEqual([
      ['Bob', true],
      ['Zed', true],
      ['alice', false],
      ['Bob', false],
    ])
    expect(contacts[1].device.ip).toBe('10.0.0.9')
  })
})

describe('shouldAutoAccept', () => {
  const on = { loaded: true, autoSave: true }
  const offer = (payload: unknown, extra: Partial<OfferLike> = {}): OfferLike => ({ msg_type: 'file', status: 'received', payload: JSON.stringify(payload), ...extra })
  it.each([
    ['a file offer with auto-save on', offer({ task_id: 't' }), on, true],
    ['auto-save off', offer({ task_id: 't' }), { loaded: true, autoSave: false }, false],
    ['settings not loaded', offer({ task_id: 't' }), { loaded: false, autoSave: true }, false],
    ['the peer asking for it, auto-save off', offer({ task_id: 't', auto_accept: true }), { loaded: true, autoSave: false }, false],
    ['a text', offer({ task_id: 't' }, { msg_type: 'text' }), on, false],
    ['not "received"', offer({ task_id: 't' }, { status: 'sending' }), on, false],
    ['no task id', offer({}), on, false],
    ['an empty task id', offer({ task_id: '' }), on, false],
    ['a task id that is no text', offer({ task_id: 7 }), on, false],
    ['not JSON', offer(null, { payload: '{' }), on, false],
    ['JSON null', offer(null), on, false],
    ['a folder without its manifest', offer({ task_id: 't', is_folder: true }), on, false],
    ['a folder with "manifest_ready" not exactly true', offer({ task_id: 't', is_folder: true, manifest_ready: 'true' }), on, false],
    ['a folder with its manifest', offer({ task_id: 't', is_folder: true, manifest_ready: true }), on, true],
    ['"is_folder" not exactly true', offer({ task_id: 't', is_folder: 1 }), on, true],
  ])('%s', (_, message, settings, expected) => {
    expect(shouldAutoAccept(message, settings)).toBe(expected)
  })
})

describe('unread total', () => {
  it('counts contacts only, leaving out muted and hidden devices and counts that are no number', () => {
    const contacts = mergeContacts([device('a'), device('m', { is_muted: true })], [device('h', { is_hidden: true }), device('r')])
    const counts = { a: 2, m: 5, h: 7, r: 3, stranger: 11 } as Record<string, unknown>
    expect(unreadTotal(counts, contacts)).toBe(5)
    expect(unreadTotal({ ...counts, r: '4' }, contacts)).toBe(2)
    expect(unreadTotal({}, [])).toBe(0)
  })
})

describe('settings values', () => {
  it.each([
    ['true', true, true, null, null],
    ['TRUE', false, true, null, null],
    ['1', false, true, null, null],
    ['false', false, false, null, null],
    ['0', false, true, null, null],
    ['', false, true, null, null],
    [null, false, true, null, null],
    ['Dark', false, true, null, null],
    ['dark', false, true, 'dark', null],
    ['system', false, true, 'system', null],
    ['en', false, true, null, 'en'],
    ['EN', false, true, null, null],
    ['zh-CN', false, true, null, 'zh-CN'],
    ['fr', false, true, null, null],
  ])('%j: auto_save %s, animations %s, theme %s, language %s', (text, autoSave, animations, theme, language) => {
    expect(parseAutoSave(text)).toBe(autoSave)
    expect(parseAnimations(text)).toBe(animations)
    expect(parseTheme(text)).toBe(theme)
    expect(parseLanguage(text)).toBe(language)
  })

  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
  ] as const)('theme %s with the system dark %s: dark %s', (theme, system, dark) => {
    expect(wantsDark(theme, system)).toBe(dark)
  })
})

describe('default nickname', () => {
  it('holds 300 distinct names per list in the stated forms', () => {
    for (const list of [CHINESE_NICKNAMES, ENGLISH_NICKNAMES]) expect(new Set(list).size).toBe(300)
    const lengths = CHINESE_NICKNAMES.map((n) => [...n].length)
    expect(lengths.filter((l) => l === 5).length).toBe(299)
    expect(lengths.filter((l) => l === 4).length).toBe(1)
    expect(CHINESE_NICKNAMES.every((n) => /^\p{Script=Han}+$/u.test(n))).toBe(true)
    expect(ENGLISH_NICKNAMES.every((n) => /^[A-Z][a-z]+(?:[A-Z][a-z]+)+$/.test(n) && n.length >= 7 && n.length <= 17)).toBe(true)
  })

  it.each([
    ['zh-TW', CHINESE_NICKNAMES],
    ['ZH-cn', CHINESE_NICKNAMES],
    ['zh', CHINESE_NICKNAMES],
    ['en-US', ENGLISH_NICKNAMES],
    ['ja', ENGLISH_NICKNAMES],
    ['', ENGLISH_NICKNAMES],
    [undefined, ENGLISH_NICKNAMES],
  ])('%j picks from its list, by the random index rounded down', (language, list) => {
    expect(pickDefaultNickname(language, () => 0)).toBe(list[0])
    expect(pickDefaultNickname(language, () => 0.5)).toBe(list[150])
    expect(pickDefaultNickname(language, () => 0.99999)).toBe(list[299])
  })
})
