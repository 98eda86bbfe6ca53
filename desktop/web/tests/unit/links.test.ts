import { describe, expect, it, vi } from 'vitest'
import { containsLink, firstLink, normaliseUrl, tokenizeLinks } from '../../src/lib/links'

const links = (text: string) =>
  tokenizeLinks(text)
    .filter((t) => t.type === 'link')
    .map((t) => t.content)

describe('link rule', () => {
  it.each([
    ['a bare address with a listed name and a path', 'see example.com/a/b now', ['example.com/a/b']],
    ['an unlisted top-level name', 'printer.local/status', []],
    ['every listed name is found', 'a.zone b.email c.xin d.moe e.ai f.so', ['a.zone', 'b.email', 'c.xin', 'd.moe', 'e.ai', 'f.so']],
    ['"www." with one label', 'www.example is not', []],
    ['"www." with two labels', 'www.example.local', ['www.example.local']],
    ['capitals', 'HTTPS://EXAMPLE.COM/X and WWW.A.B', ['HTTPS://EXAMPLE.COM/X', 'WWW.A.B']],
    ['a CJK end', 'https://example.com/path中文后面', ['https://example.com/path']],
    ['a bare name before CJK', '访问example.com吧', ['example.com']],
    ['a blank ends it', 'http://a.io/x more', ['http://a.io/x']],
    ['a full-width comma after a scheme address stays', 'https://a.com/x，然后', ['https://a.com/x，']],
    ['a full-width comma ends a bare name', 'a.com，b', ['a.com']],
    ['trailing ")."', '(see http://a.com/x).', ['http://a.com/x']],
    ['trailing "..."', 'go to a.cn...', ['a.cn']],
    ["a path's own closing parenthesis goes too", 'https://en.wiki.org/Foo_(bar)', ['https://en.wiki.org/Foo_(bar']],
    ['an e-mail domain, not its user', 'mail bob@mail.example.org today', ['mail.example.org']],
    ['a port', 'dial example.com:8080/x or www.a.b:9', ['example.com:8080/x', 'www.a.b:9']],
    ['quotes end an address', 'href="http://a.com/x"', ['http://a.com/x']],
    ['no links', 'nothing here. ok', []],
  ])('%s', (_, text, expected) => {
    expect(links(text)).toEqual(expected)
  })

  it('tokens cover the text in order; removed punctuation goes to the next text', () => {
    expect(tokenizeLinks('hi (http://a.com/x). bye')).toEqual([
      { type: 'text', content: 'hi (' },
      { type: 'link', content: 'http://a.com/x' },
      { type: 'text', content: '). bye' },
    ])
    expect(tokenizeLinks('plain')).toEqual([{ type: 'text', content: 'plain' }])
    expect(tokenizeLinks('')).toEqual([])
    expect(tokenizeLinks('a.com b.com')).toEqual([
      { type: 'link', content: 'a.com' },
      { type: 'text', content: ' ' },
      { type: 'link', content: 'b.com' },
    ])
    // Markup stays text
    expect(tokenizeLinks('<b>x</b>')).toEqual([{ type: 'text', content: '<b>x</b>' }])
  })

  it('containsLink, firstLink', () => {
    expect(containsLink('x example.com')).toBe(true)
    expect(containsLink('')).toBe(false)
    expect(containsLink(undefined)).toBe(false)
    expect(firstLink('  www.a.com/x!  and b.com')).toBe('www.a.com/x')
    expect(firstLink('none')).toBeNull()
    expect(firstLink('')).toBeNull()
  })

  it.each([
    ['example.com', 'https://example.com'],
    ['www.a.b', 'https://www.a.b'],
    ['http://a.com', 'http://a.com'],
    ['HTTPS://A.COM', 'HTTPS://A.COM'],
    ['ftp://a.com', 'https://ftp://a.com'],
  ])('normaliseUrl(%s)', (input, output) => {
    expect(normaliseUrl(input)).toBe(output)
  })

  it("openExternal asks the shell's opener with the address", async () => {
    vi.resetModules()
    const invoke = vi.fn(async () => null)
    vi.doMock('../../src/ipc', () => ({ invoke }))
    const { openExternal } = await import('../../src/lib/links')
    await openExternal('https://a.com')
    expect(invoke).toHaveBeenCalledWith('plugin:shell|open', { path: 'https://a.com' })
    invoke.mockRejectedValueOnce('not allowed')
    await expect(openExternal('https://b.com')).rejects.toBe('not allowed')
    vi.doUnmock('../../src/ipc')
  })
})
