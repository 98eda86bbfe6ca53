// Browser tests against a build of the page: a small static server on
// 127.0.0.1 that answers like the shell's scheme handler (a missing path gets
// index.html), the system's Chromium driven by playwright-core, and the fake
// bridge of fake-ipc.js injected before the page's scripts.

import { createServer, type Server } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import { accessSync, constants } from 'node:fs'
import { delimiter, extname, join, normalize, resolve, sep } from 'node:path'
import type { AddressInfo } from 'node:net'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type ConsoleMessage, type Locator, type Page } from 'playwright-core'
import { afterAll, beforeAll } from 'vitest'

const HERE = fileURLToPath(new URL('.', import.meta.url))

const WEB_ROOT = resolve(HERE, '../../..')
// npm run e2e builds here, apart from dist/, which the program's build owns.
const DIST = join(WEB_ROOT, 'test-results', 'dist')
const FAKE_IPC = join(HERE, 'fake-ipc.js')
export const SCREENSHOT_DIR = join(WEB_ROOT, 'test-results', 'screenshots')

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

export interface StaticServer {
  url: string
  close(): Promise<void>
}

/** Serves the page's build, or another build folder of the tests (`root`). */
export async function serveDist(root: string = DIST): Promise<StaticServer> {
  const DIST = root
  await stat(join(DIST, 'index.html')).catch(() => {
    throw new Error(`${DIST}/index.html is missing: run npm run e2e`)
  })
  const index = join(DIST, 'index.html')
  const server: Server = createServer((req, res) => {
    let file = index
    try {
      const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname)
      const candidate = normalize(join(DIST, path))
      if (candidate.startsWith(DIST + sep)) file = candidate
    } catch {
      // a malformed address gets the page, like any unknown one
    }
    readFile(file)
      .then(
        (body) => ({ body, type: TYPES[extname(file)] ?? 'application/octet-stream' }),
        async () => ({ body: await readFile(index), type: TYPES['.html'] }),
      )
      .then(
        ({ body, type }) => {
          res.writeHead(200, { 'content-type': type })
          res.end(body)
        },
        () => {
          res.writeHead(500)
          res.end()
        },
      )
  })
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  }
}

/** Debian's chromium, found on the PATH; the browser downloads of Playwright are not used. */
export function findChromium(): string {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name)
      try {
        accessSync(candidate, constants.X_OK)
        return candidate
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium not found on the PATH: run scripts/install-deps.sh')
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
}

export type Answer = { value?: unknown } | { error: string }
/** An answer chosen by the value of one argument, e.g. get_setting_value by its key. */
export type ByArgument = { by: string; answers: Record<string, Answer>; otherwise?: Answer }

export interface OpenOptions {
  /** Answers by command name; anything else answers null. */
  table?: Record<string, Answer | ByArgument>
  /** Names whose calls wait for the test's release(). */
  hold?: string[]
  locale?: string
  /** The system's colour-scheme preference the page sees at first. */
  colorScheme?: 'light' | 'dark'
  /** The web view's user-agent text, when a test needs another platform's. */
  userAgent?: string
}

export interface OpenedPage {
  page: Page
  console: ConsoleMessage[]
  pageErrors: Error[]
  /** Content-security-policy violations the page reported. */
  cspViolations(): Promise<string[]>
  calls(): Promise<{ name: string; args: Record<string, unknown>; callId: number }[]>
  emit(name: string, payload: unknown): Promise<void>
  release(name: string, answer?: Answer): Promise<void>
  close(): Promise<void>
}

export async function openApp(browser: Browser, server: StaticServer, options: OpenOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    locale: options.locale ?? 'zh-CN',
    colorScheme: options.colorScheme ?? 'light',
    viewport: { width: 1000, height: 700 },
    ...(options.userAgent ? { userAgent: options.userAgent } : {}),
  })
  const page = await context.newPage()
  const consoleMessages: ConsoleMessage[] = []
  const pageErrors: Error[] = []
  page.on('console', (m) => consoleMessages.push(m))
  page.on('pageerror', (e) => pageErrors.push(e))

  await page.addInitScript({
    content:
      `window.__fakeIpcTable = ${JSON.stringify(options.table ?? {})};` +
      `window.__cspViolations = [];` +
      `document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));`,
  })
  await page.addInitScript({ path: FAKE_IPC })
  if (options.hold?.length) {
    await page.addInitScript({ content: `${JSON.stringify(options.hold)}.forEach((n) => window.__fakeIpc.hold(n));` })
  }
  await page.goto(server.url)
  await page.waitForSelector('[data-testid="app-root"]')

  return {
    page,
    console: consoleMessages,
    pageErrors,
    cspViolations: () => page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations),
    calls: () => page.evaluate(() => (window as unknown as FakeWindow).__fakeIpc.calls),
    emit: (name, payload) => page.evaluate(([n, p]) => (window as unknown as FakeWindow).__fakeIpc.emit(n, p), [name, payload] as const),
    release: (name, answer = { value: null }) => page.evaluate(([n, a]) => (window as unknown as FakeWindow).__fakeIpc.release(n, a), [name, answer] as const),
    close: () => context.close(),
  }
}

/**
 * Waits until the page has done all that an action, an event or an answer set off: every call the
 * test does not hold answered, seen twice a task apart (an answer whose handler asks again shows up
 * in the second look). What comes of it is then in the page, so "nothing changed" can be read.
 * Not under a paused page.clock, which holds the answers back until runFor.
 */
export async function settled(page: Page): Promise<void> {
  let idle = 0
  const unanswered = () =>
    page.evaluate(
      () =>
        new Promise<number>((done) => {
          const channel = new MessageChannel()
          channel.port1.onmessage = () => done((window as unknown as FakeWindow).__fakeIpc.unanswered())
          channel.port2.postMessage(null)
        }),
    )
  await until(unanswered, (n) => (n === 0 ? ++idle >= 2 : ((idle = 0), false)), 'the bridge to answer every call')
}

/**
 * Listens on the element for its next events of the given types; the returned function waits until
 * each has come, the page's own handlers of it (added before) having run.
 */
export async function nextEvents(target: Locator, ...types: string[]): Promise<() => Promise<void>> {
  const key = `__nextEvents${Math.random().toString(36).slice(2)}`
  await target.evaluate(
    (el, a) => {
      const seen = a.types.map((type) => new Promise<void>((done) => el.addEventListener(type, () => done(), { once: true })))
      ;(window as unknown as Record<string, unknown>)[a.key] = Promise.all(seen)
    },
    { key, types },
  )
  return () => target.page().evaluate((k) => (window as unknown as Record<string, Promise<void>>)[k].then(() => undefined), key)
}

/** Waits for two frames of the page: what the first drew (layout, resize observers) has been handled. */
export function frames(page: Page): Promise<void> {
  return page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))))
}

/** Waits until no transition or finite animation runs in the page, e.g. before a screenshot. */
export async function animationsDone(page: Page): Promise<void> {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity), undefined, {
    timeout: WAIT_MS,
  })
}

interface FakeWindow {
  __fakeIpc: {
    unanswered(): number
    calls: { name: string; args: Record<string, unknown>; callId: number }[]
    emit(name: string, payload: unknown): void
    release(name: string, answer: Answer): void
  }
}

/** One browser and one server for the test file; open() pages are closed after it.
 *  `prepare` makes the build folder to serve instead of the page's (and returns it). */
export function browserSuite(prepare?: () => Promise<string>) {
  let browser: Browser
  let server: StaticServer
  const opened: OpenedPage[] = []
  beforeAll(async () => {
    server = await serveDist(prepare ? await prepare() : undefined)
    browser = await launchBrowser()
  })
  afterAll(async () => {
    await Promise.all(opened.map((o) => o.close()))
    await browser?.close()
    await server?.close()
  })
  return {
    async open(options: OpenOptions = {}): Promise<OpenedPage> {
      const app = await openApp(browser, server, options)
      opened.push(app)
      return app
    },
  }
}

/** How long a wait may take on a busy machine before it fails: a bound for what must come, never a
 *  period the page is timed by (those run on page.clock). */
export const WAIT_MS = 30_000

/** Reads until the value is as wanted, for at most `timeoutMs`. */
export async function until<T>(read: () => Promise<T>, ok: (v: T) => boolean, what: string, timeoutMs = WAIT_MS): Promise<T> {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await read()
    if (ok(value)) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(value)}`)
    await new Promise((r) => setTimeout(r, 20))
  }
}
