import { describe, expect, it, vi } from 'vitest'
import { BRIDGE_UNAVAILABLE, connectBridge, type Bridge } from '../../src/ipc/bridge'
import { IpcClient } from '../../src/ipc/client'
import { makeFakeBridge, settle } from './fakeBridge'

function connected() {
  const fake = makeFakeBridge()
  return { fake, client: new IpcClient(Promise.resolve(fake.bridge)) }
}

describe('calls', () => {
  it('numbers calls in the order made, also before the bridge is connected, and matches replies by id', async () => {
    const fake = makeFakeBridge()
    let connect!: (b: Bridge) => void
    const client = new IpcClient(new Promise<Bridge>((resolve) => (connect = resolve)))
    const first = client.invoke('list_sessions')
    const second = client.invoke('get_setting_value', { key: 'language' })
    connect(fake.bridge)
    await settle()
    const third = client.invoke('get_nickname')
    await settle()

    expect(fake.calls).toEqual([
      { name: 'list_sessions', args: {}, callId: 1 },
      { name: 'get_setting_value', args: { key: 'language' }, callId: 2 },
      { name: 'get_nickname', args: {}, callId: 3 },
    ])
    // Answers come back out of order; a stray or repeated reply changes nothing.
    fake.reply(3, true, '"Mochi"')
    fake.reply(1, true, '[{"id":"sess_1"}]')
    fake.reply(99, true, '1')
    fake.reply(2, true, 'null')
    fake.reply(2, false, '"late"')
    await expect(first).resolves.toEqual([{ id: 'sess_1' }])
    await expect(second).resolves.toBeNull()
    await expect(third).resolves.toBe('Mochi')
  })

  it.each([
    ['the JSON string of the error text', '"device not found: device_1"', 'device not found: device_1'],
    ['the ACL refusal', '"Command plugin:window|close not allowed by ACL"', 'Command plugin:window|close not allowed by ACL'],
    ['an error that is not a JSON string', '{"code":1}', '{"code":1}'],
    ['an error that is not JSON at all', 'boom', 'boom'],
  ])('rejects with the text as a string: %s', async (_case, json, text) => {
    const { fake, client } = connected()
    const call = client.invoke('connect_to_device', { deviceId: 'device_1' })
    await settle()
    fake.reply(1, false, json)
    await expect(call).rejects.toBe(text)
  })

  it('rejects a success reply that is not JSON, naming the command', async () => {
    const { fake, client } = connected()
    const call = client.invoke('get_nickname')
    await settle()
    fake.reply(1, true, '{oops')
    await expect(call).rejects.toBe('invalid reply to get_nickname: {oops')
  })

  it('refuses arguments that are not a JSON object without calling the shell', async () => {
    const { fake, client } = connected()
    const cyclic: Record<string, unknown> = {}
    cyclic.self = cyclic
    await expect(client.invoke('send_text', cyclic)).rejects.toMatch(/^invalid arguments for send_text: /)
    await expect(client.invoke('send_text', [] as unknown as Record<string, unknown>)).rejects.toBe('invalid arguments for send_text: arguments must be an object')
    await settle()
    expect(fake.calls).toEqual([])
  })

  it('rejects every call when there is no bridge', async () => {
    const client = new IpcClient(connectBridge({}))
    await expect(client.invoke('fix_stale_transfers')).rejects.toBe(BRIDGE_UNAVAILABLE)
  })
})

describe('events', () => {
  async function listening(client: IpcClient, fake: ReturnType<typeof makeFakeBridge>, event: string, cb = vi.fn()) {
    const pending = client.listen(event, cb)
    await settle()
    fake.answer('plugin:event|listen', 7)
    return { unlisten: await pending, cb }
  }

  it('delivers the events of its name with their payload until unlistened, then tells the shell once', async () => {
    const { fake, client } = connected()
    const { unlisten, cb } = await listening(client, fake, 'quit-confirm-needed')
    expect(fake.calls[0]).toEqual({
      name: 'plugin:event|listen',
      args: { event: 'quit-confirm-needed', handler: 1 },
      callId: 1,
    })

    fake.emit('quit-confirm-needed', 2)
    fake.emit('unread-changed', { count: 1 })
    fake.emitRaw('quit-confirm-needed', 'not json')
    fake.emit('quit-confirm-needed', 3)
    expect(cb.mock.calls).toEqual([[{ event: 'quit-confirm-needed', payload: 2 }], [{ event: 'quit-confirm-needed', payload: 3 }]])

    unlisten()
    unlisten()
    fake.emit('quit-confirm-needed', 4)
    expect(cb).toHaveBeenCalledTimes(2)
    await settle()
    expect(fake.calls.slice(1)).toEqual([{ name: 'plugin:event|unlisten', args: { event: 'quit-confirm-needed', eventId: 7 }, callId: 2 }])
  })

  it('keeps other listeners of the same event when one unlistens, also during a delivery', async () => {
    const { fake, client } = connected()
    const seen: string[] = []
    let offB: () => void = () => {}
    const { unlisten: offA } = await listening(
      client,
      fake,
      'incoming-message',
      vi.fn(() => {
        seen.push('a')
        offB()
      }),
    )
    ;({ unlisten: offB } = await listening(
      client,
      fake,
      'incoming-message',
      vi.fn(() => seen.push('b')),
    ))
    const { unlisten: offC } = await listening(
      client,
      fake,
      'incoming-message',
      vi.fn(() => seen.push('c')),
    )

    fake.emit('incoming-message', {})
    expect(seen).toEqual(['a', 'c'])
    offA()
    fake.emit('incoming-message', {})
    expect(seen).toEqual(['a', 'c', 'c'])
    offC()
  })

  it('a throwing listener does not keep the event from the others', async () => {
    const { fake, client } = connected()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await listening(
      client,
      fake,
      'session-connected',
      vi.fn(() => {
        throw new Error('view gone')
      }),
    )
    const { cb } = await listening(client, fake, 'session-connected')
    fake.emit('session-connected', { sessionId: 'sess_1' })
    expect(cb).toHaveBeenCalledOnce()
    expect(error).toHaveBeenCalledOnce()
    error.mockRestore()
  })

  it('a refused listen rejects with the text and delivers nothing', async () => {
    const { fake, client } = connected()
    const cb = vi.fn()
    const pending = client.listen('unread-changed', cb)
    await settle()
    fake.emit('unread-changed', 1) // before the refusal: delivered, the registration was early
    fake.reply(1, false, '"Command plugin:event|listen not allowed by ACL"')
    await expect(pending).rejects.toBe('Command plugin:event|listen not allowed by ACL')
    fake.emit('unread-changed', 2)
    expect(cb.mock.calls).toEqual([[{ event: 'unread-changed', payload: 1 }]])
  })
})

describe('connecting', () => {
  function webChannelHost(objects: Record<string, unknown>) {
    const transports: unknown[] = []
    class QWebChannel {
      constructor(transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) {
        transports.push(transport)
        queueMicrotask(() => ready({ objects }))
      }
    }
    return { transports, host: { qt: { webChannelTransport: 'transport' }, QWebChannel } }
  }

  it('takes the "bridge" object of the web channel, even when a test bridge is present', async () => {
    const real = makeFakeBridge().bridge
    const { host, transports } = webChannelHost({ bridge: real })
    await expect(connectBridge({ ...host, __varrowickFakeBridge: makeFakeBridge().bridge })).resolves.toBe(real)
    expect(transports).toEqual(['transport'])
  })

  it('fails when the channel has no bridge object', async () => {
    const { host } = webChannelHost({ other: {} })
    await expect(connectBridge(host)).rejects.toBe(BRIDGE_UNAVAILABLE)
  })

  it('takes the test bridge when the page runs outside the shell', async () => {
    const fake = makeFakeBridge().bridge
    await expect(connectBridge({ __varrowickFakeBridge: fake })).resolves.toBe(fake)
    await expect(connectBridge({ __varrowickFakeBridge: {} as Bridge })).rejects.toBe(BRIDGE_UNAVAILABLE)
  })
})
