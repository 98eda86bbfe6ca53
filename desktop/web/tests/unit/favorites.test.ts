import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import {
  avatarShown,
  bundlePaths,
  filterFavorites,
  inCategory,
  itemDateTime,
  pickerDate,
  pickerTitle,
  typeChip,
  viewDate,
  viewTitle,
  wantsThumbnail,
  type FavoriteRecord,
} from '../../src/lib/favorites'
import { groupText, sendFavorite, type FavoriteSendDeps } from '../../src/lib/sendFavorite'
import { favoriteMenuKey, favoriteMessage, favoriteSelection } from '../../src/lib/favoriteActions'
import { useFavoritesStore } from '../../src/stores/favorites'
import { deferred, makeScriptedBridge } from './scriptedBridge'

const DAY = 24 * 60 * 60 * 1000
// Local noon, so that "yesterday" and "today" do not depend on the machine's zone.
const NOW = new Date(2026, 5, 15, 12, 0, 0)

let serial = 0
function fav(extra: Partial<FavoriteRecord> = {}): FavoriteRecord {
  serial++
  return {
    id: `f${serial}`,
    message_id: `m${serial}`,
    session_id: '',
    peer_device_id: 'peer-1',
    msg_type: 'text',
    content_preview: `text ${serial}`,
    favorited_at: NOW.toISOString(),
    file_path: null,
    peer_device_name: 'Robin',
    name: null,
    use_count: 0,
    last_used_at: null,
    is_pinned: false,
    tags: null,
    target_device_id: null,
    target_device_name: null,
    file_exists: true,
    ...extra,
  }
}

const group = (items: unknown[], extra: Partial<FavoriteRecord> = {}) => fav({ msg_type: 'group', content_preview: JSON.stringify(items), ...extra })
const item = (direction: string, content: string | null, extra: Record<string, unknown> = {}) => ({
  msg_type: 'text',
  content,
  direction,
  created_at: '2026-06-14T09:05:07+02:00',
  ...extra,
})

const t = (key: string) => `<${key}>`

describe('categories and search', () => {
  const at = (ms: number) => new Date(NOW.getTime() - ms).toISOString()
  const list = [
    fav({ id: 'text', content_preview: 'plain words' }),
    fav({ id: 'link', content_preview: 'see www.example.com.' }),
    fav({ id: 'file', msg_type: 'file', content_preview: 'a.pdf', use_count: 2 }),
    fav({ id: 'bundle', msg_type: 'bundle', content_preview: 'a, b' }),
    fav({ id: 'group', msg_type: 'group', content_preview: '[]' }),
    fav({ id: 'image', msg_type: 'image', content_preview: 'p.png' }),
    fav({ id: 'six', favorited_at: at(6 * DAY) }),
    fav({ id: 'edge', favorited_at: at(7 * DAY) }),
    fav({ id: 'inside', favorited_at: at(7 * DAY - 1) }),
    fav({ id: 'eight', favorited_at: at(8 * DAY) }),
    fav({ id: 'unreadable', favorited_at: 'soon' }),
  ]
  const ids = (category: string, query = '') => filterFavorites(list, category, query, NOW.getTime()).map((f) => f.id)

  it.each([
    ['frequent', ['file']],
    ['text', ['text', 'link', 'six', 'edge', 'inside', 'eight', 'unreadable']],
    ['link', ['link']],
    ['file', ['file', 'bundle']],
    ['group', ['group']],
    // later than 7 days before now: 6 days and a millisecond inside are in, exactly 7 and 8 are not
    ['recent', ['text', 'link', 'file', 'bundle', 'group', 'image', 'six', 'inside']],
  ])('%s keeps %j in the list order', (category, expected) => {
    expect(ids(category)).toEqual(expected)
  })

  it('"all" and an unknown category keep everything', () => {
    expect(ids('all')).toHaveLength(list.length)
    expect(ids('starred')).toHaveLength(list.length)
  })

  it('search: trimmed and in any letter case, over the name or the preview', () => {
    const named = [
      fav({ id: 'n', name: 'Quarterly REPORT', content_preview: 'x' }),
      fav({ id: 'p', content_preview: 'the Report draft' }),
      fav({ id: 'none', content_preview: null }),
    ]
    expect(filterFavorites(named, 'all', '  report ', NOW.getTime()).map((f) => f.id)).toEqual(['n', 'p'])
    expect(filterFavorites(named, 'all', '   ', NOW.getTime())).toHaveLength(3)
    expect(filterFavorites(named, 'file', 'report', NOW.getTime())).toEqual([])
  })

  it('a link favorite counts as text and as link and gets the link chip', () => {
    const link = list[1]
    expect([inCategory(link, 'text', 0), inCategory(link, 'link', 0)]).toEqual([true, true])
    expect(typeChip(link)).toEqual({ label: 'favorites.linkType', raw: false, icon: '🔗' })
    expect(typeChip(list[5])).toEqual({ label: 'image', raw: true, icon: '📌' })
  })
})

describe('titles', () => {
  const long = 'x'.repeat(50)
  const cases: [string, FavoriteRecord, string, string][] = [
    ['a name wins', fav({ name: 'Mine', content_preview: 'text' }), 'Mine', 'Mine'],
    ['group items joined, empty ones left out', group([item('outgoing', 'hi'), item('incoming', ''), item('incoming', null), item('incoming', 'yo')]), 'hi | yo', 'hi | yo'],
    ['a long group is cut to 60 in the view only', group([item('outgoing', long), item('incoming', long)]), `${long} | ${'x'.repeat(7)}`, `${long} | ${long}`],
    ['a group of empty items', group([item('outgoing', '')]), '<favorites.chatRecordType>', '<favorites.chatRecordType>'],
    ['an unreadable group', fav({ msg_type: 'group', content_preview: '{oops' }), '<favorites.chatRecordType>', '<favorites.chatRecordType>'],
    ['an empty bundle', fav({ msg_type: 'bundle', content_preview: '' }), '<favorites.fileType>', '<favorites.noPreview>'],
    ['a text without preview', fav({ content_preview: null }), '<favorites.noPreview>', '<favorites.noPreview>'],
  ]
  it.each(cases)('%s', (_, favorite, inView, inPicker) => {
    expect(viewTitle(favorite, t)).toBe(inView)
    expect(pickerTitle(favorite, t)).toBe(inPicker)
  })

  it('the cut counts characters, not halves of an emoji', () => {
    const title = viewTitle(group([item('outgoing', '😀'.repeat(70))]), t)
    expect(Array.from(title)).toHaveLength(60)
    expect(title).toBe('😀'.repeat(60))
  })
})

describe('date texts', () => {
  const local = (d: number, h: number, m: number) => new Date(2026, 5, d, h, m).toISOString()
  it.each([
    ['today', local(15, 9, 5), '09:05', '09:05'],
    ['yesterday', local(14, 23, 59), 'Yesterday 23:59', 'Yesterday'],
    ['earlier', local(3, 7, 30), '6/3 07:30', '6/3'],
    ['last year', new Date(2025, 11, 31, 8, 0).toISOString(), '12/31 08:00', '12/31'],
    ['unreadable', 'not a time', '', ''],
  ])('%s', (_, at, inView, inPicker) => {
    expect(viewDate(at, NOW, 'Yesterday')).toBe(inView)
    expect(pickerDate(at, NOW, 'Yesterday')).toBe(inPicker)
  })

  it('an item of a chat record in full local date and time; nothing when unreadable', () => {
    expect(itemDateTime(new Date(2026, 0, 2, 3, 4, 5).toISOString())).toBe('2026-01-02 03:04:05')
    expect(itemDateTime('2026-06-14T09:05:07.250000+00:00')).toBe(itemDateTime('2026-06-14T09:05:07Z'))
    expect([itemDateTime(null), itemDateTime('later')]).toEqual(['', ''])
  })
})

describe('rows and the detail of a chat record', () => {
  it('an avatar on the first item and wherever the direction changes', () => {
    const dirs = ['outgoing', 'outgoing', 'incoming', 'incoming', 'outgoing'].map((direction) => ({ direction }))
    expect(avatarShown(dirs)).toEqual([true, false, true, false, true])
  })

  it.each([
    ['a picture', { content_preview: 'Photo.JPG' }, true],
    ['a document', { content_preview: 'notes.docx' }, true],
    ['no extension', { content_preview: 'README' }, false],
    ['another extension', { content_preview: 'a.zip' }, false],
    ['a missing file', { content_preview: 'a.png', file_exists: false }, false],
    ['no path', { content_preview: 'a.png', file_path: null }, false],
    ['a bundle', { msg_type: 'bundle', content_preview: 'a.png' }, false],
  ])('thumbnail for %s: %s', (_, extra, wanted) => {
    expect(wantsThumbnail(fav({ msg_type: 'file', file_path: '/f/a', ...extra }))).toBe(wanted)
  })

  it('bundle paths: a non-empty JSON list of texts, anything else unreadable', () => {
    expect(bundlePaths('["/a","/b"]')).toEqual(['/a', '/b'])
    for (const bad of ['[]', '{"a":1}', '["/a", 3]', 'not json', '', null]) expect(bundlePaths(bad)).toBeNull()
  })
})

describe('sending a favorite by kind', () => {
  function world(options: { sessionId?: string; fail?: Record<string, string>; folders?: string[] } = {}) {
    const log: string[] = []
    const errors: string[] = []
    const failing = (what: string) => {
      const error = options.fail?.[what]
      if (error !== undefined) throw error
    }
    const deps: FavoriteSendDeps = {
      sessionId: options.sessionId ?? 's1',
      sendText: async (sid, text) => {
        failing('text')
        log.push(`text ${sid} ${text}`)
      },
      sendFile: async (sid, path) => {
        failing(path)
        log.push(`file ${sid} ${path}`)
      },
      sendFolder: async (sid, path) => {
        failing(path)
        log.push(`folder ${sid} ${path}`)
      },
      isFolder: async (path) => (options.folders ?? []).includes(path),
      reload: async () => void log.push('reload'),
      recordUse: async (id) => void log.push(`use ${id}`),
      scrollToBottom: () => log.push('scroll'),
      showError: (text) => errors.push(text),
      texts: { me: 'Me', sendFailed: 'Send failed', sourceMissing: 'Source file no longer exists' },
    }
    return { deps, log, errors }
  }

  it('a text goes out as it is, then its use is counted', async () => {
    const w = world()
    expect(await sendFavorite(fav({ id: 'a', content_preview: 'hello\nthere' }), w.deps)).toBe('sent')
    expect(w.log).toEqual(['text s1 hello\nthere', 'use a', 'scroll'])
  })

  it('a chat record goes out as one text of who: content lines', async () => {
    const w = world()
    const record = group([item('outgoing', 'first'), item('incoming', ''), item('incoming', 'a: b'), item('outgoing', null)], { id: 'g' })
    await sendFavorite(record, w.deps)
    expect(w.log).toEqual(['text s1 Me: first\nRobin: a: b', 'use g', 'scroll'])
    // an outgoing item with content and an incoming one without: one line
    expect(groupText(group([item('outgoing', 'only'), item('incoming', '')]), 'Me')).toBe('Me: only')
  })

  it('a file and a folder go out as offers of their kind, then the list reloads', async () => {
    const w = world({ folders: ['/home/u/photos'] })
    await sendFavorite(fav({ id: 'f', msg_type: 'file', file_path: '/home/u/a.pdf' }), w.deps)
    await sendFavorite(fav({ id: 'd', msg_type: 'file', file_path: '/home/u/photos' }), w.deps)
    expect(w.log).toEqual(['file s1 /home/u/a.pdf', 'reload', 'use f', 'scroll', 'folder s1 /home/u/photos', 'reload', 'use d', 'scroll'])
  })

  it('a bundle offers each path in turn', async () => {
    const w = world()
    await sendFavorite(fav({ id: 'b', msg_type: 'bundle', file_path: '["/a","/b","/c"]' }), w.deps)
    expect(w.log).toEqual(['file s1 /a', 'file s1 /b', 'file s1 /c', 'reload', 'use b', 'scroll'])
    expect(w.errors).toEqual([])
  })

  it('an unreadable bundle or chat record sends nothing, least of all its JSON text, and says so', async () => {
    const w = world()
    const cases = [
      fav({ msg_type: 'bundle', file_path: '{"not":"a list"}' }),
      fav({ msg_type: 'bundle', file_path: 'garbage' }),
      fav({ msg_type: 'group', content_preview: '[{"content": "broken' }),
      group([item('incoming', '')]),
    ]
    for (const c of cases) expect(await sendFavorite(c, w.deps)).toBe('failed')
    expect(w.log).toEqual([])
    expect(w.errors).toEqual(['Send failed', 'Send failed', 'Send failed', 'Send failed'])
  })

  it('failed sends show their error text; a bundle still offers the other paths', async () => {
    const w = world({ fail: { '/b': 'Not a regular file: /b', '/c': 'later error' } })
    expect(await sendFavorite(fav({ id: 'b', msg_type: 'bundle', file_path: '["/a","/b","/c"]' }), w.deps)).toBe('failed')
    expect(w.log).toEqual(['file s1 /a', 'reload', 'use b', 'scroll'])
    expect(w.errors).toEqual(['Not a regular file: /b'])

    const all = world({ fail: { '/a': '' } })
    await sendFavorite(fav({ msg_type: 'bundle', file_path: '["/a"]' }), all.deps)
    expect(all.log).toEqual(['reload'])
    expect(all.errors).toEqual(['Send failed'])

    const text = world({ fail: { text: 'Session not ready' } })
    await sendFavorite(group([item('outgoing', 'x')]), text.deps)
    expect(text.log).toEqual([])
    expect(text.errors).toEqual(['Session not ready'])

    const file = world({ fail: { '/gone': 'No such file' } })
    await sendFavorite(fav({ msg_type: 'file', file_path: '/gone' }), file.deps)
    expect(file.log).toEqual(['reload'])
    expect(file.errors).toEqual(['No such file'])
  })

  it('without a session or a known kind nothing happens', async () => {
    const none = world({ sessionId: '' })
    await sendFavorite(fav(), none.deps)
    await sendFavorite(fav({ msg_type: 'file', file_path: null }), none.deps)
    const w = world()
    await sendFavorite(fav({ msg_type: 'image', file_path: '/p.png' }), w.deps)
    expect([...none.log, ...w.log, ...none.errors, ...w.errors]).toEqual([])
  })

  it('a file favorite that keeps no path says its source is missing and sends nothing', async () => {
    const w = world()
    for (const path of [null, '']) {
      expect(await sendFavorite(fav({ id: 'm', msg_type: 'file', file_path: path }), w.deps)).toBe('failed')
    }
    expect(w.log).toEqual([])
    expect(w.errors).toEqual(['Source file no longer exists', 'Source file no longer exists'])
  })
})

describe('favorites store', () => {
  const fake = makeScriptedBridge()
  beforeAll(() => {
    ;(globalThis as Record<string, unknown>).__varrowickFakeBridge = fake.bridge
  })
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.reset()
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => vi.restoreAllMocks())

  const many = (n: number) => Array.from({ length: n }, (_, i) => fav({ id: `p${i}`, message_id: `pm${i}` }))

  it('loads page after page until a short page comes back', async () => {
    const all = many(450)
    fake.on('list_favorites', ({ limit, offset }) => all.slice(offset as number, (offset as number) + (limit as number)))
    const store = useFavoritesStore()
    await store.loadFavorites()
    expect(store.favorites.map((f) => f.id)).toEqual(all.map((f) => f.id))
    expect(fake.callsOf('list_favorites').map((c) => c.args)).toEqual([
      { limit: 200, offset: 0 },
      { limit: 200, offset: 200 },
      { limit: 200, offset: 400 },
    ])
    // exactly a page: one more call that comes back empty
    fake.reset()
    fake.on('list_favorites', ({ offset }) => (offset === 0 ? many(200) : []))
    await store.loadFavorites()
    expect(store.favorites).toHaveLength(200)
    expect(fake.callsOf('list_favorites')).toHaveLength(2)
  })

  it('a failed load keeps the list; of overlapping loads the one started last is kept', async () => {
    const store = useFavoritesStore()
    fake.on('list_favorites', () => [fav({ id: 'kept' })])
    await store.loadFavorites()
    fake.on('list_favorites', () => Promise.reject('Database error: locked'))
    await store.loadFavorites()
    expect(store.favorites.map((f) => f.id)).toEqual(['kept'])
    expect(console.error).toHaveBeenCalledWith('Failed to load favorites:', 'Database error: locked')

    const slow = deferred<unknown>()
    const answers = [slow.promise, [fav({ id: 'fresh' })]]
    fake.on('list_favorites', () => answers.shift())
    const first = store.loadFavorites()
    const second = store.loadFavorites()
    expect(store.loading).toBe(true)
    await second
    slow.resolve([fav({ id: 'stale' })])
    await first
    expect(store.favorites.map((f) => f.id)).toEqual(['fresh'])
    expect(store.loading).toBe(false)
  })

  it('answers false with its console line when the backend refuses, and changes nothing', async () => {
    const store = useFavoritesStore()
    fake.on('list_favorites', () => [fav({ id: 'a', message_id: 'ma', name: 'old' })])
    await store.loadFavorites()
    for (const name of ['add_to_favorites', 'add_group_favorite', 'add_text_favorite', 'add_file_favorite', 'remove_from_favorites', 'rename_favorite', 'pin_favorite']) {
      fake.on(name, () => Promise.reject('refused'))
    }
    expect(
      await Promise.all([
        store.addFavorite('m1', 's1'),
        store.addGroupFavorite(['m1', 'm2'], 's1'),
        store.addTextFavorite('t'),
        store.addFileFavorite(['/a']),
        store.removeFavorite('ma'),
        store.renameFavorite('a', 'new'),
        store.pinFavorite('a', true),
      ]),
    ).toEqual([false, false, false, false, false, false, false])
    expect(store.favorites).toEqual([expect.objectContaining({ id: 'a', name: 'old', is_pinned: false })])
    expect(fake.callsOf('list_favorites')).toHaveLength(1)
    expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual([
      'Failed to add favorite:',
      'Failed to add group favorite:',
      'Failed to add text favorite:',
      'Failed to add file favorite:',
      'Failed to remove favorite:',
      'Failed to rename favorite:',
      'Failed to pin favorite:',
    ])
  })

  it('changes in place on success; adding reloads; a use counts one more', async () => {
    const store = useFavoritesStore()
    fake.on('list_favorites', () => [fav({ id: 'a', message_id: 'ma' }), fav({ id: 'b', message_id: 'mb' })])
    await store.loadFavorites()
    expect(await store.renameFavorite('a', '')).toBe(true)
    expect(await store.pinFavorite('b', true)).toBe(true)
    await store.recordUse('b', 'peer-1', '')
    expect(fake.callsOf('record_favorite_use')[0].args).toEqual({ id: 'b', targetDeviceId: 'peer-1', targetDeviceName: null })
    const b = store.favorites.find((f) => f.id === 'b')!
    expect([store.favorites[0].name, b.is_pinned, b.use_count, typeof b.last_used_at]).toEqual(['', true, 1, 'string'])
    expect(store.isFavorited('ma')).toBe(true)
    expect(await store.removeFavorite('ma')).toBe(true)
    expect(store.isFavorited('ma')).toBe(false)
    expect(await store.addTextFavorite('kept text', '')).toBe(true)
    expect(fake.callsOf('add_text_favorite')[0].args).toEqual({ text: 'kept text', name: null })
    expect(fake.callsOf('list_favorites')).toHaveLength(2)

    // the reload brought the backend's own count; a refused use leaves it
    const before = store.favorites.find((f) => f.id === 'b')!
    fake.on('record_favorite_use', () => Promise.reject('gone'))
    await store.recordUse('b')
    expect(store.favorites.find((f) => f.id === 'b')).toBe(before)
  })
})

describe('favoriting from the conversation', () => {
  function deps(kept: string[] = [], answer = true) {
    const log: string[] = []
    return {
      log,
      deps: {
        isFavorited: (id: string) => kept.includes(id),
        addFavorite: async (id: string, sid: string) => (log.push(`add ${id} ${sid}`), answer),
        addGroupFavorite: async (ids: string[], sid: string) => (log.push(`group ${ids.join(',')} ${sid}`), answer),
        info: (key: string) => void log.push(`toast ${key}`),
      },
    }
  }
  const msg = (id: string, session_id = 's1') => ({ id, session_id })

  it('the menu entry: a kept message only says "Favorited"; a refusal says "Operation failed"', async () => {
    const kept = deps(['m1'])
    expect(favoriteMenuKey(kept.deps, 'm1')).toBe('file.favorited')
    expect(favoriteMenuKey(kept.deps, 'm2')).toBe('file.favorite')
    await favoriteMessage(kept.deps, msg('m1'))
    await favoriteMessage(kept.deps, msg('m2'))
    expect(kept.log).toEqual(['toast file.favorited', 'add m2 s1', 'toast file.favorited'])
    const refused = deps([], false)
    expect(await favoriteMessage(refused.deps, msg('m3'))).toBe(false)
    expect(refused.log).toEqual(['add m3 s1', 'toast chat.operationFailed'])
  })

  it('the multi-select button: one message alone, several as one record in list order, the toast telling the answer', async () => {
    const w = deps()
    await favoriteSelection(w.deps, [msg('a', '')], 'fallback')
    await favoriteSelection(w.deps, [msg('b', 's2'), msg('c', 's3')], 'fallback')
    expect(await favoriteSelection(w.deps, [], 'fallback')).toBe(false)
    expect(w.log).toEqual(['add a fallback', 'toast file.favorited', 'group b,c s2', 'toast file.favorited'])
    const refused = deps([], false)
    await favoriteSelection(refused.deps, [msg('d'), msg('e')], '')
    expect(refused.log).toEqual(['group d,e s1', 'toast chat.operationFailed'])
  })
})
