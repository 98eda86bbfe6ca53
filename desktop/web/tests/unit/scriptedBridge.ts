import type { Bridge } from '../../src/ipc/bridge'
import type { RecordedCall } from './fakeBridge'

type Handler = (args: Record<string, unknown>) => unknown

/** A bridge that answers every call by itself: from a handler per command name
 *  (a thrown value or a rejected promise is an error reply), listens with new
 *  event ids, lists with [] and anything else with null. Replies come in a
 *  later microtask, never inside the call. */
export function makeScriptedBridge() {
  const calls: RecordedCall[] = []
  const handlers = new Map<string, Handler>()
  let onReply: (callId: number, ok: boolean, json: string) => void = () => {}
  let onEvent: (name: string, json: string) => void = () => {}
  let nextEventId = 1

  const fallback = (name: string): Handler => {
    if (name === 'plugin:event|listen') return () => nextEventId++
    if (name.startsWith('list_')) return () => []
    return () => null
  }

  const bridge: Bridge = {
    invoke(name, argsJson, callId) {
      const args = JSON.parse(argsJson) as Record<string, unknown>
      calls.push({ name, args, callId })
      const handler = handlers.get(name) ?? fallback(name)
      Promise.resolve()
        .then(() => handler(args))
        .then(
          (value) => onReply(callId, true, JSON.stringify(value ?? null)),
          (err) => onReply(callId, false, JSON.stringify(String(err))),
        )
    },
    reply: { connect: (cb) => void (onReply = cb) },
    event: { connect: (cb) => void (onEvent = cb) },
  }

  return {
    bridge,
    calls,
    on(name: string, handler: Handler) {
      handlers.set(name, handler)
    },
    reset() {
      handlers.clear()
      calls.length = 0
    },
    callsOf: (name: string) => calls.filter((c) => c.name === name),
    emit: (name: string, payload: unknown) => onEvent(name, JSON.stringify(payload)),
  }
}

/** A promise the test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
