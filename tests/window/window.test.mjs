// The program's window under X: its size and title, commands and events
// through the page's own ipc module, local storage across a restart, the
// single instance, and the web view's refusals. Needs the test build of the
// program (VARROWICK_TEST_WINDOW) and the headless node (VARROWICK_NODE); runs
// under xvfb-run (or on an Xvfb the harness starts).

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { APP_ORIGIN, PAGE_TITLE, PageSession, WINDOW_TITLE, WindowHarness, sleep, until } from '../support/window/harness.mjs'
import { connectedNode, shots, skipReason } from './common.mjs'

const skip = skipReason({ needsNode: true })

describe('the window', { skip, timeout: 300_000 }, () => {
  let harness
  let win

  before(async () => {
    harness = await WindowHarness.create('window')
    win = await harness.launch('main')
  })
  after(async () => harness?.close())

  it('opens at 1000x700 titled "Quellet", asks for at least 800x500 and shows the page "Varrowick / Quellet"', async () => {
    const xid = await win.windowId()
    const { width, height } = await harness.display.geometry(xid)
    assert.deepEqual({ width, height }, { width: 1000, height: 700 })
    assert.equal(await harness.display.windowName(xid), WINDOW_TITLE)
    // The minimum is the window's request to the window manager, which enforces it.
    assert.deepEqual((await harness.display.sizeHints(xid)).min, { width: 800, height: 500 })
    assert.equal(await win.page.evaluate('document.title'), PAGE_TITLE)
    assert.deepEqual(await win.page.invoke('plugin:window|inner_size'), { width: 1000, height: 700 })
    assert.ok((await win.page.evaluate('location.href')).startsWith(`${APP_ORIGIN}/`))
    await shots(harness, win, 'opened')
  })

  it('answers a command of the service through the page, and refuses an unknown one with the shell\'s text', async () => {
    const info = await win.page.invoke('get_device_info')
    assert.equal(typeof info, 'object')
    assert.match(JSON.stringify(info), /device_/)
    await win.page.invoke('set_setting_value', { key: 'theme', value: 'dark' })
    assert.equal(await win.page.invoke('get_setting_value', { key: 'theme' }), 'dark')
    // The window writes only the settings the page itself uses.
    const refused = await win.page.invokeResult('set_setting_value', { key: 'transfer.chunk_size_mb', value: '4' })
    assert.equal(refused.ok, false)
    const unknown = await win.page.invokeResult('no_such_command', {})
    assert.equal(unknown.ok, false)
    assert.match(unknown.error, /no_such_command/)
  })

  it('answers the page\'s file dialogs from the queue the test fills', async () => {
    win.queueDialogAnswer('/tmp/一个 file.txt')
    win.queueDialogAnswer(['/tmp/a', '/tmp/b'])
    win.queueDialogAnswer(null)
    assert.equal(await win.page.invoke('plugin:dialog|open', { options: { multiple: false } }), '/tmp/一个 file.txt')
    assert.deepEqual(await win.page.invoke('plugin:dialog|open', { options: { multiple: true } }), ['/tmp/a', '/tmp/b'])
    assert.equal(await win.page.invoke('plugin:dialog|save', { options: {} }), null)
  })

  it('delivers 1,000 events pushed through the bridge in the order they were sent', async () => {
    const { node, nodeSession } = await connectedNode(harness, win, 'Chatter')
    await win.page.record('incoming-message')
    const before = (await win.page.events('incoming-message')).length
    for (let i = 0; i < 1000; i++) {
      await node.call('send_text', { sessionId: nodeSession, text: `seq ${i}`, quote: null })
    }
    const got = (await win.page.waitForEvents('incoming-message', before + 1000, { timeoutMs: 120_000 })).slice(before)
    const seqs = got.map((p) => Number(/seq (\d+)/.exec(JSON.stringify(p))?.[1]))
    assert.deepEqual(seqs, [...Array(1000).keys()])
  })

  it('keeps the page\'s local storage across a restart', async () => {
    const token = `probe-${Date.now()}`
    await win.page.evaluate((t) => localStorage.setItem('harness-probe', t), token)
    const status = await win.stop()
    assert.deepEqual(status, { code: 0, signal: null }, 'SIGTERM ends the program with 0')
    win = await harness.launch('main')
    assert.equal(await win.page.evaluate(() => localStorage.getItem('harness-probe')), token)
  })

  it('hands a second launch to the first: the second exits 0, the first comes back unminimised and on top', async () => {
    const xid = await win.windowId()
    // Another window beside it, with folders of its own, goes on top.
    const other = await harness.launch('other')
    const otherXid = await other.windowId()
    // With no tray host a close request minimises the window.
    await harness.display.requestClose(xid)
    await until(() => win.page.invoke('plugin:window|is_minimized'), (m) => m === true, 'the window to minimise')
    await harness.display.raise(otherXid)
    assert.deepEqual(await harness.display.stacking(WINDOW_TITLE), [otherXid, xid])
    const second = await harness.launch('main', { connect: false })
    const status = await second.waitExit(30_000)
    assert.deepEqual(status, { code: 0, signal: null }, `second launch: ${second.child.tail()}`)
    await until(() => win.page.invoke('plugin:window|is_minimized'), (m) => m === false, 'the window to come back')
    assert.equal(await win.page.invoke('plugin:window|is_visible'), true)
    assert.equal((await harness.display.geometry(xid)).mapped, true)
    // Raised; the keyboard focus is the window manager's to give, and Xvfb has none.
    await until(() => harness.display.stacking(WINDOW_TITLE), (order) => order[0] === xid, 'the window on top')
    assert.equal(other.child.running, true, 'the other window went away')
    assert.equal(win.child.running, true)
    await shots(harness, win, 'raised')
    await other.stop()
  })

  it('refuses navigation to another origin and new windows', async () => {
    let hits = 0
    const server = createServer((req, res) => {
      hits++
      res.end('elsewhere')
    })
    await new Promise((done) => server.listen(0, '127.0.0.1', done))
    const elsewhere = `http://127.0.0.1:${server.address().port}/`
    try {
      const start = await win.page.evaluate('location.href')
      for (const url of [elsewhere, 'file:///etc/hostname']) {
        await win.page.evaluate((u) => {
          location.href = u
        }, url)
      }
      // Qt WebEngine hands the page a window object even when the shell makes no
      // window; what counts is that no page comes into being and nothing is fetched.
      await win.page.evaluate((url) => void window.open(url), elsewhere)
      await sleep(1500)
      assert.equal(await win.page.evaluate('location.href'), start)
      const pages = (await PageSession.list(win.debugPort)).filter((t) => t.type === 'page')
      assert.deepEqual(pages.map((t) => t.url), [start])
      assert.equal(hits, 0, 'the other origin was asked for a page')
      // A link to the web may go to the system's browser; nothing else leaves the program.
      const handed = await win.externalOpens()
      console.log(`handed to the desktop's opener: ${JSON.stringify(handed)}`)
      assert.deepEqual(handed.filter((u) => !/^https?:\/\//.test(u)), [])
      // The page goes on working.
      assert.equal(typeof (await win.page.invoke('get_device_info')), 'object')
    } finally {
      server.close()
    }
  })
})
