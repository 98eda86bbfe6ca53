// Favoriting from the conversation: the message menu's entry and the
// multi-select bar's button. A message that is kept already only says so;
// the toast tells what the backend answered.

export const FAVORITE_TOAST_MS = 1500

export interface FavoriteActionDeps {
  isFavorited(messageId: string): boolean
  addFavorite(messageId: string, sessionId: string): Promise<boolean>
  addGroupFavorite(messageIds: string[], sessionId: string): Promise<boolean>
  /** The info toast with a message key, for FAVORITE_TOAST_MS. */
  info(key: 'file.favorited' | 'chat.operationFailed'): void
}

interface Favoritable {
  id: string
  session_id: string
}

/** The message menu's label key: "Favorited" once kept, else "Favorite". */
export const favoriteMenuKey = (deps: Pick<FavoriteActionDeps, 'isFavorited'>, messageId: string) => (deps.isFavorited(messageId) ? 'file.favorited' : 'file.favorite')

/** The message menu's entry. A favorite is never removed here. */
export async function favoriteMessage(deps: FavoriteActionDeps, message: Favoritable): Promise<boolean> {
  if (deps.isFavorited(message.id)) {
    deps.info('file.favorited')
    return true
  }
  const ok = await deps.addFavorite(message.id, message.session_id)
  deps.info(ok ? 'file.favorited' : 'chat.operationFailed')
  return ok
}

/** The multi-select bar's button: one message as itself, several as one chat record, in list order. */
export async function favoriteSelection(deps: FavoriteActionDeps, selected: Favoritable[], fallbackSessionId: string): Promise<boolean> {
  if (selected.length === 0) return false
  const sessionId = selected[0].session_id || fallbackSessionId
  const ok =
    selected.length === 1
      ? await deps.addFavorite(selected[0].id, sessionId)
      : await deps.addGroupFavorite(
          selected.map((m) => m.id),
          sessionId,
        )
  deps.info(ok ? 'file.favorited' : 'chat.operationFailed')
  return ok
}
