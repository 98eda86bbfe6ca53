// Files for the staging tests: the shell's path and file-system plug-ins
// played over an in-page map, so that a paste can be followed to the file it
// wrote. Installed on an opened page; the calls still go through the fake
// bridge (recorded in its calls, held when the test holds them).
//
// A name the test's own table answers is left to the table (e.g. a refusal).
// write_file with options.createNew fails on a taken name with
// "<path>: File exists", as the shell's scope does; without it, it replaces.

import type { Page } from 'playwright-core'

export const APP_DATA = '/home/kim/.local/share/com.varrowick.desktop'

interface FilesWindow {
  __fakeFiles: Record<string, string>
  __varrowickFakeBridge: { invoke(name: string, argsJson: string, callId: number): void }
  __fakeIpcTable?: Record<string, unknown>
}

/** Starts the in-page files with `taken` already there (path -> Base64 content). */
export function installFakeFiles(page: Page, taken: Record<string, string> = {}): Promise<void> {
  return page.evaluate(
    ([appData, initial]) => {
      const w = window as unknown as FilesWindow
      const files: Record<string, string> = { ...initial }
      const dirs = new Set<string>([appData])
      w.__fakeFiles = files
      const bridge = w.__varrowickFakeBridge
      const original = bridge.invoke.bind(bridge)
      const answerFor = (name: string, args: Record<string, unknown>) => {
        const at = String(args.path ?? '')
        switch (name) {
          case 'plugin:path|resolve_directory':
            return { value: appData }
          case 'plugin:path|join':
            return { value: (args.paths as string[]).join('/').replace(/\/+/g, '/') }
          case 'plugin:fs|mkdir':
            dirs.add(at)
            return { value: null }
          case 'plugin:fs|exists':
            return { value: at in files || dirs.has(at) }
          case 'plugin:fs|write_file': {
            const createNew = (args.options as { createNew?: boolean } | undefined)?.createNew === true
            if (createNew && at in files) return { error: `${at}: File exists` }
            files[at] = String(args.data)
            return { value: null }
          }
          default:
            return undefined
        }
      }
      bridge.invoke = (name, argsJson, callId) => {
        const table = (w.__fakeIpcTable ??= {})
        // A name the test's table answers stays the table's.
        if (Object.prototype.hasOwnProperty.call(table, name)) return original(name, argsJson, callId)
        const answer = answerFor(name, JSON.parse(argsJson))
        if (!answer) return original(name, argsJson, callId)
        // The fake answers from its table when the call is made: the answer goes there for this call alone.
        table[name] = answer
        try {
          original(name, argsJson, callId)
        } finally {
          delete table[name]
        }
      }
    },
    [APP_DATA, taken] as const,
  )
}

/** The files written so far: path -> Base64 content. */
export function fakeFiles(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => ({ ...(window as unknown as FilesWindow).__fakeFiles }))
}

/** The page's local date and time fields for now: day folder, date and clock texts. */
export function pageClock(page: Page): Promise<{ day: string; date: string; time: string }> {
  return page.evaluate(() => {
    const d = new Date()
    const p = (n: number) => String(n).padStart(2, '0')
    return {
      day: `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`,
      date: `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}`,
      time: `${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`,
    }
  })
}
