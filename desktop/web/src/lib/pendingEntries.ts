// Staged files and folders: the entry record, its id, its kind and the size
// text of the staging strip.

import { extensionOf } from './fileMessage'

export interface PendingEntry {
  id: string
  path: string
  name: string
  size: number
  isFolder: boolean
  sizeComputing?: boolean
  thumbnail?: string
}

export function randomBase36(count: number, random: () => number = Math.random): string {
  let out = ''
  for (let i = 0; i < count; i++) out += Math.floor(random() * 36).toString(36)
  return out
}

export function newPendingId(now = Date.now(), random: () => number = Math.random): string {
  return `pending_${now}_${randomBase36(6, random)}`
}

export type PendingKind = 'image' | 'video' | 'audio' | 'archive' | 'pdf' | 'doc' | 'executable' | 'code' | 'folder' | 'file'

const KIND_EXTENSIONS: [PendingKind, string][] = [
  ['image', 'png jpg jpeg gif webp bmp heic heif svg'],
  ['video', 'mp4 mkv mov avi webm flv wmv m4v'],
  ['audio', 'mp3 wav flac m4a aac ogg opus'],
  ['archive', 'zip rar 7z tar gz bz2 xz'],
  ['pdf', 'pdf'],
  ['doc', 'doc docx xls xlsx ppt pptx txt md rtf'],
  ['executable', 'exe msi dmg pkg app deb rpm apk'],
  ['code', 'js ts tsx jsx py rs go java c cpp h json yaml yml toml html css vue sh'],
]
const KIND_BY_EXTENSION = new Map(KIND_EXTENSIONS.flatMap(([kind, list]) => list.split(' ').map((e) => [e, kind] as const)))

export function pendingKind(entry: Pick<PendingEntry, 'name' | 'isFolder'>): PendingKind {
  if (entry.isFolder) return 'folder'
  return KIND_BY_EXTENSION.get(extensionOf(entry.name)) ?? 'file'
}

/** Kinds whose tile carries the extension as a badge. */
export const BADGED_KINDS = new Set<PendingKind>(['archive', 'pdf', 'doc', 'code', 'executable'])

/** An image file the strip asks a thumbnail for. */
export function wantsStagedThumbnail(name: string): boolean {
  return ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp'].includes(extensionOf(name))
}

/** Units of 1,024: one decimal up to MB, two for GB. */
export function pendingSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`
}
