// The first exchange between two windows through their views: window A
// connects to window B by address in the manual-connect dialog, sends a text
// with Enter, and B sees it unread before it answers under a quote of it
// chosen from the text's message menu, which A sees as the answer's quote
// card and follows back to its own text; A stages a 50 MiB file
// and a folder (100 files, nested and empty folders) through the composer's
// file menu, B accepts both from their cards, both sides reach "completed"
// and B's copies match; a large file cancelled midway shows its cancelled
// state on both sides; B's "open folder" reaches the desktop's opener with
// the saved place. Both windows share one display; B listens on its own port
// and is dialled at 127.0.0.2 (a dial to 127.0.0.1 counts as the window's own
// address); discovery is off.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, open, stat } from 'node:fs/promises'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { WindowHarness, until } from '../support/window/harness.mjs'
import { acceptOffer, chooseFromMessageMenu, connectByAddress, contactRow, sendStaged, sendText, stageThroughFileMenu, waitConversationSettled, waitForBubble } from '../support/window/chat_steps.mjs'
import { MiB, cardOf, makeFolder, randomFile, sha256, tree, waitCard } from '../support/window/conversation.mjs'
import { shots, skipReason } from './common.mjs'

const skip = skipReason()

describe('two windows exchange texts, files and folders through their views', { skip, timeout: 600_000 }, () => {
  let harness
  let a
  let b
  let aId
  let bId
  const outbox = () => join(a.folders.base, 'outbox')

  before(async () => {
    harness = await WindowHarness.create('chat')
    a = await harness.launch('A')
    b = await harness.launch('B')
    aId = (await a.page.invoke('get_device_info')).id
    bId = (await b.page.invoke('get_device_info')).id
    await mkdir(outbox(), { recursive: true })
  })
  after(async () => harness?.close())

  const both = async (label) => {
    await shots(harness, a, label)
    await shots(harness, b, label)
  }

  it('A connects to B by address and sends a text with Enter; B sees it unread, opens it and answers', async () => {
    await connectByAddress(a, b)
    await both('connected')

    await sendText(a, 'Hello from A')
    await waitForBubble(a, 'Hello from A')
    const unread = () => b.page.evaluate((id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('unread').counts[id] ?? 0, aId)
    await until(unread, (n) => n === 1, "B's unread count 1", { timeoutMs: 60_000 })
    await b.page.waitFor(contactRow(aId), { timeoutMs: 60_000, what: 'A in B\'s contact list' })
    await both('text-sent')

    await b.page.click(contactRow(aId))
    await waitForBubble(b, 'Hello from A')
    await waitConversationSettled(b)
    await until(unread, (n) => n === 0, "B's unread count back to 0")

    // B quotes A's text from its message menu and answers under the quote.
    await chooseFromMessageMenu(b, '[data-testid="text-body"]', 'quote', { text: 'Hello from A' })
    const aName = await b.page.evaluate(() => document.querySelector('[data-testid="chat-peer-name"]').textContent.trim())
    await b.page.waitFor('[data-testid="quote-bar"]', { what: "B's quote bar" })
    assert.equal(await b.page.evaluate(() => document.querySelector('[data-testid="quote-bar"] span').textContent.trim()), `${aName}: Hello from A`)
    assert.equal(await b.page.evaluate(() => document.activeElement?.dataset.testid), 'chat-input', 'the quote entry focuses the input')
    await b.page.type('Hello back from B')
    await shots(harness, b, 'quoting')
    await b.page.press('Enter')
    await b.page.waitFor(() => !document.querySelector('[data-testid="quote-bar"]'), { what: "B's quote bar gone with the send" })

    // A's answer row with its quote card, the stored quote and the row of A's own text.
    const seen = await a.page.waitFor(
      (answer, mine) => {
        const rows = [...document.querySelectorAll('[data-testid="message-row"]')]
        const rowOf = (text) => rows.find((row) => row.querySelector('[data-testid="text-bubble"]')?.textContent.includes(text))
        const card = rowOf(answer)?.querySelector('[data-testid="quote-card"]')
        if (!card) return null
        const stores = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s
        const stored = stores.get('session').messages.find((m) => `msg-${m.id}` === rowOf(answer).id)
        return { card: card.textContent.replace(/\s+/g, ' ').trim(), quote: JSON.parse(JSON.stringify(stored.payloadParsed.quote)), quotedRow: rowOf(mine).id }
      },
      { args: ['Hello back from B', 'Hello from A'], timeoutMs: 60_000, what: 'the answer with its quote card in A' },
    )
    assert.equal(seen.card, `${aName}: Hello from A`)
    assert.deepEqual(seen.quote, { message_id: seen.quotedRow.replace(/^msg-/, ''), author: aName, type: 'text', preview: 'Hello from A' })
    await both('answered')

    // A's click on the quote card finds A's own text.
    await a.page.click('[data-testid="quote-card"]')
    await a.page.waitFor((id) => document.getElementById(id)?.dataset.highlighted === 'true', { args: [seen.quotedRow], what: "A's quoted text highlighted" })
  })

  it('A stages a 50 MiB file and a folder through the file menu; B accepts both; the copies match', async () => {
    const big = join(outbox(), 'big.bin')
    const folder = join(outbox(), 'album')
    await randomFile(big, 50 * MiB)
    await makeFolder(folder)

    await stageThroughFileMenu(a, 'file', big)
    await stageThroughFileMenu(a, 'folder', folder)
    await sendStaged(a, { count: 2, whenStaged: () => both('staged') })

    await waitCard(b, 'big.bin', (c) => c.action === 'answer', "B's offer card for the file")
    await waitCard(b, 'album', (c) => c.action === 'answer', "B's offer card for the folder")
    await both('offered')
    // One at a time: an accepted card changes its height, which moves the cards around it.
    for (const name of ['big.bin', 'album']) await acceptOffer(b, name)
    for (const win of [a, b]) {
      for (const name of ['big.bin', 'album']) await waitCard(win, name, (c) => c.status === 'completed', `${win.name}: ${name} completed`, 120_000)
    }
    await both('completed')

    assert.equal(await sha256(join(b.folders.receiveDir, 'big.bin')), await sha256(big))
    assert.deepEqual(await tree(join(b.folders.receiveDir, 'album')), await tree(folder))
    assert.ok((await stat(join(b.folders.receiveDir, 'album', 'part1', 'empty-b'))).isDirectory())
  })

  it('A cancels a large file midway: both cards show their cancelled states', async () => {
    const huge = join(outbox(), 'huge.bin')
    const file = await open(huge, 'w')
    await file.truncate(3 * 1024 * MiB)
    await file.close()
    await stageThroughFileMenu(a, 'file', huge)
    await sendStaged(a)
    await waitCard(b, 'huge.bin', (c) => c.action === 'answer', "B's offer card")
    await acceptOffer(b, 'huge.bin')
    await waitCard(a, 'huge.bin', (c) => c.action === 'progress', "A's progress")
    await both('cancel-midway')
    await a.page.click(`#${(await cardOf(a, 'huge.bin')).id} [data-testid="file-cancel"]`)
    await a.page.click('[data-testid="confirm-ok"]')
    await waitCard(a, 'huge.bin', (c) => c.status === 'cancelled', "A's card cancelled")
    await waitCard(b, 'huge.bin', (c) => c.status === 'cancelled_by_peer' || c.status === 'cancelled', "B's card cancelled")
    assert.equal((await cardOf(b, 'huge.bin')).status, 'cancelled_by_peer')
    await both('cancelled')
  })

  it("B's open folder on a completed card reaches the desktop's opener with the saved place", async () => {
    await b.page.click(`#${(await cardOf(b, 'big.bin')).id} [data-testid="file-open-folder"]`)
    const opens = await until(() => b.externalOpens(), (list) => list.length >= 1, 'the open folder')
    assert.equal(opens.at(-1).replace(/\/$/, ''), pathToFileURL(b.folders.receiveDir).href)
  })
})
