// Writes of one key run one after another, so the last change is the last
// write; a write that a newer one has superseded before its turn is skipped.

export type Write<T> = (value: T) => Promise<void>

export function makeWriteQueue() {
  const tails = new Map<string, Promise<void>>()
  const latest = new Map<string, number>()
  let nextTicket = 0

  /** Resolves when this write is done or skipped; never rejects (the write handles its failure). */
  function enqueue<T>(key: string, value: T, write: Write<T>): Promise<void> {
    const ticket = ++nextTicket
    latest.set(key, ticket)
    const run = async () => {
      if (latest.get(key) !== ticket) return
      await write(value)
    }
    // An idle key writes at once; a busy one after the write before it.
    const previous = tails.get(key)
    const tail: Promise<void> = (previous ? previous.then(run) : run()).catch(() => {})
    tails.set(key, tail)
    void tail.then(() => {
      if (tails.get(key) === tail) tails.delete(key)
    })
    return tail
  }

  return { enqueue }
}
