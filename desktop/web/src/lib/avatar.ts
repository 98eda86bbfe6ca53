// How any device's avatar is drawn: the built-in picture or the peer's own
// thumbnail named by its avatar text, else a tile with the initial of its
// display name in a gradient chosen by its id.

import { BUILTIN_AVATARS } from '../assets/builtinAvatars'
import type { DeviceInfo } from './records'

export const BUILTIN_COUNT = 30
/** A peer's thumbnail is a 32 x 32 JPEG of about a kilobyte; a longer text is not drawn. */
export const MAX_CUSTOM_AVATAR_TEXT = 64 * 1024

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/

/** The number of a built-in picture in text such as "7" or "12abc"; null unless 1 to 30. */
export function builtinNumber(text: string): number | null {
  const digits = /^\d+/.exec(text)
  if (!digits) return null
  const n = Number(digits[0])
  return n >= 1 && n <= BUILTIN_COUNT ? n : null
}

/** The picture for a peer's avatar text, or null when it names none. */
export function peerAvatarSrc(avatar: string | null | undefined, builtins: readonly string[] = BUILTIN_AVATARS): string | null {
  if (typeof avatar !== 'string' || avatar === '') return null
  if (avatar.startsWith('builtin:')) {
    const n = builtinNumber(avatar.slice('builtin:'.length))
    return n === null ? null : (builtins[n - 1] ?? null)
  }
  if (avatar.startsWith('custom:') && avatar.length > 'custom:'.length) {
    // The text comes from a peer: it becomes an image address only when it is
    // plain Base64 of a bounded size.
    const data = avatar.slice('custom:'.length)
    if (data.length > MAX_CUSTOM_AVATAR_TEXT || !BASE64.test(data)) return null
    return `data:image/jpeg;base64,${data}`
  }
  return null
}

type Named = Pick<DeviceInfo, 'name'> & Partial<Pick<DeviceInfo, 'remark' | 'nickname'>>

/** The first non-empty of remark, nickname and name. */
export function contactDisplayName(device: Named): string {
  for (const value of [device.remark, device.nickname, device.name]) {
    if (typeof value === 'string' && value !== '') return value
  }
  return ''
}

/** The first UTF-16 code unit, upper-cased; "?" for an empty name. */
export function avatarInitial(name: string): string {
  return name === '' ? '?' : name.charAt(0).toUpperCase()
}

/** h = h * 31 + c over the UTF-16 code units, kept to a signed 32-bit value; its magnitude. */
export function stringHash(text: string): number {
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0
  return Math.abs(h)
}

export const AVATAR_GRADIENTS: readonly (readonly [string, string])[] = [
  ['#60a5fa', '#6366f1'],
  ['#34d399', '#14b8a6'],
  ['#fb923c', '#ef4444'],
  ['#c084fc', '#ec4899'],
  ['#22d3ee', '#3b82f6'],
  ['#fbbf24', '#f97316'],
  ['#fb7185', '#ef4444'],
  ['#a78bfa', '#a855f7'],
  ['#a3e635', '#22c55e'],
  ['#e879f9', '#ec4899'],
]

/** Start and end colour of the tile for a key (a device id). */
export function avatarGradient(key: string): readonly [string, string] {
  return AVATAR_GRADIENTS[stringHash(key) % AVATAR_GRADIENTS.length]
}

/** The own built-in picture for a stored value; picture 1 when it names none. */
export function ownBuiltinSrc(value: string, builtins: readonly string[] = BUILTIN_AVATARS): string {
  return builtins[(builtinNumber(value) ?? 1) - 1]
}

/** Decodes an image address; rejects when it is not a picture. */
export function decodeImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.onload = () => resolve(img)
    img.onerror = () => reject(new Error('image does not decode'))
    img.src = src
  })
}

/** The Base64 of a size x size JPEG of the whole PNG, for peers to show. */
export async function makeAvatarThumbnail(pngBase64: string, size: number, quality: number): Promise<string> {
  const img = await decodeImage(`data:image/png;base64,${pngBase64}`)
  const canvas = document.createElement('canvas')
  canvas.width = size
  canvas.height = size
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('no 2d canvas')
  ctx.drawImage(img, 0, 0, size, size)
  const url = canvas.toDataURL('image/jpeg', quality)
  return url.slice(url.indexOf(',') + 1)
}
