import { beforeAll, describe, expect, it } from 'vitest'
import { appWindow, autostart, clipboard, dialog, fs, image, path, shell } from '../../src/ipc/plugins'
import { makeFakeBridge, settle } from './fakeBridge'

// The page's default client finds the test bridge on the global object.
const fake = makeFakeBridge()
beforeAll(() => {
  ;(globalThis as Record<string, unknown>).__varrowickFakeBridge = fake.bridge
})

describe("plug-in calls use the shell's names and argument shapes", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['start dragging', () => appWindow.startDragging(), 'plugin:window|start_dragging', {}],
    ['is maximized', () => appWindow.isMaximized(), 'plugin:window|is_maximized', {}],
    ['inner size', () => appWindow.innerSize(), 'plugin:window|inner_size', {}],
    ['autostart enable', () => autostart.enable(), 'plugin:autostart|enable', {}],
    ['autostart state', () => autostart.isEnabled(), 'plugin:autostart|is_enabled', {}],
    [
      'open dialog',
      () => dialog.open({ multiple: true, filters: [{ name: 'Images', extensions: ['png'] }] }),
      'plugin:dialog|open',
      { options: { multiple: true, filters: [{ name: 'Images', extensions: ['png'] }] } },
    ],
    ['save dialog', () => dialog.save({ defaultPath: 'a.txt' }), 'plugin:dialog|save', { options: { defaultPath: 'a.txt' } }],
    ['clipboard write', () => clipboard.writeText('hi'), 'plugin:clipboard-manager|write_text', { text: 'hi' }],
    ['clipboard image', () => clipboard.readImage(), 'plugin:clipboard-manager|read_image', {}],
    ['image size', () => image.size(3), 'plugin:image|size', { rid: 3 }],
    ['app data folder', () => path.appDataDir(), 'plugin:path|resolve_directory', { directory: 'AppData' }],
    ['join', () => path.join('/a', 'paste', '2026-01-02'), 'plugin:path|join', { paths: ['/a', 'paste', '2026-01-02'] }],
    ['mkdir', () => fs.mkdir('/a/paste', { recursive: true }), 'plugin:fs|mkdir', { path: '/a/paste', options: { recursive: true } }],
    ['exists', () => fs.exists('/a/x.png'), 'plugin:fs|exists', { path: '/a/x.png' }],
    ['write file', () => fs.writeFile('/a/x.png', new Uint8Array([0, 255, 16])), 'plugin:fs|write_file', { path: '/a/x.png', data: 'AP8Q' }],
    [
      'write a new file',
      () => fs.writeFile('/a/y.png', new Uint8Array([1]), { createNew: true }),
      'plugin:fs|write_file',
      { path: '/a/y.png', data: 'AQ==', options: { createNew: true } },
    ],
    ['open link', () => shell.open('https://example.org/'), 'plugin:shell|open', { path: 'https://example.org/' }],
  ])('%s', async (_case, call, name, args) => {
    const done = call()
    await settle()
    expect(fake.calls.at(-1)).toMatchObject({ name, args })
    fake.answer(name, null)
    await done
  })

  it('decodes the RGBA bytes of an image', async () => {
    const bytes = image.rgba(5)
    await settle()
    expect(fake.calls.at(-1)).toMatchObject({ name: 'plugin:image|rgba', args: { rid: 5 } })
    fake.answer('plugin:image|rgba', 'AQID/w==')
    await expect(bytes).resolves.toEqual(new Uint8Array([1, 2, 3, 255]))
  })
})
