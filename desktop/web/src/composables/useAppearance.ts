// The theme and animation classes on the root element. Until start() (the
// settings are loaded) the page shows the light theme with animations; from
// then on both follow the settings, and "system" follows the system's
// colour-scheme preference.

import { watch } from 'vue'
import { wantsDark } from '../lib/settingsValues'
import { useSettingsStore } from '../stores/settings'

export const DARK_CLASS = 'dark'
export const NO_ANIMATIONS_CLASS = 'no-animations'
const DARK_QUERY = '(prefers-color-scheme: dark)'

export function useAppearance(root: HTMLElement = document.documentElement) {
  const settings = useSettingsStore()
  const media = typeof matchMedia === 'function' ? matchMedia(DARK_QUERY) : null
  const stops: (() => void)[] = []

  const applyTheme = () => root.classList.toggle(DARK_CLASS, wantsDark(settings.theme, media?.matches ?? false))
  const applyAnimations = () => root.classList.toggle(NO_ANIMATIONS_CLASS, !settings.animations)
  const onSystemChange = () => {
    if (settings.theme === 'system') applyTheme()
  }

  function start(): void {
    if (stops.length) return
    applyTheme()
    applyAnimations()
    stops.push(watch(() => settings.theme, applyTheme))
    stops.push(watch(() => settings.animations, applyAnimations))
    media?.addEventListener('change', onSystemChange)
    stops.push(() => media?.removeEventListener('change', onSystemChange))
  }

  function stop(): void {
    for (const s of stops.splice(0)) s()
  }

  return { start, stop }
}
