// A tray of the kind today's Linux desktops have: a private message bus
// (dbus-daemon) with a StatusNotifierWatcher on it (varrowick-test-tray-host),
// which reads the tooltip of every tray icon a program shows there. A window
// launched with `env` gets this bus as its session bus, so its tray icon is
// a StatusNotifierItem whose tooltip the test can read as a tray would.
//
//   const tray = await harness.startStatusNotifierTray()
//   const win = await harness.launch('main', { env: tray.env })
//   await tray.waitTooltip('Quellet (1 条未读)')

import { join } from 'node:path'
import { until } from './processes.mjs'

export class StatusNotifierTray {
  constructor(address, host) {
    this.address = address
    this.host = host
    this.tooltips = [] // {item, tooltip, at}, in the order the host saw them
    host.onJsonLine((value) => {
      if (typeof value?.tooltip === 'string') this.tooltips.push({ ...value, at: Date.now() })
      else if (value?.ready === true) this.ready = true
    })
  }

  /** Starts the bus (its socket in `dir`) and the host on it; resolves once the host serves. */
  static async start(processes, { program, dir }) {
    const address = `unix:path=${join(dir, 'session-bus')}`
    const bus = processes.start('dbus-daemon', ['--session', '--nofork', `--address=${address}`], {
      name: 'dbus-daemon',
      stdin: 'ignore',
    })
    // The host retries until the bus listens.
    let host
    let tray
    await until(
      async () => {
        if (!bus.running) throw new Error(`dbus-daemon ended: ${bus.tail()}`)
        if (!host || !host.running) {
          host = processes.start(program, [address], { name: 'tray host', log: join(dir, 'tray-host.log') })
          tray = new StatusNotifierTray(address, host)
        }
        return tray.ready === true
      },
      Boolean,
      'the tray host on its private bus',
      { timeoutMs: 60_000, everyMs: 100 },
    )
    return tray
  }

  /** The environment that puts a program on this bus. */
  get env() {
    return { DBUS_SESSION_BUS_ADDRESS: this.address }
  }

  /** Waits until the tooltip last read is exactly `text`; that reading. */
  async waitTooltip(text, { timeoutMs = 30_000 } = {}) {
    try {
      return await until(
        () => this.tooltips.at(-1) ?? null,
        (t) => t?.tooltip === text,
        `the tray tooltip "${text}"`,
        { timeoutMs },
      )
    } catch (error) {
      throw new Error(`${error.message}; tooltips seen: ${JSON.stringify(this.tooltips.map((t) => t.tooltip))}`)
    }
  }

  /** The last tooltip read, or null. */
  get tooltip() {
    return this.tooltips.at(-1)?.tooltip ?? null
  }
}
