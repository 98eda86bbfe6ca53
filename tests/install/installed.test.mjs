// The installed program, as check_install.sh staged it (the package's layout
// under $VARROWICK_INSTALL_STAGE), in a real window: it starts from there
// with the window tests' flags and shows its page; its window carries the
// class its desktop entry names (so the window list finds the entry and its
// icon); launch at login writes an entry that starts the program from where
// it runs; a stop ends it cleanly.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness } from '../support/window/harness.mjs'

const ID = 'com.varrowick.desktop'
const stage = process.env.VARROWICK_INSTALL_STAGE
const program = stage && join(stage, 'usr', 'bin', 'Varrowick')
const entryFile = stage && join(stage, 'usr', 'share', 'applications', `${ID}.desktop`)

/** The value of `key` in the [Desktop Entry] group of an entry's text. */
function field(text, key) {
  return new RegExp(`^${key}=(.*)$`, 'm').exec(text)?.[1]
}

describe('the installed program', { skip: !stage && 'VARROWICK_INSTALL_STAGE is not set', timeout: 300_000 }, () => {
  let harness

  before(async () => {
    harness = await WindowHarness.create('installed')
  })
  after(async () => harness?.close())

  it('starts from the install with the class and name of its desktop entry and autostarts from there', async () => {
    const entry = await readFile(entryFile, 'utf8')
    const win = await harness.launch('installed', { program })
    const xid = await win.windowId()

    // X11 has no property for the entry's name (Wayland's app id is it):
    // the window list matches the window's WM_CLASS to StartupWMClass.
    const props = await harness.display.x('xprop', ['-id', String(xid), 'WM_CLASS'])
    const wmClass = /^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$/m.exec(props)
    assert.ok(wmClass, props)
    assert.equal(wmClass[2], field(entry, 'StartupWMClass'))

    await win.page.invoke('plugin:autostart|enable')
    const autostart = await readFile(join(win.folders.configHome, 'autostart', `${ID}.desktop`), 'utf8')
    assert.equal(field(autostart, 'Exec'), `"${program}"`)

    await win.stop()
    assert.deepEqual(win.child.exitStatus, { code: 0, signal: null })
  })
})
