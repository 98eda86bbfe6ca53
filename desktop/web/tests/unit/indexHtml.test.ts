import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'

// The page the window loads first; the program embeds the built copy.
const html = readFileSync(new URL('../../index.html', import.meta.url), 'utf8')
const doc = (pattern: RegExp) => html.match(pattern)?.[1]

describe('index.html', () => {
  it('is the Chinese page with its title, viewport and mount point', () => {
    expect(html.startsWith('<!doctype html>')).toBe(true)
    expect(doc(/<html lang="([^"]*)"/)).toBe('zh-CN')
    expect(doc(/<meta charset="([^"]*)"/)).toBe('UTF-8')
    expect(doc(/<meta name="viewport" content="([^"]*)"/)).toBe('width=device-width, initial-scale=1.0')
    expect(doc(/<title>([^<]*)<\/title>/)).toBe('Varrowick / Quellet')
    expect(doc(/<body class="([^"]*)"/)).toBe('bg-gray-50 dark:bg-gray-900')
    expect(html).toMatch(/<body[^>]*>\s*<div id="app"><\/div>\s*<\/body>/)
  })

  it('declares its content-security policy before any script', () => {
    const policy = doc(/<meta http-equiv="Content-Security-Policy" content="([^"]*)"/)
    expect(policy).toBe(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
        "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'",
    )
    expect(html.indexOf('Content-Security-Policy')).toBeLessThan(html.indexOf('<script'))
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/) // no inline script
  })
})
