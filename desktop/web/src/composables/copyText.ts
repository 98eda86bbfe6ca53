// Writes text to the system clipboard: through the web view's clipboard, and
// through the shell's clipboard plug-in where the web view refuses (the
// program's web view grants pages no clipboard access of their own).

import { clipboard } from '../ipc/plugins'

export async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error('no web clipboard')
    await navigator.clipboard.writeText(text)
  } catch {
    await clipboard.writeText(text)
  }
}
