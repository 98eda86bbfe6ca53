// What the file card's buttons do in the chat view: answering an offer,
// cancelling, resuming (a pause of this side, or a send that broke off),
// opening the file or its folder, saving a copy.
//
// File actions name a file on this device only: an incoming message's
// `source_path` is the sender's path and is never passed on.

import { invoke } from '../ipc'
import { dialog } from '../ipc/plugins'
import { fileDisplayName, payloadFileTaskId, shortFileName } from '../lib/fileMessage'
import { localFilePaths } from '../lib/messageMenu'
import type { ChatMessage } from '../lib/records'
import { errorText } from '../lib/sendDraft'
import { useSessionStore } from '../stores/session'

export const ANSWER_TOAST_MS = 4000
export const OPEN_TOAST_MS = 3000
export const SAVE_ERROR_TOAST_MS = 2000
export const SAVED_TOAST_MS = 1500

export interface CardActionContext {
  sessionId: () => string
  t: (key: string, named?: Record<string, unknown>) => string
  error(text: string, ms?: number): void
  info(text: string, ms: number): void
  /** Asks the user with the confirmation dialog; resolves true to go ahead. */
  confirm(text: string): Promise<boolean>
}

export function useFileCardActions(ctx: CardActionContext) {
  const session = useSessionStore()
  const displayName = (message: ChatMessage) => fileDisplayName(message, ctx.t('file.file'))

  async function respond(message: ChatMessage, accept: boolean, targetDir: string | null = null): Promise<void> {
    const taskId = payloadFileTaskId(message)
    if (!taskId) return
    try {
      await invoke('respond_to_file', { sessionId: message.session_id, taskId, accept, targetDir })
      session.updateMessageStatus(message.id, accept ? 'sending' : 'rejected')
    } catch (err) {
      const text = errorText(err)
      if (text.includes('Insufficient disk space')) {
        ctx.error(ctx.t('file.errDiskFull'), ANSWER_TOAST_MS)
        void session.reloadActiveMessages().catch(() => {})
      } else {
        ctx.error(text || ctx.t('chat.operationFailed'), ANSWER_TOAST_MS)
      }
    }
  }

  async function acceptToDir(message: ChatMessage): Promise<void> {
    let chosen: unknown
    try {
      chosen = await dialog.open({ directory: true, multiple: false, title: ctx.t('file.saveAsDialogFolder') })
    } catch {
      return // a failed dialog does nothing
    }
    if (typeof chosen === 'string' && chosen !== '') await respond(message, true, chosen)
  }

  async function cancel(message: ChatMessage): Promise<void> {
    const taskId = payloadFileTaskId(message)
    if (!taskId) return
    const key = message.direction === 'outgoing' ? 'chat.confirmCancelSend' : 'chat.confirmCancelReceive'
    if (!(await ctx.confirm(ctx.t(key, { name: shortFileName(message, ctx.t('file.file')) })))) return
    try {
      await invoke('cancel_transfer', { taskId, sessionId: message.session_id || ctx.sessionId() })
      await session.reloadActiveMessages()
    } catch (err) {
      ctx.error(errorText(err) || 'Cancel failed')
    }
  }

  async function resume(message: ChatMessage): Promise<void> {
    // A transfer this side paused, sending or receiving, goes on where it
    // stopped: the resume of the session's own pauses, which the peer hears.
    // The card then follows the row's updates; nothing is reloaded.
    if (message.status === 'paused_local') {
      try {
        await invoke('mark_resumed_local', { sessionId: message.session_id || ctx.sessionId() })
      } catch (err) {
        ctx.error(errorText(err) || ctx.t('file.retryFailed'))
      }
      return
    }
    if (message.direction === 'incoming') {
      ctx.error(ctx.t('file.resumeIncomingHint'))
      return
    }
    try {
      const check = await invoke<{ exists?: boolean }>('check_retry_source', { messageId: message.id })
      if (check?.exists === false) {
        ctx.error(ctx.t('file.sourceFileMissing'))
        return
      }
    } catch (err) {
      ctx.error(errorText(err) || ctx.t('file.retryFailed'))
      return
    }
    try {
      await invoke('retry_transfer', { sessionId: message.session_id || ctx.sessionId(), messageId: message.id })
      await session.reloadActiveMessages()
    } catch (err) {
      ctx.error(errorText(err) || ctx.t('file.retryFailed'))
    }
  }

  async function open(message: ChatMessage, folder: boolean): Promise<void> {
    try {
      await invoke(folder ? 'open_file_folder' : 'open_file', { fileName: displayName(message), ...localFilePaths(message) })
    } catch (err) {
      ctx.error(errorText(err) || ctx.t(folder ? 'chat.openFolderFailed' : 'chat.openFileFailed'), OPEN_TOAST_MS)
    }
  }

  async function saveAs(message: ChatMessage): Promise<void> {
    try {
      const destPath = await dialog.save({ defaultPath: displayName(message), title: ctx.t('chat.saveAs') })
      if (typeof destPath !== 'string' || destPath === '') return
      await invoke('save_file_as', { fileName: displayName(message), ...localFilePaths(message), destPath })
      ctx.info(ctx.t('chat.saved'), SAVED_TOAST_MS)
    } catch (err) {
      ctx.error(errorText(err) || ctx.t('chat.saveFailed'), SAVE_ERROR_TOAST_MS)
    }
  }

  return { respond, acceptToDir, cancel, resume, open, saveAs }
}
