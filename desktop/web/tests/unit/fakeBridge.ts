import type { Bridge } from '../../src/ipc/bridge'

export interface RecordedCall {
  name: string
  args: Record<string, unknown>
  callId: number
}

/** A bridge whose replies and events the test sends by hand. */
export function makeFakeBridge() {
  const calls: RecordedCall[] = []
  let onReply: (callId: number, ok: boolean, json: string) => void = () => {}
  let onEvent: (name: string, json: string) => void = () => {}
  const bridge: Bridge = {
    invoke(name, argsJson, callId) {
      calls.push({ name, args: JSON.parse(argsJson), callId })
    },
    reply: { connect: (cb) => void (onReply = cb) },
    event: { connect: (cb) => void (onEvent = cb) },
  }
  return {
    bridge,
    calls,
    reply: (callId: number, ok: boolean, json: string) => onReply(callId, ok, json),
    /** Answers the last recorded call of that name with a result. */
    answer(name: string, value: unknown) {
      const call = [...calls].reverse().find((c) => c.name === name)
      if (!call) throw new Error(`no call of ${name}`)
      onReply(call.callId, true, JSON.stringify(value))
    },
    emit: (name: string, payload: unknown) => onEvent(name, JSON.stringify(payload)),
    emitRaw: (name: string, json: string) => onEvent(name, json),
  }
}

/** Lets queued promise reactions run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0))
