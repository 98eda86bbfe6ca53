// The headless node (varrowick-node) as a window's peer, over its line
// protocol: a ready line, then one JSON request per line on standard input
// ({id, cmd, args}) answered by id ({id, ok} or {id, error}), and one line
// per UI event ({event, payload}) on standard output.

import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { until } from './processes.mjs'

export class NodePeer {
  constructor(child, dir) {
    this.child = child
    this.dir = dir
    this.receiveDir = join(dir, 'received')
    this.ready = null
    this.events = [] // {event, payload, at} in the order printed
    this.waiting = new Map() // id -> resolve
    this.nextId = 1
    child.onJsonLine((value) => {
      if (value?.ready !== undefined && this.ready === null) this.ready = value
      else if (typeof value?.event === 'string') this.events.push({ ...value, at: Date.now() })
      else if (value && this.waiting.has(value.id)) {
        this.waiting.get(value.id)(value)
        this.waiting.delete(value.id)
      }
    })
  }

  /**
   * Starts a node with its own data and receive folders under `dir`;
   * discovery off, any free port. Resolves once it printed its ready line.
   */
  static async start(processes, { nodePath, dir, name = 'Peer', deviceId }) {
    await mkdir(join(dir, 'data'), { recursive: true })
    const args = ['--data-dir', join(dir, 'data'), '--receive-dir', join(dir, 'received'), '--device-name', name]
    args.push('--device-id', deviceId ?? `device_test_${name.toLowerCase()}`, '--port', '0', '--no-discovery')
    const child = processes.start(nodePath, args, { name: `node ${name}`, log: join(dir, 'node.log') })
    const peer = new NodePeer(child, dir)
    await until(() => peer.ready, (r) => r !== null || !child.running, `the ready line of node ${name}`, {
      timeoutMs: 30_000,
    })
    if (!peer.ready?.ready) throw new Error(`node ${name} did not start: ${child.tail()}`)
    return peer
  }

  get port() {
    return this.ready.port
  }

  /** Sends one command; resolves with its result, rejects with the node's error text. */
  async call(cmd, args = {}, { timeoutMs = 60_000 } = {}) {
    const id = this.nextId++
    const answer = new Promise((resolve) => this.waiting.set(id, resolve))
    this.child.writeLine(JSON.stringify({ id, cmd, args }))
    const timeout = new Promise((_, reject) =>
      setTimeout(() => reject(new Error(`node: no answer to ${cmd} within ${timeoutMs} ms`)), timeoutMs).unref(),
    )
    const line = await Promise.race([answer, timeout])
    if ('error' in line) throw new Error(`node: ${cmd} failed: ${line.error}`)
    return line.ok
  }

  /** The first event `name` (after the first `from` events) whose payload satisfies `match`. */
  async waitEvent(name, match = () => true, { from = 0, timeoutMs = 30_000 } = {}) {
    const found = await until(
      () => this.events.slice(from).find((e) => e.event === name && match(e.payload)) ?? null,
      (e) => e !== null,
      `node event ${name}`,
      { timeoutMs, everyMs: 20 },
    )
    return found
  }

  payloadsOf(name) {
    return this.events.filter((e) => e.event === name).map((e) => e.payload)
  }
}
