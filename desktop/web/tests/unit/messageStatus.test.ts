import { describe, expect, it } from 'vitest'
import { isKnownStatus, MESSAGE_STATUSES, OPEN_STATUSES, readStatus, statusText, TERMINAL_STATUSES } from '../../src/lib/messageStatus'
import { fileStatusText } from '../../src/lib/transferDetails'

describe('reading a status', () => {
  it('reads every name the backend writes as itself', () => {
    for (const name of MESSAGE_STATUSES) expect(readStatus(name)).toBe(name)
  })

  // A text of an older or newer backend is kept: the message stays, in no
  // group, and the details show the text as it came.
  it.each([
    ['archived', 'archived'],
    ['Completed', 'Completed'],
    ['toString', 'toString'],
    ['', ''],
    [7, ''],
    [undefined, ''],
  ])('%j is an unknown status with the text %j', (value, text) => {
    const status = readStatus(value)
    expect(isKnownStatus(status)).toBe(false)
    expect(statusText(status)).toBe(text)
    expect(TERMINAL_STATUSES.has(status) || OPEN_STATUSES.has(status)).toBe(false)
    expect(fileStatusText(status, 'incoming')).toEqual({ text })
  })
})
