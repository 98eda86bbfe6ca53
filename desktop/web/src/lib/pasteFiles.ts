// Where pasted data is stored and under which name: the folder
// $APPDATA/paste/<local date YYYY-MM-DD>/, every candidate name written
// exclusively (createNew), so that no paste ever replaces an earlier file.
//
// The first name: a picture gets "paste_YYYYMMDD_HHMMSS." and the part of
// its type after the slash ("png" when that is empty); any other item keeps
// its own name, cleaned, or "pasted_file" when it has none. While a name is
// taken the next candidate is tried: <stem>_<HHMMSS><ext>, then
// <stem>_<HHMMSS>_2<ext>, _3, … up to PASTE_MAX_CANDIDATES names. The
// extension starts at the last dot, unless that dot is the name's first
// character. Dates and times are local, with zero-padded fields.
//
// A name that came with the clipboard is the sender's choice: it is cut to
// its last component (after the last "/" or "\"), loses control characters
// (C0, DEL, C1), is trimmed of spaces and capped at PASTE_NAME_MAX_BYTES of
// UTF-8 on a character boundary (the extension kept when it is short);
// nothing left, ".", "..": "pasted_file".

import { errorText } from './errorText'

export const PASTE_NAME_MAX_BYTES = 200
export const PASTE_MAX_CANDIDATES = 1000
export const PASTE_FALLBACK_NAME = 'pasted_file'
export const PASTE_FOLDER = 'paste'

// Extensions up to this length survive the length cap.
const KEPT_EXTENSION_BYTES = 16

const pad = (n: number, width = 2) => String(n).padStart(width, '0')
const utf8Bytes = (text: string) => new TextEncoder().encode(text).length

/** "2026-12-16". */
export function dayFolder(local: Date): string {
  return `${pad(local.getFullYear(), 4)}-${pad(local.getMonth() + 1)}-${pad(local.getDate())}`
}

const clock = (local: Date) => `${pad(local.getHours())}${pad(local.getMinutes())}${pad(local.getSeconds())}`

/** "paste_20261216_001500.png" for "image/png"; "png" for "image/" or a type without a slash. */
export function imageName(local: Date, mimeType: string): string {
  const slash = mimeType.indexOf('/')
  let subtype = slash < 0 ? '' : mimeType.slice(slash + 1)
  const semicolon = subtype.indexOf(';')
  if (semicolon >= 0) subtype = subtype.slice(0, semicolon)
  const extension = trimSpaces(subtype).replace(/[/\\]/g, '') || 'png'
  const date = `${pad(local.getFullYear(), 4)}${pad(local.getMonth() + 1)}${pad(local.getDate())}`
  return cleanName(`paste_${date}_${clock(local)}.${extension}`)
}

function trimSpaces(text: string): string {
  return text.replace(/^ +| +$/g, '')
}

function isControl(codePoint: number): boolean {
  return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f)
}

/** The longest prefix of `text` of at most `limit` UTF-8 bytes, cut between characters. */
function cutUtf8(text: string, limit: number): string {
  let out = ''
  let bytes = 0
  for (const character of text) {
    const n = utf8Bytes(character)
    if (bytes + n > limit) break
    out += character
    bytes += n
  }
  return out
}

/** {stem, extension with its dot}. */
function splitExtension(name: string): [string, string] {
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return [name, '']
  return [name.slice(0, dot), name.slice(dot)]
}

/** The clipboard's name made safe as one file name (rules above). */
export function cleanName(name: string): string {
  const last = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1)
  let kept = ''
  for (const character of last) {
    const code = character.codePointAt(0)!
    if (isControl(code)) continue
    // A lone surrogate is no character: it reads as U+FFFD, as invalid UTF-8 does.
    kept += code >= 0xd800 && code <= 0xdfff ? '\uFFFD' : character
  }
  const out = trimSpaces(kept)
  if (out === '' || out === '.' || out === '..') return PASTE_FALLBACK_NAME
  if (utf8Bytes(out) <= PASTE_NAME_MAX_BYTES) return out
  const [stem, extension] = splitExtension(out)
  const extensionBytes = utf8Bytes(extension)
  if (extensionBytes <= KEPT_EXTENSION_BYTES) return cutUtf8(stem, PASTE_NAME_MAX_BYTES - extensionBytes) + extension
  return cutUtf8(out, PASTE_NAME_MAX_BYTES)
}

/** Candidate `attempt` (0 is the name itself) for a cleaned name. */
export function pasteCandidate(name: string, local: Date, attempt: number): string {
  if (attempt === 0) return name
  const [stem, extension] = splitExtension(name)
  return `${stem}_${clock(local)}${attempt >= 2 ? `_${attempt}` : ''}${extension}`
}

/** The shell's plug-in operations the store needs (src/ipc/plugins). */
export interface PasteIo {
  appDataDir(): Promise<string>
  join(...parts: string[]): Promise<string>
  mkdir(dir: string, options: { recursive: boolean }): Promise<unknown>
  writeFile(target: string, data: Uint8Array, options: { createNew: boolean }): Promise<unknown>
}

/** Writes `data` under the first free candidate for cleanName(`name`) in the day's
 *  folder, made when missing; resolves with the path written. Rejects with the
 *  shell's failure text, or "no free name for a pasted file in <folder>". */
export async function storePaste(io: PasteIo, name: string, local: Date, data: Uint8Array): Promise<string> {
  const folder = await io.join(await io.appDataDir(), PASTE_FOLDER, dayFolder(local))
  await io.mkdir(folder, { recursive: true })
  const clean = cleanName(name)
  for (let attempt = 0; attempt < PASTE_MAX_CANDIDATES; attempt++) {
    const target = await io.join(folder, pasteCandidate(clean, local, attempt))
    try {
      await io.writeFile(target, data, { createNew: true })
      return target
    } catch (err) {
      const text = errorText(err)
      // A symlink under the name is refused by the scope before the exclusive
      // open sees it (the name is one component inside the day's folder, so
      // nothing else makes it a forbidden path): a taken name all the same.
      if (text === `${target}: File exists` || text === `forbidden path: ${target}`) continue
      throw err
    }
  }
  throw `no free name for a pasted file in ${folder}`
}
