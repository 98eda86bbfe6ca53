// The rules of the ways into the staging strip besides the file dialog:
// dropped paths made into local paths, the files a paste event carries, and
// where the input's own menu opens.

/** A dropped path as a local path; empty when nothing usable is left.
 *
 *  The shell sends decoded local paths, so on this system a path passes
 *  unchanged (trimmed). A "file://" address is read as a URL and replaced
 *  by its percent-decoded path; only a drive-letter path ("/C:/x") is turned
 *  into its Windows form (leading slash dropped, "/" into "\"). A file
 *  address naming another host is no local path and is left out. A
 *  leading "\\?\" is removed last. */
export function normalizeDroppedPath(raw: string): string {
  let path = raw.trim()
  if (path.startsWith('file://')) {
    let decoded: string | null = null
    try {
      const url = new URL(path)
      if (url.host !== '' && url.host !== 'localhost') return ''
      decoded = decodeURIComponent(url.pathname)
    } catch {
      // not an address after all: the text stays as it came
    }
    if (decoded !== null) {
      path = /^\/[A-Za-z]:\//.test(decoded) ? decoded.slice(1).replace(/\//g, '\\') : decoded
    }
  }
  if (path.startsWith('\\\\?\\')) path = path.slice(4)
  return path
}

/** The paths of one drop to stage, in order: normalised, empty ones left out,
 *  repeats merged into the first. */
export function droppedPaths(raw: readonly unknown[]): string[] {
  const out: string[] = []
  for (const item of raw) {
    if (typeof item !== 'string') continue
    const path = normalizeDroppedPath(item)
    if (path !== '' && !out.includes(path)) out.push(path)
  }
  return out
}

/** A file a paste event carried, taken while the event lasts (its data can be read later). */
export interface PastedItem {
  file: File
  type: string
}

interface ClipboardData {
  items?: ArrayLike<{ kind: string; type: string; getAsFile(): File | null }>
  files?: ArrayLike<File>
}

/** Every item of kind "file" with the item's type, then every file of the file list with
 *  its own type; one whose name, size and type equal an earlier one's is left out. */
export function collectPastedItems(data: ClipboardData): PastedItem[] {
  const out: PastedItem[] = []
  const add = (file: File | null, type: string) => {
    if (!file) return
    if (out.some((o) => o.file.name === file.name && o.file.size === file.size && o.type === type)) return
    out.push({ file, type })
  }
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind === 'file') add(item.getAsFile(), item.type)
  }
  for (const file of Array.from(data.files ?? [])) add(file, file.type)
  return out
}

export const INPUT_MENU_WIDTH = 160
export const INPUT_MENU_HEIGHT = 176
export const INPUT_MENU_MARGIN = 8

/** The input menu's corner at the pointer, moved back when it would pass 8 px off the
 *  window's right or bottom edge, never nearer than 8 px to the left or top. */
export function inputMenuPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
  const fit = (at: number, size: number, room: number) => (at + size > room - INPUT_MENU_MARGIN ? Math.max(INPUT_MENU_MARGIN, room - size - INPUT_MENU_MARGIN) : at)
  return { x: fit(x, INPUT_MENU_WIDTH, width), y: fit(y, INPUT_MENU_HEIGHT, height) }
}
