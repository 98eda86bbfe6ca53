import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { AVATAR_GRADIENTS, MAX_CUSTOM_AVATAR_TEXT, avatarGradient, avatarInitial, contactDisplayName, peerAvatarSrc, stringHash } from '../../src/lib/avatar'
import { CROP_SIZE, clampCrop, dragTo, initialCrop, sliderZoom, sourceSquare, wheelZoom } from '../../src/lib/avatarCrop'
import { BUILTIN_AVATARS } from '../../src/assets/builtinAvatars'
import { useAvatarStore } from '../../src/stores/avatar'
import { makeScriptedBridge } from './scriptedBridge'

const pictures = Array.from({ length: 30 }, (_, i) => `pic${i + 1}`)

describe('stringHash and avatarGradient', () => {
  it.each<[string, number]>([
    ['', 0],
    ['a', 97],
    ['abc', 96354],
    // wraps to a signed 32-bit value at every step, then takes the magnitude
    ['device_0123456789abcdef', Math.abs([...'device_0123456789abcdef'].reduce((h, c) => (Math.imul(h, 31) + c.charCodeAt(0)) | 0, 0))],
    ['polygenelubricants', 2147483648],
  ])('hash of %j is %i', (text, hash) => {
    expect(stringHash(text)).toBe(hash)
  })

  it('picks the palette entry of hash mod 10, the same for the same key', () => {
    expect(avatarGradient('abc')).toEqual(['#22d3ee', '#3b82f6'])
    expect(avatarGradient('')).toEqual(AVATAR_GRADIENTS[0])
    expect(avatarGradient('polygenelubricants')).toEqual(AVATAR_GRADIENTS[8])
    expect(avatarGradient('device_x')).toBe(avatarGradient('device_x'))
  })
})

describe('peerAvatarSrc', () => {
  const b64 = '/9j/4AAQSkZJRgABAQ=='
  it.each<[string | null | undefined, string | null]>([
    [null, null],
    [undefined, null],
    ['', null],
    ['builtin:1', 'pic1'],
    ['builtin:7', 'pic7'],
    ['builtin:30', 'pic30'],
    ['builtin:07x', 'pic7'],
    ['builtin:0', null],
    ['builtin:31', null],
    ['builtin:', null],
    ['builtin:x7', null],
    ['custom', null],
    ['custom:', null],
    [`custom:${b64}`, `data:image/jpeg;base64,${b64}`],
    ['custom:abc', null],
    ['custom:not base64!', null],
    ['custom:AAAA"onerror="x', null],
    [`custom:${'A'.repeat(MAX_CUSTOM_AVATAR_TEXT)}`, `data:image/jpeg;base64,${'A'.repeat(MAX_CUSTOM_AVATAR_TEXT)}`],
    [`custom:${'A'.repeat(MAX_CUSTOM_AVATAR_TEXT + 4)}`, null],
    ['file:custom_avatar.png', null],
  ])('%j gives %j', (text, src) => {
    expect(peerAvatarSrc(text, pictures)).toBe(src)
  })

  it('the built-in set has 30 pictures, 7 of them inline', () => {
    expect(BUILTIN_AVATARS).toHaveLength(30)
    const inline = BUILTIN_AVATARS.flatMap((src, i) => (src.startsWith('data:image/png;base64,') ? [i + 1] : []))
    expect(inline).toEqual([11, 12, 13, 15, 18, 19, 30])
    expect(BUILTIN_AVATARS[6]).toMatch(/avatar_7\b.*\.png$/)
    expect(peerAvatarSrc('builtin:7')).toBe(BUILTIN_AVATARS[6])
  })
})

describe('contactDisplayName and avatarInitial', () => {
  it.each([
    [{ remark: 'Boss', nickname: 'nick', name: 'host' }, 'Boss', 'B'],
    [{ remark: '', nickname: 'nick', name: 'host' }, 'nick', 'N'],
    [{ remark: null, nickname: null, name: 'host' }, 'host', 'H'],
    [{ name: 'émile' }, 'émile', 'É'],
    [{ remark: null, nickname: '', name: '' }, '', '?'],
    [{ name: '😀x' }, '😀x', '\ud83d'],
  ])('%j shows %j with the initial %j', (device, name, initial) => {
    expect(contactDisplayName(device)).toBe(name)
    expect(avatarInitial(contactDisplayName(device))).toBe(initial)
  })
})

describe('crop math', () => {
  it('a 4000 x 3000 photo opens with the short side filling the square, centred', () => {
    const c = initialCrop(4000, 3000)
    expect(c.scale).toBeCloseTo(280 / 3000)
    expect(c.minScale).toBe(c.scale)
    expect(c.y).toBe(0)
    expect(c.x).toBeCloseTo(-46.667, 2)
    const portrait = initialCrop(300, 600)
    expect([portrait.scale, portrait.x]).toEqual([280 / 300, 0])
    expect(portrait.y).toBeCloseTo(-140)
  })

  it('clamps so that the image always covers the square', () => {
    const c = initialCrop(4000, 3000)
    expect(clampCrop({ ...c, x: 10, y: 10 })).toMatchObject({ x: 0, y: 0 })
    const far = clampCrop({ ...c, x: -1000, y: -1000 })
    expect(far.x).toBeCloseTo(CROP_SIZE - 4000 * c.scale)
    expect(far.y).toBeCloseTo(0)
    expect(dragTo(c, c.x, c.y, 500, -500)).toMatchObject({ x: 0, y: 0 })
  })

  it('zooms by fixed wheel steps about the square centre, bounded to one to five times', () => {
    const c = initialCrop(4000, 3000)
    expect(wheelZoom(c, 120)).toEqual(c) // already at the smallest scale
    const inOnce = wheelZoom(c, -3)
    expect(inOnce.scale).toBeCloseTo(c.scale + 0.05)
    const ratio = inOnce.scale / c.scale
    expect(inOnce.x).toBeCloseTo(140 - (140 - c.x) * ratio)
    expect(inOnce.y).toBeCloseTo(140 - (140 - c.y) * ratio)
    expect(wheelZoom(c, 0).scale).toBeCloseTo(c.scale + 0.05)
    let z = c
    for (let i = 0; i < 100; i++) z = wheelZoom(z, -1)
    expect(z.scale).toBeCloseTo(c.minScale * 5)
    expect(wheelZoom(inOnce, 1).scale).toBeCloseTo(c.scale)
  })

  it('the slider keeps the corner, then clamps; the saved square follows x, y and scale', () => {
    const c = { ...initialCrop(1000, 1000), x: 0, y: 0 }
    const zoomed = sliderZoom(c, c.minScale * 2)
    expect(zoomed).toMatchObject({ x: 0, y: 0, scale: 0.56 })
    const moved = dragTo(zoomed, 0, 0, -140, -280)
    const square = sourceSquare(moved)
    expect([square.sx, square.sy, square.side].map(Math.round)).toEqual([250, 500, 500])
    expect(sliderZoom(moved, moved.minScale).x).toBe(0)
  })
})

describe('avatar store', () => {
  const fake = makeScriptedBridge()
  beforeAll(() => {
    ;(globalThis as Record<string, unknown>).__varrowickFakeBridge = fake.bridge
  })
  beforeEach(() => {
    setActivePinia(createPinia())
    fake.reset()
  })
  const writes = () => fake.callsOf('set_setting_value').map((c) => [c.args.key, c.args.value])

  it('on a first start picks a random picture from 1 to 30 and stores it, type first', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.999)
    fake.on('get_setting_value', () => '')
    const s = useAvatarStore()
    await s.load()
    expect(writes()).toEqual([
      ['avatar_type', 'builtin'],
      ['avatar_value', '30'],
    ])
    expect(s.myAvatarUrl).toBe(BUILTIN_AVATARS[29])
    expect(s.loaded).toBe(true)
    await s.load()
    expect(fake.callsOf('get_setting_value')).toHaveLength(2)
    vi.restoreAllMocks()
  })

  it.each<[Record<string, string>, string | null, number | 'custom', string]>([
    [{ avatar_type: 'builtin', avatar_value: '7' }, null, 7, 'builtin'],
    [{ avatar_type: 'builtin', avatar_value: '31' }, null, 1, 'builtin'],
    [{ avatar_type: 'builtin', avatar_value: 'x' }, null, 1, 'builtin'],
    [{ avatar_type: 'custom', avatar_value: 'custom_avatar.png' }, 'iVBORw0K', 'custom', 'custom'],
    // the custom file is gone: picture 1 for this run, the settings stay
    [{ avatar_type: 'custom', avatar_value: 'custom_avatar.png' }, 'ERR', 1, 'builtin'],
    // an empty reply leaves no custom picture: picture 1
    [{ avatar_type: 'custom', avatar_value: 'custom_avatar.png' }, '', 1, 'custom'],
  ])('stored %j with the custom file %j shows %j', async (stored, custom, shown, type) => {
    fake.on('get_setting_value', ({ key }) => stored[key as string] ?? '')
    fake.on('load_custom_avatar', () => (custom === 'ERR' ? Promise.reject('No such file') : custom))
    const s = useAvatarStore()
    await s.load()
    expect(s.myAvatarUrl).toBe(shown === 'custom' ? `data:image/png;base64,${custom}` : BUILTIN_AVATARS[shown - 1])
    expect(s.avatarType).toBe(type)
    expect(writes()).toEqual([])
    if (custom !== null) expect(fake.callsOf('load_custom_avatar')[0].args).toEqual({ filename: 'custom_avatar.png' })
  })

  it('a failed settings read keeps picture 1 and writes nothing', async () => {
    fake.on('get_setting_value', () => Promise.reject('database is locked'))
    const s = useAvatarStore()
    await s.load()
    expect([s.myAvatarUrl, s.loaded, writes()]).toEqual([BUILTIN_AVATARS[0], true, []])
  })

  it('setBuiltin shows the choice at once and writes the type, then the value', async () => {
    const s = useAvatarStore()
    const done = s.setBuiltin(12)
    expect(s.myAvatarUrl).toBe(BUILTIN_AVATARS[11])
    await done
    expect(writes()).toEqual([
      ['avatar_type', 'builtin'],
      ['avatar_value', '12'],
    ])
  })
})
