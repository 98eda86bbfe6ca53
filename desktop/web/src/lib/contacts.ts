// The contact list: discovered devices (online) and recent devices (offline)
// merged by id, online first, then by name in the web view's locale-aware order.

import type { ContactEntry, DeviceInfo } from './records'

export function mergeContacts(
  discovered: readonly DeviceInfo[],
  recent: readonly DeviceInfo[],
  compare: (a: string, b: string) => number = (a, b) => a.localeCompare(b),
): ContactEntry[] {
  const byId = new Map<string, ContactEntry>()
  for (const device of discovered) if (!byId.has(device.id)) byId.set(device.id, { device, isOnline: true })
  for (const device of recent) if (!byId.has(device.id)) byId.set(device.id, { device, isOnline: false })
  return [...byId.values()].sort((a, b) => {
    if (a.isOnline !== b.isOnline) return a.isOnline ? -1 : 1
    return compare(String(a.device.name ?? ''), String(b.device.name ?? ''))
  })
}
