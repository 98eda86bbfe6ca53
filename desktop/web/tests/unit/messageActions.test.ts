import { describe, expect, it } from 'vitest'
import { canRecall, clipboardPath, dragSelection, hasMessageMenu, localFilePaths, menuEntries, placeMenu } from '../../src/lib/messageMenu'
import { readStatus } from '../../src/lib/messageStatus'
import type { ChatMessage } from '../../src/lib/records'

const NOW = Date.parse('2026-05-01T12:00:00Z')
const msg = (extra: Partial<ChatMessage> = {}, payload: Record<string, unknown> = { text: 'hi' }): ChatMessage => ({
  id: 'm1',
  session_id: 's1',
  msg_type: 'text',
  payload: JSON.stringify(payload),
  payloadParsed: payload,
  status: 'sent',
  created_at: new Date(NOW - 60_000).toISOString(),
  direction: 'outgoing',
  ...extra,
})
const fileMsg = (status: string, name: string, extra: Partial<ChatMessage> = {}) =>
  msg({ msg_type: 'file', status: readStatus(status), ...extra }, { file_name: name, source_path: `/src/${name}`, saved_path: `/dl/${name}` })
const options = { now: NOW, fileMissing: false, fileFallback: 'File', favorited: null }

describe('message menu', () => {
  it.each([
    ['file sending', 'sending', false],
    ['file pending_accept', 'pending_accept', false],
    ['file received', 'received', false],
    ['file completed', 'completed', true],
    ['file failed', 'failed', true],
  ])('%s has a menu: %s', (_, status, has) => {
    expect(hasMessageMenu(fileMsg(status, 'a.txt'))).toBe(has)
  })

  it.each([
    ['a recent outgoing text', msg(), ['copy', 'divider', 'forward', 'multiSelect', 'quote', 'recall', 'divider', 'delete']],
    ['an incoming text', msg({ direction: 'incoming' }), ['copy', 'divider', 'forward', 'multiSelect', 'quote', 'divider', 'delete']],
    [
      'a completed picture',
      fileMsg('completed', 'Photo.JPG', { direction: 'incoming' }),
      ['copy', 'saveAs', 'openFile', 'showInFolder', 'divider', 'forward', 'multiSelect', 'quote', 'divider', 'delete'],
    ],
    [
      'a completed document',
      fileMsg('completed', 'notes.pdf', { direction: 'incoming' }),
      ['saveAs', 'openFile', 'showInFolder', 'divider', 'forward', 'multiSelect', 'quote', 'divider', 'delete'],
    ],
    ['a failed picture', fileMsg('failed', 'a.png', { direction: 'incoming' }), ['forward', 'multiSelect', 'quote', 'divider', 'delete']],
  ])('entries of %s', (_, message, entries) => {
    expect(menuEntries(message, options)).toEqual(entries)
  })

  it('a deleted completed picture offers copy only; the favorite entry shows once the favorites say', () => {
    const picture = fileMsg('completed', 'a.png', { direction: 'incoming' })
    expect(menuEntries(picture, { ...options, fileMissing: true }).slice(0, 2)).toEqual(['copy', 'divider'])
    expect(menuEntries(picture, { ...options, favorited: false })).toContain('favorite')
    expect(menuEntries(picture, { ...options, favorited: true })).toContain('favorited')
  })

  it.each([
    ['119 s ago', msg({ created_at: new Date(NOW - 119_000).toISOString() }), true],
    ['120 s ago', msg({ created_at: new Date(NOW - 120_000).toISOString() }), true],
    ['121 s ago', msg({ created_at: new Date(NOW - 121_000).toISOString() }), false],
    ['incoming', msg({ direction: 'incoming' }), false],
    ['already recalled', msg({ status: 'recalled' }), false],
    ['of type recalled', msg({ msg_type: 'recalled' }), false],
    ['unreadable time', msg({ created_at: 'yesterday' }), false],
  ])('recall of a message %s: %s', (_, message, yes) => {
    expect(canRecall(message, NOW)).toBe(yes)
  })

  it.each([
    ['room enough', { x: 100, y: 100 }, false, { x: 100, y: 100 }],
    ['near the bottom right', { x: 950, y: 650 }, false, { x: 1000 - 150 - 8, y: 700 - 280 - 8 }],
    ['near the bottom, with selection', { x: 10, y: 600 }, true, { x: 10, y: 700 - 140 - 8 }],
    ['a window smaller than the menu', { x: 50, y: 50 }, false, { x: 8, y: 8 }],
  ])('placed inside the window: %s', (_, pointer, selection, expected) => {
    const win = _ === 'a window smaller than the menu' ? { width: 120, height: 200 } : { width: 1000, height: 700 }
    expect(placeMenu(pointer, win, selection)).toEqual(expected)
  })
})

describe('file paths of the actions', () => {
  it('an incoming message uses its saved path only; an outgoing one both', () => {
    const incoming = fileMsg('completed', 'a.png', { direction: 'incoming' })
    expect(localFilePaths(incoming)).toEqual({ sourcePath: null, savedPath: '/dl/a.png' })
    expect(clipboardPath(incoming)).toBe('/dl/a.png')
    const unsaved = msg({ msg_type: 'file', status: 'completed', direction: 'incoming' }, { file_name: 'a.png', source_path: '/peer/a.png' })
    expect(clipboardPath(unsaved)).toBeNull()
    const outgoing = msg({ msg_type: 'file', status: 'completed' }, { file_name: 'a.png', source_path: '/home/a.png' })
    expect(localFilePaths(outgoing)).toEqual({ sourcePath: '/home/a.png', savedPath: null })
    expect(clipboardPath(outgoing)).toBe('/home/a.png')
  })
})

describe('drag selection', () => {
  const ids = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']
  it.each([
    ['third to seventh', 'c', 'g', ['c', 'd', 'e', 'f', 'g']],
    ['back to the fifth', 'c', 'e', ['c', 'd', 'e']],
    ['upwards', 'e', 'b', ['b', 'c', 'd', 'e']],
    ['the start row again', 'c', 'c', ['c']],
    ['a row gone', 'c', 'z', []],
  ])('%s', (_, start, entered, expected) => {
    expect(dragSelection(ids, start, entered)).toEqual(expected)
  })
})
