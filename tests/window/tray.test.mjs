// Closing the window never ends the program: with a tray host on the display
// the window hides (the tray brings it back), without one it minimises so it
// stays reachable. The case without a tray host runs first; then trayer takes
// the tray and a new window starts.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { WindowHarness, findOnPath, sleep, until } from '../support/window/harness.mjs'
import { skipReason } from './common.mjs'

const skip = skipReason()

describe('closing the window', { skip, timeout: 240_000 }, () => {
  let harness

  before(async () => {
    harness = await WindowHarness.create('tray')
  })
  after(async () => harness?.close())

  it('minimises it when no tray host is on the display', async () => {
    assert.equal(await harness.display.trayOwner(), 0, 'a tray host is already on this display')
    const win = await harness.launch('no-tray')
    const xid = await win.windowId()
    await harness.display.requestClose(xid)
    await until(() => win.page.invoke('plugin:window|is_minimized'), (m) => m === true, 'the window to minimise')
    // A command answered after it went through the event loop that a quit would have ended.
    await win.page.invoke('get_device_info')
    assert.equal(win.child.running, true, 'the close request ended the program')
    // A minimised view draws nothing, so the shot is of the screen.
    await harness.screenshotScreen('closed-without-tray')
    await win.stop()
  })

  const noTrayer = findOnPath('trayer') ? false : 'trayer (the tray host) is not installed'
  it('hides it when a tray host is on the display', { skip: noTrayer }, async () => {
    await harness.display.startTrayHost()
    const win = await harness.launch('with-tray')
    const xid = await win.windowId()
    await harness.screenshotScreen('with-tray-open')
    // The unread count drawn onto the tray picture, then "99+" from 100 on.
    for (const count of [7, 120]) {
      assert.equal(await win.page.invoke('update_badge_count', { count }), null)
      assert.equal(await win.page.invoke('update_tray_tooltip', { count }), null)
      await sleep(500)
      await harness.screenshotScreen(`with-tray-count-${count}`)
    }
    await harness.display.requestClose(xid)
    await until(() => win.page.invoke('plugin:window|is_visible'), (v) => v === false, 'the window to hide')
    assert.equal((await harness.display.geometry(xid)).mapped, false, 'the X window is still mapped')
    assert.equal(await win.page.invoke('plugin:window|is_minimized'), false)
    assert.equal(win.child.running, true, 'the close request ended the program')
    await harness.screenshotScreen('with-tray-hidden')
    await win.stop()
  })
})
