// The contact views in the real window with a headless node as the peer: a
// connect by address through the manual-connect dialog makes the node a
// contact, online and selected; a remark saved in its profile card survives a
// restart of the program; a change of the own avatar reaches the node with the
// next connection. Screenshots of the rail, the panel and each dialog.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NodePeer, WindowHarness, nodePath, until } from '../support/window/harness.mjs'
import { shots, skipReason } from './common.mjs'
import { typeInto } from '../support/window/chat_steps.mjs'

const skip = skipReason({ needsNode: true })

const row = (id) => `[data-testid="contact-row"][data-device-id="${id}"]`

/** The state of one contact row, or null when it is not shown. */
function rowState(win, id) {
  return win.page.evaluate((sel) => {
    const el = document.querySelector(sel)
    if (!el) return null
    return {
      name: el.querySelector('[data-testid="row-name"]')?.textContent.trim(),
      online: el.querySelector('[data-testid="online-dot"]')?.getAttribute('data-online') === 'true',
      selected: el.getAttribute('data-selected') === 'true',
    }
  }, row(id))
}

/** Clears the focused field and types `text`, as a keyboard would. */
describe('the contact views with a node as the peer', { skip, timeout: 300_000 }, () => {
  let harness

  before(async () => {
    harness = await WindowHarness.create('contacts')
  })
  after(async () => harness?.close())

  it('connects by address through the dialog: the node shows online and selected; the remark survives a restart', async () => {
    const node = await harness.startNode('Buddy')
    const deviceId = node.ready.device_id
    let win = await harness.launch('main')
    await win.page.waitFor('[data-testid="contacts-panel"]', { what: 'the panel' })
    await shots(harness, win, 'panel-empty')

    await win.page.click('[data-testid="manual-connect-open"]')
    // 127.0.0.2: a dial to 127.0.0.1 is refused as the window's own address.
    await typeInto(win, '[data-testid="manual-ip"]', '127.0.0.2')
    await typeInto(win, '[data-testid="manual-port"]', String(node.port))
    await shots(harness, win, 'manual-connect')
    await win.page.click('[data-testid="manual-connect-button"]')
    const state = await until(() => rowState(win, deviceId), (s) => s?.online && s.selected, 'the node online and selected', {
      timeoutMs: 30_000,
    })
    assert.equal(state.name, 'Buddy')
    assert.equal(await win.page.evaluate('getComputedStyle(document.querySelector(\'[data-testid="manual-connect-backdrop"]\')).display'), 'none')
    await shots(harness, win, 'connected')

    // The own address's copy button puts the address on the system clipboard.
    const ownIp = await win.page.evaluate('document.querySelector(\'[data-testid="own-ip"]\').textContent.trim()')
    await win.page.click('[data-testid="copy-ip"]')
    await until(() => win.page.invoke('plugin:clipboard-manager|read_text'), (t) => t === ownIp, 'the address on the clipboard')

    // The profile card: a remark typed with blanks around it is stored trimmed.
    await win.page.click(`${row(deviceId)} [data-testid="row-avatar"]`)
    await win.page.click('[data-testid="remark-button"]')
    await win.page.type('  Desk Buddy  ')
    await shots(harness, win, 'profile-editing')
    await win.page.press('Enter')
    await until(() => rowState(win, deviceId), (s) => s?.name === 'Desk Buddy', 'the remark in the list')
    await shots(harness, win, 'profile-saved')
    await win.page.click('[data-testid="contact-profile-close"]')

    await win.stop()
    win = await harness.launch('main')
    const again = await until(() => rowState(win, deviceId), (s) => s !== null, 'the contact after the restart', {
      timeoutMs: 30_000,
    })
    assert.equal(again.name, 'Desk Buddy')
    const stored = await win.page.invoke('list_recent_devices', { limit: 10 })
    assert.equal(stored.find((d) => d.id === deviceId)?.remark, 'Desk Buddy')
    await shots(harness, win, 'after-restart')
    await win.stop()
  })

  it('the node sees a changed avatar once it connects again', async () => {
    // A window and a node of their own: the node has never met another window
    // of this machine's device id.
    let node = await harness.startNode('Viewer')
    const win = await harness.launch('avatar')
    const selfId = (await win.page.invoke('get_device_info')).id
    // The rail's first run stored a random picture; the node connects and sees it.
    const first = await until(() => win.page.invoke('get_setting_value', { key: 'avatar_value' }), (v) => v !== '', 'the first avatar')
    let connected = await node.call('connect_by_ip', { ip: '127.0.0.2', port: win.folders.port })
    assert.ok(connected.session_id)
    const avatarAtNode = async () => (await node.call('list_recent_devices', { limit: 10 })).find((d) => d.id === selfId)?.avatar
    await until(avatarAtNode, (a) => a === `builtin:${first}`, 'the first avatar at the node')

    // The picker's built-in choice, as the store makes it.
    const next = Number(first) === 9 ? 10 : 9
    await win.page.evaluate(
      (n) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('avatar').setBuiltin(n),
      next,
    )
    await until(() => win.page.invoke('get_setting_value', { key: 'avatar_value' }), (v) => v === String(next), 'the new avatar stored')
    await until(
      () => win.page.evaluate('document.querySelector(\'[data-testid="rail-avatar"] img\').getAttribute("src")'),
      (src) => src.includes(`avatar_${next}-`),
      'the rail showing the new picture',
    )

    // The node goes and comes back (same folders and id): its new handshake carries the new avatar.
    await harness.processes.stop(node.child)
    node = await NodePeer.start(harness.processes, { nodePath: nodePath(), dir: node.dir, name: 'Viewer' })
    connected = await node.call('connect_by_ip', { ip: '127.0.0.2', port: win.folders.port })
    assert.ok(connected.session_id)
    await until(avatarAtNode, (a) => a === `builtin:${next}`, 'the new avatar at the node', { timeoutMs: 60_000 })

    // Screenshots of the rail's dialogs, in English and the dark theme.
    await win.page.evaluate(async () => {
      const settings = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('settings')
      await settings.setLanguage('en')
      await settings.setTheme('dark')
    })
    await win.page.waitFor('html.dark [data-testid="rail-avatar"][title="Contact Info"]', { what: 'English and dark' })
    await win.page.click('[data-testid="rail-avatar"]')
    await win.page.waitFor('[data-testid="self-profile"]', { what: 'the self card' })
    await shots(harness, win, 'self-profile')
    await win.page.click('[data-testid="self-profile-close"]')
    await win.page.click('[data-testid="rail-qr"]')
    await win.page.waitFor('[data-testid="qr-code"]', { what: 'the QR code', timeoutMs: 60_000 })
    await shots(harness, win, 'qr')
    await win.page.click('[data-testid="qr-close"]')
    await win.stop()
  })
})
