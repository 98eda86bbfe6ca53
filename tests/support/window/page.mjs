// One page of a window, driven over the Chrome DevTools Protocol with
// chrome-remote-interface: find the page's target on a debugging port,
// evaluate, click, type, wait for, invoke commands through the page's own ipc
// module (window.__varrowickIpc, which the page's main script puts there), record
// its events, and capture screenshots. It speaks only the protocol's basic
// domains (Target list, Runtime, Input, Page), which Qt WebEngine 6.4 serves.

import { createRequire } from 'node:module'
import { writeFile } from 'node:fs/promises'
import { fileURLToPath } from 'node:url'
import { WAIT_MS, until } from './processes.mjs'

// The front end's packages hold chrome-remote-interface (a devDependency).
const requireWeb = createRequire(fileURLToPath(new URL('../../../desktop/web/package.json', import.meta.url)))
const CDP = requireWeb('chrome-remote-interface')

/** Throws the page's own error text when an evaluation failed. */
function raise(details, what) {
  const text = details.exception?.description ?? details.exception?.value ?? details.text
  throw new Error(`${what} failed in the page: ${typeof text === 'string' ? text : JSON.stringify(text)}`)
}

export class PageSession {
  constructor(client, target) {
    this.client = client
    this.target = target
    this.consoleMessages = []
    this.closed = false
    client.on('disconnect', () => {
      this.closed = true
    })
  }

  /**
   * Connects to the first page target on 127.0.0.1:`port` whose URL satisfies
   * `match` (a prefix string, a RegExp or a function), waiting for the program
   * to open its debugging port and its page.
   */
  static async connect(port, { match = () => true, timeoutMs = 30_000 } = {}) {
    const fits =
      typeof match === 'string'
        ? (url) => url.startsWith(match)
        : match instanceof RegExp
          ? (url) => match.test(url)
          : match
    const target = await until(
      async () => (await CDP.List({ host: '127.0.0.1', port })).find((t) => t.type === 'page' && fits(t.url)),
      (t) => t !== undefined,
      `a page target on port ${port}`,
      { timeoutMs, everyMs: 200 },
    )
    const client = await CDP({ host: '127.0.0.1', port, target })
    const session = new PageSession(client, target)
    client.on('Runtime.consoleAPICalled', (e) => {
      session.consoleMessages.push({ type: e.type, text: e.args.map((a) => a.value ?? a.description).join(' ') })
    })
    await client.Runtime.enable()
    await client.Page.enable()
    return session
  }

  /** The page's targets as the debugging port lists them now. */
  static list(port) {
    return CDP.List({ host: '127.0.0.1', port })
  }

  /**
   * Evaluates `code` in the page and returns its value (awaited when it is a
   * promise). `code` is an expression, or a function called with `args`
   * (values that JSON can carry).
   */
  async evaluate(code, ...args) {
    const expression = typeof code === 'function' ? `(${code})(...${JSON.stringify(args)})` : code
    const result = await this.client.Runtime.evaluate({
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    })
    if (result.exceptionDetails) raise(result.exceptionDetails, 'evaluation')
    return result.result.value
  }

  /**
   * Waits until `condition` holds: a CSS selector of a shown element, or a
   * function evaluated in the page (with `args`) that returns a truthy value,
   * which is returned. `what` names it in the time-out's message.
   */
  waitFor(condition, { timeoutMs = WAIT_MS, args = [], what } = {}) {
    const probe =
      typeof condition === 'string'
        ? () =>
            this.evaluate((selector) => {
              const el = document.querySelector(selector)
              if (!el) return false
              const box = el.getBoundingClientRect()
              return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden'
            }, condition)
        : () => this.evaluate(condition, ...args)
    return until(probe, Boolean, what ?? (typeof condition === 'string' ? condition : 'a page condition'), { timeoutMs })
  }

  /** Waits until no transition or finite animation runs in the page (a switch turning, a dialog fading in). */
  waitForAnimations({ timeoutMs = WAIT_MS } = {}) {
    return this.waitFor(
      () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
      { timeoutMs, what: "the page's transitions to end" },
    )
  }

  /**
   * The centre of the shown element `selector` (or of the first whose text is
   * `text`), in CSS pixels, once it stands still: the same box on two
   * consecutive animation frames and no transition running on it or what
   * holds it, so a click cannot land during a redraw (a dialog still moving
   * in, a list still scrolling).
   */
  async centreOf(selector, text) {
    const named = `${selector}${text ? ` with the text "${text}"` : ''}`
    const look = () =>
      this.evaluate(
        async (sel, wanted) => {
          const find = () => {
            const all = [...document.querySelectorAll(sel)]
            return wanted === null ? all[0] : all.find((e) => e.textContent.trim() === wanted)
          }
          const box = (el) => {
            const b = el.getBoundingClientRect()
            return { left: b.left, top: b.top, width: b.width, height: b.height }
          }
          // A view that draws nothing runs no frames: that is an answer too, not a hang.
          const frame = () =>
            new Promise((done) => {
              const timer = setTimeout(() => done(false), 1000)
              requestAnimationFrame(() => {
                clearTimeout(timer)
                done(true)
              })
            })
          let el = find()
          if (!el) return { state: 'missing' }
          el.scrollIntoView({ block: 'center', inline: 'center' })
          if (!(await frame())) return { state: 'no frame' }
          const before = box(el)
          if (!(await frame())) return { state: 'no frame' }
          if (!el.isConnected) return { state: 'redrawn' }
          const after = box(el)
          // Two frames can show one box while a transition still runs (a
          // starved page draws them at one time): a finite animation of the
          // element or of what holds it counts as moving too.
          const animated = (node) =>
            node.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)
          let moving = false
          for (let node = el; node instanceof Element; node = node.parentElement) moving = moving || animated(node)
          const still = !moving && ['left', 'top', 'width', 'height'].every((k) => before[k] === after[k])
          if (!still) return { state: 'moving', box: after }
          if (after.width <= 0 || after.height <= 0) return { state: 'not shown', box: after }
          return { state: 'still', x: after.left + after.width / 2, y: after.top + after.height / 2 }
        },
        selector,
        text ?? null,
      )
    const seen = await until(look, (r) => r.state === 'still' || r.state === 'missing', `${named} to stand still`)
    if (seen.state === 'missing') throw new Error(`no element ${named} in the page`)
    return { x: seen.x, y: seen.y }
  }

  /**
   * Clicks at a point of the page (CSS pixels) with the left button (or
   * `button: 'right'`, which opens the page's context menu), as a mouse would.
   * With `endsProgram`, a click that ends the program (and so the connection)
   * before the release is acknowledged counts as done.
   */
  async clickAt({ x, y }, { endsProgram = false, button = 'left' } = {}) {
    const { Input } = this.client
    const pressed = button === 'right' ? 2 : 1
    await Input.dispatchMouseEvent({ type: 'mouseMoved', x, y })
    await Input.dispatchMouseEvent({ type: 'mousePressed', x, y, button, buttons: pressed, clickCount: 1 })
    const released = Input.dispatchMouseEvent({ type: 'mouseReleased', x, y, button, buttons: 0, clickCount: 1 })
    await (endsProgram ? released.catch(() => {}) : released)
  }

  /**
   * Clicks the centre of `selector`; with `text`, of the first such element
   * showing exactly that text; `endsProgram` and `button` as for clickAt.
   */
  async click(selector, { text, endsProgram, button } = {}) {
    await this.clickAt(await this.centreOf(selector, text), { endsProgram, button })
  }

  /**
   * Types `text` into the focused element (or into `selector`, clicked first):
   * one key press per character, as a keyboard would.
   */
  async type(text, { selector } = {}) {
    if (selector) await this.click(selector)
    const { Input } = this.client
    for (const ch of text) {
      await Input.dispatchKeyEvent({ type: 'keyDown', key: ch, text: ch, unmodifiedText: ch })
      await Input.dispatchKeyEvent({ type: 'keyUp', key: ch })
    }
  }

  /** Presses one named key ("Enter", "Escape", "Tab", ...). */
  async press(key) {
    const codes = { Enter: 13, Escape: 27, Tab: 9, Backspace: 8 }
    const keyCode = codes[key]
    const text = key === 'Enter' ? '\r' : undefined
    const { Input } = this.client
    await Input.dispatchKeyEvent({ type: 'rawKeyDown', key, code: key, windowsVirtualKeyCode: keyCode, text })
    if (text) await Input.dispatchKeyEvent({ type: 'char', key, text })
    await Input.dispatchKeyEvent({ type: 'keyUp', key, code: key, windowsVirtualKeyCode: keyCode })
  }

  /**
   * Calls a command through the page's ipc module, as a view would; resolves
   * with {ok: true, value} or {ok: false, error} (the shell's error text).
   */
  invokeResult(name, args = {}) {
    return this.evaluate(
      async (n, a) => {
        const ipc = window.__varrowickIpc
        if (!ipc) return { ok: false, error: 'window.__varrowickIpc is missing: the page did not start its ipc module' }
        try {
          return { ok: true, value: await ipc.invoke(n, a) }
        } catch (err) {
          return { ok: false, error: typeof err === 'string' ? err : String(err) }
        }
      },
      name,
      args,
    )
  }

  /** As invokeResult, but resolves with the value and rejects with the error text. */
  async invoke(name, args = {}) {
    const answer = await this.invokeResult(name, args)
    if (!answer.ok) throw new Error(`${name} failed: ${answer.error}`)
    return answer.value
  }

  /**
   * Records every event `name` the page's ipc module delivers, from now on,
   * in the page (see events()). Resolves once the shell took the listen call.
   */
  record(name) {
    return this.evaluate(async (n) => {
      const store = (window.__harnessEvents ??= {})
      if (store[n]) return true
      store[n] = []
      await window.__varrowickIpc.listen(n, (e) => store[n].push(e.payload))
      return true
    }, name)
  }

  /** The payloads of the recorded events `name` so far, oldest first. */
  events(name) {
    return this.evaluate((n) => (window.__harnessEvents?.[n] ?? []).slice(), name)
  }

  /** How many events `name` were recorded so far (cheap to poll). */
  eventCount(name) {
    return this.evaluate((n) => (window.__harnessEvents?.[n] ?? []).length, name)
  }

  /** Waits until at least `count` events `name` were recorded; their payloads. */
  async waitForEvents(name, count, { timeoutMs = WAIT_MS } = {}) {
    await until(() => this.eventCount(name), (n) => n >= count, `${count} events ${name}`, { timeoutMs })
    return this.events(name)
  }

  /**
   * A PNG of the page as the web view draws it (Page.captureScreenshot), written
   * to `path` when given. A view that draws nothing (a hidden or minimised
   * window) never answers: that fails after `timeoutMs`; shoot the screen instead.
   */
  async screenshot(path, { timeoutMs = 60_000 } = {}) {
    let timer
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no screenshot within ${timeoutMs} ms: is the window shown?`)), timeoutMs)
    })
    const { data } = await Promise.race([this.client.Page.captureScreenshot({ format: 'png' }), late]).finally(() =>
      clearTimeout(timer),
    )
    const png = Buffer.from(data, 'base64')
    if (path) await writeFile(path, png)
    return png
  }

  async close() {
    if (this.closed) return
    this.closed = true
    await this.client.close().catch(() => {})
  }
}
