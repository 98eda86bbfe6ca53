// The X display the windows share: an Xvfb of the harness's own when the test
// was not started on one (xvfb-run), the program's top-level windows found
// and measured with xdotool and xwininfo, keys sent with xdotool, close
// requests, tray and clipboard owners through x11_tool.py, a tray host
// (trayer), and shots of the whole screen.

import { execFile } from 'node:child_process'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { until } from './processes.mjs'

const run = promisify(execFile)
const X11_TOOL = fileURLToPath(new URL('./x11_tool.py', import.meta.url))

export class Display {
  /** `name` is the DISPLAY value (":99"). */
  constructor(name, processes) {
    this.name = name
    this.processes = processes
  }

  /**
   * The display to use: $DISPLAY when it is set, else a new Xvfb (24-bit,
   * 1280x1024) started by `processes` and stopped with them.
   */
  static async open(processes, { screen = '1280x1024x24' } = {}) {
    if (process.env.DISPLAY) return new Display(process.env.DISPLAY, processes)
    const dir = await mkdtemp(join(tmpdir(), 'varrowick-xvfb-'))
    const fdFile = join(dir, 'display')
    // -displayfd picks a free display number and writes it to the descriptor.
    const xvfb = processes.start(
      'sh',
      ['-c', `exec Xvfb -displayfd 3 -screen 0 ${screen} -nolisten tcp 3>"${fdFile}"`],
      { name: 'Xvfb', stdin: 'ignore' },
    )
    const number = await until(
      async () => (await readFile(fdFile, 'utf8').catch(() => '')).trim(),
      (n) => /^\d+$/.test(n) || !xvfb.running,
      'Xvfb to choose a display',
      { timeoutMs: 60_000 },
    )
    await rm(dir, { recursive: true, force: true })
    if (!xvfb.running) throw new Error(`Xvfb did not start: ${xvfb.tail()}`)
    const display = new Display(`:${number}`, processes)
    display.xvfb = xvfb
    return display
  }

  env(extra = {}) {
    return { ...process.env, DISPLAY: this.name, ...extra }
  }

  /** Runs an X client program on this display; its standard output. */
  async x(command, args, { timeoutMs = 60_000 } = {}) {
    const { stdout } = await run(command, args, { env: this.env(), timeout: timeoutMs })
    return stdout
  }

  /** The top-level windows of process `pid` whose name matches `name` (a regular expression text). */
  async windowsOf(pid, name) {
    const out = await this.x('xdotool', ['search', '--all', '--pid', String(pid), '--name', name]).catch((err) => {
      if (err.code === 1) return '' // xdotool: nothing found
      throw err
    })
    return out.split('\n').filter(Boolean).map(Number)
  }

  /** Waits for the top-level window of `pid` named `name` that is mapped and larger than a pixel. */
  async waitForWindow(pid, name, { timeoutMs = 30_000 } = {}) {
    return until(
      async () => {
        for (const id of await this.windowsOf(pid, name)) {
          const g = await this.geometry(id)
          if (g.mapped && g.width > 1 && g.height > 1) return id
        }
        return null
      },
      (id) => id !== null,
      `a window "${name}" of process ${pid}`,
      { timeoutMs, everyMs: 200 },
    )
  }

  /** xwininfo's reading of a window: {x, y, width, height, mapped}. */
  async geometry(id) {
    const out = await this.x('xwininfo', ['-id', String(id)])
    const field = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)?.[1])
    return {
      x: field('Absolute upper-left X'),
      y: field('Absolute upper-left Y'),
      width: field('Width'),
      height: field('Height'),
      mapped: /Map State:\s+IsViewable/.test(out),
    }
  }

  /** The minimum and base sizes the window asks for (WM_NORMAL_HINTS), as a window manager reads them. */
  async sizeHints(id) {
    const out = await this.x('xprop', ['-id', String(id), 'WM_NORMAL_HINTS'])
    const size = (label) => {
      const m = new RegExp(`${label}: (\\d+) by (\\d+)`).exec(out)
      return m ? { width: Number(m[1]), height: Number(m[2]) } : null
    }
    return { min: size('program specified minimum size'), size: size('program specified size') }
  }

  /** ICCCM WM_STATE: 1 normal, 3 iconic (minimised), 0 withdrawn (hidden), -1 none set. */
  async wmState(id) {
    return Number((await this.x('python3', [X11_TOOL, 'wm-state', String(id)])).trim())
  }

  async windowName(id) {
    return (await this.x('xdotool', ['getwindowname', String(id)])).trim()
  }

  /** Asks the window to resize itself (an X request; without a window manager nothing enforces hints). */
  async resize(id, width, height) {
    await this.x('xdotool', ['windowsize', String(id), String(width), String(height)])
  }

  /** Gives the window the keyboard focus and types `keys` (xdotool's names, e.g. "ctrl+q") through XTEST. */
  async key(id, keys) {
    await this.focus(id)
    await this.x('xdotool', ['key', '--clearmodifiers', keys])
  }

  /** The top-level windows named exactly `name`, the topmost first (xwininfo's stacking order). */
  async stacking(name) {
    const out = await this.x('xwininfo', ['-root', '-children'])
    return out
      .split('\n')
      .map((line) => /^\s*(0x[0-9a-f]+) "(.*)":/.exec(line))
      .filter((m) => m && m[2] === name)
      .map((m) => parseInt(m[1], 16))
  }

  /** Raises `id` above its siblings. */
  async raise(id) {
    await this.x('xdotool', ['windowraise', String(id)])
  }

  /** Gives `id` the keyboard focus. */
  async focus(id) {
    await this.x('xdotool', ['windowfocus', '--sync', String(id)])
  }

  /** Asks the window to close, as a window manager's close button does. */
  async requestClose(id) {
    await this.x('python3', [X11_TOOL, 'close', String(id)])
  }

  /** The window owning the system tray selection, 0 when there is no tray host. */
  async trayOwner() {
    return Number((await this.x('python3', [X11_TOOL, 'tray-owner'])).trim())
  }

  /** The window owning the clipboard (the CLIPBOARD selection), 0 when no program does. */
  async clipboardOwner() {
    return Number((await this.x('python3', [X11_TOOL, 'clipboard-owner'])).trim())
  }

  /** Starts a tray host (Debian's trayer) and waits until it owns the tray selection. */
  async startTrayHost() {
    const trayer = this.processes.start(
      'trayer',
      ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24', '--SetDockType', 'false'],
      { name: 'trayer', env: this.env(), stdin: 'ignore' },
    )
    await until(
      async () => (trayer.running ? this.trayOwner() : -1),
      (owner) => owner !== 0,
      'the tray host to take the tray selection',
      { timeoutMs: 60_000 },
    )
    if (!trayer.running) throw new Error(`trayer did not start: ${trayer.tail()}`)
    return trayer
  }

  /** A PNG of the whole screen, written to `path`. */
  async screenshot(path) {
    await this.x('import', ['-window', 'root', path], { timeoutMs: 30_000 })
    return path
  }
}
