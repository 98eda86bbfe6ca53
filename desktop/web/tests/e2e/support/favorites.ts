// Favorites for the browser tests: records as list_favorites gives them, the
// fake's paged answer of a list, changing an answer while the page runs, and
// opening the whole page on its favorites panel.

import type { FavoriteRecord } from '../../../src/lib/favorites'
import { contactsTable, type ContactsTable } from './contacts'
import type { Answer, ByArgument, OpenedPage, OpenOptions } from './harness'

let serial = 0
export function favorite(extra: Partial<FavoriteRecord> = {}): FavoriteRecord {
  serial++
  return {
    id: `fav-${serial}`,
    message_id: `msg-${serial}`,
    session_id: 's1',
    peer_device_id: 'peer-1',
    msg_type: 'text',
    content_preview: `kept text ${serial}`,
    favorited_at: new Date().toISOString(),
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

/** A chat record of items {msg_type, content, direction, created_at}. */
export const chatRecord = (items: { direction: string; content: string; msg_type?: string; created_at?: string }[], extra: Partial<FavoriteRecord> = {}) =>
  favorite({
    msg_type: 'group',
    content_preview: JSON.stringify(items.map((i) => ({ msg_type: 'text', created_at: '2026-06-14T09:05:07+02:00', ...i }))),
    ...extra,
  })

/** list_favorites answering by its offset, in pages of 200 as the store asks. */
export function listAnswer(list: FavoriteRecord[], page = 200): ByArgument {
  const answers: Record<string, Answer> = {}
  for (let offset = 0; offset <= list.length; offset += page) answers[offset] = { value: list.slice(offset, offset + page) }
  return { by: 'offset', answers, otherwise: { value: [] } }
}

/** Changes the fake's answer to one command from now on. */
export function answer(app: OpenedPage, name: string, value: Answer | ByArgument): Promise<void> {
  return app.page.evaluate(([n, a]) => void ((window as unknown as { __fakeIpcTable: Record<string, unknown> }).__fakeIpcTable[n as string] = a), [name, value] as const)
}

export interface FavoritesOpen extends OpenOptions {
  favorites?: FavoriteRecord[]
  contacts?: ContactsTable
}

/** The whole page with the favorites panel shown. */
export async function openFavorites(open: (o: OpenOptions) => Promise<OpenedPage>, options: FavoritesOpen = {}): Promise<OpenedPage> {
  const { favorites = [], contacts = {}, table = {}, ...rest } = options
  const app = await open({
    ...rest,
    table: { ...contactsTable(contacts), list_favorites: listAnswer(favorites), ...table },
  })
  await app.page.getByTestId('rail-favorites').click()
  await app.page.getByTestId('favorites-view').waitFor()
  return app
}
