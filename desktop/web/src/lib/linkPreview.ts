// Link previews: the record the backend answers for a web address, the one
// entry per address that every card of that address shares for the life of
// the page, the card's site label, and which picture addresses the card may
// ask the backend for.
//
// An entry settles once, success or failure, and is never fetched again. The
// page never loads a picture from the network itself: the backend fetches it
// and hands back a data URL, the only kind of picture source the card uses.

import { reactive } from 'vue'
import { invoke } from '../ipc'

export interface LinkPreview {
  url: string
  final_url?: string
  title?: string
  description?: string
  image_url?: string
  site_name?: string
}

export interface CacheEntry<T> {
  loading: boolean
  data: T | null
  error: string | null
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error && err.message) return err.message
  return 'fetch failed'
}

/** One shared entry per key: the first call starts `fetch`, every later call
 *  answers the same entry, also while the fetch runs. */
export function createOnceCache<T>(fetch: (key: string) => Promise<T>): (key: string) => CacheEntry<T> {
  const entries = new Map<string, CacheEntry<T>>()
  return (key) => {
    const known = entries.get(key)
    if (known) return known
    const entry = reactive<CacheEntry<T>>({ loading: true, data: null, error: null }) as CacheEntry<T>
    entries.set(key, entry)
    fetch(key).then(
      (data) => Object.assign(entry, { loading: false, data, error: null }),
      (err) => Object.assign(entry, { loading: false, data: null, error: errorText(err) }),
    )
    return entry
  }
}

/** The preview of a web address (already normalised), fetched at most once. */
export const previewFor = createOnceCache((url) => invoke<LinkPreview>('fetch_link_preview', { url }))

const PICTURE_DATA_URL = /^data:image\/(?:jpeg|png);base64,[A-Za-z0-9+/]+={0,2}$/

/** A preview picture as a data URL, fetched at most once per address. Only a
 *  JPEG or PNG data URL counts as an answer. */
export const pictureFor = createOnceCache(async (url) => {
  const answer = await invoke<unknown>('fetch_link_preview_image', { url })
  if (typeof answer !== 'string' || !PICTURE_DATA_URL.test(answer)) throw new Error('not a picture')
  return answer
})

function hostOf(address: string | undefined): string | null {
  if (!address) return null
  try {
    const url = new URL(address)
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.hostname || null : null
  } catch {
    return null
  }
}

/** An absolute http or https address: the only picture addresses worth asking for. */
export function isWebAddress(address: string | undefined): address is string {
  return hostOf(address) !== null
}

/** The card's site label: the page's site name; else the host of the answer's
 *  final address, its address or the card's address, without "www."; else
 *  the address as the text gives it. */
export function siteLabel(record: LinkPreview | null, address: string, asGiven: string): string {
  if (record?.site_name) return record.site_name
  const host = hostOf(record?.final_url) ?? hostOf(record?.url) ?? hostOf(address)
  return host === null ? asGiven : host.replace(/^www\./, '')
}
