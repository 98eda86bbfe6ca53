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
