// Typed calls of the shell's plug-in operations ("plugin:<plug-in>|<command>").
// Only these are granted to the page; the shell refuses any other plug-in name
// with "Command <name> not allowed by ACL".

import { invoke } from './index'
import { base64ToBytes, bytesToBase64 } from '../lib/base64'

export interface Size {
  width: number
  height: number
}

export const appWindow = {
  /** Starts moving the window with the pressed mouse button (drag regions). */
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  isFocused: () => invoke<boolean>('plugin:window|is_focused'),
  isMinimized: () => invoke<boolean>('plugin:window|is_minimized'),
  isFullscreen: () => invoke<boolean>('plugin:window|is_fullscreen'),
  isVisible: () => invoke<boolean>('plugin:window|is_visible'),
  innerSize: () => invoke<Size>('plugin:window|inner_size'),
  outerSize: () => invoke<Size>('plugin:window|outer_size'),
  scaleFactor: () => invoke<number>('plugin:window|scale_factor'),
  title: () => invoke<string>('plugin:window|title'),
  theme: () => invoke<string | null>('plugin:window|theme'),
}

/** Launch at login. */
export const autostart = {
  enable: () => invoke<null>('plugin:autostart|enable'),
  disable: () => invoke<null>('plugin:autostart|disable'),
  isEnabled: () => invoke<boolean>('plugin:autostart|is_enabled'),
}

export interface DialogFilter {
  name: string
  extensions: string[]
}
export interface OpenDialogOptions {
  title?: string
  multiple?: boolean
  directory?: boolean
  defaultPath?: string
  filters?: DialogFilter[]
}
export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

export const dialog = {
  /** One path, several (multiple), or null when cancelled. */
  open: (options: OpenDialogOptions = {}) => invoke<string | string[] | null>('plugin:dialog|open', { options }),
  save: (options: SaveDialogOptions = {}) => invoke<string | null>('plugin:dialog|save', { options }),
}

/** An image the shell holds for the page, addressed by its handle. */
export interface ImageHandle {
  rid: number
}

export const clipboard = {
  readText: () => invoke<string>('plugin:clipboard-manager|read_text'),
  writeText: (text: string) => invoke<null>('plugin:clipboard-manager|write_text', { text }),
  readImage: () => invoke<ImageHandle>('plugin:clipboard-manager|read_image'),
}

export const image = {
  size: (rid: number) => invoke<Size>('plugin:image|size', { rid }),
  /** RGBA bytes, 8 bits per channel, rows from the top. */
  rgba: async (rid: number) => base64ToBytes(await invoke<string>('plugin:image|rgba', { rid })),
}

export const path = {
  /** The shell's application-data folder ($APPDATA of the file-system scope). */
  appDataDir: () => invoke<string>('plugin:path|resolve_directory', { directory: 'AppData' }),
  join: (...paths: string[]) => invoke<string>('plugin:path|join', { paths }),
}

/** File operations, confined by the shell to $APPDATA. */
export const fs = {
  mkdir: (dir: string, options: { recursive?: boolean } = {}) => invoke<null>('plugin:fs|mkdir', { path: dir, options }),
  exists: (target: string) => invoke<boolean>('plugin:fs|exists', { path: target }),
  /** With createNew the file is created exclusively: a taken name fails with "<path>: File exists". */
  writeFile: (target: string, data: Uint8Array, options?: { createNew?: boolean }) =>
    invoke<null>('plugin:fs|write_file', { path: target, data: bytesToBase64(data), ...(options ? { options } : {}) }),
}

export const shell = {
  /** Opens a web address in the system browser (http and https only). */
  open: (url: string) => invoke<null>('plugin:shell|open', { path: url }),
}
