// The pending quit: the shell cancels a quit while transfers are in flight and
// sends "quit-confirm-needed" with their count; the page asks the user and
// either drops the request or confirms it with `confirm_quit`.

import { ref } from 'vue'
import { invoke, listen, type Unlisten } from '../ipc'
import { QUIT_CONFIRM_NEEDED } from '../ipc/events'
import { parseQuitCount } from '../lib/quitConfirm'

export function useQuitConfirm() {
  /** Transfers reported by the last request; the dialog shows while it is not null. */
  const pendingCount = ref<number | null>(null)
  const confirming = ref(false)
  let unlisten: Unlisten | null = null
  let stopped = false

  async function start(): Promise<void> {
    try {
      const off = await listen(QUIT_CONFIRM_NEEDED, ({ payload }) => {
        const count = parseQuitCount(payload)
        if (count === null) console.warn('Ignored quit-confirm-needed with payload:', payload)
        else pendingCount.value = count
      })
      if (stopped) off()
      else unlisten = off
    } catch (err) {
      console.warn('Failed to listen for quit-confirm-needed:', err)
    }
  }

  function stop(): void {
    stopped = true
    unlisten?.()
    unlisten = null
  }

  /** "继续传输" and the backdrop: the transfers go on. */
  function keepTransferring(): void {
    pendingCount.value = null
  }

  /** "仍然退出": the shell quits; on failure the dialog stays. */
  async function quitAnyway(): Promise<void> {
    if (confirming.value) return
    confirming.value = true
    try {
      await invoke('confirm_quit')
    } catch (err) {
      console.warn('confirm_quit failed:', err)
    } finally {
      confirming.value = false
    }
  }

  return { pendingCount, confirming, start, stop, keepTransferring, quitAnyway }
}
