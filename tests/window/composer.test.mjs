// The composer's toolbar in the window, with a headless node as the peer: the
// favorites button opens its picker on the first click after a visit to the
// favorites panel and a click on the contact, and emoji draw in colour in a
// bubble, the input and the emoji picker. One window; the node dials it at
// 127.0.0.2; discovery is off.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { WindowHarness } from '../support/window/harness.mjs'
import { contactRow, waitConversationSettled } from '../support/window/chat_steps.mjs'
import { connectedNode, shots, skipReason } from './common.mjs'

const skip = skipReason({ needsNode: true })
const FACES = '😀😃😄'

/** Share of the drawn pixels that carry colour when `text` is drawn in the font of `selector`. */
const colourShare = (win, selector, text) =>
  win.page.evaluate(
    async (sel, t) => {
      const family = getComputedStyle(document.querySelector(sel)).fontFamily
      const font = `48px ${family}`
      await document.fonts.load(font, t)
      const canvas = document.createElement('canvas')
      canvas.width = 240
      canvas.height = 80
      const ctx = canvas.getContext('2d')
      ctx.font = font
      ctx.fillText(t, 4, 60)
      const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data
      let drawn = 0
      let coloured = 0
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] < 128) continue
        drawn++
        if (Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 60) coloured++
      }
      return drawn === 0 ? 0 : coloured / drawn
    },
    selector,
    text,
  )

describe('the composer toolbar in the window', { skip, timeout: 240_000 }, () => {
  let harness
  let win
  let peer
  let peerId

  before(async () => {
    harness = await WindowHarness.create('composer')
    win = await harness.launch('composer')
    peer = await connectedNode(harness, win, 'ToolbarPeer')
    peerId = 'device_test_toolbarpeer'
    await win.page.invoke('add_text_favorite', { text: 'Door code 4711', name: null })
  })
  after(async () => harness?.close())

  it('opens the favorites picker with the first click after the favorites panel and back', async () => {
    await win.page.waitFor(contactRow(peerId), { timeoutMs: 20_000, what: 'the peer in the contact list' })
    await win.page.click(contactRow(peerId))
    await waitConversationSettled(win)
    await win.page.click('[data-testid="rail-favorites"]')
    await win.page.waitFor('[data-testid="favorites-view"]', { what: 'the favorites panel' })
    await win.page.click('[data-testid="rail-contacts"]')
    await win.page.waitFor(contactRow(peerId), { what: 'the contact list again' })
    await win.page.click(contactRow(peerId))
    await waitConversationSettled(win)

    await win.page.click('[data-testid="favorites-button"]')
    await win.page.waitFor('[data-testid="favorites-picker"]', { timeoutMs: 5_000, what: 'the picker after one click' })
    await shots(harness, win, 'favorites-picker')
    await win.page.click('[data-testid="picker-cancel"]')
    await win.page.waitFor(() => !document.querySelector('[data-testid="favorites-picker"]'), { what: 'the picker closed' })
  })

  it('draws emoji in colour in a bubble, the input and the emoji picker', async () => {
    await peer.node.call('send_text', { sessionId: peer.nodeSession, text: `hi ${FACES}` })
    await win.page.waitFor('[data-testid="text-bubble"]', { timeoutMs: 20_000, what: 'the bubble' })
    assert.ok((await colourShare(win, '[data-testid="text-bubble"]', FACES)) > 0.3, 'bubble')
    assert.ok((await colourShare(win, '[data-testid="chat-input"]', FACES)) > 0.3, 'input')
    assert.equal(await colourShare(win, '[data-testid="text-bubble"]', 'Ag 0123 #* © ™'), 0, 'text keeps its font')
    await win.page.click('[data-testid="emoji-button"]')
    await win.page.waitFor('[data-testid="emoji-picker"] .v3-emojis button', { what: 'the emoji picker' })
    assert.ok((await colourShare(win, '[data-testid="emoji-picker"] .v3-emojis button', FACES)) > 0.3, 'picker')
    await shots(harness, win, 'emoji')
  })
})
