import { afterEach, describe, expect, it, vi } from 'vitest'
import { isWebAddress, siteLabel, type LinkPreview } from '../../src/lib/linkPreview'

const settle = () => new Promise((r) => setTimeout(r, 0))

async function loadWith(invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>) {
  vi.resetModules()
  const spy = vi.fn(invoke)
  vi.doMock('../../src/ipc', () => ({ invoke: spy }))
  const module = await import('../../src/lib/linkPreview')
  return { ...module, invoke: spy }
}

afterEach(() => {
  vi.doUnmock('../../src/ipc')
})

describe('previewFor', () => {
  it('fetches an address once and shares one entry, also while the fetch runs', async () => {
    let finish: (v: LinkPreview) => void = () => {}
    const { previewFor, invoke } = await loadWith(() => new Promise((r) => (finish = r as typeof finish)))
    const first = previewFor('https://a.com')
    expect(first).toEqual({ loading: true, data: null, error: null })
    expect(previewFor('https://a.com')).toBe(first)
    finish({ url: 'https://a.com', title: 'A' })
    await settle()
    expect(first).toEqual({ loading: false, data: { url: 'https://a.com', title: 'A' }, error: null })
    expect(previewFor('https://a.com')).toBe(first)
    expect(invoke.mock.calls).toEqual([['fetch_link_preview', { url: 'https://a.com' }]])
  })

  it.each([
    ['an error text', 'HTTP 404', 'HTTP 404'],
    ['an error object', new Error('boom'), 'boom'],
    ['anything else', { code: 1 }, 'fetch failed'],
  ])('a failure (%s) settles for good and is never fetched again', async (_, thrown, text) => {
    const { previewFor, invoke } = await loadWith(() => Promise.reject(thrown))
    const entry = previewFor('https://b.com')
    await settle()
    expect(entry).toEqual({ loading: false, data: null, error: text })
    expect(previewFor('https://b.com')).toBe(entry)
    previewFor('https://c.com')
    expect(invoke.mock.calls.map((c) => c[1])).toEqual([{ url: 'https://b.com' }, { url: 'https://c.com' }])
  })

  it('takes a picture only as a JPEG or PNG data URL, once per address', async () => {
    const answers: Record<string, unknown> = {
      'https://p/jpeg': 'data:image/jpeg;base64,/9j/AA==',
      'https://p/png': 'data:image/png;base64,iVBORw0K',
      'https://p/svg': 'data:image/svg+xml;base64,PHN2Zz4=',
      'https://p/remote': 'https://elsewhere/picture.png',
      'https://p/markup': 'data:image/png;base64,AA=="><script>',
      'https://p/object': { src: 'x' },
    }
    const { pictureFor, invoke } = await loadWith(async (_, args) => answers[args.url as string])
    const entries = Object.keys(answers).map((url) => pictureFor(url))
    await settle()
    expect(entries.map((e) => e.data)).toEqual([answers['https://p/jpeg'], answers['https://p/png'], null, null, null, null])
    expect(entries.every((e) => !e.loading)).toBe(true)
    pictureFor('https://p/jpeg')
    pictureFor('https://p/svg')
    expect(invoke).toHaveBeenCalledTimes(6)
    expect(invoke.mock.calls[0]).toEqual(['fetch_link_preview_image', { url: 'https://p/jpeg' }])
  })
})

describe('site label', () => {
  const page = (extra: Partial<LinkPreview> = {}): LinkPreview => ({ url: 'https://www.given.com/x', ...extra })
  it.each([
    ['the site name first', page({ site_name: 'Given Site', final_url: 'https://other.org' }), 'Given Site'],
    ['else the host of final_url', page({ final_url: 'https://www.moved.org/y' }), 'moved.org'],
    ['else the host of url', page(), 'given.com'],
    ['an unreadable final_url falls to url', page({ final_url: 'not an address' }), 'given.com'],
    ['an empty site name is no name', page({ site_name: '' }), 'given.com'],
    ['only a leading www. goes', page({ url: 'https://a.www.b.com' }), 'a.www.b.com'],
    ['no record: the address', null, 'example.com'],
    ['a record without hosts: the address', { url: 'nope' }, 'example.com'],
  ])('%s', (_, record, label) => {
    expect(siteLabel(record, 'https://www.example.com/p', 'www.example.com/p')).toBe(label)
  })

  it('falls back to the text as given when no host can be read', () => {
    expect(siteLabel({ url: 'x' }, 'https://', 'as given')).toBe('as given')
    expect(siteLabel(null, 'mailto:a@b.c', 'mailto:a@b.c')).toBe('mailto:a@b.c')
  })
})

describe('picture addresses', () => {
  it.each([
    ['https://a.com/p.png', true],
    ['HTTP://A.COM/p.png', true],
    ['/relative/p.png', false],
    ['//a.com/p.png', false],
    ['data:image/png;base64,AA==', false],
    ['javascript:alert(1)', false],
    ['ftp://a.com/p.png', false],
    [undefined, false],
  ])('%s -> %s', (address, ok) => {
    expect(isWebAddress(address)).toBe(ok)
  })
})
