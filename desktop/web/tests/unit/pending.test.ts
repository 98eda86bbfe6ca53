import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { usePendingStore } from '../../src/stores/pending'
import { newPendingId, type PendingEntry } from '../../src/lib/pendingEntries'

const entry = (id: string): PendingEntry => ({ id, path: `/p/${id}`, name: id, size: 1, isFolder: false })

describe('pending store', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('keeps each conversation apart; an emptied list leaves the map', () => {
    const store = usePendingStore()
    store.add('A', [entry('1'), entry('2')])
    store.add('B', [entry('3')])
    store.add('A', [])
    expect(store.get('A').map((e) => e.id)).toEqual(['1', '2'])
    expect(store.get('C')).toEqual([])
    store.remove('A', '1')
    store.remove('A', '2')
    expect('A' in store.map).toBe(false)
    store.clear('B')
    expect(store.map).toEqual({})
  })

  it('size and thumbnail are written by entry id; a removed entry is not found', () => {
    const store = usePendingStore()
    store.add('A', [{ ...entry('f'), isFolder: true, sizeComputing: true }])
    const before = store.map
    store.setSize('A', 'f', 4096)
    expect(store.map).not.toBe(before)
    expect(store.get('A')[0]).toMatchObject({ size: 4096, sizeComputing: false })
    store.setThumbnail('A', 'f', 'data:image/jpeg;base64,AA==')
    expect(store.get('A')[0].thumbnail).toBe('data:image/jpeg;base64,AA==')
    store.remove('A', 'f')
    store.setSize('A', 'f', 1)
    expect(store.map).toEqual({})
  })

  it('ids: "pending_", the time and 6 base-36 characters', () => {
    expect(newPendingId(1700000000000, () => 0.5)).toBe('pending_1700000000000_iiiiii')
    expect(newPendingId()).toMatch(/^pending_\d+_[0-9a-z]{6}$/)
  })
})
