// Escape closes the dialog on top, as on any desktop. Each open dialog puts
// its way out (what a click on its backdrop does) on one stack, in the order
// the dialogs opened, and one window listener runs the newest: a dialog opened
// from another closes first and leaves the other open.
//
// An Escape closes nothing when a field inside has used it already (it called
// preventDefault, as the remark field does to end its edit) or when it ends an
// input method's composition.

import { onUnmounted, watch } from 'vue'

interface Entry {
  dismiss: () => void
}

const open: Entry[] = []

function onKeydown(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return
  const top = open.at(-1)
  if (!top) return
  event.preventDefault()
  top.dismiss()
}

/** From the calling component's set-up until it unmounts, Escape runs `dismiss` while `isOpen` holds and no dialog opened later is open. */
export function useDismissOnEscape(dismiss: () => void, isOpen: () => boolean = () => true): void {
  const entry: Entry = { dismiss }
  const add = () => {
    if (open.includes(entry)) return
    if (open.length === 0) window.addEventListener('keydown', onKeydown)
    open.push(entry)
  }
  const remove = () => {
    const at = open.indexOf(entry)
    if (at < 0) return
    open.splice(at, 1)
    if (open.length === 0) window.removeEventListener('keydown', onKeydown)
  }
  watch(isOpen, (shown) => (shown ? add() : remove()), { immediate: true })
  onUnmounted(remove)
}
