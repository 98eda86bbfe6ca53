// Limits of the composer: the draft's length, the remaining-count hint and
// the input's stored height.

export const DRAFT_LIMIT = 5000
export const COUNTER_FROM = 4500
export const COUNTER_RED_AT = 100
export const INPUT_HEIGHT = { initial: 72, min: 48, max: 400 } as const
export const INPUT_HEIGHT_KEY = 'chat.inputHeight'

/** A draft that grows past the limit is never thrown away: the text before the change
 *  comes back when it fits, else the new text cut at the limit. Lengths in UTF-16 units. */
export function limitDraft(previous: string, next: string): { draft: string; tooLong: boolean } {
  if (next.length <= DRAFT_LIMIT) return { draft: next, tooLong: false }
  return { draft: previous.length <= DRAFT_LIMIT ? previous : next.slice(0, DRAFT_LIMIT), tooLong: true }
}

/** The characters left, shown from 4,500 on; red at 100 or fewer. */
export function draftCounter(length: number): { left: number; red: boolean } | null {
  if (length < COUNTER_FROM) return null
  const left = DRAFT_LIMIT - length
  return { left, red: left <= COUNTER_RED_AT }
}

export function clampInputHeight(height: number): number {
  return Math.min(INPUT_HEIGHT.max, Math.max(INPUT_HEIGHT.min, height))
}

/** The stored height: missing, not a whole number, or 0 reads as 72; then clamped. */
export function parseInputHeight(stored: string | null): number {
  const value = stored !== null && /^\s*-?\d+\s*$/.test(stored) ? Number(stored) : 0
  return clampInputHeight(value === 0 ? INPUT_HEIGHT.initial : value)
}
