// The one internationalisation instance of the page: composition mode, Chinese
// first, English for any path the Chinese table lacks; a path in neither table
// shows as the path itself.

import { createI18n } from 'vue-i18n'
import { en, type MessageSchema } from './en'
import { zhCN } from './zh-CN'

export const LOCALES = ['zh-CN', 'en'] as const
export type Locale = (typeof LOCALES)[number]

export const messages: Record<Locale, MessageSchema> = { 'zh-CN': zhCN, en }

export const i18n = createI18n<[MessageSchema], Locale, false>({
  legacy: false,
  locale: 'zh-CN',
  fallbackLocale: 'en',
  messages,
  missingWarn: false,
  fallbackWarn: false,
})

export function setLocale(locale: Locale): void {
  i18n.global.locale.value = locale
}

export function getLocale(): Locale {
  return i18n.global.locale.value
}
