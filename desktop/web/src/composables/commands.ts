// The backend's commands that keep no page state: sending a file or folder,
// what a path is, a paused task's cancel, a folder transfer's figures, the
// settling of transfers an earlier run left, and the network checks. Views
// call these; the statuses they lead to come back as events.

import { invoke } from '../ipc'
import type { FileInfo, SentFile } from '../lib/sendDraft'
import { readStatus } from '../lib/messageStatus'
import type { TransferSummary, WorkerRow } from '../lib/transferDetails'

export const sendFile = (sessionId: string, filePath: string) => invoke<SentFile>('send_file', { sessionId, filePath })
export const sendFolder = (sessionId: string, folderPath: string) => invoke<SentFile>('send_folder', { sessionId, folderPath })
export const quickFileInfo = (path: string) => invoke<FileInfo>('quick_file_info', { path })

/** Whether the path is a folder; false when it cannot be told. */
export const isFolderPath = (path: string): Promise<boolean> =>
  quickFileInfo(path).then(
    (info) => info?.is_dir === true,
    () => false,
  )

export const cancelPausedTask = (taskId: string) => invoke('cancel_paused_task', { taskId })
export const fixStaleTransfers = () => invoke('fix_stale_transfers')

/** A folder transfer's statistics; null when the backend has none. */
export async function folderTransferStats(taskId: string): Promise<TransferSummary | null> {
  const answer = await invoke<unknown>('get_folder_transfer_stats', { taskId })
  if (answer === null || typeof answer !== 'object') return null
  const stats = answer as Omit<TransferSummary, 'status'> & { status?: unknown }
  return { ...stats, status: readStatus(stats.status) }
}

export interface DiagnosticCheck {
  name: string
  passed: boolean
  detail: string
  error_code?: string | null
}

/** The backend's network checks, in the order it ran them. */
export async function runDiagnostics(): Promise<DiagnosticCheck[]> {
  const answer = await invoke<unknown>('run_diagnostics')
  return Array.isArray(answer) ? (answer as DiagnosticCheck[]) : []
}

export async function folderWorkers(taskId: string): Promise<WorkerRow[]> {
  const answer = await invoke<unknown>('list_folder_workers', { taskId })
  return Array.isArray(answer) ? (answer as WorkerRow[]) : []
}
