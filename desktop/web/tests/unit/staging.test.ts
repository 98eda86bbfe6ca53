// Pasted data's names and where they are stored, dropped paths, the files of
// a paste event, the input menu's corner and the strip's size texts.
import { describe, expect, it } from 'vitest'
import { cleanName, dayFolder, imageName, pasteCandidate, PASTE_MAX_CANDIDATES, PASTE_NAME_MAX_BYTES, storePaste, type PasteIo } from '../../src/lib/pasteFiles'
import { collectPastedItems, droppedPaths, inputMenuPosition, normalizeDroppedPath } from '../../src/lib/stagingInput'
import { pendingSizeText } from '../../src/lib/pendingEntries'

const WHEN = new Date(2026, 11, 6, 9, 5, 7)
const utf8 = (text: string) => new TextEncoder().encode(text).length

describe('paste names', () => {
  it('a clipboard name is cut to one safe name', () => {
    const cases: [string, string][] = [
      ['photo.png', 'photo.png'],
      ['中文名.jpg', '中文名.jpg'],
      ['../../etc/passwd', 'passwd'],
      ['/home/someone/.ssh/authorized_keys', 'authorized_keys'],
      ['C:\\Users\\me\\report.pdf', 'report.pdf'],
      ['..\\..\\boot.ini', 'boot.ini'],
      ['a\nb\tc\r\x7f.txt', 'abc.txt'],
      ['nul\0x.txt', 'nulx.txt'],
      ['\x85line\x9f.txt', 'line.txt'], // C1 controls
      ['\xa0kept.txt', '\xa0kept.txt'], // U+00A0 is no control
      ['\ud800.png', '\ufffd.png'], // no character
      ['  spaced.txt  ', 'spaced.txt'],
      ['', 'pasted_file'],
      ['.', 'pasted_file'],
      ['..', 'pasted_file'],
      ['folder/', 'pasted_file'],
      [' \n ', 'pasted_file'],
      ['a'.repeat(300) + '.txt', 'a'.repeat(196) + '.txt'],
      ['é'.repeat(150) + '.png', 'é'.repeat(98) + '.png'], // cut on a character boundary
      ['😀'.repeat(60), '😀'.repeat(50)], // four bytes each, no surrogate split
      ['a.' + 'x'.repeat(250), 'a.' + 'x'.repeat(198)], // a long extension is not kept
    ]
    for (const [given, cleaned] of cases) {
      expect(cleanName(given), JSON.stringify(given)).toBe(cleaned)
      expect(utf8(cleanName(given))).toBeLessThanOrEqual(PASTE_NAME_MAX_BYTES)
    }
  })

  it('pictures are time-stamped; clashes get the time, then a counter', () => {
    const pictures: [string, string][] = [
      ['image/png', 'paste_20261206_090507.png'],
      ['image/jpeg', 'paste_20261206_090507.jpeg'],
      ['image/', 'paste_20261206_090507.png'],
      ['', 'paste_20261206_090507.png'],
      ['image/svg+xml', 'paste_20261206_090507.svg+xml'],
      ['image/png; charset=x', 'paste_20261206_090507.png'],
      ['image/../../x', 'paste_20261206_090507.....x'],
    ]
    for (const [type, name] of pictures) expect(imageName(WHEN, type), type).toBe(name)
    expect(dayFolder(WHEN)).toBe('2026-12-06')

    const candidates: [string, number, string][] = [
      ['paste_20261206_090507.png', 0, 'paste_20261206_090507.png'],
      ['paste_20261206_090507.png', 1, 'paste_20261206_090507_090507.png'],
      ['paste_20261206_090507.png', 2, 'paste_20261206_090507_090507_2.png'],
      ['paste_20261206_090507.png', 17, 'paste_20261206_090507_090507_17.png'],
      ['archive.tar.gz', 1, 'archive.tar_090507.gz'],
      ['.bashrc', 1, '.bashrc_090507'], // a leading dot starts no extension
      ['pasted_file', 3, 'pasted_file_090507_3'],
    ]
    for (const [name, attempt, expected] of candidates) expect(pasteCandidate(name, WHEN, attempt)).toBe(expected)
  })

  /** The shell's plug-ins over a set of taken names, as its fs scope answers. */
  function fakeIo(taken: string[] = [], refuse?: (path: string) => string | null) {
    const files = new Map<string, Uint8Array>(taken.map((p) => [p, new Uint8Array()]))
    const calls: string[] = []
    const io: PasteIo = {
      appDataDir: async () => '/home/kim/.local/share/com.varrowick.desktop',
      join: async (...parts) => parts.join('/'),
      mkdir: async (dir, options) => calls.push(`mkdir ${dir} ${options.recursive}`),
      writeFile: async (target, data, options) => {
        calls.push(`write ${target} ${options.createNew}`)
        const refused = refuse?.(target)
        if (refused) throw refused
        if (files.has(target)) throw `${target}: File exists`
        files.set(target, data)
      },
    }
    return { io, files, calls }
  }
  const DAY = '/home/kim/.local/share/com.varrowick.desktop/paste/2026-12-06'

  it('stores under the first free name and never replaces an earlier file', async () => {
    const { io, files, calls } = fakeIo()
    const picture = imageName(WHEN, 'image/png')
    const stored = []
    for (const content of ['first', 'second', 'third']) stored.push(await storePaste(io, picture, WHEN, new TextEncoder().encode(content)))
    expect(stored).toEqual([`${DAY}/paste_20261206_090507.png`, `${DAY}/paste_20261206_090507_090507.png`, `${DAY}/paste_20261206_090507_090507_2.png`])
    expect(new TextDecoder().decode(files.get(stored[0]))).toBe('first')
    expect(new TextDecoder().decode(files.get(stored[2]))).toBe('third')
    expect(calls[0]).toBe(`mkdir ${DAY} true`)
    expect(calls.filter((c) => c.startsWith('write')).every((c) => c.endsWith(' true'))).toBe(true)

    // A clipboard name stays in the day's folder.
    expect(await storePaste(io, '../../../notes.txt', WHEN, new Uint8Array([1]))).toBe(`${DAY}/notes.txt`)
  })

  it('a symlink under a name is a taken name; any other failure ends the paste with its text', async () => {
    const link = `${DAY}/notes.txt`
    const { io } = fakeIo([], (p) => (p === link ? `forbidden path: ${p}` : null))
    expect(await storePaste(io, 'notes.txt', WHEN, new Uint8Array([1]))).toBe(`${DAY}/notes_090507.txt`)

    const full = fakeIo([], () => `${DAY}/x: No space left on device`)
    await expect(storePaste(full.io, 'x', WHEN, new Uint8Array([1]))).rejects.toBe(`${DAY}/x: No space left on device`)
    expect(full.calls.filter((c) => c.startsWith('write'))).toHaveLength(1)
  })

  it(`gives up after ${PASTE_MAX_CANDIDATES} taken names`, async () => {
    const taken = Array.from({ length: PASTE_MAX_CANDIDATES }, (_, i) => `${DAY}/${pasteCandidate('a.png', WHEN, i)}`)
    const { io, calls } = fakeIo(taken)
    await expect(storePaste(io, 'a.png', WHEN, new Uint8Array())).rejects.toBe(`no free name for a pasted file in ${DAY}`)
    expect(calls.filter((c) => c.startsWith('write'))).toHaveLength(PASTE_MAX_CANDIDATES)
  })
})

describe('dropped paths', () => {
  it.each([
    ['/home/kim/a b.txt', '/home/kim/a b.txt'], // the shell's decoded local path passes unchanged
    ['  /home/kim/x  ', '/home/kim/x'],
    ['/home/kim/100%25.txt', '/home/kim/100%25.txt'], // a plain path is never decoded
    ['/srv/share/dir/', '/srv/share/dir/'],
    ['file:///home/kim/a%20b.txt', '/home/kim/a b.txt'],
    ['file://localhost/tmp/%E4%B8%AD.png', '/tmp/中.png'],
    ['file:///C:/Users/kim/a%20b.txt', 'C:\\Users\\kim\\a b.txt'], // a drive-letter path alone takes the Windows form
    ['file://otherhost/share/x', ''], // not a local file
    ['file:///bad%zz', 'file:///bad%zz'], // not decodable: unchanged
    ['\\\\?\\C:\\long\\path', 'C:\\long\\path'],
    ['   ', ''],
  ])('%s -> %s', (raw, path) => {
    expect(normalizeDroppedPath(raw)).toBe(path)
  })

  it('one drop: empty paths out, repeats merged into the first, order kept', () => {
    expect(droppedPaths(['/b', ' ', '/a', 'file:///b', 7, '/a '])).toEqual(['/b', '/a'])
  })
})

describe('pasted items', () => {
  const file = (name: string, size: number, type: string) => new File([new Uint8Array(size)], name, { type })
  it('items of kind file, then the file list; a repeat of name, size and type is left out', () => {
    const png = file('image.png', 3, 'image/png')
    const items = [
      { kind: 'string', type: 'text/plain', getAsFile: () => null },
      { kind: 'file', type: 'image/png', getAsFile: () => png },
      { kind: 'file', type: 'image/png', getAsFile: () => null },
    ]
    const other = file('notes.txt', 5, 'text/plain')
    const got = collectPastedItems({ items, files: [file('image.png', 3, 'image/png'), other, file('image.png', 4, 'image/png')] })
    expect(got.map((g) => [g.file.name, g.file.size, g.type])).toEqual([
      ['image.png', 3, 'image/png'],
      ['notes.txt', 5, 'text/plain'],
      ['image.png', 4, 'image/png'],
    ])
  })
})

describe('input menu corner', () => {
  it.each([
    [100, 100, { x: 100, y: 100 }],
    [832, 516, { x: 832, y: 516 }], // 160 and 176 fit exactly 8 px off the edges
    [833, 517, { x: 832, y: 516 }],
    [995, 695, { x: 832, y: 516 }],
  ])('at %i,%i in 1000 x 700', (x, y, corner) => {
    expect(inputMenuPosition(x, y, 1000, 700)).toEqual(corner)
  })
  it('a window smaller than the menu keeps it 8 px from the left and top', () => {
    expect(inputMenuPosition(50, 50, 120, 150)).toEqual({ x: 8, y: 8 })
  })
})

describe('strip size texts', () => {
  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [15_360, '15.0 KB'],
    [1024 ** 2, '1.0 MB'],
    [5.25 * 1024 ** 2, '5.3 MB'],
    [1024 ** 3, '1.00 GB'],
    [1_610_612_736, '1.50 GB'],
    [3 * 1024 ** 4, '3072.00 GB'],
  ])('%i bytes show %s', (bytes, text) => {
    expect(pendingSizeText(bytes)).toBe(text)
  })
})
