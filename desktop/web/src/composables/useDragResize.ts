// A grip that resizes a part of the page by dragging: while the button is
// down the size follows the pointer along one axis (clamped), the page
// selects no text and shows the resize cursor; on release the size is kept
// in localStorage under `storageKey` (where storage fails, it holds for
// this run).

import type { Ref } from 'vue'

export interface DragResizeOptions {
  size: Ref<number>
  clamp: (size: number) => number
  /** 'x' grows rightwards; 'y' grows upwards (a grip along a top edge). */
  axis: 'x' | 'y'
  storageKey: string
  /** Keeps the grip's mousedown from reaching the parts around it. */
  isolate?: boolean
}

export function useDragResize(options: DragResizeOptions): (event: MouseEvent) => void {
  const { size, clamp, axis, storageKey } = options
  return (event: MouseEvent) => {
    event.preventDefault()
    if (options.isolate) event.stopPropagation()
    const along = (e: MouseEvent) => (axis === 'x' ? e.clientX : -e.clientY)
    const start = along(event)
    const startSize = size.value
    const body = document.body.style
    const before = { userSelect: body.userSelect, cursor: body.cursor }
    body.userSelect = 'none'
    body.cursor = axis === 'x' ? 'ew-resize' : 'ns-resize'
    const move = (e: MouseEvent) => {
      size.value = clamp(startSize + along(e) - start)
    }
    const up = () => {
      window.removeEventListener('mousemove', move)
      window.removeEventListener('mouseup', up)
      body.userSelect = before.userSelect
      body.cursor = before.cursor
      try {
        localStorage.setItem(storageKey, String(size.value))
      } catch {
        // the size holds for this run
      }
    }
    window.addEventListener('mousemove', move)
    window.addEventListener('mouseup', up)
  }
}
