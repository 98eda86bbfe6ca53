// Favorites as the page sees them: the record the backend lists, the
// categories of the favorites panel and the picker, search, titles, type
// chips, date texts, which entries get a thumbnail, and the items of a chat
// record.

import { containsLink } from './links'
import { separatorLabel } from './timeSeparator'

/** One favorite as `list_favorites` answers it (every key present, null where absent). */
export interface FavoriteRecord {
  id: string
  message_id: string
  session_id: string
  peer_device_id: string
  msg_type: string
  content_preview: string | null
  favorited_at: string
  file_path: string | null
  peer_device_name: string | null
  name: string | null
  use_count: number
  last_used_at: string | null
  is_pinned: boolean
  tags: string | null
  target_device_id: string | null
  target_device_name: string | null
  file_exists: boolean
}

/** One message of a chat record, as kept in the content preview of a "group" favorite. */
export interface GroupItem {
  msg_type: string
  content: string | null
  direction: string
  created_at: string | null
}

export const RECENT_MS = 7 * 24 * 60 * 60 * 1000

export const VIEW_CATEGORIES = ['all', 'frequent', 'text', 'link', 'file', 'group', 'recent'] as const
export const PICKER_CATEGORIES = ['all', 'frequent', 'text', 'file', 'group'] as const
export type Category = (typeof VIEW_CATEGORIES)[number]

/** Label key of each category. */
export const CATEGORY_LABEL: Record<Category, string> = {
  all: 'favorites.allCategory',
  frequent: 'favorites.frequentSend',
  text: 'favorites.textType',
  link: 'favorites.linkType',
  file: 'favorites.fileType',
  group: 'favorites.chatRecordType',
  recent: 'favorites.recentFav',
}

const GROUP_TITLE_MAX = 60

export function isLinkFavorite(fav: Pick<FavoriteRecord, 'msg_type' | 'content_preview'>): boolean {
  return fav.msg_type === 'text' && containsLink(fav.content_preview)
}

function timeOf(text: string | null | undefined): number | null {
  if (!text) return null
  const ms = Date.parse(text)
  return Number.isNaN(ms) ? null : ms
}

/** Whether the favorite belongs to the category; an unknown category holds everything. */
export function inCategory(fav: FavoriteRecord, category: string, now: number): boolean {
  switch (category) {
    case 'frequent':
      return fav.use_count > 0
    case 'text':
      return fav.msg_type === 'text'
    case 'link':
      return isLinkFavorite(fav)
    case 'file':
      return fav.msg_type === 'file' || fav.msg_type === 'bundle'
    case 'group':
      return fav.msg_type === 'group'
    case 'recent': {
      const at = timeOf(fav.favorited_at)
      return at !== null && at > now - RECENT_MS
    }
    default:
      return true
  }
}

/** Whether the name or the preview holds the search text (trimmed, any letter case); an empty search holds all. */
export function matchesSearch(fav: Pick<FavoriteRecord, 'name' | 'content_preview'>, query: string): boolean {
  const q = query.trim().toLowerCase()
  if (q === '') return true
  return (fav.name ?? '').toLowerCase().includes(q) || (fav.content_preview ?? '').toLowerCase().includes(q)
}

/** The list in its order, kept to the category's members and then to the search. */
export function filterFavorites(list: FavoriteRecord[], category: string, query: string, now: number): FavoriteRecord[] {
  return list.filter((fav) => inCategory(fav, category, now) && matchesSearch(fav, query))
}

/** The items of a chat record, or null when the preview is no JSON list. */
export function groupItems(preview: string | null | undefined): GroupItem[] | null {
  if (!preview) return null
  let parsed: unknown
  try {
    parsed = JSON.parse(preview)
  } catch {
    return null
  }
  if (!Array.isArray(parsed)) return null
  return parsed
    .filter((item): item is Record<string, unknown> => item !== null && typeof item === 'object' && !Array.isArray(item))
    .map((item) => ({
      msg_type: typeof item.msg_type === 'string' ? item.msg_type : '',
      content: typeof item.content === 'string' ? item.content : null,
      direction: typeof item.direction === 'string' ? item.direction : '',
      created_at: typeof item.created_at === 'string' ? item.created_at : null,
    }))
}

function cutChars(text: string, max: number): string {
  const chars = Array.from(text)
  return chars.length > max ? chars.slice(0, max).join('') : text
}

type Translate = (key: string) => string

function groupTitle(fav: FavoriteRecord, t: Translate, max: number | null): string {
  const joined = (groupItems(fav.content_preview) ?? [])
    .map((item) => item.content ?? '')
    .filter((content) => content !== '')
    .join(' | ')
  if (joined === '') return t('favorites.chatRecordType')
  return max === null ? joined : cutChars(joined, max)
}

/** Title of a row of the favorites view: group titles cut to 60 characters. */
export function viewTitle(fav: FavoriteRecord, t: Translate): string {
  if (fav.name) return fav.name
  if (fav.msg_type === 'group') return groupTitle(fav, t, GROUP_TITLE_MAX)
  if (fav.msg_type === 'bundle') return fav.content_preview || t('favorites.fileType')
  return fav.content_preview || t('favorites.noPreview')
}

/** Title of a row of the picker: group titles whole, an empty bundle as "no preview". */
export function pickerTitle(fav: FavoriteRecord, t: Translate): string {
  if (fav.name) return fav.name
  if (fav.msg_type === 'group') return groupTitle(fav, t, null)
  return fav.content_preview || t('favorites.noPreview')
}

/** The type chip's label key (or the raw type) and icon. */
export function typeChip(fav: FavoriteRecord): { label: string; raw: boolean; icon: string } {
  if (isLinkFavorite(fav)) return { label: 'favorites.linkType', raw: false, icon: '🔗' }
  switch (fav.msg_type) {
    case 'text':
      return { label: 'favorites.textType', raw: false, icon: '💬' }
    case 'file':
      return { label: 'favorites.fileType', raw: false, icon: '📎' }
    case 'bundle':
      return { label: 'favorites.bundleType', raw: false, icon: '📦' }
    case 'group':
      return { label: 'favorites.chatRecordType', raw: false, icon: '📋' }
    default:
      return { label: fav.msg_type, raw: true, icon: '📌' }
  }
}

/** The view's date: "HH:mm" today, "<yesterday> HH:mm", else "M/D HH:mm"; empty when unreadable. */
export function viewDate(favoritedAt: string, now: Date, yesterdayWord: string): string {
  return separatorLabel(favoritedAt, now, yesterdayWord)
}

/** The picker's date: "HH:mm" today, the yesterday word alone, else "M/D"; empty when unreadable. */
export function pickerDate(favoritedAt: string, now: Date, yesterdayWord: string): string {
  const label = separatorLabel(favoritedAt, now, yesterdayWord)
  const space = label.indexOf(' ')
  return space < 0 ? label : label.slice(0, space)
}

const two = (n: number) => String(n).padStart(2, '0')

/** "YYYY-MM-DD HH:mm:ss" in local time; empty when absent or unreadable. */
export function itemDateTime(createdAt: string | null | undefined): string {
  const ms = timeOf(createdAt)
  if (ms === null) return ''
  const d = new Date(ms)
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

/** Per item of a chat record: whether its avatar shows (the first, and each whose direction changes). */
export function avatarShown(items: Pick<GroupItem, 'direction'>[]): boolean[] {
  return items.map((item, i) => i === 0 || item.direction !== items[i - 1].direction)
}

const THUMBNAIL_EXTENSIONS = new Set([
  'jpg',
  'jpeg',
  'png',
  'gif',
  'webp',
  'bmp',
  'heic',
  'heif',
  'tiff',
  'tif',
  'pdf',
  'doc',
  'docx',
  'xls',
  'xlsx',
  'ppt',
  'pptx',
  'mp4',
  'mov',
  'avi',
  'mkv',
  'webm',
  'svg',
])

/** Whether a thumbnail is asked for: a kept file that exists, with a picture, document or video extension. */
export function wantsThumbnail(fav: FavoriteRecord): boolean {
  if (fav.msg_type !== 'file' || !fav.file_path || !fav.content_preview || !fav.file_exists) return false
  const dot = fav.content_preview.lastIndexOf('.')
  return dot >= 0 && THUMBNAIL_EXTENSIONS.has(fav.content_preview.slice(dot + 1).toLowerCase())
}

/** The paths of a "bundle" favorite, or null when its path text is no non-empty list of texts. */
export function bundlePaths(filePath: string | null | undefined): string[] | null {
  if (!filePath) return null
  let parsed: unknown
  try {
    parsed = JSON.parse(filePath)
  } catch {
    return null
  }
  if (!Array.isArray(parsed) || parsed.length === 0 || !parsed.every((p) => typeof p === 'string' && p !== '')) return null
  return parsed as string[]
}
