// Pasting into the input: files the user copied elsewhere are staged by their
// paths; pictures and files the clipboard holds only as data are stored as
// files of their own first (useStaging); anything else is the ordinary text
// paste. The keyboard's paste event and the input menu's Paste take their own
// roads to the clipboard.

import { invoke } from '../ipc'
import { clipboard, image } from '../ipc/plugins'
import { imageName } from '../lib/pasteFiles'
import { collectPastedItems } from '../lib/stagingInput'
import type { useStaging } from './useStaging'

type Staging = ReturnType<typeof useStaging>

const stringList = (value: unknown): string[] => (Array.isArray(value) ? value.filter((p): p is string => typeof p === 'string' && p !== '') : [])

/** The clipboard's picture as PNG bytes, or null when it holds none. */
async function clipboardPng(): Promise<Uint8Array | null> {
  let rid: number
  try {
    rid = (await clipboard.readImage()).rid
  } catch {
    return null
  }
  const { width, height } = await image.size(rid)
  if (!(width > 0 && height > 0)) return null
  const rgba = await image.rgba(rid)
  if (rgba.length === 0 || rgba.length !== width * height * 4) return null
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')
  if (!context) throw new Error('no 2d canvas')
  context.putImageData(new ImageData(new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, rgba.length), width, height), 0, 0)
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'))
  if (!blob) throw new Error('PNG encoding failed')
  return new Uint8Array(await blob.arrayBuffer())
}

export function useInputPaste(staging: Staging, inputs: { canStageFiles: () => boolean; deviceId: () => string }) {
  /** The input's paste event: files are staged and the text paste suppressed; with no
   *  files on the clipboard (or none to take now) the ordinary paste goes on. */
  function onPaste(event: ClipboardEvent): void {
    const data = event.clipboardData
    if (!data || !inputs.canStageFiles()) return
    // The event's data is gone once it has been handled: take the files now.
    const items = collectPastedItems(data)
    if (items.length === 0 && !Array.from(data.types).includes('Files')) return
    event.preventDefault()
    void stagePasted(inputs.deviceId(), items)
  }

  async function stagePasted(deviceId: string, items: ReturnType<typeof collectPastedItems>): Promise<void> {
    let paths: string[] | null
    try {
      paths = stringList(await invoke<unknown>('read_clipboard_file_paths'))
    } catch {
      paths = null
    }
    if (paths && paths.length > 0) return staging.stagePaths(deviceId, paths)
    if (paths === null && items.length === 0) {
      console.warn('[paste] fast-path failed and no blob snapshot; paste lost')
      return
    }
    const item = items.find((i) => i.type !== '')
    if (!item) return
    const name = item.type.startsWith('image/') ? imageName(new Date(), item.type) : item.file.name
    await staging.stagePastedData(deviceId, item.file, name)
  }

  /** The input menu's Paste: the clipboard's files, else its picture, else its text
   *  (handed to `insertText`; empty when there is none). */
  async function pasteFromMenu(insertText: (text: string) => void): Promise<void> {
    const deviceId = inputs.deviceId()
    let paths: string[] = []
    try {
      paths = stringList(await invoke<unknown>('read_clipboard_files'))
    } catch {
      // counts as none
    }
    if (paths.length > 0) return staging.stagePaths(deviceId, paths)
    let png: Uint8Array | null = null
    try {
      png = await clipboardPng()
    } catch (err) {
      console.error('clipboard image failed:', err)
    }
    if (png) return staging.stagePastedData(deviceId, png, imageName(new Date(), 'image/png'))
    let text = ''
    try {
      const read = await clipboard.readText()
      if (typeof read === 'string') text = read
    } catch {
      // counts as empty
    }
    insertText(text)
  }

  return { onPaste, pasteFromMenu }
}
