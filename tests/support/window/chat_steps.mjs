// Steps the window tests take through the views of a conversation, as a
// person would: typing into a field, picking a contact, connecting to another
// window by its address in the manual-connect dialog, sending a text, staging
// a file or a folder through the composer's file menu, accepting an offer
// from its card, choosing an entry of a message's menu.

import { until } from './processes.mjs'
import { cardOf, waitCard } from './conversation.mjs'

/** Replaces the text of the field `selector` by typing `text` into it. */
export async function typeInto(win, selector, text) {
  await win.page.click(selector)
  await win.page.evaluate((sel) => document.querySelector(sel).select(), selector)
  await win.page.type(text)
}

/** The contact panel's row of a device. */
export const contactRow = (id) => `[data-testid="contact-row"][data-device-id="${id}"]`

/** `from` dials `to` at 127.0.0.2 on its port through the manual-connect dialog (a dial
 *  to 127.0.0.1 counts as the window's own address) and waits for the open conversation.
 *  `whenFilled` runs with the dialog filled in, before its connect button is clicked. */
export async function connectByAddress(from, to, { whenFilled } = {}) {
  await from.page.waitFor('[data-testid="contacts-panel"]', { what: `${from.name}'s contact panel` })
  await from.page.click('[data-testid="manual-connect-open"]')
  await typeInto(from, '[data-testid="manual-ip"]', '127.0.0.2')
  await typeInto(from, '[data-testid="manual-port"]', String(to.folders.port))
  await whenFilled?.()
  await from.page.click('[data-testid="manual-connect-button"]')
  await waitConversationSettled(from)
}

/** Waits until the open conversation is connected and its connecting banner gone: the
 *  banner stays a moment after the session is up, and its going moves the list below it
 *  under the pointer. */
export async function waitConversationSettled(win, { timeoutMs = 30_000 } = {}) {
  await win.page.waitFor(() => !!document.querySelector('[data-testid="chat-view"][data-state="connected"]') && !document.querySelector('[data-testid="banner-connecting"]'), {
    timeoutMs,
    what: `${win.name}'s conversation connected, its connecting banner gone`,
  })
}

/** Types `text` into the open conversation's composer and sends it with Enter. */
export async function sendText(win, text) {
  await win.page.click('[data-testid="chat-input"]')
  await win.page.type(text)
  await win.page.press('Enter')
}

/** Waits until a text bubble of the open conversation shows `text`. */
export function waitForBubble(win, text, { timeoutMs = 60_000 } = {}) {
  return win.page.waitFor((t) => [...document.querySelectorAll('[data-testid="text-bubble"]')].some((e) => e.textContent.includes(t)), {
    args: [text],
    timeoutMs,
    what: `"${text}" in ${win.name}'s conversation`,
  })
}

/** Stages `path` through the composer's file menu, `kind` "file" or "folder", the file dialog answering with it. */
export async function stageThroughFileMenu(win, kind, path) {
  win.queueDialogAnswer(kind === 'file' ? [path] : path)
  await win.page.click('[data-testid="file-button"]')
  await win.page.click(`[data-testid="menu-send-${kind}"]`)
}

/** Waits until the composer's strip shows `count` staged entries with their sizes worked
 *  out, runs `whenStaged`, and sends them with Enter. */
export async function sendStaged(win, { count = 1, whenStaged } = {}) {
  await win.page.waitFor(
    (n) => {
      const sizes = [...document.querySelectorAll('[data-pending-card] [data-testid="pending-size"]')].map((e) => e.textContent)
      return sizes.length === n && !sizes.some((t) => t.includes('计算中') || t.includes('Calculating'))
    },
    { args: [count], what: `${win.name}'s ${count} staged entries with their sizes` },
  )
  await whenStaged?.()
  await win.page.click('[data-testid="chat-input"]')
  await win.page.press('Enter')
}

/** Accepts the offer of `name` from its card once the conversation is connected and settled
 *  (the answer needs the session, and a banner leaving moves the cards); waits until the card
 *  has left the offer. A card above that grows as its own transfer starts can move this one
 *  between finding the button and the click: a click the page saw land elsewhere is made again. */
export async function acceptOffer(win, name) {
  await waitConversationSettled(win)
  await until(
    async () => {
      const button = `#${(await cardOf(win, name)).id} [data-testid="file-accept"]`
      await win.page.evaluate((sel) => {
        window.__acceptLanded = null
        document.addEventListener('click', (e) => (window.__acceptLanded = !!e.target.closest(sel)), { capture: true, once: true })
      }, button)
      await win.page.click(button)
      return win.page.evaluate(() => window.__acceptLanded)
    },
    (landed) => landed === true,
    `${win.name}: a click on the accept button of ${name}`,
    { timeoutMs: 60_000, everyMs: 300 },
  )
  await waitCard(win, name, (c) => c.status !== 'received', `${win.name}: ${name} accepted`, 60_000)
}

/** Right-clicks the message shown by `selector` (with `text`, the first such element
 *  showing exactly that text) and chooses `entry` ("quote", "copy", ...) of its menu;
 *  `whenOpen` runs with the menu open, before the entry is clicked. */
export async function chooseFromMessageMenu(win, selector, entry, { text, whenOpen } = {}) {
  await win.page.click(selector, { text, button: 'right' })
  const item = `[data-testid="message-menu"] [data-entry="${entry}"]`
  await win.page.waitFor(item, { what: `${win.name}'s message menu with its ${entry} entry` })
  await whenOpen?.()
  await win.page.click(item)
  await win.page.waitFor(() => !document.querySelector('[data-testid="message-menu"]'), { what: `${win.name}'s message menu closed` })
}
