// The wire between the page and the desktop shell.
//
// The shell registers one object, "bridge", on a QWebChannel of the main page and
// injects Qt's qwebchannel.js before any page script runs. Every call is
// `bridge.invoke(name, argsJson, callId)`; the shell answers each call exactly once
// with the signal `reply(callId, ok, json)` and pushes UI and shell events with the
// signal `event(name, json)`. Browser tests put an object of the same shape on the
// page as `window.__varrowickFakeBridge` (tests/e2e/support/fake-ipc.js); the real
// channel always wins when both are present.

export interface BridgeSignal<Args extends unknown[]> {
  connect(callback: (...args: Args) => void): void
}

export interface Bridge {
  invoke(name: string, argsJson: string, callId: number): void
  reply: BridgeSignal<[callId: number, ok: boolean, json: string]>
  event: BridgeSignal<[name: string, json: string]>
}

interface WebChannel {
  objects: Record<string, unknown>
}

type QWebChannelConstructor = new (transport: unknown, ready: (channel: WebChannel) => void) => unknown

/** The globals the shell (or a browser test) provides. */
export interface BridgeHost {
  qt?: { webChannelTransport?: unknown }
  QWebChannel?: QWebChannelConstructor
  __varrowickFakeBridge?: Bridge
}

export const BRIDGE_UNAVAILABLE = 'IPC bridge unavailable'

function isBridge(value: unknown): value is Bridge {
  const b = value as Partial<Bridge> | null
  return typeof b?.invoke === 'function' && typeof b.reply?.connect === 'function' && typeof b.event?.connect === 'function'
}

/** Resolves with the shell's bridge object; rejects with BRIDGE_UNAVAILABLE when the
 *  page runs outside the shell and no test bridge was installed. */
export function connectBridge(host: BridgeHost): Promise<Bridge> {
  const transport = host.qt?.webChannelTransport
  if (transport !== undefined && typeof host.QWebChannel === 'function') {
    const QWebChannel = host.QWebChannel
    return new Promise((resolve, reject) => {
      new QWebChannel(transport, (channel) => {
        const bridge = channel.objects.bridge
        if (isBridge(bridge)) resolve(bridge)
        else reject(BRIDGE_UNAVAILABLE)
      })
    })
  }
  if (isBridge(host.__varrowickFakeBridge)) return Promise.resolve(host.__varrowickFakeBridge)
  return Promise.reject(BRIDGE_UNAVAILABLE)
}
