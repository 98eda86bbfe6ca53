import { describe, expect, it } from 'vitest'
import { base64ToBytes, bytesToBase64 } from '../../src/lib/base64'
import { parseQuitCount, quitMessage } from '../../src/lib/quitConfirm'

describe('base64', () => {
  it.each([
    [[], ''],
    [[0], 'AA=='],
    [[0, 255], 'AP8='],
    [[0, 255, 16], 'AP8Q'],
    [[251, 255, 191], '+/+/'],
  ])('%j <-> %s', (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text)
    expect(base64ToBytes(text)).toEqual(new Uint8Array(bytes))
  })

  it('round-trips more bytes than one conversion chunk', () => {
    const bytes = new Uint8Array(100_003).map((_, i) => (i * 7) & 0xff)
    expect(Buffer.from(base64ToBytes(bytesToBase64(bytes))).equals(Buffer.from(bytes))).toBe(true)
  })

  it('refuses text that is not Base64', () => {
    expect(() => base64ToBytes('**')).toThrow()
  })
})

describe('quit confirmation', () => {
  it.each<[unknown, number | null]>([
    [2, 2],
    [0, 0],
    [1.5, null],
    [-1, null],
    ['2', null],
    [null, null],
    [{ count: 2 }, null],
  ])('payload %j gives the count %j', (payload, count) => {
    expect(parseQuitCount(payload)).toBe(count)
  })

  it('names the count in the fixed text', () => {
    expect(quitMessage(2)).toBe('有 2 个文件/文件夹正在传输，退出后会中断传输。')
  })
})
