// Time separators of the message list: where one starts and what it reads.
// Labels are written the Chinese way (24-hour time, month/day) whatever the
// interface language, in local time.

export const SEPARATOR_GAP_MS = 5 * 60 * 1000

function timeOf(createdAt: string | undefined): number | null {
  if (!createdAt) return null
  const ms = Date.parse(createdAt)
  return Number.isNaN(ms) ? null : ms
}

/** A separator goes before the first message and before one created more than
 *  5 minutes after its predecessor; an unreadable time gives none. */
export function startsSeparator(createdAt: string, previousCreatedAt: string | undefined): boolean {
  const time = timeOf(createdAt)
  if (time === null) return false
  if (previousCreatedAt === undefined) return true
  const previous = timeOf(previousCreatedAt)
  return previous !== null && time - previous > SEPARATOR_GAP_MS
}

const two = (n: number) => String(n).padStart(2, '0')

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
}

/** "HH:mm" today, "<yesterday> HH:mm" yesterday, else "M/D HH:mm"; empty for an unreadable time. */
export function separatorLabel(createdAt: string, now: Date, yesterdayWord: string): string {
  const time = timeOf(createdAt)
  if (time === null) return ''
  const date = new Date(time)
  const clock = `${two(date.getHours())}:${two(date.getMinutes())}`
  if (sameDay(date, now)) return clock
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1)
  if (sameDay(date, yesterday)) return `${yesterdayWord} ${clock}`
  return `${date.getMonth() + 1}/${date.getDate()} ${clock}`
}
