// Events the shell itself sends (besides the service's UI events, which keep
// their own names, and "quit-confirm-needed").

export const SHELL_EVENTS = {
  focusChanged: 'shell://focus-changed',
  dragEnter: 'shell://drag-enter',
  dragOver: 'shell://drag-over',
  dragLeave: 'shell://drag-leave',
  dragDrop: 'shell://drag-drop',
} as const

export const QUIT_CONFIRM_NEEDED = 'quit-confirm-needed'

export interface Position {
  x: number
  y: number
}
export interface FocusChangedPayload {
  focused: boolean
}
/** Dropped or dragged items arrive as decoded local paths. */
export interface DragPathsPayload {
  paths: string[]
  position: Position
}
export interface DragOverPayload {
  position: Position
}
/** "quit-confirm-needed": the number of transfers still in flight. */
export type QuitConfirmNeededPayload = number
