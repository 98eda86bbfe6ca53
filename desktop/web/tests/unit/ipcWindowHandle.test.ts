import { afterEach, expect, it } from 'vitest'
import { exposeOnWindow, invoke, listen, type WindowIpcHandle } from '../../src/ipc'
import { makeFakeBridge, settle } from './fakeBridge'

type Host = { __varrowickIpc?: WindowIpcHandle; __varrowickFakeBridge?: unknown }

afterEach(() => {
  delete (globalThis as Host).__varrowickFakeBridge
})

it("puts the module's own invoke and listen on the window, once and unchangeable", async () => {
  const fake = makeFakeBridge()
  ;(globalThis as Host).__varrowickFakeBridge = fake.bridge
  const target = {} as Host
  exposeOnWindow(target as unknown as Window)
  const handle = target.__varrowickIpc!
  expect(handle.invoke).toBe(invoke)
  expect(handle.listen).toBe(listen)
  expect(Object.isFrozen(handle)).toBe(true)

  exposeOnWindow(target as unknown as Window)
  expect(target.__varrowickIpc).toBe(handle)

  // A call through the handle is a call of the module: same numbering, same answer.
  const answered = handle.invoke('get_device_info')
  await settle()
  expect(fake.calls).toEqual([{ name: 'get_device_info', args: {}, callId: 1 }])
  fake.answer('get_device_info', { name: 'Mochi' })
  await expect(answered).resolves.toEqual({ name: 'Mochi' })
})
