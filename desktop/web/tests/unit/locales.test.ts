import { afterEach, describe, expect, it } from 'vitest'
import { i18n, messages, setLocale, type Locale } from '../../src/locales'

type Tree = { [key: string]: string | Tree }

function leaves(tree: Tree, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) => (typeof value === 'string' ? [[prefix + key, value] as [string, string]] : leaves(value, `${prefix}${key}.`)))
}

const GROUPS = [
  'app',
  'common',
  'emoji',
  'qr',
  'sidebar',
  'contacts',
  'profile',
  'favorites',
  'chat',
  'file',
  'transferDetails',
  'toolbar',
  'dialog',
  'settings',
  'avatar',
  'empty',
]

// Every placeholder a view passes, by path; no other text takes one.
const PLACEHOLDERS: Record<string, string[]> = {
  'contacts.showAll': ['n'],
  'favorites.count': ['n'],
  'favorites.usedTimes': ['n'],
  'favorites.sendTo': ['name'],
  'chat.connectingTo': ['name'],
  'chat.deleteSelected': ['n'],
  'chat.forwardSelected': ['n'],
  'chat.confirmCancelSend': ['name'],
  'chat.confirmCancelReceive': ['name'],
  'file.saveAsSuccess': ['path'],
  'file.saveAsFailed': ['err'],
  'file.queuePosition': ['n'],
  'transferDetails.workersActive': ['n'],
  'toolbar.recording': ['time'],
}
const VALUES: Record<string, string> = { n: '7', name: 'Mac mini', path: '/tmp/a b.txt', err: 'disk full', time: '0:42' }

const placeholdersOf = (text: string): string[] => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1] as string).sort()

// What a reader sees: placeholders filled, escaped literals such as {'|'} unwrapped.
const expected = (text: string): string => text.replace(/\{'([^']*)'\}/g, '$1').replace(/\{(\w+)\}/g, (_, name: string) => VALUES[name] ?? '')

describe('message tables', () => {
  const zh = leaves(messages['zh-CN'] as Tree)
  const en = leaves(messages.en as Tree)
  const { t } = i18n.global

  afterEach(() => setLocale('zh-CN'))

  it('hold the 16 groups and the same 340 paths in the same order', () => {
    expect(Object.keys(messages.en)).toEqual(GROUPS)
    expect(Object.keys(messages['zh-CN'])).toEqual(GROUPS)
    expect(en).toHaveLength(340)
    expect(zh.map(([path]) => path)).toEqual(en.map(([path]) => path))
    expect(new Set(en.map(([path]) => path)).size).toBe(340)
  })

  it('have no empty text and no text the same in both languages', () => {
    const english = new Map(en)
    for (const [path, text] of zh) {
      expect(text.trim(), path).not.toBe('')
      expect(english.get(path)?.trim(), path).not.toBe('')
      expect(text, path).not.toBe(english.get(path))
    }
  })

  it('give every placeholder a view passes in both tables, and no other placeholder', () => {
    for (const table of [en, zh]) {
      for (const [path, text] of table) expect(placeholdersOf(text), path).toEqual(PLACEHOLDERS[path] ?? [])
    }
  })

  it('begin or end with a space in exactly the three joining texts', () => {
    for (const table of [en, zh]) {
      const padded = table.filter(([, text]) => text !== text.trim()).map(([path]) => path)
      expect(padded).toEqual(['favorites.chatRecordWith', 'favorites.chatRecord', 'chat.quoted'])
    }
  })

  it.each(['en', 'zh-CN'] as Locale[])('show every %s text as written, with no message syntax breaking it', (locale) => {
    // An unescaped "|" would cut a text into plural forms, an "@" would start a link to another message.
    setLocale(locale)
    for (const [path, text] of leaves(messages[locale] as Tree)) {
      expect(t(path, VALUES), path).toBe(expected(text))
    }
  })

  it('switch every text with the locale, placeholders included', () => {
    setLocale('zh-CN')
    expect(t('app.name')).toBe('Quellet')
    expect(t('file.queuePosition', { n: 3 })).toBe('第 3 位')
    setLocale('en')
    expect(t('app.name')).toBe('Varrowick')
    expect(t('file.queuePosition', { n: 3 })).toBe('position 3')
    expect(t('favorites.count', { n: 1 })).toBe('1 items')
    expect(t('favorites.sendTo', { name: 'Pad' })).toBe('Send Favorite to "Pad"')
  })

  it('look a path up in the locale, then in "en", then show the path itself', () => {
    i18n.global.mergeLocaleMessage('en', { english: { only: 'only in English' } })
    try {
      setLocale('zh-CN')
      expect(t('english.only')).toBe('only in English')
      expect(t('transferDetails.errorReason.STALL_TIMEOUT')).toBe('传输停滞超时（对方无响应）')
      expect(t('transferDetails.errorReason.NOT_A_CODE')).toBe('transferDetails.errorReason.NOT_A_CODE')
      setLocale('en')
      expect(t('transferDetails.errorReason.NOT_A_CODE')).toBe('transferDetails.errorReason.NOT_A_CODE')
    } finally {
      i18n.global.setLocaleMessage('en', messages.en)
    }
  })

  it('keep distinct Chinese texts where the English ones agree, and the reverse', () => {
    setLocale('en')
    expect([t('file.cancel'), t('file.cancelReceive')]).toEqual(['Cancel', 'Cancel'])
    setLocale('zh-CN')
    expect([t('file.cancel'), t('file.cancelReceive')]).toEqual(['取消发送', '取消接收'])
    const codes = ['REMOTE_CANCELLED', 'OFFER_CANCELLED', 'PEER_CANCELLED']
    expect(codes.map((c) => t(`transferDetails.errorReason.${c}`))).toEqual(['对方已取消', '对方已取消', '对方已取消'])
  })
})
