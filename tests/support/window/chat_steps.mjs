// Steps the window tests take through the views of a conversation, as a
// person would: typing into a field, picking a contact, connecting to another
// window by its address in the manual-connect dialog, sending a text.

/** Replaces the text of the field `selector` by typing `text` into it. */
export async function typeInto(win, selector, text) {
  await win.page.click(selector)
  await win.page.evaluate((sel) => document.querySelector(sel).select(), selector)
  await win.page.type(text)
}

/** The contact panel's row of a device. */
export const contactRow = (id) => `[data-testid="contact-row"][data-device-id="${id}"]`

/** `from` dials `to` at 127.0.0.2 on its port through the manual-connect dialog (a dial
 *  to 127.0.0.1 counts as the window's own address) and waits for the open conversation. */
export async function connectByAddress(from, to) {
  await from.page.waitFor('[data-testid="contacts-panel"]', { what: `${from.name}'s contact panel` })
  await from.page.click('[data-testid="manual-connect-open"]')
  await typeInto(from, '[data-testid="manual-ip"]', '127.0.0.2')
  await typeInto(from, '[data-testid="manual-port"]', String(to.folders.port))
  await from.page.click('[data-testid="manual-connect-button"]')
  await from.page.waitFor('[data-testid="chat-view"][data-state="connected"]', {
    timeoutMs: 30_000,
    what: `${from.name}'s conversation with ${to.name}, connected`,
  })
}

/** Types `text` into the open conversation's composer and sends it with Enter. */
export async function sendText(win, text) {
  await win.page.click('[data-testid="chat-input"]')
  await win.page.type(text)
  await win.page.press('Enter')
}
