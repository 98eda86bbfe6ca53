import { afterEach, describe, expect, it, vi } from 'vitest'
import { sendDraft, type FileInfo, type SendDeps, type SentFile } from '../../src/lib/sendDraft'
import type { PendingEntry } from '../../src/lib/pendingEntries'
import type { ChatMessage } from '../../src/lib/records'
import { device } from './fixtures'

const entry = (id: string, extra: Partial<PendingEntry> = {}): PendingEntry => ({
  id,
  path: `/home/u/${id}`,
  name: id,
  size: 10,
  isFolder: false,
  ...extra,
})

/** A routine's surroundings that record what it does. */
function world(options: { draft?: string; staged?: PendingEntry[]; sessionId?: string } = {}) {
  const log: string[] = []
  const state = {
    draft: options.draft ?? '',
    staged: new Map<string, PendingEntry[]>([['peer', options.staged ?? []]]),
    shown: 'peer',
    messages: [] as ChatMessage[],
    errors: [] as string[],
    flags: { sending: false, filesInFlight: false },
    connects: 0,
  }
  const deps: SendDeps = {
    device: device('peer'),
    sessionId: options.sessionId ?? 's1',
    flags: state.flags,
    draft: () => state.draft,
    setDraft: (t) => (state.draft = t),
    takeQuote: () => null,
    staged: (id) => state.staged.get(id) ?? [],
    unstage: (id, entryId) =>
      state.staged.set(
        id,
        (state.staged.get(id) ?? []).filter((e) => e.id !== entryId),
      ),
    restage: (id, list) => state.staged.set(id, [...(state.staged.get(id) ?? []), ...list]),
    isShown: (id) => state.shown === id,
    sendText: vi.fn(async (sid: string, text: string) => void log.push(`text ${sid} ${text}`)),
    connect: vi.fn(async () => {
      state.connects++
      log.push('connect')
      return `s${1 + state.connects}`
    }),
    activate: vi.fn((sid: string, did: string) => void log.push(`activate ${sid} ${did}`)),
    quickFileInfo: vi.fn(async (path: string): Promise<FileInfo> => ({ name: path.split('/').pop()!, size: 99, is_dir: false })),
    sendFile: vi.fn(async (sid: string, path: string): Promise<SentFile> => {
      log.push(`file ${sid} ${path}`)
      return { message_id: `msg_${path}`, task_id: `task_${path}` }
    }),
    sendFolder: vi.fn(async (sid: string, path: string): Promise<SentFile> => {
      log.push(`folder ${sid} ${path}`)
      return { message_id: `msg_${path}`, task_id: `task_${path}` }
    }),
    messages: () => state.messages,
    addPlaceholders: (list) => (state.messages = [...state.messages, ...list]),
    removePlaceholder: (id) => (state.messages = state.messages.filter((m) => m.id !== id)),
    settlePlaceholder: (tempId, sent) => (state.messages = state.messages.map((m) => (m.id === tempId ? { ...m, id: sent.message_id } : m))),
    reload: vi.fn(async () => {
      log.push('reload')
      state.messages = []
    }),
    refreshSessions: vi.fn(async () => {}),
    scrollToBottom: () => {},
    showError: (t) => state.errors.push(t),
    clearError: () => {},
    texts: { textTooLong: 'too long', sendFailed: 'Send failed' },
    timeoutMs: 50,
  }
  return { deps, state, log }
}

afterEach(() => vi.useRealTimers())

describe('sendDraft', () => {
  it('sends the trimmed text first, then every staged entry at once, then reloads', async () => {
    const { deps, state, log } = world({ draft: '  hi  ', staged: [entry('a'), entry('d', { isFolder: true })] })
    await sendDraft(deps)
    expect(log).toEqual(['text s1 hi', 'file s1 /home/u/a', 'folder s1 /home/u/d', 'reload'])
    expect(state.draft).toBe('')
    expect(state.staged.get('peer')).toEqual([])
    expect(state.errors).toEqual([])
    expect(state.flags).toEqual({ sending: false, filesInFlight: false })
  })

  it('a failed text keeps the files staged and puts the draft back', async () => {
    const { deps, state, log } = world({ draft: ' hi ', staged: [entry('a'), entry('b')] })
    deps.sendText = vi.fn(async () => Promise.reject('IO error: broken pipe'))
    await sendDraft(deps)
    expect(log).toEqual([])
    expect(state.draft).toBe(' hi ')
    expect(state.staged.get('peer')!.map((e) => e.id)).toEqual(['a', 'b'])
    expect(state.errors).toEqual(['IO error: broken pipe'])
    expect(state.flags.sending).toBe(false)
  })

  it('"not ready" on the text reconnects once and retries with the new session', async () => {
    const { deps, log } = world({ draft: 'hi' })
    let first = true
    deps.sendText = vi.fn(async (sid: string) => {
      log.push(`text ${sid}`)
      if (first) {
        first = false
        throw 'Session not ready'
      }
    })
    await sendDraft(deps)
    expect(log).toEqual(['text s1', 'connect', 'activate s2 peer', 'text s2'])
  })

  it('"not ready" on two files gives one reconnect and one retry per entry', async () => {
    const { deps, state, log } = world({ staged: [entry('a'), entry('b')] })
    const tries = new Map<string, number>()
    deps.sendFile = vi.fn(async (sid: string, path: string) => {
      log.push(`file ${sid} ${path}`)
      const n = (tries.get(path) ?? 0) + 1
      tries.set(path, n)
      if (n === 1) throw 'Not ready yet'
      return { message_id: 'm' + path, task_id: 't' + path }
    })
    await sendDraft(deps)
    expect(state.connects).toBe(2)
    expect(log.filter((l) => l.startsWith('file'))).toEqual(['file s1 /home/u/a', 'file s1 /home/u/b', 'file s2 /home/u/a', 'file s3 /home/u/b'])
    expect(state.errors).toEqual([])
  })

  it('a definitely failed file is staged again with the first error text; its placeholder goes', async () => {
    const { deps, state } = world({ staged: [entry('a'), entry('b'), entry('c')] })
    let placeholders: ChatMessage[] = []
    deps.addPlaceholders = (list) => {
      placeholders = list
      state.messages = [...list]
    }
    deps.reload = async () => {} // keeps the list, to see what the routine left in it
    deps.sendFile = vi.fn(async (_sid: string, path: string) => {
      if (path.endsWith('b')) throw 'Device unreachable: refused'
      if (path.endsWith('c')) throw ''
      return { message_id: 'msg_a', task_id: 'task_a' }
    })
    await sendDraft(deps)
    expect(placeholders.map((p) => p.id)).toEqual([
      expect.stringMatching(/^temp_\d+_0_[0-9a-z]{6}$/),
      expect.stringMatching(/^temp_\d+_1_[0-9a-z]{6}$/),
      expect.stringMatching(/^temp_\d+_2_[0-9a-z]{6}$/),
    ])
    expect(placeholders[0]).toMatchObject({ msg_type: 'file', status: 'pending_accept', direction: 'outgoing', session_id: 's1' })
    expect(placeholders[0].payloadParsed).toEqual({ file_name: 'a', file_size: 10, task_id: placeholders[0].id, source_path: '/home/u/a' })
    expect(state.messages.map((m) => m.id)).toEqual(['msg_a'])
    expect(state.staged.get('peer')!.map((e) => e.id)).toEqual(['b', 'c'])
    expect(state.errors).toEqual(['Device unreachable: refused'])
  })

  it('a file past the time limit is not staged again; its late reply gives the placeholder its ids', async () => {
    const { deps, state } = world({ staged: [entry('slow')] })
    let answer!: (v: SentFile) => void
    deps.sendFile = vi.fn(() => new Promise<SentFile>((r) => (answer = r)))
    const reloads = vi.fn(async () => {})
    deps.reload = reloads
    await sendDraft(deps)
    expect(state.staged.get('peer')).toEqual([])
    expect(state.errors).toEqual([])
    expect(state.messages).toHaveLength(1)
    expect(state.messages[0].status).toBe('pending_accept')
    expect(state.flags).toEqual({ sending: false, filesInFlight: false })
    answer({ message_id: 'msg_late', task_id: 'task_late' })
    await vi.waitFor(() => expect(reloads).toHaveBeenCalledTimes(2))
    expect(state.messages.map((m) => m.id)).toEqual(['msg_late'])
    expect(deps.sendFile).toHaveBeenCalledTimes(1)
  })

  it('a timed-out file that later fails for good is staged again with its error', async () => {
    const { deps, state } = world({ staged: [entry('slow')] })
    let fail!: (e: unknown) => void
    deps.sendFile = vi.fn(() => new Promise<SentFile>((_, reject) => (fail = reject)))
    await sendDraft(deps)
    expect(state.staged.get('peer')).toEqual([])
    fail('IO error: gone')
    await vi.waitFor(() => expect(state.staged.get('peer')!.map((e) => e.id)).toEqual(['slow']))
    expect(state.errors).toEqual(['IO error: gone'])
    expect(state.messages).toEqual([])
  })

  it('a failed session step stages every entry again and clears both flags', async () => {
    const { deps, state } = world({ sessionId: '', staged: [entry('a'), entry('b')] })
    deps.connect = vi.fn(async () => Promise.reject(new Error('Device unreachable: timeout')))
    await sendDraft(deps)
    expect(state.staged.get('peer')!.map((e) => e.id)).toEqual(['a', 'b'])
    expect(state.errors).toEqual(['Device unreachable: timeout'])
    expect(state.flags).toEqual({ sending: false, filesInFlight: false })
  })

  it('stays with its own device when another contact is shown meanwhile', async () => {
    const { deps, state, log } = world({ draft: 'hi', sessionId: '', staged: [entry('a')] })
    state.staged.set('other', [entry('o')])
    deps.sendText = vi.fn(async (sid: string) => {
      log.push(`text ${sid}`)
      state.shown = 'other'
    })
    await sendDraft(deps)
    // Its own reconnect made s2 active while its device was shown; after the switch nothing is activated.
    expect(log).toEqual(['connect', 'activate s2 peer', 'text s2', 'file s2 /home/u/a', 'reload'])
    expect(state.staged.get('other')!.map((e) => e.id)).toEqual(['o'])
    expect(state.messages).toEqual([])
  })

  it('sizes: a folder still being sized takes the answered size; a failed info gives no placeholder', async () => {
    const { deps } = world({ staged: [entry('d', { isFolder: true, sizeComputing: true, size: 1 }), entry('x')] })
    deps.quickFileInfo = vi.fn(async (path: string) => {
      if (path.endsWith('x')) throw 'gone'
      return { name: 'd', size: 4096, is_dir: true }
    })
    let added: ChatMessage[] = []
    deps.addPlaceholders = (list) => (added = list)
    await sendDraft(deps)
    expect(added.map((p) => p.payloadParsed)).toEqual([{ file_name: 'd', file_size: 4096, task_id: added[0].id, source_path: '/home/u/d', is_folder: true }])
    expect(deps.sendFile).toHaveBeenCalledTimes(1)
    expect(deps.sendFolder).toHaveBeenCalledTimes(1)
  })

  it('stops: nothing to send, a running routine, a trimmed draft over 5,000', async () => {
    const empty = world({ draft: '   ' })
    await sendDraft(empty.deps)
    expect(empty.deps.sendText).not.toHaveBeenCalled()

    const busy = world({ draft: 'x' })
    busy.state.flags.sending = true
    await sendDraft(busy.deps)
    expect(busy.deps.sendText).not.toHaveBeenCalled()

    const long = world({ draft: 'x'.repeat(5001) })
    await sendDraft(long.deps)
    expect(long.state.errors).toEqual(['too long'])
    expect(long.state.draft).toHaveLength(5001)
    expect(long.deps.sendText).not.toHaveBeenCalled()
  })

  it('the quote goes with the text only and is dropped either way', async () => {
    const quote = { message_id: 'q', author: 'A', type: 'text', preview: 'p' }
    const withText = world({ draft: 'reply' })
    withText.deps.takeQuote = vi.fn(() => quote)
    await sendDraft(withText.deps)
    expect(withText.deps.sendText).toHaveBeenCalledWith('s1', 'reply', quote)

    const filesOnly = world({ staged: [entry('a')] })
    filesOnly.deps.takeQuote = vi.fn(() => quote)
    await sendDraft(filesOnly.deps)
    expect(filesOnly.deps.takeQuote).toHaveBeenCalledTimes(1)
    expect(filesOnly.deps.sendText).not.toHaveBeenCalled()
  })
})
