// Dragging the window by the parts of the page that stand in for its title
// bar: a press of the main mouse button on such an area, outside any control,
// asks the shell to move the window.

import { appWindow } from '../ipc/plugins'

/** Presses inside these never move the window. */
export const NO_DRAG = 'button, input, textarea, select, a, [role="button"], [role="menuitem"], [data-no-drag]'

/** The press handler for a drag area; `controls` names what inside it stays clickable. */
export function windowDragHandler(controls: string = NO_DRAG): (event: MouseEvent) => void {
  return (event) => {
    if (event.button !== 0) return
    const target = event.target as Element | null
    if (target?.closest?.(controls)) return
    appWindow.startDragging().catch((err) => console.warn('start_dragging failed:', err))
  }
}
