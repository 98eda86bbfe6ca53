import { describe, expect, it } from 'vitest'
import { renderLegalMarkdown } from '../../src/legal/renderLegalMarkdown'

describe('renderLegalMarkdown', () => {
  it.each([
    ['a paragraph joins its lines by one space', 'one\ntwo\n三', '<p>one two 三</p>'],
    ['a line of spaces ends a paragraph', 'one\n   \ntwo', '<p>one</p>\n<p>two</p>'],
    ['three dashes are a rule, not a bullet', 'a\n---\n- b', '<p>a</p>\n<hr>\n<ul><li>b</li></ul>'],
    ['a rule may end in blanks', '-----  ', '<hr>'],
    ['headings one to six', '# A\n###### F', '<h1>A</h1>\n<h6>F</h6>'],
    ['seven hashes or none followed by a blank are text', '####### G\n#H', '<p>####### G #H</p>'],
    ['a quote takes every ">" line and drops one blank after the marker', '> one\n>two\n>  three', '<blockquote>one two  three</blockquote>'],
    [
      'a table is kept as escaped source text, bold markers included',
      '| **a** | b |\n|---|:-:|\n| <x> & | y |\nafter',
      '<pre class="md-table">| **a** | b |\n|---|:-:|\n| &lt;x&gt; &amp; | y |</pre>\n<p>after</p>',
    ],
    ['pipe lines without a separator row are paragraph text', '| a |\n| b |', '<p>| a | | b |</p>'],
    ['a pipe line at the end is paragraph text', 'x\n| a |', '<p>x | a |</p>'],
    ['bullet items are joined with nothing between them', '- a\n-  b', '<ul><li>a</li><li>b</li></ul>'],
    ['a blank line between bullets makes two lists', '- a\n\n- b', '<ul><li>a</li></ul>\n<ul><li>b</li></ul>'],
    ['indentation never nests lists', '1. one\n   - sub\n   - sub2\n2. two', '<ol><li>one</li></ol>\n<ul><li>sub</li><li>sub2</li></ul>\n<ol><li>two</li></ol>'],
    ['numbered items drop their digits', '7. a\n10. b', '<ol><li>a</li><li>b</li></ol>'],
    ['a dash or digits without a blank are text', '-a\n1.b', '<p>-a 1.b</p>'],
    ['"&", "<" and ">" come out as characters, quotes stay', 'a & b <script>"x"\'y\'</script>', '<p>a &amp; b &lt;script&gt;"x"\'y\'&lt;/script&gt;</p>'],
    ['escaping comes before bold, so no markup slips through', '**<b>**', '<p><strong>&lt;b&gt;</strong></p>'],
    ['bold takes the shortest content, left to right', '**a** and **b**', '<p><strong>a</strong> and <strong>b</strong></p>'],
    [
      'bold in headings, lists and quotes',
      '## **H**\n- **l**\n> **q**',
      '<h2><strong>H</strong></h2>\n<ul><li><strong>l</strong></li></ul>\n<blockquote><strong>q</strong></blockquote>',
    ],
    ['nothing else is inline markup', '*it* _u_ `c` [l](http://x) ![i](y) ****', '<p>*it* _u_ `c` [l](http://x) ![i](y) ****</p>'],
    ['the closing line keeps its single asterisks', '---\n*Applies to all versions*', '<hr>\n<p>*Applies to all versions*</p>'],
    ['empty text gives nothing', '', ''],
  ])('%s', (_, text, html) => {
    expect(renderLegalMarkdown(text)).toBe(html)
  })

  it('gives the same output for CRLF and LF line ends', () => {
    const text = '# T\n\n**bold**\nline\n\n---\n| a |\n|---|\n- x\n1. y\n> q\n'
    expect(renderLegalMarkdown(text.replace(/\n/g, '\r\n'))).toBe(renderLegalMarkdown(text))
    expect(renderLegalMarkdown(text.replace(/\n/g, '\r\n'))).not.toContain('\r')
  })
})
