// Renders the built-in legal texts, written in a small subset of Markdown, to
// an HTML fragment. Only the texts built into the page come here; every piece
// of text is escaped before any markup is added around it.
//
// Blocks: blank lines end a paragraph; "---" is a rule; "#" to "######" and a
// blank make a heading; ">" lines form one quote; a run of "|" lines whose
// second line is a separator row is kept as source text in a monospaced block;
// "- " and "1. " lines form flat lists (indentation never nests them); other
// lines join into paragraphs. Inline, only **bold** is markup.

const RULE = /^-{3,}\s*$/
const HEADING = /^(#{1,6})\s+(.*)$/
const TABLE_SEPARATOR = /^\|[\s|:-]+\|$/
const BULLET = /^\s*-\s+/
const NUMBERED = /^\s*\d+\.\s+/

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

function inline(line: string): string {
  return escapeHtml(line).replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
}

export function renderLegalMarkdown(text: string): string {
  const lines = text.replace(/\r\n/g, '\n').split('\n')
  const blocks: string[] = []
  let paragraph: string[] = []

  const flush = (): void => {
    if (paragraph.length > 0) blocks.push(`<p>${paragraph.map(inline).join(' ')}</p>`)
    paragraph = []
  }

  // Takes the run of lines from `start` that pass `test`; returns them and the index after the run.
  const run = (start: number, test: (line: string) => boolean): [string[], number] => {
    let end = start
    while (end < lines.length && test(lines[end] as string)) end++
    return [lines.slice(start, end), end]
  }

  const list = (tag: 'ul' | 'ol', items: string[], marker: RegExp): string => `<${tag}>${items.map((item) => `<li>${inline(item.replace(marker, ''))}</li>`).join('')}</${tag}>`

  let i = 0
  while (i < lines.length) {
    const line = lines[i] as string
    const heading = HEADING.exec(line)
    const next = lines[i + 1]
    if (line.trim() === '') {
      flush()
      i++
    } else if (RULE.test(line)) {
      flush()
      blocks.push('<hr>')
      i++
    } else if (heading) {
      flush()
      const level = (heading[1] as string).length
      blocks.push(`<h${level}>${inline(heading[2] as string)}</h${level}>`)
      i++
    } else if (line.startsWith('>')) {
      flush()
      const [quoted, end] = run(i, (l) => l.startsWith('>'))
      blocks.push(`<blockquote>${quoted.map((l) => inline(l.slice(1).replace(/^\s/, ''))).join(' ')}</blockquote>`)
      i = end
    } else if (line.startsWith('|') && next !== undefined && TABLE_SEPARATOR.test(next)) {
      flush()
      const [rows, end] = run(i, (l) => l.startsWith('|'))
      blocks.push(`<pre class="md-table">${escapeHtml(rows.join('\n'))}</pre>`)
      i = end
    } else if (BULLET.test(line)) {
      flush()
      const [items, end] = run(i, (l) => BULLET.test(l))
      blocks.push(list('ul', items, BULLET))
      i = end
    } else if (NUMBERED.test(line)) {
      flush()
      const [items, end] = run(i, (l) => NUMBERED.test(l))
      blocks.push(list('ol', items, NUMBERED))
      i = end
    } else {
      paragraph.push(line)
      i++
    }
  }
  flush()
  return blocks.join('\n')
}
