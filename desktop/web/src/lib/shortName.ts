// Shortening names and quoted texts to a display width: a character
// (code point) whose first UTF-16 unit lies above 127 counts two units,
// any other one; a long name keeps its beginning, its end and its extension.

/** Display width of a text. */
export function textWidth(text: string): number {
  let width = 0
  for (const ch of text) width += ch.charCodeAt(0) > 127 ? 2 : 1
  return width
}

/** The longest beginning of the characters whose width stays within the budget. */
function headWithin(chars: string[], budget: number): string {
  let width = 0
  let end = 0
  for (; end < chars.length; end++) {
    const w = textWidth(chars[end])
    if (width + w > budget) break
    width += w
  }
  return chars.slice(0, end).join('')
}

/** The longest end of the characters whose width stays within the budget, in order. */
function tailWithin(chars: string[], budget: number): string {
  let width = 0
  let start = chars.length
  for (; start > 0; start--) {
    const w = textWidth(chars[start - 1])
    if (width + w > budget) break
    width += w
  }
  return chars.slice(start).join('')
}

/** The extension of a name: from its last dot, when that dot is not the first
 *  character and the extension, dot included, is at most 11 UTF-16 units. */
export function splitExtension(name: string): { stem: string; extension: string } {
  const dot = name.lastIndexOf('.')
  if (dot > 0 && dot > name.length - 12) return { stem: name.slice(0, dot), extension: name.slice(dot) }
  return { stem: name, extension: '' }
}

/** A name of width at most `limit` unchanged; otherwise head, "...", tail and extension,
 *  head and tail sharing max(8, limit − 3 − extension width) units, six tenths rounded up to the head. */
export function shortenName(name: string, limit: number): string {
  if (textWidth(name) <= limit) return name
  const { stem, extension } = splitExtension(name)
  const budget = Math.max(8, limit - (3 + textWidth(extension)))
  const head = Math.ceil(budget * 0.6)
  const chars = Array.from(stem)
  return headWithin(chars, head) + '...' + tailWithin(chars, budget - head) + extension
}

/** A text of width at most `limit` unchanged; otherwise its longest beginning of width
 *  at most limit − 3, then "...". */
export function shortenText(text: string, limit: number): string {
  if (textWidth(text) <= limit) return text
  return headWithin(Array.from(text), limit - 3) + '...'
}
