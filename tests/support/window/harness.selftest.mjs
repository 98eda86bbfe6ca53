// The window-test harness checked against a stand-in that speaks the same
// protocol as the program's web view: Debian's chromium, started by the
// harness with its debugging port, on a build of the page served on 127.0.0.1
// with the front end's fake bridge (desktop/web/tests/e2e/support/fake-ipc.js)
// in place of the shell's. Run: node --test tests/support/window/harness.selftest.mjs

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { createServer } from 'node:http'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { PageSession, WindowHarness, chromiumPath, until } from './harness.mjs'

const WEB = fileURLToPath(new URL('../../../desktop/web/', import.meta.url))
const FAKE_IPC = join(WEB, 'tests/e2e/support/fake-ipc.js')
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }

// Width and height from a PNG's header.
function pngSize(png) {
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG', 'not a PNG')
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) }
}

// The built page over http, a missing path answered with index.html as the shell's scheme handler does.
function serve(dist) {
  const server = createServer(async (req, res) => {
    let file = join(dist, 'index.html')
    const candidate = normalize(join(dist, decodeURIComponent(new URL(req.url, 'http://x').pathname)))
    if (candidate.startsWith(dist + sep) && extname(candidate)) file = candidate
    const body = await readFile(file).catch(() => null)
    res.writeHead(body ? 200 : 404, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
    res.end(body ?? '')
  })
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)))
}

const skip = chromiumPath() ? false : 'chromium is not on the PATH (scripts/install-deps.sh installs it)'

describe('window-test harness against chromium', { skip, timeout: 180_000 }, () => {
  let harness
  let server
  let buildDir
  let win
  const table = { get_device_info: { value: { name: 'Mochi', port: 53317 } }, list_sessions: { error: 'database is locked' } }

  before(async () => {
    buildDir = await mkdtemp(join(tmpdir(), 'varrowick-harness-page-'))
    await promisify(execFile)(join(WEB, 'node_modules/.bin/vite'), ['build', '--outDir', buildDir, '--emptyOutDir', '--logLevel', 'warn'], {
      cwd: WEB,
    })
    server = await serve(buildDir)
    harness = await WindowHarness.create('selftest')
    const url = `http://127.0.0.1:${server.address().port}/`
    const tableScript = `window.__fakeIpcTable = ${JSON.stringify(table)};`
    win = await harness.launchChromium('stand-in', url, { initScripts: [tableScript, await readFile(FAKE_IPC, 'utf8')] })
  })

  after(async () => {
    try {
      await harness?.close()
    } finally {
      server?.close()
      if (buildDir) await rm(buildDir, { recursive: true, force: true })
    }
  })

  it('finds the page among the debugging port\'s targets', async () => {
    const targets = await PageSession.list(win.debugPort)
    const page = targets.find((t) => t.id === win.page.target.id)
    assert.equal(page?.type, 'page')
    assert.match(page.url, /^http:\/\/127\.0\.0\.1:\d+\/$/)
  })

  it('evaluates expressions and functions with arguments, and reports the page\'s own error', async () => {
    assert.equal(await win.page.evaluate('document.title'), 'Varrowick / Quellet')
    assert.deepEqual(await win.page.evaluate((a, b) => ({ sum: a + b.n }), 2, { n: 3 }), { sum: 5 })
    assert.equal(await win.page.evaluate(() => new Promise((r) => setTimeout(() => r('later'), 10))), 'later')
    await assert.rejects(win.page.evaluate(() => { throw new Error('nope from the page') }), /nope from the page/)
  })

  it('invokes commands through the page\'s ipc module, which numbers and sends them', async () => {
    // The page's own start-up is over: its last step and its last subscription were made.
    await until(
      () => win.page.evaluate(() => window.__fakeIpc.calls),
      (c) => c.some((x) => x.name === 'set_nickname') && c.some((x) => x.args.event === 'transfer-stalled'),
      'the page\'s start-up',
    )
    // The page's views ask for these too (the contacts panel on a timer), so only calls made from here on count.
    const before = (await win.page.evaluate(() => window.__fakeIpc.calls)).length
    assert.deepEqual(await win.page.invoke('get_device_info'), { name: 'Mochi', port: 53317 })
    assert.deepEqual(await win.page.invokeResult('list_sessions', { limit: 3 }), { ok: false, error: 'database is locked' })
    await assert.rejects(win.page.invoke('list_sessions'), /list_sessions failed: database is locked/)
    const calls = await win.page.evaluate(() => window.__fakeIpc.calls)
    const mine = calls.slice(before).filter((c) => c.name === 'get_device_info' || c.name === 'list_sessions')
    assert.deepEqual(mine.map((c) => [c.name, c.args]), [['get_device_info', {}], ['list_sessions', { limit: 3 }], ['list_sessions', {}]])
    // The page's own start-up calls came first, so these carry the module's later ids, in order.
    const startUp = calls.findIndex((c) => c.name === 'fix_stale_transfers')
    assert.ok(startUp >= 0 && startUp < before, 'the start-up calls come first')
    const ids = mine.map((c) => c.callId)
    assert.ok(ids[0] > calls[before - 1].callId && ids[0] < ids[1] && ids[1] < ids[2], `ids in order: ${ids}`)
  })

  it('records events the page\'s ipc module delivers, in order', async () => {
    await win.page.record('incoming-message')
    await win.page.evaluate(() => {
      for (let i = 0; i < 50; i++) window.__fakeIpc.emit('incoming-message', { seq: i })
    })
    const got = await win.page.waitForEvents('incoming-message', 50)
    assert.deepEqual(got.map((p) => p.seq), [...Array(50).keys()])
  })

  it('waits for an element, clicks it like a mouse and types into the focused field', async () => {
    await win.page.evaluate(() => window.__fakeIpc.emit('quit-confirm-needed', 2))
    await win.page.waitFor('[data-testid="quit-card"]')
    assert.match(await win.page.evaluate(() => document.querySelector('[data-testid="quit-card"]').textContent), /有 2 个文件/)
    // A click on the card stays in the card; the button with the text quits.
    await win.page.click('[data-testid="quit-card"] h2')
    assert.equal(await win.page.evaluate(() => !!document.querySelector('[data-testid="quit-card"]')), true)
    await win.page.click('[data-testid="quit-card"] button', { text: '仍然退出' })
    await until(() => win.page.evaluate(() => window.__fakeIpc.calls.map((c) => c.name)), (n) => n.includes('confirm_quit'), 'confirm_quit')
    // The backdrop, clicked outside the card, closes the dialog.
    await win.page.clickAt({ x: 5, y: 5 })
    await win.page.waitFor(() => !document.querySelector('[data-testid="quit-backdrop"]'))
    await assert.rejects(win.page.waitFor('[data-testid="no-such-thing"]', { timeoutMs: 300 }), /timed out after 300 ms waiting for \[data-testid="no-such-thing"\]/)

    await win.page.evaluate(() => {
      const input = document.createElement('input')
      input.id = 'harness-typing'
      input.style.cssText = 'position: fixed; top: 40px; left: 300px; z-index: 9999'
      document.body.appendChild(input)
    })
    await win.page.type('Quellet 你好!', { selector: '#harness-typing' })
    assert.equal(await win.page.evaluate(() => document.querySelector('#harness-typing').value), 'Quellet 你好!')
    await win.page.press('Backspace')
    assert.equal(await win.page.evaluate(() => document.querySelector('#harness-typing').value), 'Quellet 你好')
  })

  it('clicks an element once it stands still, not where it was while moving in', async () => {
    // A button sliding 400 px to the right over 800 ms, started as the click is asked for.
    await win.page.evaluate(() => {
      const button = document.createElement('button')
      button.id = 'harness-sliding'
      button.textContent = 'slides'
      button.style.cssText = 'position: fixed; top: 300px; left: 100px; width: 80px; height: 30px; z-index: 9999; transition: left 800ms linear'
      button.addEventListener('click', (e) => (window.__slidingClicks = [...(window.__slidingClicks ?? []), Math.round(e.clientX)]))
      document.body.appendChild(button)
      button.getBoundingClientRect()
      button.style.left = '500px'
    })
    await win.page.click('#harness-sliding')
    assert.deepEqual(await win.page.evaluate(() => window.__slidingClicks), [540])
    await win.page.evaluate(() => document.querySelector('#harness-sliding').remove())
  })

  it('captures the page, and the whole X screen', async () => {
    const path = await win.screenshot('page')
    assert.deepEqual(pngSize(await readFile(path)), { width: 1000, height: 700 })
    const screen = await harness.screenshotScreen('selftest')
    const size = pngSize(await readFile(screen))
    assert.ok(size.width >= 640 && size.height >= 480, JSON.stringify(size))
  })

  it('stops the process it started by its id', async () => {
    const pid = win.pid
    assert.doesNotThrow(() => process.kill(pid, 0))
    const status = await win.stop()
    assert.ok(status.signal === 'SIGTERM' || status.code !== null, JSON.stringify(status))
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' })
    assert.equal(win.page.closed, true)
  })
})
