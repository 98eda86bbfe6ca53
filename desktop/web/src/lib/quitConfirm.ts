// The quit confirmation's fixed texts (they do not follow the language setting)
// and the reading of the shell's "quit-confirm-needed" payload.

export const QUIT_TITLE = '确认退出？'
export const QUIT_KEEP = '继续传输'
export const QUIT_ANYWAY = '仍然退出'

export function quitMessage(count: number): string {
  return `有 ${count} 个文件/文件夹正在传输，退出后会中断传输。`
}

/** The count of transfers in flight, or null when the payload is not one. */
export function parseQuitCount(payload: unknown): number | null {
  return typeof payload === 'number' && Number.isInteger(payload) && payload >= 0 ? payload : null
}
