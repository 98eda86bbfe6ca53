// The actions on messages already in a conversation: the message menu and
// its entries, multi-select with drag selection and its bar, recall, delete,
// quote, copy, forward, the confirmation dialog and the transfer details
// dialog. The file card's own buttons go through useFileCardActions.

import { reactive, ref } from 'vue'
import { invoke } from '../ipc'
import { copyText } from './copyText'
import { fileDisplayName, isFolderMessage, payloadFileTaskId, shortFileName } from '../lib/fileMessage'
import { clipboardPath, dragSelection, hasMessageMenu, menuEntries, placeMenu, SELECTION_ENTRIES, type MenuEntry } from '../lib/messageMenu'
import { messageText } from '../lib/quote'
import type { ChatMessage, DeviceInfo } from '../lib/records'
import { useSessionStore } from '../stores/session'
import { useFavoritesStore } from '../stores/favorites'
import { FAVORITE_TOAST_MS, favoriteMessage, favoriteSelection, type FavoriteActionDeps } from '../lib/favoriteActions'
import { useFileCardActions, type CardActionContext } from './useFileCardActions'

export const COPY_FAILED_TOAST_MS = 2000
export const FORWARD_FAILED_TOAST_MS = 2000
export const FORWARDED_TOAST_MS = 1500
export const OPERATION_FAILED_TOAST_MS = 2000

export interface MessageMenu {
  x: number
  y: number
  msg: ChatMessage
  selectedText?: string
  entries: readonly MenuEntry[]
}

export interface DetailsTarget {
  taskId: string
  folderName: string
  mode: 'folder' | 'file'
  messageId: string
}

export interface MessageActionContext extends Omit<CardActionContext, 'confirm'> {
  fileMissing(id: string): boolean
  /** The conversation's session id, connecting to its peer first when there is none. */
  ensureSession(): Promise<string>
  /** Sets the composer's quote draft and focuses the input. */
  quote(message: ChatMessage): void
  clampScroll(): void
}

/** Blocks that start no drag: controls, links and selectable text. */
const NO_DRAG = 'button, a, input, textarea, [data-testid="text-bubble"]'

export function useMessageActions(ctx: MessageActionContext) {
  const session = useSessionStore()
  const favorites = useFavoritesStore()
  const fallback = () => ctx.t('file.file')
  const favoriteDeps: FavoriteActionDeps = {
    isFavorited: (id) => favorites.isFavorited(id),
    addFavorite: (id, sid) => favorites.addFavorite(id, sid),
    addGroupFavorite: (ids, sid) => favorites.addGroupFavorite(ids, sid),
    info: (key) => ctx.info(ctx.t(key), FAVORITE_TOAST_MS),
  }

  // ---- confirmation
  const confirming = ref<{ text: string; resolve: (ok: boolean) => void } | null>(null)
  function confirm(text: string): Promise<boolean> {
    confirming.value?.resolve(false)
    return new Promise((resolve) => {
      confirming.value = { text, resolve }
    })
  }
  function closeConfirm(ok: boolean): void {
    const open = confirming.value
    confirming.value = null
    open?.resolve(ok)
  }

  const card = useFileCardActions({ ...ctx, confirm })

  // ---- menu
  const menu = ref<MessageMenu | null>(null)
  let rightPressWithSelection = false

  /** A right-button press on a text bubble notes whether the page then held a non-blank selection. */
  function notePress(event: MouseEvent): void {
    if (event.button !== 2) return
    const text = window.getSelection()?.toString() ?? ''
    rightPressWithSelection = text.trim() !== ''
  }

  function openMenu(event: MouseEvent, message: ChatMessage): void {
    event.preventDefault()
    if (!hasMessageMenu(message)) return
    const flag = rightPressWithSelection
    rightPressWithSelection = false
    const selection = window.getSelection()
    const target = event.target instanceof Element ? event.target : null
    const clicked = (event.currentTarget instanceof Element ? event.currentTarget : null) ?? target
    let selectedText: string | undefined
    if (!target?.closest('a') && flag && selection && !selection.isCollapsed && clicked) {
      const text = selection.toString()
      const inside = (node: Node | null) => node !== null && clicked.contains(node)
      if (text.trim() !== '' && inside(selection.anchorNode) && inside(selection.focusNode)) selectedText = text
    }
    if (selectedText === undefined) selection?.removeAllRanges()
    const at = placeMenu({ x: event.clientX, y: event.clientY }, { width: window.innerWidth, height: window.innerHeight }, selectedText !== undefined)
    const entries =
      selectedText !== undefined
        ? SELECTION_ENTRIES
        : menuEntries(message, { now: Date.now(), fileMissing: ctx.fileMissing(message.id), fileFallback: fallback(), favorited: favorites.isFavorited(message.id) })
    menu.value = { ...at, msg: message, selectedText, entries }
  }

  const closeMenu = () => {
    menu.value = null
  }

  async function copy(message: ChatMessage, selectedText: string | undefined): Promise<void> {
    if (selectedText !== undefined || message.msg_type === 'text') {
      await copyText(selectedText ?? messageText(message, ctx.t('file.corruptedMessage'))).catch(() => {})
      return
    }
    const savedPath = clipboardPath(message)
    try {
      if (!savedPath) throw new Error('no local path')
      await invoke('copy_path_to_clipboard', { savedPath, isFolder: isFolderMessage(message) })
    } catch {
      ctx.error(ctx.t('chat.copyImageFailed'), COPY_FAILED_TOAST_MS)
    }
  }

  async function recall(message: ChatMessage): Promise<void> {
    try {
      await invoke('recall_message', { messageId: message.id })
      await afterRemoval()
    } catch {
      ctx.error(ctx.t('chat.operationFailed'), OPERATION_FAILED_TOAST_MS)
    }
  }

  async function afterRemoval(): Promise<void> {
    await session.reloadActiveMessages()
    await session.refreshSessions()
    ctx.clampScroll()
  }

  async function remove(message: ChatMessage): Promise<void> {
    if (!(await confirm(ctx.t('chat.deleteConfirm')))) return
    try {
      await invoke('delete_message', { messageId: message.id })
      await afterRemoval()
    } catch {
      ctx.error(ctx.t('chat.operationFailed'), OPERATION_FAILED_TOAST_MS)
    }
  }

  /** Runs the chosen entry of the open menu; the menu closes first. */
  function choose(entry: MenuEntry): void {
    const open = menu.value
    menu.value = null
    if (!open) return
    const message = open.msg
    switch (entry) {
      case 'copy':
        void copy(message, open.selectedText)
        break
      case 'saveAs':
        void card.saveAs(message)
        break
      case 'openFile':
        void card.open(message, false)
        break
      case 'showInFolder':
        void card.open(message, true)
        break
      case 'forward':
        openForward(message)
        break
      case 'favorite':
      case 'favorited':
        void favoriteMessage(favoriteDeps, message)
        break
      case 'multiSelect':
        startMultiSelect(message.id)
        break
      case 'quote':
        ctx.quote(message)
        break
      case 'recall':
        void recall(message)
        break
      case 'delete':
        void remove(message)
        break
      default:
        break
    }
  }

  // ---- forward
  // The menu forwards one message; the bar forwards the selection, taken in
  // list order when the dialog opens, and answers with the mode: it ends once
  // every message went out, and keeps those not sent selected after a failure.
  const forward = reactive({ open: false, messages: [] as ChatMessage[], fromSelection: false })
  function openForward(message: ChatMessage): void {
    Object.assign(forward, { open: true, messages: [message], fromSelection: false })
  }
  function openForwardSelected(list: readonly ChatMessage[]): void {
    const chosen = list.filter((m) => multi.selected.has(m.id))
    if (chosen.length > 0) Object.assign(forward, { open: true, messages: chosen, fromSelection: true })
  }
  function closeForward(): void {
    Object.assign(forward, { open: false, messages: [], fromSelection: false })
  }

  /** What a message goes out as: a text as its text, a file or folder as its name. */
  const forwardText = (message: ChatMessage) => (message.msg_type === 'text' ? messageText(message, ctx.t('file.corruptedMessage')) : fileDisplayName(message, fallback()))

  /** Sends the messages to `device` as texts, one after another; stops at the first failure, which the toast tells. Resolves with how many went out. */
  async function sendForwarded(messages: readonly ChatMessage[], device: DeviceInfo): Promise<number> {
    let sent = 0
    try {
      await ctx.ensureSession()
      const sessionId = await invoke<unknown>('connect_to_device', { device })
      if (typeof sessionId !== 'string' || sessionId === '') throw new Error('invalid reply to connect_to_device')
      for (const message of messages) {
        await invoke('send_text', { sessionId, text: forwardText(message), quote: null })
        sent++
      }
    } catch {
      ctx.error(ctx.t('chat.sendFailed'), FORWARD_FAILED_TOAST_MS)
    }
    return sent
  }

  /** The dialog's choice: the stored messages go to the chosen contact; the current list is not reloaded. */
  async function forwardTo(device: DeviceInfo): Promise<void> {
    const { messages, fromSelection } = forward
    closeForward()
    if (messages.length === 0) return
    const sent = await sendForwarded(messages, device)
    if (!fromSelection) return
    if (sent === messages.length) {
      endMultiSelect()
      ctx.info(ctx.t('chat.forwarded'), FORWARDED_TOAST_MS)
    } else if (multi.on) {
      multi.selected = new Set(messages.slice(sent).map((m) => m.id))
    }
  }

  // ---- multi-select
  const multi = reactive({ on: false, selected: new Set<string>() })
  const drag = { pressed: false, startId: '', dragged: false, leftStart: false, swallowClick: false }

  function startMultiSelect(id: string): void {
    multi.on = true
    multi.selected = new Set([id])
  }
  function endMultiSelect(): void {
    multi.on = false
    multi.selected = new Set()
    Object.assign(drag, { pressed: false, startId: '', dragged: false, leftStart: false })
  }
  function toggle(id: string): void {
    const next = new Set(multi.selected)
    if (!next.delete(id)) next.add(id)
    multi.selected = next
  }

  function rowPress(event: MouseEvent, id: string): void {
    if (event.button !== 0) return
    if (event.target instanceof Element && event.target.closest(NO_DRAG)) return
    Object.assign(drag, { pressed: true, startId: id, dragged: false, leftStart: false })
  }
  function rowEnter(id: string, ids: readonly string[]): void {
    if (!drag.pressed) return
    if (id === drag.startId && !drag.leftStart) return
    drag.dragged = true
    multi.on = true
    multi.selected = new Set(dragSelection(ids, drag.startId, id))
  }
  function rowLeave(id: string): void {
    if (drag.pressed && id === drag.startId) drag.leftStart = true
  }
  /** A left release anywhere in the view ends a drag; the click that follows it toggles nothing. */
  function release(event: MouseEvent): void {
    if (event.button !== 0 || !drag.pressed) return
    drag.swallowClick = drag.dragged
    Object.assign(drag, { pressed: false, startId: '', dragged: false, leftStart: false })
  }
  function rowClick(id: string): void {
    if (drag.swallowClick) {
      drag.swallowClick = false
      return
    }
    if (multi.on) toggle(id)
  }

  /** The selection in list order. */
  const selectedInOrder = (list: readonly ChatMessage[]) => list.filter((m) => multi.selected.has(m.id)).map((m) => m.id)

  async function deleteSelected(list: readonly ChatMessage[]): Promise<void> {
    const ids = selectedInOrder(list)
    if (ids.length === 0 || !(await confirm(ctx.t('chat.deleteConfirm')))) return
    for (const messageId of ids) {
      await invoke('delete_message', { messageId }).catch(() => {})
    }
    await session.reloadActiveMessages().catch(() => {})
    await session.refreshSessions().catch(() => {})
    endMultiSelect()
    ctx.clampScroll()
  }

  /** The bar's favorite: the selection in list order, as one message or one chat record; the mode ends. */
  async function favoriteSelected(list: readonly ChatMessage[]): Promise<void> {
    const chosen = list.filter((m) => multi.selected.has(m.id))
    if (chosen.length === 0) return
    endMultiSelect()
    await favoriteSelection(favoriteDeps, chosen, ctx.sessionId())
  }

  // ---- transfer details
  const details = ref<DetailsTarget | null>(null)
  function showDetails(message: ChatMessage): void {
    const taskId = payloadFileTaskId(message)
    if (!taskId) return
    details.value = { taskId, folderName: shortFileName(message, fallback()), mode: isFolderMessage(message) ? 'folder' : 'file', messageId: message.id }
  }

  return {
    card,
    confirming,
    closeConfirm,
    menu,
    notePress,
    openMenu,
    closeMenu,
    choose,
    forward,
    openForwardSelected,
    closeForward,
    forwardTo,
    multi,
    endMultiSelect,
    rowPress,
    rowEnter,
    rowLeave,
    rowClick,
    release,
    deleteSelected,
    favoriteSelected,
    details,
    showDetails,
  }
}
