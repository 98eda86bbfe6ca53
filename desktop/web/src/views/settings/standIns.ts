// Stand-ins for the avatar store and the application icon while those are
// built elsewhere: a plain picture for the own avatar and for the logo.
import { computed, type ComputedRef } from 'vue'

const BLANK = 'data:image/svg+xml,' + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect width="64" height="64" rx="14" fill="#93c5fd"/></svg>',
)

export const APP_ICON: string = BLANK

export function useOwnAvatarUrl(): ComputedRef<string> {
  return computed(() => BLANK)
}
