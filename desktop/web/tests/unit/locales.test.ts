import { describe, expect, it } from 'vitest'
import { i18n, messages, setLocale } from '../../src/locales'

type Tree = { [key: string]: string | Tree }

function leaves(tree: Tree, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'string' ? [[prefix + key, value] as [string, string]] : leaves(value, `${prefix}${key}.`),
  )
}

describe('message tables', () => {
  const zh = leaves(messages['zh-CN'] as Tree)
  const en = leaves(messages.en as Tree)

  it('hold the same paths in the same order', () => {
    expect(zh.map(([path]) => path)).toEqual(en.map(([path]) => path))
  })

  it('have no empty text and no text the same in both languages', () => {
    const english = new Map(en)
    for (const [path, text] of zh) {
      expect(text, path).not.toBe('')
      expect(english.get(path), path).not.toBe('')
      expect(text, path).not.toBe(english.get(path))
    }
  })

  it('look a path up in the current locale; a path in no table is shown as itself', () => {
    const { t } = i18n.global
    setLocale('zh-CN')
    expect(t('app.name')).toBe('Quellet')
    setLocale('en')
    expect(t('app.name')).toBe('Varrowick')
    expect(t('transferDetails.errorReason.NOT_A_CODE')).toBe('transferDetails.errorReason.NOT_A_CODE')
    setLocale('zh-CN')
  })
})
