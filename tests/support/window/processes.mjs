// The processes a window test starts, each known by its process id. A test
// stops only what it started, by that id (never by name), and whatever is
// still running when the test ends is stopped the same way.

import { spawn } from 'node:child_process'
import { createWriteStream } from 'node:fs'
import { createServer } from 'node:net'

const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

/** One child process: its id, its exit, its output (kept in memory and in a log file). */
export class Child {
  constructor(name, proc, logPath) {
    this.name = name
    this.pid = proc.pid
    this.proc = proc
    this.logPath = logPath
    this.output = '' // stdout and stderr interleaved, for failure messages
    this.exitStatus = null // {code, signal} once it ended
    this.exited = new Promise((done) => {
      proc.once('exit', (code, signal) => {
        this.exitStatus = { code, signal }
        done(this.exitStatus)
      })
      // A program that could not be started at all counts as ended.
      proc.once('error', (err) => {
        this.output += `${err.message}\n`
        this.exitStatus ??= { code: null, signal: null, error: err.message }
        done(this.exitStatus)
      })
    })
    this.lineListeners = []
    const log = logPath ? createWriteStream(logPath, { flags: 'a' }) : null
    this.exited.then(() => log?.end())
    let partial = ''
    const keep = (chunk) => {
      const text = chunk.toString('utf8')
      this.output += text
      if (this.output.length > 200_000) this.output = this.output.slice(-100_000)
      log?.write(text)
    }
    proc.stderr?.on('data', keep)
    proc.stdout?.on('data', (chunk) => {
      keep(chunk)
      partial += chunk.toString('utf8')
      let newline
      while ((newline = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, newline)
        partial = partial.slice(newline + 1)
        for (const listener of this.lineListeners) listener(line)
      }
    })
  }

  get running() {
    return this.exitStatus === null
  }

  /** Calls `listener` with every line the process writes to its standard output. */
  onLine(listener) {
    this.lineListeners.push(listener)
  }

  /** Calls `listener` with the value of every output line that is JSON; other lines are skipped. */
  onJsonLine(listener) {
    this.onLine((line) => {
      let value
      try {
        value = JSON.parse(line)
      } catch {
        return
      }
      listener(value)
    })
  }

  /** Writes one line to the process's standard input. */
  writeLine(line) {
    this.proc.stdin.write(`${line}\n`)
  }

  /** Waits for the exit, at most `timeoutMs`; the exit status, or null when still running. */
  async waitExit(timeoutMs) {
    return Promise.race([this.exited, sleep(timeoutMs).then(() => null)])
  }

  /** Sends `signal` to this process (its id only, not its group). */
  signal(signal) {
    if (!this.running) return false
    try {
      process.kill(this.pid, signal)
      return true
    } catch (err) {
      if (err.code === 'ESRCH') return false
      throw err
    }
  }

  tail(chars = 4000) {
    return this.output.slice(-chars)
  }
}

/** The processes of one test run, stopped by id in the reverse order of their start. */
export class ProcessSet {
  constructor() {
    this.children = []
  }

  /**
   * Starts `command` with `args`. Options: env (the whole environment), cwd,
   * name (for messages), log (a file for its output), stdin: 'pipe' (default)
   * or 'ignore'.
   */
  start(command, args, { env = process.env, cwd, name = command, log, stdin = 'pipe' } = {}) {
    const proc = spawn(command, args, { env, cwd, stdio: [stdin, 'pipe', 'pipe'], detached: false })
    // A child that ends while the test still writes to it must not end the test.
    proc.stdin?.on('error', () => {})
    const child = new Child(name, proc, log)
    this.children.push(child)
    return child
  }

  /**
   * Stops one child: `signal` (SIGTERM), then SIGKILL when it is still running
   * after `graceMs`. Resolves with its exit status.
   */
  async stop(child, { signal = 'SIGTERM', graceMs = 10_000 } = {}) {
    if (child.running) {
      child.signal(signal)
      if ((await child.waitExit(graceMs)) === null) {
        child.signal('SIGKILL')
      }
    }
    return child.exited
  }

  /** Stops every child still running, the last started first. */
  async stopAll(options) {
    for (const child of [...this.children].reverse()) await this.stop(child, options)
  }
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

/**
 * A wait that bounds how long a correct run may take, stretched by
 * VARROWICK_WAIT_SCALE: the build under AddressSanitizer sets it (its
 * programs run several times slower), elsewhere it is 1. The bounds are
 * what a loaded 2-core machine may need, never a period the program keeps.
 */
export function scaled(ms) {
  const factor = Number(process.env.VARROWICK_WAIT_SCALE ?? 1)
  return Number.isFinite(factor) && factor > 1 ? ms * factor : ms
}

/** The default bound of a wait for something that must come. */
export const WAIT_MS = 30_000

/** Polls `read` until `ok(value)`; the value, or an error naming `what` at the (scaled) deadline. */
export async function until(read, ok, what, { timeoutMs = WAIT_MS, everyMs = 50 } = {}) {
  timeoutMs = scaled(timeoutMs)
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      last = await read()
      if (ok(last)) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > deadline) {
      const shown = last instanceof Error ? last.message : JSON.stringify(last)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${shown})`)
    }
    await sleep(everyMs)
  }
}

export { sleep }
