// A view's short notices: one error toast and one information toast, each
// cleared by its own timer. The first component of a tree to call
// useToasts() owns them (and clears their timers when it goes); the
// components inside it that call it share the same pair.

import { inject, onUnmounted, provide, ref, type InjectionKey, type Ref } from 'vue'

export interface Toasts {
  readonly errorText: Readonly<Ref<string>>
  readonly infoText: Readonly<Ref<string>>
  /** Shows the error; with `ms` it goes after that long (with `onlyIfStill`, only when no other error replaced it). */
  error(text: string, ms?: number, onlyIfStill?: boolean): void
  clearError(): void
  info(text: string, ms: number): void
}

const TOASTS: InjectionKey<Toasts> = Symbol('toasts')

function createToasts(): Toasts & { dispose(): void } {
  const errorText = ref('')
  const infoText = ref('')
  let errorTimer: ReturnType<typeof setTimeout> | undefined
  let infoTimer: ReturnType<typeof setTimeout> | undefined
  return {
    errorText,
    infoText,
    error(text, ms, onlyIfStill = false) {
      errorText.value = text
      clearTimeout(errorTimer)
      if (ms !== undefined) {
        errorTimer = setTimeout(() => {
          if (!onlyIfStill || errorText.value === text) errorText.value = ''
        }, ms)
      }
    },
    clearError() {
      clearTimeout(errorTimer)
      errorText.value = ''
    },
    info(text, ms) {
      infoText.value = text
      clearTimeout(infoTimer)
      infoTimer = setTimeout(() => (infoText.value = ''), ms)
    },
    dispose() {
      clearTimeout(errorTimer)
      clearTimeout(infoTimer)
    },
  }
}

export function useToasts(): Toasts {
  const shared = inject(TOASTS, null)
  if (shared) return shared
  const own = createToasts()
  provide(TOASTS, own)
  onUnmounted(own.dispose)
  return own
}
