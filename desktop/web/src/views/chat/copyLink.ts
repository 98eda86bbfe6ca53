// Copies a link card's address: through the web view's clipboard; where that
// refuses, through a hidden text area and the document's copy command (which
// the click's user activation allows); where that fails as well, through the
// shell's clipboard plug-in, which the program's web view needs (it grants
// pages no clipboard of their own). Rejects when every road failed.

import { clipboard } from '../../ipc/plugins'

function copyByCommand(text: string): boolean {
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.top = '-1000px'
  area.style.opacity = '0'
  document.body.appendChild(area)
  try {
    area.select()
    return document.execCommand('copy')
  } catch {
    return false
  } finally {
    area.remove()
  }
}

export async function copyLink(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error('no web clipboard')
    await navigator.clipboard.writeText(text)
    return
  } catch {
    // the next road
  }
  if (copyByCommand(text)) return
  await clipboard.writeText(text)
}
