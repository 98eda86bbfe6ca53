// The message statuses, by the names the backend stores and announces them
// under, and the groups of them the page acts on. The page shows the status
// the backend gives a message; these groups only decide what a card offers.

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

export type MessageStatus = (typeof MESSAGE_STATUSES)[number]

type Group = readonly MessageStatus[]
const asSet = (statuses: Group): ReadonlySet<string> => new Set(statuses)

const badEnds: Group = ['failed', 'cancelled', 'cancelled_by_peer', 'interrupted', 'rejected']
const paused: Group = ['paused_local', 'paused_peer', 'paused_network_unstable']

/** A transfer that stopped short of its end, for good or until a retry. */
export const BAD_END_STATUSES = asSet(badEnds)

/** A transfer that is over: its live entry is finished. */
export const TERMINAL_STATUSES = asSet(['completed', ...badEnds])

/** A transfer that waits on an answer or runs. */
export const OPEN_STATUSES = asSet(['pending_accept', 'accepted', 'sending', 'received'])

/** A transfer held by a pause, of either side or of the network. */
export const PAUSED_STATUSES = asSet(paused)

/** A card of these shows no progress block. */
export const NO_PROGRESS_STATUSES = asSet(['cancelled', 'cancelled_by_peer', 'failed', 'completed', 'rejected', ...paused])

/** A message of these opens no context menu: its offer is still being answered. */
export const NO_MENU_STATUSES = asSet(['sending', 'pending_accept', 'received'])
