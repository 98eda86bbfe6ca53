// Display rules of the contact and self profile cards.

/** The platform text with its first letter upper-cased ("macos" -> "Macos"). */
export function platformLabel(platform: string | null | undefined): string {
  if (!platform) return ''
  return platform.charAt(0).toUpperCase() + platform.slice(1)
}

/** Longer than 24 characters: the first 12, "…" and the last 8. */
export function shortFingerprint(fingerprint: string): string {
  return fingerprint.length > 24 ? `${fingerprint.slice(0, 12)}…${fingerprint.slice(-8)}` : fingerprint
}

/** A remark as stored: trimmed, null when nothing is left. */
export function remarkToSave(text: string): string | null {
  const trimmed = text.trim()
  return trimmed === '' ? null : trimmed
}

export const REMARK_MAX = 32
export const SELF_CARD_WIDTH = 380
export const SELF_CARD_HEIGHT = 300
const EDGE = 8

/** Where the self card opens at an anchor: moved left and up so that it fits, never above 8 px. */
export function selfCardPosition(anchor: { x: number; y: number }, innerWidth: number, innerHeight: number): { left: number; top: number } {
  let { x, y } = anchor
  if (x + SELF_CARD_WIDTH > innerWidth - EDGE) x = innerWidth - SELF_CARD_WIDTH - EDGE
  if (y + SELF_CARD_HEIGHT > innerHeight - EDGE) y = Math.max(EDGE, innerHeight - SELF_CARD_HEIGHT - EDGE)
  return { left: x, top: y }
}
