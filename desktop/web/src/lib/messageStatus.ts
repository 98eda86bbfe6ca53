// The message statuses, by the names the backend stores and announces them
// under, and the groups of them the page acts on. The page shows the status
// the backend gives a message; these groups only decide what a card offers.
//
// Every status text from the backend is read once, where it enters the page
// (readStatus), so that each comparison the page makes is checked against the
// names below. A text none of them is, from an older or newer backend, is kept
// as an unknown status that carries the text: the message stays shown, in no
// group, and its text is what the details show.

/** Every status a message row can hold, one per line. */
export const MESSAGE_STATUSES = [
  'sent',
  'delivered',
  'sending',
  'accepted',
  'pending_accept',
  'received',
  'transferring',
  'paused_local',
  'paused_peer',
  'paused_network_unstable',
  'completed',
  'failed',
  'cancelled',
  'cancelled_by_peer',
  'rejected',
  'interrupted',
  'expired',
  'recalled',
] as const

export type KnownStatus = (typeof MESSAGE_STATUSES)[number]

const UNKNOWN_PREFIX = 'unknown:'

/** A status text the page has no name for, kept as it came. */
export type UnknownStatus = `${typeof UNKNOWN_PREFIX}${string}`

export type MessageStatus = KnownStatus | UnknownStatus

const KNOWN: ReadonlySet<string> = new Set(MESSAGE_STATUSES)

export const isKnownStatus = (status: MessageStatus): status is KnownStatus => KNOWN.has(status)

/** The status a text from the backend names, else an unknown status that carries the text
 *  (the empty text for a value that is no text). */
export function readStatus(text: unknown): MessageStatus {
  const value = typeof text === 'string' ? text : ''
  return KNOWN.has(value) ? (value as KnownStatus) : `${UNKNOWN_PREFIX}${value}`
}

/** The text the backend gave the status. */
export const statusText = (status: MessageStatus): string => (isKnownStatus(status) ? status : status.slice(UNKNOWN_PREFIX.length))

type Group = readonly KnownStatus[]
const asSet = (statuses: Group): ReadonlySet<MessageStatus> => new Set(statuses)

const badEnds: Group = ['failed', 'cancelled', 'cancelled_by_peer', 'interrupted', 'rejected']
const paused: Group = ['paused_local', 'paused_peer', 'paused_network_unstable']

/** A transfer that stopped short of its end, for good or until a retry. */
export const BAD_END_STATUSES = asSet(badEnds)

// The statuses the backend never writes over (completed, failed, both
// cancels, rejected, expired, recalled) and "interrupted", which only a retry
// resumes. Kept one literal list: a core test reads it and compares it with
// the backend's table.
const terminal: Group = ['completed', 'failed', 'cancelled', 'cancelled_by_peer', 'rejected', 'expired', 'recalled', 'interrupted']

/** A transfer that is over: its live entry is finished. */
export const TERMINAL_STATUSES = asSet(terminal)

/** A transfer that waits on an answer or runs, a resumed receive too. */
export const OPEN_STATUSES = asSet(['pending_accept', 'accepted', 'sending', 'received', 'transferring'])

/** A transfer held by a pause, of either side or of the network. */
export const PAUSED_STATUSES = asSet(paused)

/** A card of these shows no progress block. */
export const NO_PROGRESS_STATUSES = asSet(['cancelled', 'cancelled_by_peer', 'failed', 'completed', 'rejected', ...paused])

/** A message of these opens no context menu: its offer is still being answered. */
export const NO_MENU_STATUSES = asSet(['sending', 'pending_accept', 'received'])
