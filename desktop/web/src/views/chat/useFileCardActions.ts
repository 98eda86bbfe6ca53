// What the file card's buttons do in the chat view: answering an offer,
// cancelling, resuming, opening the file or its folder.

import { invoke } from '../../ipc'
import { dialog } from '../../ipc/plugins'
import { fileDisplayName, payloadFileTaskId, payloadSavedPath, payloadSourcePath } from '../../lib/fileMessage'
import type { ChatMessage } from '../../lib/records'
import { errorText } from '../../lib/sendDraft'
import { useSessionStore } from '../../stores/session'

export interface CardActionContext {
  sessionId: () => string
  t: (key: string) => string
  error(text: string, ms?: number): void
  /** Asks the user before a transfer is cancelled; resolves true to go ahead. */
  confirmCancel(message: ChatMessage): Promise<boolean>
}

export function useFileCardActions(ctx: CardActionContext) {
  const session = useSessionStore()

  async function respond(message: ChatMessage, accept: boolean, targetDir: string | null = null): Promise<void> {
    const taskId = payloadFileTaskId(message)
    if (!taskId) return
    try {
      await invoke('respond_to_file', { sessionId: message.session_id, taskId, accept, targetDir })
      session.updateMessageStatus(message.id, accept ? 'sending' : 'rejected')
    } catch (err) {
      const text = errorText(err)
      if (text.includes('Insufficient disk space')) {
        ctx.error(ctx.t('file.errDiskFull'), 4000)
        void session.reloadActiveMessages().catch(() => {})
      } else {
        ctx.error(text || ctx.t('chat.operationFailed'), 4000)
      }
    }
  }

  async function acceptToDir(message: ChatMessage): Promise<void> {
    try {
      const chosen = await dialog.open({ directory: true, multiple: false, title: ctx.t('file.saveAsDialogFolder') })
      if (typeof chosen === 'string' && chosen !== '') await respond(message, true, chosen)
    } catch {
      // a failed dialog does nothing
    }
  }

  async function cancel(message: ChatMessage): Promise<void> {
    const taskId = payloadFileTaskId(message)
    if (!taskId || !(await ctx.confirmCancel(message))) return
    try {
      await invoke('cancel_transfer', { taskId, sessionId: message.session_id || ctx.sessionId() })
      await session.reloadActiveMessages()
    } catch (err) {
      ctx.error(errorText(err) || 'Cancel failed')
    }
  }

  async function resume(message: ChatMessage): Promise<void> {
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
      await invoke(folder ? 'open_file_folder' : 'open_file', {
        fileName: fileDisplayName(message, ctx.t('file.file')),
        sourcePath: payloadSourcePath(message),
        savedPath: payloadSavedPath(message),
      })
    } catch (err) {
      ctx.error(errorText(err) || ctx.t(folder ? 'chat.openFolderFailed' : 'chat.openFileFailed'), 3000)
    }
  }

  return { respond, acceptToDir, cancel, resume, open }
}
