import { beforeAll, describe, expect, it, vi } from 'vitest'
import { useQuitConfirm } from '../../src/composables/useQuitConfirm'
import { makeFakeBridge, settle } from './fakeBridge'

const fake = makeFakeBridge()
beforeAll(() => {
  ;(globalThis as Record<string, unknown>).__varrowickFakeBridge = fake.bridge
})

const callsOf = (name: string) => fake.calls.filter((c) => c.name === name)

describe('pending quit', () => {
  it("follows the shell's requests, the last count standing, and ignores a payload that is no count", async () => {
    const quit = useQuitConfirm()
    const started = quit.start()
    await settle()
    fake.answer('plugin:event|listen', 11)
    await started
    fake.emit('quit-confirm-needed', 2)
    fake.emit('quit-confirm-needed', 4)
    expect(quit.pendingCount.value).toBe(4)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fake.emit('quit-confirm-needed', 'x')
    expect(quit.pendingCount.value).toBe(4)
    warn.mockRestore()
    quit.keepTransferring()
    expect(quit.pendingCount.value).toBeNull()
    quit.stop()
  })

  it('stopped before the shell answers the listen, it unlistens as soon as it can', async () => {
    const quit = useQuitConfirm()
    const started = quit.start()
    quit.stop()
    await settle()
    fake.answer('plugin:event|listen', 12)
    await started
    await settle()
    expect(callsOf('plugin:event|unlisten').at(-1)?.args).toEqual({ event: 'quit-confirm-needed', eventId: 12 })
    fake.emit('quit-confirm-needed', 2)
    expect(quit.pendingCount.value).toBeNull()
  })

  it('confirms once while a confirmation is under way; a refused one keeps the dialog and can be tried again', async () => {
    const quit = useQuitConfirm()
    quit.pendingCount.value = 3
    const before = callsOf('confirm_quit').length
    const first = quit.quitAnyway()
    const second = quit.quitAnyway()
    await settle()
    expect(callsOf('confirm_quit').length).toBe(before + 1)

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fake.reply(callsOf('confirm_quit').at(-1)!.callId, false, '"no"')
    await Promise.all([first, second])
    expect(warn).toHaveBeenCalledWith('confirm_quit failed:', 'no')
    warn.mockRestore()
    expect(quit.pendingCount.value).toBe(3)
    expect(quit.confirming.value).toBe(false)

    const again = quit.quitAnyway()
    await settle()
    expect(callsOf('confirm_quit').length).toBe(before + 2)
    fake.answer('confirm_quit', null)
    await again
  })
})
