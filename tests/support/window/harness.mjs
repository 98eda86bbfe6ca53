// Window tests' harness: N windows of the program on one X display, each with
// folders of its own, driven through the Chrome DevTools Protocol of its web
// view, beside headless nodes as peers.
//
//   const h = await WindowHarness.create('quit')
//   const w = await h.launch('first')          // the program at VARROWICK_TEST_WINDOW
//   await w.page.invoke('get_device_info')     // through the page's own ipc module
//   await h.close()                            // stops what it started, by process id
//
// Each window gets its own XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR (0700), the program's test flags (--data-dir, --port,
// --receive-dir, --no-discovery), a device id of its own (windowDeviceId; a
// test's own --device-id replaces it), since without one every window takes
// the machine's id and sees its peers as itself, and
// QTWEBENGINE_REMOTE_DEBUGGING on a
// loopback port: the harness alone turns remote debugging on, the program never
// does. A window launched again under the same name keeps its folders (a
// restart). The program is a test build: the shipped code with file dialogs
// that answer from lines written to its standard input (queueDialogAnswer).
// An xdg-open of the harness's own comes first on the window's PATH and writes
// down what the program hands to the desktop (externalOpens), so no test starts
// a browser. The display (x11.mjs) measures, raises, closes and types into
// windows, hosts a tray (trayer) and shoots the whole screen.
//
// launchChromium() starts Debian's chromium on the same protocol instead, for
// checking the harness itself against the page served over http.

import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { accessSync, constants } from 'node:fs'
import { tmpdir } from 'node:os'
import { delimiter, join } from 'node:path'
import { ProcessSet, freePort, until } from './processes.mjs'
import { PageSession } from './page.mjs'
import { Display } from './x11.mjs'
import { NodePeer } from './node_peer.mjs'
import { StatusNotifierTray } from './status_notifier.mjs'

export { PageSession, Display, NodePeer, ProcessSet, StatusNotifierTray, freePort, until }
export { sleep } from './processes.mjs'

/** The window's title and the page's, as the program sets them. */
export const WINDOW_TITLE = 'Quellet'
export const PAGE_TITLE = 'Varrowick / Quellet'
export const APP_ORIGIN = 'app://varrowick'

// The executable file a variable names, or null.
function executableFrom(variable) {
  const path = process.env[variable]
  if (!path) return null
  try {
    accessSync(path, constants.X_OK)
    return path
  } catch {
    return null
  }
}

/** The program the window tests run ($VARROWICK_TEST_WINDOW), or null. */
export const programPath = () => executableFrom('VARROWICK_TEST_WINDOW')

/** The headless node ($VARROWICK_NODE), or null. */
export const nodePath = () => executableFrom('VARROWICK_NODE')

/** The tray host on a private bus ($VARROWICK_TEST_TRAY_HOST), or null. */
export const trayHostPath = () => executableFrom('VARROWICK_TEST_TRAY_HOST')

/** The first of `names` found as an executable on the PATH, or null. */
export function findOnPath(...names) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of names) {
      try {
        accessSync(join(dir, name), constants.X_OK)
        return join(dir, name)
      } catch {
        // not here
      }
    }
  }
  return null
}

/** Debian's chromium on the PATH, or null. */
export const chromiumPath = () => findOnPath('chromium', 'chromium-browser')

// Evaluated in the page: the app's root is mounted and its ipc handle is on the window.
const APP_READY = () => document.querySelector('[data-testid="app-root"]') !== null && !!window.__varrowickIpc
const APP_READY_TEXT = 'the app\'s root [data-testid="app-root"] and window.__varrowickIpc in the page'

// Environment a window must not inherit from the test's own.
const DROPPED_ENV = ['QTWEBENGINE_REMOTE_DEBUGGING', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']

export class AppWindow {
  constructor(harness, name, child, debugPort, folders) {
    this.harness = harness
    this.name = name
    this.child = child
    this.debugPort = debugPort
    this.folders = folders
    this.page = null
    this.xid = null
  }

  get pid() {
    return this.child.pid
  }

  /** Connects to the page target (its URL starting with `match`) and waits for the app's root and ipc handle. */
  async connect({ match = APP_ORIGIN, timeoutMs = 60_000 } = {}) {
    try {
      this.page = await PageSession.connect(this.debugPort, { match, timeoutMs })
      await this.page.waitFor(APP_READY, { timeoutMs, what: APP_READY_TEXT })
    } catch (err) {
      const state = this.child.running ? 'running' : `ended ${JSON.stringify(this.child.exitStatus)}`
      throw new Error(`${err.message}\n--- ${this.child.name} (${state}) output ---\n${this.child.tail()}`)
    }
    return this.page
  }

  /** The window's X id (the top-level window titled "Quellet" of this process). */
  async windowId({ timeoutMs = 30_000 } = {}) {
    this.xid ??= await this.harness.display.waitForWindow(this.pid, `^${WINDOW_TITLE}$`, { timeoutMs })
    return this.xid
  }

  /** The addresses the program handed to the desktop's opener (xdg-open), oldest first. */
  async externalOpens() {
    const text = await readFile(this.folders.openLog, 'utf8').catch(() => '')
    return text.split('\n').filter(Boolean)
  }

  /** Queues the answer of the next file dialog: null (cancelled), a path, or a list of paths. */
  queueDialogAnswer(answer) {
    this.child.writeLine(JSON.stringify(answer))
  }

  /** A shot of the page (CDP) into the harness's artifacts folder; the file's path. */
  async screenshot(label) {
    const path = await this.harness.artifact(`${this.name}-${label}.png`)
    await this.page.screenshot(path)
    return path
  }

  waitExit(timeoutMs) {
    return this.child.waitExit(timeoutMs)
  }

  /** Stops the process by its id (SIGTERM, SIGKILL after the grace time). */
  async stop(options) {
    await this.page?.close()
    return this.harness.processes.stop(this.child, options)
  }
}

export class WindowHarness {
  constructor(name, root, processes, display) {
    this.name = name
    this.root = root
    this.processes = processes
    this.display = display
    this.ports = new Map() // window name -> service port, kept across restarts
    this.deviceIds = new Map() // window name -> default device id, kept across restarts
    this.windows = [] // every window launched, for close()
    this.artifacts = join(process.env.VARROWICK_WINDOW_ARTIFACTS ?? join(tmpdir(), 'varrowick-window-artifacts'), name)
  }

  /** A harness for one test file or case; `name` names its artifacts folder. */
  static async create(name) {
    const root = await mkdtemp(join(tmpdir(), `varrowick-window-${name}-`))
    const processes = new ProcessSet()
    guardExit(processes)
    const display = await Display.open(processes)
    return new WindowHarness(name, root, processes, display)
  }

  /** The path of an artifact (screenshot) file; its folder is made. */
  async artifact(file) {
    await mkdir(this.artifacts, { recursive: true })
    return join(this.artifacts, file)
  }

  /** A whole-screen shot of the display into the artifacts folder. */
  async screenshotScreen(label) {
    return this.display.screenshot(await this.artifact(`screen-${label}.png`))
  }

  /**
   * The device id window `name` is launched with when its test names none:
   * "device_window_", the window's number in this harness and its name cut to
   * letters and digits (the program takes "device_" and at most 57 more).
   * Only a new data folder takes it: a restarted window keeps its identity.
   */
  windowDeviceId(name) {
    if (!this.deviceIds.has(name)) {
      const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '')
      this.deviceIds.set(name, `device_window_${this.deviceIds.size + 1}_${slug}`.slice(0, 64).replace(/_+$/, ''))
    }
    return this.deviceIds.get(name)
  }

  /** The folders of window `name`, made on first use and kept for a restart. */
  async folders(name) {
    const base = join(this.root, name)
    const f = {
      base,
      dataHome: join(base, 'xdg-data'),
      configHome: join(base, 'xdg-config'),
      cacheHome: join(base, 'xdg-cache'),
      runtimeDir: join(base, 'xdg-runtime'),
      dataDir: join(base, 'data'),
      receiveDir: join(base, 'received'),
    }
    for (const dir of Object.values(f)) await mkdir(dir, { recursive: true, mode: 0o700 })
    f.openLog = join(base, 'external-opens.log')
    return f
  }

  /**
   * Starts window `name` of the program (`program`, default $VARROWICK_TEST_WINDOW)
   * and connects to its page unless `connect` is false. `args` come after the
   * test flags (a `--device-id` among them replaces the window's default one);
   * `env` is added to the window's environment.
   */
  async launch(name, { program = programPath(), args = [], env = {}, connect = true } = {}) {
    if (!program) throw new Error('no program: set VARROWICK_TEST_WINDOW to the test build of the program')
    const folders = await this.folders(name)
    if (!this.ports.has(name)) this.ports.set(name, await freePort())
    const port = this.ports.get(name)
    folders.port = port
    const debugPort = await freePort()
    const base = this.display.env()
    for (const key of DROPPED_ENV) delete base[key]
    const childEnv = {
      ...base,
      // Addresses the program opens outside itself are written down, never opened.
      PATH: `${await this.openerDir()}${delimiter}${base.PATH ?? ''}`,
      BROWSER: join(await this.openerDir(), 'xdg-open'),
      VARROWICK_HARNESS_OPEN_LOG: folders.openLog,
      XDG_DATA_HOME: folders.dataHome,
      XDG_CONFIG_HOME: folders.configHome,
      XDG_CACHE_HOME: folders.cacheHome,
      XDG_RUNTIME_DIR: folders.runtimeDir,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      // The web view's sandbox cannot run as root (the tests here do).
      ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
      ...env,
    }
    const flags = ['--data-dir', folders.dataDir, '--port', String(port), '--receive-dir', folders.receiveDir, '--no-discovery']
    if (!args.includes('--device-id')) flags.push('--device-id', this.windowDeviceId(name))
    const child = this.processes.start(program, [...flags, ...args], {
      env: childEnv,
      name: `window ${name}`,
      log: join(folders.base, 'window.log'),
    })
    const win = new AppWindow(this, name, child, debugPort, folders)
    this.windows.push(win)
    if (connect) await win.connect()
    return win
  }

  // A folder put first on the windows' PATH: an xdg-open that records its argument
  // in the window's external-opens.log, so no test starts a browser or a file manager.
  async openerDir() {
    const dir = join(this.root, 'bin')
    if (!this.openerReady) {
      await mkdir(dir, { recursive: true })
      const script = '#!/bin/sh\nprintf \'%s\\n\' "$*" >> "${VARROWICK_HARNESS_OPEN_LOG:-/dev/null}"\n'
      for (const name of ['xdg-open', 'gio', 'sensible-browser', 'x-www-browser']) {
        await writeFile(join(dir, name), script)
        await chmod(join(dir, name), 0o755)
      }
      this.openerReady = true
    }
    return dir
  }

  /**
   * Starts Debian's chromium (headless) with its debugging port, puts `initScripts`
   * (texts of scripts) into every document before the page's own scripts, opens
   * `url` and waits for the app's root.
   */
  async launchChromium(name, url, { initScripts = [] } = {}) {
    const chromium = chromiumPath()
    if (!chromium) throw new Error('chromium not found on the PATH: run scripts/install-deps.sh')
    const folders = await this.folders(name)
    const debugPort = await freePort()
    const child = this.processes.start(
      chromium,
      [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        `--user-data-dir=${join(folders.base, 'chromium')}`,
        `--remote-debugging-port=${debugPort}`,
        '--window-size=1000,700',
        'about:blank',
      ],
      { name: `chromium ${name}`, env: this.display.env(), log: join(folders.base, 'chromium.log'), stdin: 'ignore' },
    )
    const win = new AppWindow(this, name, child, debugPort, folders)
    this.windows.push(win)
    const page = await PageSession.connect(debugPort, { match: 'about:blank', timeoutMs: 30_000 })
    win.page = page
    // The viewport of the program's window.
    await page.client.Emulation.setDeviceMetricsOverride({ width: 1000, height: 700, deviceScaleFactor: 1, mobile: false })
    for (const source of initScripts) await page.client.Page.addScriptToEvaluateOnNewDocument({ source })
    await page.client.Page.navigate({ url })
    await page.waitFor(APP_READY, { timeoutMs: 30_000, what: APP_READY_TEXT })
    return win
  }

  /** Starts a headless node as a peer (needs $VARROWICK_NODE or `program`). */
  async startNode(name, { program = nodePath() } = {}) {
    if (!program) throw new Error('no node: set VARROWICK_NODE to varrowick-node')
    return NodePeer.start(this.processes, { nodePath: program, dir: join(this.root, `node-${name}`), name })
  }

  /**
   * Starts a private bus with a tray host on it (needs $VARROWICK_TEST_TRAY_HOST
   * and dbus-daemon); windows launched with its `env` show their tray icon there.
   */
  async startStatusNotifierTray({ program = trayHostPath() } = {}) {
    if (!program) throw new Error('no tray host: set VARROWICK_TEST_TRAY_HOST to varrowick-test-tray-host')
    const dir = join(this.root, 'tray')
    await mkdir(dir, { recursive: true, mode: 0o700 })
    return StatusNotifierTray.start(this.processes, { program, dir })
  }

  /** Stops every process it started, by id, and removes its folders (kept when VARROWICK_KEEP_WINDOW_DIRS is set). */
  async close() {
    for (const win of this.windows) await win.page?.close()
    await this.processes.stopAll({ graceMs: 5_000 })
    if (process.env.VARROWICK_KEEP_WINDOW_DIRS) return
    // A browser's helper processes may still be writing their caches for a
    // moment after the browser itself stopped: retry, and never fail a test
    // over a temporary folder.
    await rm(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch((error) =>
      console.warn(`window harness: could not remove ${this.root}: ${error.message}`),
    )
  }
}

// Should the test process end without close() (a crash, a timeout), its children
// still go: each by its own id.
const guarded = new Set()
function guardExit(processes) {
  guarded.add(processes)
  if (guarded.size > 1) return
  const killAll = () => {
    for (const set of guarded) {
      for (const child of set.children) if (child.running) child.signal('SIGKILL')
    }
  }
  process.on('exit', killAll)
  // A test stopped from outside (Ctrl+C, a runner's time-out) ends as it would have, children gone.
  for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    process.once(signal, () => {
      killAll()
      process.exit(code)
    })
  }
}
