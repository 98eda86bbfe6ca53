// The settings dialog in the real window: launch at login writes and removes
// the XDG autostart entry in the window's own config folder; the language and
// the theme chosen in the dialog survive a restart; the diagnostics tab, with
// the window inside a network namespace the test makes, lists the three checks.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFile, stat, writeFile, chmod, rm } from 'node:fs/promises'
import { createServer, connect } from 'node:net'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { WindowHarness, freePort, programPath, until } from '../support/window/harness.mjs'
import { shots, skipReason } from './common.mjs'
import { chooseLanguage, chooseTheme, openSettings } from '../support/window/settings_steps.mjs'

const skip = skipReason()
const run = promisify(execFile)

const AUTOSTART_ENTRY = 'com.varrowick.desktop.desktop'
const exists = (path) => stat(path).then(() => true, () => false)

describe('the settings dialog in the window', { skip, timeout: 300_000 }, () => {
  let harness

  before(async () => {
    harness = await WindowHarness.create('settings')
  })
  after(async () => harness?.close())

  it('writes the autostart entry when launch at login goes on and removes it when it goes off', async () => {
    const win = await harness.launch('autostart')
    const entry = join(win.folders.configHome, 'autostart', AUTOSTART_ENTRY)
    await openSettings(win)
    const switchState = () => win.page.evaluate(() => document.querySelector('[data-testid="autostart-switch"]').getAttribute('aria-checked'))
    assert.equal(await switchState(), 'false')
    assert.equal(await exists(entry), false)

    await win.page.click('[data-testid="autostart-switch"]')
    await until(switchState, (s) => s === 'true', 'the switch on')
    const text = await until(() => readFile(entry, 'utf8'), (t) => t.length > 0, 'the autostart entry')
    assert.match(text, /^\[Desktop Entry\]$/m)
    assert.match(text, /^Exec=.*varrowick-test-window/m)
    await win.page.waitForAnimations()
    await shots(harness, win, 'autostart-on')

    await win.page.click('[data-testid="autostart-switch"]')
    await until(switchState, (s) => s === 'false', 'the switch off')
    await until(() => exists(entry), (e) => !e, 'the entry removed')
    await win.stop()
  })

  it('keeps the language and the theme chosen in the dialog across a restart', async () => {
    let win = await harness.launch('restart')
    await openSettings(win)
    await chooseLanguage(win, 'en')
    await chooseTheme(win, 'dark')
    await until(() => win.page.invoke('get_setting_value', { key: 'theme' }), (v) => v === 'dark', 'the stored theme')
    assert.equal(await win.page.invoke('get_setting_value', { key: 'language' }), 'en')
    await win.stop()

    win = await harness.launch('restart')
    await win.page.waitFor(() => document.documentElement.classList.contains('dark'), { what: 'the dark theme', timeoutMs: 60_000 })
    await openSettings(win)
    const texts = await win.page.evaluate(() => document.querySelector('[data-testid="settings-modal"]').innerText)
    for (const text of ['Settings', 'General', 'Dark', 'Varrowick · All transfers encrypted via TLS · Chat history stored encrypted']) {
      assert.ok(texts.includes(text), `${text} in ${texts}`)
    }
    assert.equal(await win.page.evaluate(() => document.querySelector('[data-testid="theme-select"]').value), 'dark')
    await shots(harness, win, 'restarted-en-dark')
    await win.stop()
  })

  it('shows every section and both legal texts in both languages, light and dark', async () => {
    const win = await harness.launch('looks')
    await openSettings(win)
    const shot = (label) => win.screenshot(label)
    for (const [locale, theme] of [['zh-CN', 'light'], ['zh-CN', 'dark'], ['en', 'light'], ['en', 'dark']]) {
      await chooseLanguage(win, locale)
      await chooseTheme(win, theme)
      await win.page.waitFor((dark) => document.documentElement.classList.contains('dark') === dark, { args: [theme === 'dark'], what: 'the theme' })
      await win.page.evaluate(() => (document.querySelector('[data-testid="settings-body"]').scrollTop = 0))
      await win.page.waitForAnimations()
      await shot(`${locale}-${theme}-top`)
      await win.page.evaluate(() => {
        const body = document.querySelector('[data-testid="settings-body"]')
        body.scrollTop = body.scrollHeight
      })
      await win.page.waitForAnimations()
      await shot(`${locale}-${theme}-end`)
      for (const kind of ['privacy', 'terms']) {
        await win.page.click(`[data-testid="open-${kind}"]`)
        await win.page.waitFor('[data-testid="md-body"] h1', { what: `the ${kind} text` })
        await shot(`${locale}-${theme}-${kind}`)
        await win.page.click('[data-testid="legal-close"]')
      }
    }
    await win.stop()
  })

  it('lists the three network checks with the window inside a namespace of its own', async (t) => {
    const ns = `vrw-settings-${process.pid}`
    const peer = `${ns}-b`
    try {
      await run('ip', ['netns', 'add', ns])
      await run('ip', ['netns', 'add', peer])
    } catch (err) {
      t.skip(`no network namespaces here: ${err.message}`)
      return
    }
    const sock = join(harness.root, 'devtools.sock')
    let bridge
    try {
      // A small LAN of two namespaces: the window's side 10.79.0.1/24, the other 10.79.0.2/24.
      for (const args of [
        ['-n', ns, 'link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'lan1', 'netns', peer],
        ['-n', ns, 'addr', 'add', '10.79.0.1/24', 'brd', '+', 'dev', 'lan0'],
        ['-n', peer, 'addr', 'add', '10.79.0.2/24', 'brd', '+', 'dev', 'lan1'],
        ['-n', ns, 'link', 'set', 'lo', 'up'],
        ['-n', peer, 'link', 'set', 'lo', 'up'],
        ['-n', ns, 'link', 'set', 'lan0', 'up'],
        ['-n', peer, 'link', 'set', 'lan1', 'up'],
        // Broadcasts to 255.255.255.255 need a route; it leads only to the other namespace.
        ['-n', ns, 'route', 'add', 'default', 'via', '10.79.0.2'],
      ]) {
        await run('ip', args)
      }

      // The window runs under `ip netns exec`; its debugging port lives inside the
      // namespace, so a forwarder there hands it out through a socket file, and one
      // here offers that on a loopback port of the test's own.
      const wrapper = join(harness.root, 'in-namespace.sh')
      await writeFile(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} "${programPath()}" "$@"\n`)
      await chmod(wrapper, 0o755)
      const innerPort = await freePort()
      const forwarder = `const net = require('net');
net.createServer((c) => { const u = net.connect(${innerPort}, '127.0.0.1'); c.pipe(u).pipe(c); c.on('error', () => u.destroy()); u.on('error', () => c.destroy()) }).listen(${JSON.stringify(sock)})`
      harness.processes.start('ip', ['netns', 'exec', ns, process.execPath, '-e', forwarder], { name: 'devtools forwarder', stdin: 'ignore' })
      const outerPort = await freePort()
      bridge = createServer((c) => {
        const u = connect(sock)
        c.pipe(u).pipe(c)
        c.on('error', () => u.destroy())
        u.on('error', () => c.destroy())
      })
      await new Promise((done) => bridge.listen(outerPort, '127.0.0.1', done))

      const win = await harness.launch('netns', {
        program: wrapper,
        connect: false,
        env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${innerPort}` },
      })
      win.debugPort = outerPort
      await win.connect()
      await openSettings(win)
      await win.page.click('[data-testid="tab-diagnostics"]')
      await win.page.click('[data-testid="run-diagnostics"]')
      const rows = await win.page.waitFor(
        () => {
          const items = [...document.querySelectorAll('[data-testid="diagnostic-rows"] li')]
          return items.length ? items.map((li) => [li.dataset.passed, li.querySelector('.font-semibold').textContent.trim()]) : null
        },
        { what: 'the diagnostic rows', timeoutMs: 30_000 },
      )
      assert.deepEqual(
        rows.map(([, name]) => name),
        ['UDP Broadcast', 'TCP Listen', 'Network Interfaces'],
      )
      // Inside the namespace the window can broadcast on its LAN and listen on its port.
      assert.deepEqual(rows.map(([passed]) => passed), ['true', 'true', 'true'])
      await shots(harness, win, 'diagnostics-netns')
      await win.stop()
    } finally {
      bridge?.close()
      await rm(sock, { force: true })
      await run('ip', ['netns', 'del', ns]).catch(() => {})
      await run('ip', ['netns', 'del', peer]).catch(() => {})
    }
  })
})
