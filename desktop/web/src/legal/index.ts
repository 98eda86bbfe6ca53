// The four built-in legal texts and the choice among them: Chinese for a
// locale starting with "zh", English otherwise.
import { privacyEn } from './privacy.en'
import { privacyZh } from './privacy.zh'
import { termsEn } from './terms.en'
import { termsZh } from './terms.zh'

export { renderLegalMarkdown } from './renderLegalMarkdown'

export type LegalKind = 'privacy' | 'terms'

/** "privacy" gives the privacy policy, any other kind the terms of service. */
export function legalText(kind: string, locale: string): string {
  const chinese = locale.startsWith('zh')
  if (kind === 'privacy') return chinese ? privacyZh : privacyEn
  return chinese ? termsZh : termsEn
}
