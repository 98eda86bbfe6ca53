// A link between two windows: A sends B a text that is exactly an address of
// a local HTTP server on loopback. B's conversation shows it as a plain link
// card, because the program fetches previews only from public addresses: the
// server sees no connection at all. A click on the card reaches the desktop's
// opener (the harness's recording xdg-open) with the address, and the card's
// copy button puts the address on the system clipboard.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { connectByAddress, contactRow, sendText, waitConversationSettled } from '../support/window/chat_steps.mjs'
import { startPageServer } from '../support/window/page_server.mjs'
import { shots, skipReason } from './common.mjs'

const skip = skipReason()

describe('a link to a loopback server between two windows', { skip, timeout: 300_000 }, () => {
  let harness
  let a
  let b
  let server
  let address
  let seen
  const card = '[data-testid="message-row"] [data-testid="link-card"]'

  before(async () => {
    server = await startPageServer()
    seen = server.seen
    address = server.url('/page?from=A')
    harness = await WindowHarness.create('link_preview')
    a = await harness.launch('A')
    b = await harness.launch('B')
  })
  after(async () => {
    await harness?.close()
    await server?.close()
  })

  it('B shows the link as a plain card, and the server is never reached', async () => {
    const aId = (await a.page.invoke('get_device_info')).id
    await connectByAddress(a, b)
    await sendText(a, address)
    await a.page.waitFor(card, { timeoutMs: 60_000, what: "the link card in A's conversation" })
    await b.page.waitFor(contactRow(aId), { timeoutMs: 60_000, what: "A in B's contact list" })
    await b.page.click(contactRow(aId))
    await b.page.waitFor(`${card}[data-state="plain"]`, { timeoutMs: 60_000, what: "B's plain link card" })
    const shown = await b.page.evaluate((sel) => {
      const el = document.querySelector(sel)
      return { text: el.textContent.trim(), title: !!el.querySelector('[data-testid="link-card-title"]'), img: !!el.querySelector('img') }
    }, card)
    assert.deepEqual(shown, { text: address, title: false, img: false })
    // The page's own answer: refused by the address policy before any packet.
    const refused = await b.page.invokeResult('fetch_link_preview', { url: address })
    assert.equal(refused.ok, false)
    assert.match(refused.error, /^request failed: /)
    await a.page.waitFor(`${card}[data-state="plain"]`, { timeoutMs: 60_000, what: "A's plain link card" })
    assert.deepEqual(seen, { connections: 0, requests: 0 })
    await shots(harness, b, 'link-card')
  })

  it("a click on B's card reaches the desktop's opener with the address; copy puts it on the clipboard", async () => {
    // Once settled no banner comes or goes above the list to move the card under the pointer;
    // one still on its way out moves it, and the click waits until the card stands still.
    await waitConversationSettled(b)
    await b.page.click(card)
    const opens = await until(() => b.externalOpens(), (list) => list.length >= 1, "the opener's record")
    assert.deepEqual(opens, [address])

    // What the copy command answers, and whether the copied mark was shown, recorded in the page.
    await b.page.evaluate((sel) => {
      const original = document.execCommand.bind(document)
      window.__copyCommands = []
      document.execCommand = (...args) => {
        const done = original(...args)
        window.__copyCommands.push(done)
        return done
      }
      const root = document.querySelector(sel)
      new MutationObserver(() => {
        if (root.querySelector('[data-testid="link-card-copied"]')) window.__copiedShown = true
      }).observe(root, { subtree: true, childList: true })
    }, card)
    await b.page.click(`${card} [data-testid="link-card-copy"]`)
    await until(() => b.page.invoke('plugin:clipboard-manager|read_text'), (text) => text === address, 'the address on the clipboard')
    await b.page.waitFor(() => window.__copiedShown === true, { what: 'the copied mark' })
    console.log(`copy command results in the program's web view: ${JSON.stringify(await b.page.evaluate(() => window.__copyCommands))}`)
    assert.deepEqual(await b.externalOpens(), [address])
    await shots(harness, b, 'link-card-copied')
    assert.deepEqual(seen, { connections: 0, requests: 0 })
  })
})
