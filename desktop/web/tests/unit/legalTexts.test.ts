import { describe, expect, it } from 'vitest'
import { legalText, renderLegalMarkdown } from '../../src/legal'

const CHINESE_NUMBERS = ['一', '二', '三', '四', '五', '六', '七', '八', '九']

describe('legal texts', () => {
  it('are chosen by kind, Chinese for any "zh" locale', () => {
    expect(legalText('privacy', 'zh-CN')).toMatch(/^# Varrowick（Quellet）隐私政策\n/)
    expect(legalText('privacy', 'zh-TW')).toMatch(/^# Varrowick（Quellet）隐私政策\n/)
    expect(legalText('privacy', 'en')).toMatch(/^# Varrowick Privacy Policy\n/)
    expect(legalText('terms', 'zh-CN')).toMatch(/^# Varrowick（Quellet）服务条款\n/)
    expect(legalText('terms', 'fr')).toMatch(/^# Varrowick Terms of Service\n/)
    expect(legalText('anything', 'en')).toBe(legalText('terms', 'en'))
  })

  it.each([
    ['privacy', 'en'],
    ['privacy', 'zh-CN'],
    ['terms', 'en'],
    ['terms', 'zh-CN'],
  ])('%s (%s) share one layout: title, two dates, nine numbered sections, ten rules, closing line', (kind, locale) => {
    const text = legalText(kind, locale)
    const chinese = locale.startsWith('zh')
    const html = renderLegalMarkdown(text)
    expect(html.match(/<h1>/g)).toHaveLength(1)
    expect(html.match(/<hr>/g)).toHaveLength(10)
    const sections = [...html.matchAll(/<h2>(.*?)<\/h2>/g)].map((m) => m[1] as string)
    expect(sections).toHaveLength(9)
    sections.forEach((title, i) => expect(title.startsWith(chinese ? `${CHINESE_NUMBERS[i]}、` : `${i + 1}. `)).toBe(true))
    const date = chinese ? '2026年4月6日' : 'April 6, 2026'
    expect(html.match(new RegExp(`<p><strong>[^<]*${date}</strong></p>`, 'g'))).toHaveLength(2)
    const closing = text.trimEnd().split('\n').at(-1) as string
    expect(closing).toMatch(/^\*[^*].*Windows.*macOS.*Linux.*iOS.*Android.*[^*]\*$/)
    expect(html.endsWith(`<hr>\n<p>${closing}</p>`)).toBe(true)
    expect(text).not.toContain('\r')
  })

  it('say what the program does: previews, first-use trust, auto-save, what is encrypted', () => {
    const privacy = legalText('privacy', 'en')
    expect(privacy).toContain('never fetched for a preview')
    expect(privacy).toContain('a later connection with a changed certificate is refused')
    expect(privacy).toContain('There is no pairing code')
    expect(privacy).toContain('file offers from any connected device are accepted without asking')
    expect(privacy).toContain('Received files are saved as ordinary files and are not encrypted on disk')
    expect(legalText('terms', 'en')).toContain('offers from any connected device are accepted without asking')
    const zh = legalText('privacy', 'zh-CN')
    for (const phrase of ['永远不会被用来获取预览', '连接会被拒绝', '不使用配对码', '不再询问你', '在磁盘上不加密']) {
      expect(zh).toContain(phrase)
    }
  })
})
