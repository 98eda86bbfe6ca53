import { describe, expect, it } from 'vitest'
import { browserSuite, until, type OpenOptions } from './support/harness'
import { callsOf, contactsTable, fakeDevice, row, rowIds, type ContactsTable } from './support/contacts'

const suite = browserSuite()

async function open(table: ContactsTable = {}, options: OpenOptions = {}) {
  const app = await suite.open({ ...options, table: { ...contactsTable(table), ...options.table } })
  await until(app.calls, (c) => c.some((x) => x.name === 'get_local_ips'), 'the panel start-up')
  return app
}

describe('contact list', () => {
  it('sorts the rows and shows the unread badges, "99+" and the grey dot when muted', async () => {
    const app = await open({
      discovered: [fakeDevice('online-a'), fakeDevice('online-b', { name: 'b-host', nickname: 'Bee' })],
      recent: [fakeDevice('pinned-off', { is_pinned: true }), fakeDevice('muted-off', { is_muted: true }), fakeDevice('hidden', { is_hidden: true }), fakeDevice('online-a')],
      sessions: [{ id: 's1', peer_device_id: 'muted-off', last_message_at: '2026-12-15T10:00:00Z', last_message_preview: 'see you' }],
      unread: [
        { device_id: 'online-b', count: 100 },
        { device_id: 'muted-off', count: 3 },
        { device_id: 'online-a', count: 7 },
      ],
    })
    await until(
      () => rowIds(app),
      (ids) => ids.length === 4,
      'four rows',
    )
    // online-b's name is b-host: the name orders, not the nickname that shows
    expect(await rowIds(app)).toEqual(['pinned-off', 'muted-off', 'online-b', 'online-a'])
    const page = app.page
    expect(await row(app, 'online-b').getByTestId('unread-badge').textContent()).toBe('99+')
    expect(await row(app, 'online-a').getByTestId('unread-badge').textContent()).toBe('7')
    expect(await row(app, 'muted-off').getByTestId('unread-badge').count()).toBe(0)
    expect(await row(app, 'muted-off').getByTestId('muted-dot').isVisible()).toBe(true)
    expect(await row(app, 'muted-off').getByTestId('row-preview').textContent()).toContain('see you')
    expect(await row(app, 'pinned-off').getByTestId('row-preview').textContent()).toContain('离线')
    expect(await row(app, 'online-a').getByTestId('row-preview').textContent()).toContain('192.168.1.20')
    expect(await row(app, 'online-b').getByTestId('row-name').textContent()).toBe('Bee')
    expect(await row(app, 'pinned-off').getByTestId('pin-star').isVisible()).toBe(true)
    expect(await row(app, 'online-a').getByTestId('online-dot').getAttribute('data-online')).toBe('true')
    expect(await row(app, 'pinned-off').getByTestId('online-dot').getAttribute('data-online')).toBe('false')
    expect(await page.locator('[data-device-id="hidden"]').count()).toBe(0)
    expect(app.pageErrors).toEqual([])
  })

  it("draws a peer's picture only from a built-in number or bounded Base64, else the initials tile", async () => {
    const jpeg = '/9j/4AAQSkZJRgABAQ=='
    const app = await open({
      discovered: [
        fakeDevice('builtin', { avatar: 'builtin:7' }),
        fakeDevice('custom', { avatar: `custom:${jpeg}` }),
        fakeDevice('bad', { avatar: 'custom:x" onerror="alert(1)', remark: 'émile' }),
        fakeDevice('huge', { avatar: `custom:${'A'.repeat(65540)}` }),
        fakeDevice('out', { avatar: 'builtin:31', nickname: 'zed' }),
      ],
    })
    await row(app, 'out').waitFor()
    const avatar = (id: string) =>
      row(app, id)
        .locator('[data-avatar]')
        .evaluate((el) => [el.getAttribute('data-avatar'), el.getAttribute('src') ?? el.textContent!.trim()])
    expect(await avatar('builtin')).toEqual(['image', expect.stringMatching(/avatar_7-.*\.png$/)])
    expect(await avatar('custom')).toEqual(['image', `data:image/jpeg;base64,${jpeg}`])
    expect(await avatar('bad')).toEqual(['tile', 'É'])
    expect(await avatar('huge')).toEqual(['tile', 'H'])
    expect(await avatar('out')).toEqual(['tile', 'Z'])
  })

  it('keeps refreshing every 3 s even when the first loads fail', async () => {
    const app = await open({
      extra: {
        list_discovered_devices: { error: 'not ready' },
        list_recent_devices: { error: 'not ready' },
        list_sessions: { error: 'not ready' },
      },
    })
    await app.page.getByTestId('own-ip').waitFor()
    await until(
      () => callsOf(app, 'list_sessions'),
      (c) => c.length >= 2,
      'a periodic refresh',
    )
    expect(await app.page.getByTestId('contacts-empty').isVisible()).toBe(true)
  })

  it('opens the context menu inside the window near each edge', async () => {
    const app = await open({ discovered: [fakeDevice('d1')] })
    const page = app.page
    await row(app, 'd1').waitFor()
    const box = (await row(app, 'd1').boundingBox())!
    const menu = page.getByTestId('contact-menu')
    const at: [number, number][] = [
      [box.x + 20, box.y + 10],
      [980, box.y + 10],
      [box.x + 20, 690],
    ]
    for (const [x, y] of at) {
      // the row reaches these points once the panel is wide and the pointer is over it
      await page.evaluate(
        ([px, py, id]) => {
          const el = document.querySelector(`[data-device-id="${id}"]`)!
          el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: px, clientY: py }))
        },
        [x, y, 'd1'] as const,
      )
      const m = (await menu.boundingBox())!
      expect(m.x + 160).toBeLessThanOrEqual(1000 - 8)
      expect(m.y + 230).toBeLessThanOrEqual(700 - 8)
      expect(m.x).toBe(Math.min(x, 1000 - 168))
      expect(m.y).toBe(Math.min(y, 700 - 238))
      // the layer under it takes the next click and closes it
      await page.mouse.click(500, 20)
      await menu.waitFor({ state: 'detached' })
    }
  })

  it('pins at once and reverts when the backend refuses', async () => {
    const app = await open({ discovered: [fakeDevice('a'), fakeDevice('b')] }, { table: { set_device_pinned: { error: 'database is locked' } }, hold: ['set_device_pinned'] })
    await row(app, 'b').waitFor()
    expect(await rowIds(app)).toEqual(['a', 'b'])
    await row(app, 'b').click({ button: 'right' })
    await app.page.getByTestId('menu-pin').click()
    await until(
      () => rowIds(app),
      (ids) => ids[0] === 'b',
      'b pinned on top',
    )
    expect(await row(app, 'b').getByTestId('pin-star').isVisible()).toBe(true)
    expect((await callsOf(app, 'set_device_pinned'))[0].args).toEqual({ deviceId: 'b', pinned: true })
    await app.release('set_device_pinned', { error: 'database is locked' })
    await until(
      () => rowIds(app),
      (ids) => ids[0] === 'a',
      'the pin reverted',
    )
    expect(await row(app, 'b').getByTestId('pin-star').count()).toBe(0)
  })

  it('muting marks the contact read; "Mark as Read" shows only with unread messages', async () => {
    const app = await open({ discovered: [fakeDevice('a'), fakeDevice('b')], unread: [{ device_id: 'a', count: 5 }] })
    await row(app, 'a').getByTestId('unread-badge').waitFor()
    await row(app, 'b').click({ button: 'right' })
    expect(await app.page.getByTestId('menu-mark-read').count()).toBe(0)
    await app.page.getByTestId('menu-layer').click()
    await row(app, 'a').click({ button: 'right' })
    expect(await app.page.getByTestId('menu-mark-read').isVisible()).toBe(true)
    await app.page.getByTestId('menu-mute').click()
    await until(
      () => callsOf(app, 'mark_read'),
      (c) => c.length === 1,
      'mark_read',
    )
    expect((await callsOf(app, 'set_device_muted'))[0].args).toEqual({ deviceId: 'a', muted: true })
    expect((await callsOf(app, 'mark_read'))[0].args).toEqual({ peerDeviceId: 'a' })
    expect(await row(app, 'a').getByTestId('unread-badge').count()).toBe(0)
    expect(await row(app, 'a').getByTestId('muted-dot').count()).toBe(0)
    expect(await row(app, 'a').getByTestId('muted-icon').isVisible()).toBe(true)
  })

  it('deletes after the confirmation, reloads the lists and clears the open conversation', async () => {
    const devices = [fakeDevice('a'), fakeDevice('b')]
    const app = await open({ discovered: devices }, { table: { connect_to_device: { value: 'sess_a' } } })
    await row(app, 'a').click()
    await until(
      () => row(app, 'a').getAttribute('data-selected'),
      (v) => v === 'true',
      'a selected',
    )
    expect(await app.page.getByTestId('empty-main').count()).toBe(0)
    await row(app, 'a').click({ button: 'right' })
    await app.page.getByTestId('menu-delete').click()
    await app.page.getByTestId('delete-confirm').waitFor()
    expect(await app.page.getByTestId('contact-menu').count()).toBe(0)
    // the backdrop cancels
    await app.page.getByTestId('delete-backdrop').click({ position: { x: 10, y: 10 } })
    await app.page.getByTestId('delete-confirm').waitFor({ state: 'detached' })
    expect(await callsOf(app, 'delete_device')).toEqual([])

    await row(app, 'a').click({ button: 'right' })
    await app.page.getByTestId('menu-delete').click()
    const before = (await app.calls()).length
    await app.page.getByTestId('delete-ok').click()
    await app.page.getByTestId('empty-main').waitFor()
    const after = (await app.calls()).slice(before).map((c) => c.name)
    expect(after.slice(0, 4)).toEqual(['delete_device', 'list_discovered_devices', 'list_recent_devices', 'list_sessions'])
    expect((await callsOf(app, 'delete_device'))[0].args).toEqual({ deviceId: 'a' })
    expect(await app.page.getByTestId('delete-confirm').count()).toBe(0)
  })
})

describe('manual connect', () => {
  it('sends the port as parsed and shows the errors: SELF_CONNECT, an empty one, the text', async () => {
    const app = await open(
      {},
      {
        table: {
          connect_by_ip: {
            by: 'ip',
            answers: { '192.168.1.10': { error: 'SELF_CONNECT' }, '10.0.0.1': { error: '' } },
            otherwise: { error: 'Failed to connect to 10.0.0.2:8080 — Connection refused' },
          },
        },
      },
    )
    const page = app.page
    await page.getByTestId('manual-connect-guide').click()
    const ip = page.getByTestId('manual-ip')
    const port = page.getByTestId('manual-port')
    const error = page.getByTestId('manual-error')
    expect(await page.getByTestId('manual-connect-button').isDisabled()).toBe(true)

    await ip.fill(' 192.168.1.10 ')
    await port.fill('abc')
    await page.getByTestId('manual-connect-button').click()
    expect(await error.textContent()).toBe('这是本机 IP 地址，请输入对方设备的 IP')

    await ip.fill('10.0.0.1')
    await port.fill('0')
    await port.press('Enter')
    await until(
      () => error.textContent(),
      (t) => t === '连接失败',
      'the empty error',
    )

    await ip.fill('10.0.0.2')
    await port.fill('8080x')
    await ip.press('Enter')
    await until(
      () => error.textContent(),
      (t) => t?.includes('Connection refused') === true,
      'the error text',
    )
    expect((await callsOf(app, 'connect_by_ip')).map((c) => c.args)).toEqual([
      { ip: '192.168.1.10', port: null },
      { ip: '10.0.0.1', port: null },
      { ip: '10.0.0.2', port: 8080 },
    ])

    // Cancel closes and clears the error but keeps the texts.
    await page.getByTestId('manual-cancel').click()
    expect(await page.getByTestId('manual-connect').isVisible()).toBe(false)
    await page.getByTestId('manual-connect-open').click()
    expect([await ip.inputValue(), await port.inputValue(), await error.count()]).toEqual(['10.0.0.2', '8080x', 0])
  })

  it('a successful connect reloads the lists, closes the dialog and opens the peer the session names', async () => {
    const peer = fakeDevice('device_peer', { ip: '10.0.0.7', name: 'peer-box' })
    const app = await open(
      {},
      {
        table: {
          connect_by_ip: {
            value: {
              session_id: 'sess_9',
              device_id: 'manual_10.0.0.7',
              device_name: 'peer-box',
              device_ip: '10.0.0.7',
              device_port: 42425,
              device_platform: 'linux',
            },
          },
          list_discovered_devices: { value: [peer] },
          list_sessions: { value: [{ id: 'sess_9', peer_device_id: 'device_peer', last_message_at: null, last_message_preview: null }] },
          connect_to_device: { value: 'sess_9' },
        },
      },
    )
    await app.page.getByTestId('manual-connect-open').click()
    await app.page.getByTestId('manual-ip').fill('10.0.0.7')
    await app.page.getByTestId('manual-connect-button').click()
    await until(
      () => row(app, 'device_peer').getAttribute('data-selected'),
      (v) => v === 'true',
      'the peer selected',
    )
    expect(await app.page.getByTestId('manual-connect').isVisible()).toBe(false)
    expect(await app.page.getByTestId('manual-ip').inputValue()).toBe('')
    const connect = (await callsOf(app, 'connect_to_device'))[0]
    expect((connect.args.device as { id: string }).id).toBe('device_peer')
  })
})

describe('search', () => {
  it("waits 300 ms after the last change and shows only the latest query's reply", async () => {
    const app = await open(
      {
        discovered: [fakeDevice('a', { name: 'alpha' })],
        sessions: [{ id: 'sa', peer_device_id: 'a', last_message_at: null, last_message_preview: null }],
      },
      { hold: ['search_messages'] },
    )
    const page = app.page
    await page.clock.install()
    await page.clock.pauseAt(Date.now() + 60_000)
    const box = page.getByTestId('contact-search')
    await box.fill('he')
    await page.clock.runFor(299)
    expect(await callsOf(app, 'search_messages')).toEqual([])
    expect(await page.getByTestId('search-spinner').isVisible()).toBe(true)
    await page.clock.runFor(1)
    await until(
      () => callsOf(app, 'search_messages'),
      (c) => c.length === 1,
      'the first search',
    )
    expect((await callsOf(app, 'search_messages'))[0].args).toEqual({ query: 'he', limit: 20 })

    // A later query is typed; the earlier reply comes in after it and is dropped.
    await box.fill('  hello ')
    await app.release('search_messages', {
      value: [{ id: 'old', session_id: 'sa', msg_type: 'text', payload: '{"text":"stale"}' }],
    })
    await page.clock.runFor(10)
    expect(await page.getByTestId('search-results').count()).toBe(0)
    await page.clock.runFor(300)
    await until(
      () => callsOf(app, 'search_messages'),
      (c) => c.length === 2,
      'the second search',
    )
    expect((await callsOf(app, 'search_messages'))[1].args).toEqual({ query: 'hello', limit: 20 })
    await app.release('search_messages', {
      value: [
        { id: 'm1', session_id: 'sa', msg_type: 'text', payload: '{"text":"hello there"}' },
        { id: 'm2', session_id: 'gone', msg_type: 'file', payload: '{"file_name":"a.pdf"}' },
      ],
    })
    await page.clock.runFor(10)
    await page.getByTestId('search-results').waitFor()
    expect(await page.getByTestId('search-result').allTextContents()).toEqual([expect.stringContaining('hello there'), expect.stringContaining('a.pdf')])
    expect(await page.getByTestId('search-spinner').count()).toBe(0)

    // Blanks only: nothing is sent and neither box shows.
    await box.fill('   ')
    await page.clock.runFor(400)
    expect((await callsOf(app, 'search_messages')).length).toBe(2)
    expect(await page.getByTestId('search-results').count()).toBe(0)
    expect(await page.getByTestId('search-no-results').count()).toBe(0)
  })

  it('picking a result opens its contact; one of an unknown session only clears the search', async () => {
    const app = await open(
      {
        discovered: [fakeDevice('a')],
        sessions: [{ id: 'sa', peer_device_id: 'a', last_message_at: null, last_message_preview: null }],
      },
      {
        table: {
          search_messages: {
            value: [
              { id: 'm2', session_id: 'gone', msg_type: 'text', payload: '{"text":"nobody"}' },
              { id: 'm1', session_id: 'sa', msg_type: 'text', payload: '{"text":"from a"}' },
            ],
          },
          connect_to_device: { value: 'sess_a' },
        },
      },
    )
    const box = app.page.getByTestId('contact-search')
    await box.fill('x')
    await app.page.getByTestId('search-result').first().click()
    expect(await box.inputValue()).toBe('')
    expect(await row(app, 'a').getAttribute('data-selected')).toBe('false')
    await box.fill('x')
    await app.page.getByTestId('search-result').nth(1).click()
    await until(
      () => row(app, 'a').getAttribute('data-selected'),
      (v) => v === 'true',
      'a selected',
    )
  })

  it('shows "No results" after an empty reply or a failure', async () => {
    const app = await open({}, { table: { search_messages: { error: 'db closed' } } })
    await app.page.getByTestId('contact-search').fill('zzz')
    await app.page.getByTestId('search-no-results').waitFor()
    expect(await app.page.getByTestId('search-no-results').textContent()).toContain('无结果')
    expect(app.console.some((m) => m.text().startsWith('Search failed:'))).toBe(true)
  })
})

describe('panel width and own addresses', () => {
  it('resizes by the right edge, stores the width on release and keeps it after a reload', async () => {
    const app = await open()
    const page = app.page
    const panel = page.getByTestId('contacts-panel')
    expect((await panel.boundingBox())!.width).toBe(260)
    const handle = (await page.getByTestId('resize-handle').boundingBox())!
    await page.mouse.move(handle.x + 3, handle.y + 300)
    await page.mouse.down()
    await page.mouse.move(handle.x + 103, handle.y + 300, { steps: 4 })
    expect(await page.evaluate(() => document.body.style.cursor)).toBe('ew-resize')
    expect(await page.evaluate(() => localStorage.getItem('contacts.sidebarWidth'))).toBeNull()
    await page.mouse.move(handle.x + 1000, handle.y + 300, { steps: 2 })
    await page.mouse.up()
    expect((await panel.boundingBox())!.width).toBe(480)
    expect(await page.evaluate(() => localStorage.getItem('contacts.sidebarWidth'))).toBe('480')
    expect(await page.evaluate(() => document.body.style.cursor)).toBe('')
    // the press never moved the window
    expect(await callsOf(app, 'plugin:window|start_dragging')).toEqual([])

    await page.mouse.move(handle.x + 223, 300)
    await page.mouse.down()
    await page.mouse.move(handle.x + 223 - 157, 300)
    await page.mouse.up()
    expect(await page.evaluate(() => localStorage.getItem('contacts.sidebarWidth'))).toBe('323')
    await page.reload()
    await page.getByTestId('contacts-panel').waitFor()
    expect((await page.getByTestId('contacts-panel').boundingBox())!.width).toBe(323)
  })

  it('copies an address and shows the check mark for 1.5 s; the list of the others folds out', async () => {
    const app = await open({
      localIps: [
        { ip: '192.168.1.10', iface: 'eth0' },
        { ip: '10.8.0.2', iface: 'wg0' },
      ],
    })
    const page = app.page
    await page.clock.install()
    await page.clock.pauseAt(Date.now() + 60_000)
    expect(await page.getByTestId('own-ip').textContent()).toBe('192.168.1.10')
    const copy = page.getByTestId('copy-ip')
    await copy.click()
    expect(await copy.getAttribute('data-copied')).toBe('true')
    await page.clock.runFor(1499)
    expect(await copy.getAttribute('data-copied')).toBe('true')
    await page.clock.runFor(1)
    expect(await copy.getAttribute('data-copied')).toBe('false')
    expect(await page.getByTestId('other-ip').count()).toBe(0)
    await page.getByTestId('toggle-ips').click()
    expect(await page.getByTestId('other-ip').textContent()).toContain('(wg0) 10.8.0.2')
  })

  it('a press on the empty panel moves the window; one on a row, a button or the search field does not', async () => {
    const app = await open({ discovered: [fakeDevice('a')] })
    const page = app.page
    await row(app, 'a').waitFor()
    await row(app, 'a').click()
    await page.getByTestId('manual-connect-open').click()
    await page.getByTestId('manual-cancel').click()
    await page.getByTestId('contact-search').click()
    expect(await callsOf(app, 'plugin:window|start_dragging')).toEqual([])
    await page.mouse.click(64 + 130, 600)
    await until(
      () => callsOf(app, 'plugin:window|start_dragging'),
      (c) => c.length === 1,
      'the window move',
    )
  })
})
