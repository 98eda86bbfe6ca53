// STAND-IN until the shared avatar helpers land: draws a device as a tile in a
// colour chosen from its id with the first letter of its name, or as its custom
// picture. Replace with the avatar module's helpers when they are available.

import type { DeviceInfo } from '../../lib/records'

const GRADIENTS = ['#60a5fa', '#34d399', '#f472b6', '#fbbf24', '#a78bfa', '#f87171', '#22d3ee', '#fb923c']

export function contactDisplayName(device: Pick<DeviceInfo, 'remark' | 'nickname' | 'name'>): string {
  return device.remark || device.nickname || device.name
}

export function peerAvatarSrc(avatar: string | null | undefined): string | null {
  if (typeof avatar === 'string' && avatar.startsWith('custom:') && avatar.length > 7) {
    return `data:image/jpeg;base64,${avatar.slice(7)}`
  }
  return null
}

export function avatarInitial(name: string): string {
  return (Array.from(name.trim())[0] ?? '?').toUpperCase()
}

export function avatarColour(id: string): string {
  let hash = 0
  for (const ch of id) hash = (hash * 31 + ch.codePointAt(0)!) >>> 0
  return GRADIENTS[hash % GRADIENTS.length]
}
