// The page's one road to the desktop: commands by name, events by name and the
// shell's plug-in operations (./plugins). Views and stores import from here and
// never reach the bridge themselves.

import { connectBridge, type BridgeHost } from './bridge'
import { IpcClient, type EventCallback, type Unlisten } from './client'

export type { IpcEvent, EventCallback, Unlisten } from './client'
export { IpcClient } from './client'

let client: IpcClient | undefined

// Made on first use: the shell's channel script is in place before any page script runs.
function defaultClient(): IpcClient {
  client ??= new IpcClient(connectBridge(globalThis as unknown as BridgeHost))
  return client
}

/** Calls a command; rejects with the shell's error text (a string). */
export function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  return defaultClient().invoke<T>(name, args)
}

/** Delivers every event of that name to the callback until the returned function is called. */
export function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<Unlisten> {
  return defaultClient().listen<T>(event, callback)
}

/** The handle on the window: `window.__varrowickIpc`. */
export interface WindowIpcHandle {
  invoke: typeof invoke
  listen: typeof listen
}

declare global {
  interface Window {
    __varrowickIpc?: WindowIpcHandle
  }
}

/** Puts `invoke` and `listen` on the window, so that window tests drive commands and
 *  watch events through this module, with its call ids and its delivery, exactly as
 *  the views do. It adds no reach: any script running in the page can already reach
 *  the shell's channel object through `qt.webChannelTransport`. */
export function exposeOnWindow(target: Window = window): void {
  target.__varrowickIpc ??= Object.freeze({ invoke, listen })
}
