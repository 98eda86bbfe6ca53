// How a shown text wraps, read from the page's layout: which of its words
// stand on more than one line, and on how many lines the text stands.

import type { Locator } from 'playwright-core'

export interface Wrapping {
  /** The words (runs without blanks) that the layout broke across lines. */
  broken: string[]
  lines: number
}

export function wrapping(element: Locator): Promise<Wrapping> {
  return element.evaluate((root) => {
    const lines = new Set<number>()
    const broken: string[] = []
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
      for (const word of node.data.matchAll(/\S+/g)) {
        const range = document.createRange()
        range.setStart(node, word.index!)
        range.setEnd(node, word.index! + word[0].length)
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)))
        for (const top of tops) lines.add(top)
        if (tops.size > 1) broken.push(word[0])
      }
    }
    return { broken, lines: lines.size }
  })
}
