// Calls and events over one bridge.
//
// Every call gets the next call id (1, 2, ...) in the order the page makes the
// calls, also for calls made before the bridge is connected. A call's promise
// resolves with the parsed result or rejects with the error text as a string,
// which is how the shell reports every failure. Events are delivered to the
// page's listeners of that name in the order the bridge sends them.

import type { Bridge } from './bridge'

export interface IpcEvent<T> {
  event: string
  payload: T
}
export type EventCallback<T> = (event: IpcEvent<T>) => void
/** Stops the delivery at once and tells the shell; a second call does nothing. */
export type Unlisten = () => void

interface PendingCall {
  name: string
  resolve: (value: unknown) => void
  reject: (reason: string) => void
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

export class IpcClient {
  private readonly bridge: Promise<Bridge>
  private nextCallId = 1
  private nextHandlerId = 1
  private readonly pending = new Map<number, PendingCall>()
  private readonly listeners = new Map<string, Map<number, EventCallback<unknown>>>()

  constructor(bridge: Promise<Bridge>) {
    this.bridge = bridge.then((b) => {
      b.reply.connect((callId, ok, json) => this.onReply(callId, ok, json))
      b.event.connect((name, json) => this.onEvent(name, json))
      return b
    })
    // A missing bridge is reported by each call; keep it from being an unhandled rejection.
    this.bridge.catch(() => {})
  }

  invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    const callId = this.nextCallId++
    let argsJson: string
    try {
      if (args === null || typeof args !== 'object' || Array.isArray(args)) {
        throw new Error('arguments must be an object')
      }
      argsJson = JSON.stringify(args)
    } catch (err) {
      return Promise.reject(`invalid arguments for ${name}: ${errorText(err)}`)
    }
    return new Promise<T>((resolve, reject) => {
      this.bridge.then(
        (b) => {
          this.pending.set(callId, { name, resolve: resolve as (v: unknown) => void, reject })
          try {
            b.invoke(name, argsJson, callId)
          } catch (err) {
            this.pending.delete(callId)
            reject(errorText(err))
          }
        },
        (err) => reject(errorText(err)),
      )
    })
  }

  async listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<Unlisten> {
    const handler = this.nextHandlerId++
    let byHandler = this.listeners.get(event)
    if (!byHandler) {
      byHandler = new Map()
      this.listeners.set(event, byHandler)
    }
    // Registered before the shell answers, so no event sent after the call is missed.
    byHandler.set(handler, callback as EventCallback<unknown>)
    let eventId: number
    try {
      eventId = await this.invoke<number>('plugin:event|listen', { event, handler })
    } catch (err) {
      this.removeListener(event, handler)
      throw err
    }
    let done = false
    return () => {
      if (done) return
      done = true
      this.removeListener(event, handler)
      this.invoke('plugin:event|unlisten', { event, eventId }).catch((err) => console.warn(`Failed to unlisten ${event}:`, err))
    }
  }

  private removeListener(event: string, handler: number): void {
    const byHandler = this.listeners.get(event)
    byHandler?.delete(handler)
    if (byHandler?.size === 0) this.listeners.delete(event)
  }

  private onReply(callId: number, ok: boolean, json: string): void {
    const call = this.pending.get(callId)
    if (!call) return // not ours, or answered already: the first answer stands
    this.pending.delete(callId)
    let value: unknown
    try {
      value = JSON.parse(json)
    } catch {
      call.reject(ok ? `invalid reply to ${call.name}: ${json}` : json)
      return
    }
    if (ok) call.resolve(value)
    else call.reject(typeof value === 'string' ? value : json)
  }

  private onEvent(name: string, json: string): void {
    const byHandler = this.listeners.get(name)
    if (!byHandler) return
    let payload: unknown
    try {
      payload = JSON.parse(json)
    } catch {
      console.warn(`Dropped event ${name} with invalid payload`)
      return
    }
    // A copy: a listener may unlisten itself or others while the event is delivered.
    for (const [handler, callback] of [...byHandler]) {
      if (!byHandler.has(handler)) continue
      try {
        callback({ event: name, payload })
      } catch (err) {
        console.error(`Listener of ${name} failed:`, err)
      }
    }
  }
}
