// The unread total shown on the dock badge and the tray: counts of contacts
// only, leaving out muted and hidden devices.

import type { ContactEntry } from './records'

export function unreadTotal(counts: Readonly<Record<string, unknown>>, contacts: readonly ContactEntry[]): number {
  let total = 0
  for (const { device } of contacts) {
    if (device.is_hidden || device.is_muted) continue
    const count = counts[device.id]
    if (typeof count === 'number' && Number.isFinite(count)) total += count
  }
  return total
}
