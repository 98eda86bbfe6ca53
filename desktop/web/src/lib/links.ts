// Web addresses in message texts: one rule finds them, texts are cut into
// text and link tokens (never markup), and an address opens in the system's
// browser through the shell's opener.

import { shell } from '../ipc/plugins'

const TOP_LEVEL_NAMES = [
  'com',
  'cn',
  'net',
  'org',
  'io',
  'co',
  'dev',
  'app',
  'xyz',
  'me',
  'edu',
  'gov',
  'cc',
  'info',
  'biz',
  'tv',
  'cloud',
  'ai',
  'so',
  'top',
  'site',
  'online',
  'link',
  'page',
  'tech',
  'fun',
  'pro',
  'vip',
  'art',
  'club',
  'work',
  'store',
  'shop',
  'blog',
  'news',
  'wiki',
  'moe',
  'ren',
  'xin',
  'email',
  'run',
  'zone',
]

// Characters an address with a scheme (or a path) runs through.
const URL_CHARS = `[^\\s<>"'\\u4e00-\\u9fff]`
const LABEL = '[a-z0-9][a-z0-9-]*'
const PORT_AND_PATH = `(?::\\d+)?(?:/${URL_CHARS}*)?`
const LINK_SOURCE = [`https?://${URL_CHARS}+`, `www\\.${LABEL}(?:\\.${LABEL})+${PORT_AND_PATH}`, `\\b(?:${LABEL}\\.)+(?:${TOP_LEVEL_NAMES.join('|')})\\b${PORT_AND_PATH}`].join('|')

const TRAILING_PUNCTUATION = /[.,;:!?)\]}>]+$/

export interface LinkToken {
  type: 'text' | 'link'
  content: string
}

const linkPattern = (flags = 'i') => new RegExp(LINK_SOURCE, flags)

function stripTrailing(match: string): string {
  return match.replace(TRAILING_PUNCTUATION, '')
}

/** The text cut into text and link tokens, in order; no token for an empty text. */
export function tokenizeLinks(text: string): LinkToken[] {
  const tokens: LinkToken[] = []
  if (!text) return tokens
  const pattern = linkPattern('gi')
  let position = 0
  for (let match = pattern.exec(text); match !== null; match = pattern.exec(text)) {
    const link = stripTrailing(match[0])
    if (link === '') {
      pattern.lastIndex = match.index + 1
      continue
    }
    if (match.index > position) tokens.push({ type: 'text', content: text.slice(position, match.index) })
    tokens.push({ type: 'link', content: link })
    position = match.index + link.length
    // The removed punctuation is scanned again.
    pattern.lastIndex = position
  }
  if (position < text.length) tokens.push({ type: 'text', content: text.slice(position) })
  return tokens
}

export function containsLink(text: string | null | undefined): boolean {
  return !!text && linkPattern().test(text)
}

/** The first address without its trailing punctuation, or null. */
export function firstLink(text: string | null | undefined): string | null {
  if (!text) return null
  const match = linkPattern().exec(text)
  if (!match) return null
  const link = stripTrailing(match[0])
  return link === '' ? null : link
}

/** "https://" in front unless the address begins with http:// or https:// (any case). */
export function normaliseUrl(address: string): string {
  return /^https?:\/\//i.test(address) ? address : `https://${address}`
}

/** Opens the address with the system's default program; fails with the opener's error. */
export async function openExternal(address: string): Promise<void> {
  await shell.open(address)
}
