// Reading the front end's settings from their stored texts.

export type Theme = 'light' | 'dark' | 'system'
export const THEMES: readonly Theme[] = ['light', 'dark', 'system']

/** On exactly for "true". */
export const parseAutoSave = (value: unknown): boolean => value === 'true'
/** Off exactly for "false". */
export const parseAnimations = (value: unknown): boolean => value !== 'false'
/** One of the three themes, or null (the caller keeps "system"). */
export const parseTheme = (value: unknown): Theme | null => (THEMES.includes(value as Theme) ? (value as Theme) : null)

export type Language = 'zh-CN' | 'en'
/** Exactly "en" or "zh-CN", or null (the locale stays "zh-CN"). */
export const parseLanguage = (value: unknown): Language | null => (value === 'en' || value === 'zh-CN' ? value : null)

export const boolText = (on: boolean): string => (on ? 'true' : 'false')

/** The root element carries `dark` for "dark", and for "system" while the system prefers dark. */
export const wantsDark = (theme: Theme, systemPrefersDark: boolean): boolean => theme === 'dark' || (theme === 'system' && systemPrefersDark)
