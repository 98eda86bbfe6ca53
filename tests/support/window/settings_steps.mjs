// Steps the window tests take through the settings dialog, as a person would:
// opening it from the rail, choosing a language by its button and a theme
// from its select, closing it.

/** Opens the settings dialog from the rail and waits for its general section. */
export async function openSettings(win) {
  await win.page.click('[data-testid="rail-settings"]')
  await win.page.waitFor('[data-testid="section-general"]', { what: `${win.name}'s settings dialog`, timeoutMs: 60_000 })
}

/** Closes the settings dialog with its close button. */
export async function closeSettings(win) {
  await win.page.click('[data-testid="settings-close"]')
  await win.page.waitFor(() => !document.querySelector('[data-testid="settings-modal"]'), { what: `${win.name}'s settings dialog closed` })
}

/** Clicks the language button of `locale` ("zh-CN", "en") in the open dialog. */
export const chooseLanguage = (win, locale) => win.page.click(`[data-locale="${locale}"]`)

/** Picks `theme` ("system", "light", "dark") in the open dialog's select: the value a
 *  pick in its drop-down list sets, and the change it reports (the list itself is the
 *  system's, which the page's protocol does not reach). */
export function chooseTheme(win, theme) {
  return win.page.evaluate((value) => {
    const select = document.querySelector('[data-testid="theme-select"]')
    select.value = value
    select.dispatchEvent(new Event('change'))
  }, theme)
}
