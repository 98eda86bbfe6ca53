// The contacts panel's message search: each change of the text restarts a
// 300 ms wait, then the trimmed text is sent. Every query carries a number;
// only the reply to the latest query is shown, so a slow reply to an earlier
// one never replaces a later result.

import { ref, watch, type Ref } from 'vue'
import { invoke } from '../ipc'
import type { SearchHit } from '../lib/contactsPanel'

export const SEARCH_DEBOUNCE_MS = 300
export const SEARCH_LIMIT = 20

export function useMessageSearch(text: Ref<string>) {
  const results = ref<SearchHit[]>([])
  const searching = ref(false)
  let timer: ReturnType<typeof setTimeout> | undefined
  let sequence = 0

  async function run(query: string, number: number): Promise<void> {
    try {
      const hits = await invoke<unknown>('search_messages', { query, limit: SEARCH_LIMIT })
      if (number !== sequence) return
      results.value = Array.isArray(hits) ? (hits as SearchHit[]) : []
    } catch (err) {
      if (number !== sequence) return
      console.error('Search failed:', err)
      results.value = []
    }
    searching.value = false
  }

  watch(text, (value) => {
    clearTimeout(timer)
    const number = ++sequence
    const query = value.trim()
    if (query === '') {
      results.value = []
      searching.value = false
      return
    }
    searching.value = true
    timer = setTimeout(() => void run(query, number), SEARCH_DEBOUNCE_MS)
  })

  function dispose(): void {
    clearTimeout(timer)
    sequence++
  }

  return { results, searching, dispose }
}
