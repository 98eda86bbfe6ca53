// Copies a link card's address: through the web view's clipboard; where that
// refuses (the program's web view grants pages no clipboard of their own),
// through a hidden text area and the document's copy command, which the
// click's user activation allows. Rejects when both fail.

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
    // the document's copy command next
  }
  if (!copyByCommand(text)) throw new Error('the copy command failed')
}
