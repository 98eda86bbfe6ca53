// One walk through the whole window as a person uses it, two windows on one
// display: both start for the first time (a default nickname, no contacts,
// nothing chosen); A connects to B by address in the manual-connect dialog;
// they text both ways, B answering under a quote of A's text; A sends a
// folder and B a file, each accepted from its card, the copies matching; B
// keeps A's text as a favorite from its message menu and finds it on the
// favorites page; A sends the address of a page served on loopback, which
// both show as a plain link card without the page ever being asked for; B
// switches its theme to dark and its language to English in the settings
// dialog and the whole window follows (no Chinese left but what the people
// wrote and named, no large part left light): the conversation, the
// favorites page, the own and peer cards, the picker, a folder's details, the
// message menu, the quote bar and staging strip, and two more offers turned
// down one each way; then B goes back to light. Every step
// leaves a shot of the page (A-NN-... and B-NN-... in the artifacts folder),
// in Chinese (the default) and English, light and dark. B listens on its own
// port and is dialled at 127.0.0.2; discovery is off; each window has a
// device id of its own.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { WindowHarness, until } from '../support/window/harness.mjs'
import {
  acceptOffer,
  chooseFromMessageMenu,
  connectByAddress,
  contactRow,
  sendStaged,
  sendText,
  stageThroughFileMenu,
  waitConversationSettled,
  waitForBubble,
} from '../support/window/chat_steps.mjs'
import { MiB, cardOf, cards, makeFolder, randomFile, sha256, tree, waitCard } from '../support/window/conversation.mjs'
import { chooseLanguage, chooseTheme, closeSettings, openSettings } from '../support/window/settings_steps.mjs'
import { startPageServer } from '../support/window/page_server.mjs'
import { skipReason } from './common.mjs'

const skip = skipReason()

const TEXT_A = '你好！今晚七点在老地方见？'
const TEXT_B = 'Sounds good, see you at seven by the old bridge near the station, I will bring the tickets and an umbrella'
const FOLDER = '旅行照片'
const FILE = '会议记录.bin'

/** The visible text of `selector` with its white space folded. */
const textOf = (win, selector) =>
  win.page.evaluate((sel) => document.querySelector(sel)?.innerText.replace(/\s+/g, ' ').trim() ?? null, selector)

/** The status line of each file card of the open conversation, by the card's name. */
const cardStatuses = (win) =>
  win.page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-testid="file-card"]')].map((card) => [
        card.querySelector('[data-testid="file-name"]').getAttribute('title'),
        card.querySelector('[data-testid="file-status"]')?.textContent.trim() ?? null,
      ]),
    ),
  )

/** What a person reads on the page (texts, tooltips, placeholders) that is in Chinese,
 *  apart from what the people themselves wrote or named (`own`). */
function chineseOnScreen(win, own) {
  return win.page.evaluate((ownTexts) => {
    const han = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/
    const shown = [document.body.innerText]
    for (const el of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
      if (el.getClientRects().length === 0) continue
      for (const name of ['title', 'placeholder', 'aria-label']) shown.push(el.getAttribute(name) ?? '')
    }
    const lines = shown.join('\n').split('\n')
    return lines.map((line) => ownTexts.reduce((left, mine) => left.split(mine).join(''), line)).filter((line) => han.test(line))
  }, own)
}

/** Large parts of the page (a twentieth of it or more) whose own background is light
 *  (luminance at least 0.5) when `dark`, dark when not: a part that did not follow the theme. */
function offTheme(win, dark) {
  return win.page.evaluate((wantDark) => {
    const area = innerWidth * innerHeight
    const out = []
    for (const el of [document.documentElement, document.body, ...document.body.querySelectorAll('*')]) {
      const box = el.getBoundingClientRect()
      const w = Math.min(box.right, innerWidth) - Math.max(box.left, 0)
      const h = Math.min(box.bottom, innerHeight) - Math.max(box.top, 0)
      if (w <= 0 || h <= 0 || w * h < area / 20) continue
      const m = getComputedStyle(el).backgroundColor.match(/[\d.]+/g)
      if (!m || (m.length > 3 && Number(m[3]) < 0.5)) continue
      const [r, g, b] = m.slice(0, 3).map((v) => {
        const c = Number(v) / 255
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
      })
      const luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b
      if (wantDark ? luminance >= 0.5 : luminance < 0.5) {
        out.push(`${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ''}.${el.className} ${luminance.toFixed(2)}`)
      }
    }
    return out
  }, dark)
}

describe('a walk through the whole window', { skip, timeout: 540_000 }, () => {
  let harness
  let a
  let b
  let server
  const names = {}
  const outbox = (win) => join(win.folders.base, 'outbox')

  before(async () => {
    server = await startPageServer()
    harness = await WindowHarness.create('walk')
    // Two devices, as two people have: on one machine both windows would take its one id.
    a = await harness.launch('A', { args: ['--device-id', 'device_walk_a'] })
    b = await harness.launch('B', { args: ['--device-id', 'device_walk_b'] })
    for (const win of [a, b]) await mkdir(outbox(win), { recursive: true })
  })
  after(async () => {
    await harness?.close()
    await server?.close()
  })

  it('start, connect, texts, a folder and a file, a favorite, a link, settings', async () => {
    // Start: no contacts yet, nothing chosen, a default nickname of the web view's language.
    for (const win of [a, b]) {
      await win.page.waitFor('[data-testid="contacts-empty"]', { what: `${win.name}'s empty contact list` })
      assert.match(await textOf(win, '[data-testid="contacts-empty"]'), /^正在搜索联系人\.\.\. 找不到设备？/)
      assert.equal(await textOf(win, '[data-testid="empty-state"]'), '选择联系人开始 从左侧选择一个在线联系人，发送消息和文件')
      // The page seeds the nickname at the end of its start; the card reads it when it opens.
      await until(() => win.page.invoke('get_nickname'), (n) => typeof n === 'string' && n !== '', `${win.name}'s nickname seeded`)
      await win.page.click('[data-testid="rail-avatar"]')
      await win.page.waitFor('[data-testid="self-profile"]', { what: `${win.name}'s own card` })
      names[win.name] = await textOf(win, '[data-testid="self-name"]')
      const chinese = /^zh/i.test(await win.page.evaluate('navigator.language'))
      assert.match(names[win.name], chinese ? /^[\u4e00-\u9fff]{4,5}$/ : /^(?:[A-Z][a-z]+){2}$/)
      await win.screenshot('01-start-own-card')
      await win.page.click('[data-testid="self-profile-close"]')
    }
    await a.screenshot('01-start')
    const own = [names.A, names.B, TEXT_A, TEXT_B, FOLDER, FILE]

    // Connect: A dials B by address; B shows in A's list, online and chosen.
    await connectByAddress(a, b, { whenFilled: () => a.screenshot('02-manual-connect') })
    const bRow = () =>
      a.page.evaluate(() => {
        const row = document.querySelector('[data-testid="contact-row"]')
        return { name: row.querySelector('[data-testid="row-name"]').textContent.trim(), selected: row.dataset.selected, online: row.querySelector('[data-testid="online-dot"]').dataset.online }
      })
    await until(bRow, (r) => r.online === 'true', "B online in A's list", { timeoutMs: 30_000 })
    assert.deepEqual(await bRow(), { name: names.B, selected: 'true', online: 'true' })
    assert.equal(await textOf(a, '[data-testid="chat-peer-name"]'), names.B)
    assert.equal(await textOf(a, '[data-testid="chat-status"]'), '在线')
    await a.screenshot('03-connected')

    // Texts: A writes; B sees A unread, opens the conversation and answers under a quote.
    const aId = (await a.page.invoke('get_device_info')).id
    await sendText(a, TEXT_A)
    await waitForBubble(a, TEXT_A)
    await b.page.waitFor(`${contactRow(aId)} [data-testid="unread-badge"]`, { timeoutMs: 60_000, what: "A unread in B's list" })
    assert.equal(await textOf(b, `${contactRow(aId)} [data-testid="unread-badge"]`), '1')
    assert.equal(await textOf(b, `${contactRow(aId)} [data-testid="row-name"]`), names.A)
    await b.screenshot('04-unread')
    await b.page.click(contactRow(aId))
    await waitForBubble(b, TEXT_A)
    await waitConversationSettled(b)
    await b.page.waitFor(() => !document.querySelector('[data-testid="unread-badge"]'), { what: "B's unread badge gone" })
    await chooseFromMessageMenu(b, '[data-testid="text-body"]', 'quote', { text: TEXT_A })
    assert.equal(await textOf(b, '[data-testid="quote-bar"] span'), `${names.A}: ${TEXT_A}`)
    await b.page.type(TEXT_B)
    await b.screenshot('05-quoting')
    await b.page.press('Enter')
    const answer = await a.page.waitFor(
      (text) => {
        const row = [...document.querySelectorAll('[data-testid="message-row"]')].find((r) => r.querySelector('[data-testid="text-bubble"]')?.textContent.includes(text))
        return row?.querySelector('[data-testid="quote-card"]')?.innerText.replace(/\s+/g, ' ').trim() ?? null
      },
      { args: [TEXT_B], timeoutMs: 60_000, what: "B's answer with its quote card in A" },
    )
    assert.equal(answer, `${names.A}: ${TEXT_A}`)
    await a.screenshot('05-answered')

    // Files and folders: A sends a folder, B a file; each accepts the other's from its card.
    const folder = join(outbox(a), FOLDER)
    const file = join(outbox(b), FILE)
    await makeFolder(folder, 24)
    await randomFile(file, 6 * MiB + 1234)
    await stageThroughFileMenu(a, 'folder', folder)
    await sendStaged(a, { whenStaged: () => a.screenshot('06-staged') })
    await stageThroughFileMenu(b, 'file', file)
    await sendStaged(b)
    await waitCard(b, FOLDER, (c) => c.action === 'answer', "B's offer card of the folder")
    await waitCard(a, FILE, (c) => c.action === 'answer', "A's offer card of the file")
    await b.screenshot('06-offered')
    await acceptOffer(b, FOLDER)
    await acceptOffer(a, FILE)
    for (const win of [a, b]) {
      for (const name of [FOLDER, FILE]) await waitCard(win, name, (c) => c.status === 'completed', `${win.name}: ${name} completed`, 120_000)
      assert.deepEqual(await cardStatuses(win), { [FOLDER]: '已完成', [FILE]: '已完成' })
      await win.screenshot('07-completed')
    }
    assert.deepEqual(await tree(join(b.folders.receiveDir, FOLDER)), await tree(folder))
    assert.equal(await sha256(join(a.folders.receiveDir, FILE)), await sha256(file))

    // A favorite: B keeps A's text from its message menu and finds it on the favorites page.
    await chooseFromMessageMenu(b, '[data-testid="text-body"]', 'favorite', { text: TEXT_A, whenOpen: () => b.screenshot('08-message-menu') })
    await b.page.waitFor('[data-testid="toast-info"]', { what: "B's favorited toast" })
    assert.equal(await textOf(b, '[data-testid="toast-info"]'), '已收藏')
    await b.screenshot('08-favorited')
    await b.page.click('[data-testid="rail-favorites"]')
    await b.page.waitFor('[data-testid="favorite-row"]', { timeoutMs: 60_000, what: "B's favorite row" })
    assert.equal(await textOf(b, '[data-testid="favorite-title"]'), TEXT_A)
    assert.equal(await textOf(b, '[data-testid="favorites-count"]'), '1 条')
    await b.screenshot('09-favorites')
    await b.page.click('[data-testid="rail-contacts"]')
    await b.page.waitFor('[data-testid="chat-view"][data-state="connected"]', { timeoutMs: 30_000, what: "B's conversation again" })

    // A link: a page served on loopback; both show a plain card and the page is never asked for.
    const address = server.url('/menu?day=friday')
    const card = '[data-testid="message-row"] [data-testid="link-card"]'
    await sendText(a, address)
    for (const win of [a, b]) {
      await win.page.waitFor(`${card}[data-state="plain"]`, { timeoutMs: 60_000, what: `${win.name}'s plain link card` })
      assert.equal(await textOf(win, card), address)
      await win.screenshot('10-link')
    }
    assert.deepEqual(server.seen, { connections: 0, requests: 0 })

    // Settings: B goes dark, then English, then light again; the whole window follows.
    const looks = async (label, { dark, english }) => {
      await b.page.waitFor((d) => document.documentElement.classList.contains('dark') === d, { args: [dark], what: `B ${dark ? 'dark' : 'light'}` })
      for (const [view, open] of [['conversation', 'rail-contacts'], ['favorites', 'rail-favorites']]) {
        await b.page.click(`[data-testid="${open}"]`)
        await b.page.waitFor(view === 'favorites' ? '[data-testid="favorite-row"]' : '[data-testid="chat-view"][data-state="connected"]', {
          timeoutMs: 30_000,
          what: `B's ${view}`,
        })
        // Each check finds what it looks for in the other theme and language.
        assert.deepEqual(await offTheme(b, dark), [], `${label} ${view}: parts off the theme`)
        assert.notDeepEqual(await offTheme(b, !dark), [], `${label} ${view}: no large part in the theme`)
        assert[english ? 'deepEqual' : 'notDeepEqual'](await chineseOnScreen(b, own), [], `${label} ${view}: Chinese on screen`)
        await b.screenshot(`${label}-${view}`)
      }
      await b.page.click('[data-testid="rail-contacts"]')
      await b.page.waitFor('[data-testid="chat-view"][data-state="connected"]', { timeoutMs: 30_000, what: "B's conversation again" })
    }
    await looks('11-zh-light', { dark: false, english: false })
    await openSettings(b)
    await b.screenshot('12-settings-zh-light')
    await chooseTheme(b, 'dark')
    await b.page.waitFor('html.dark [data-testid="settings-modal"]', { what: "B's settings, dark" })
    await b.screenshot('12-settings-zh-dark')
    await closeSettings(b)
    await looks('13-zh-dark', { dark: true, english: false })

    await openSettings(b)
    await chooseLanguage(b, 'en')
    await until(() => textOf(b, '[data-testid="tab-settings"]'), (t) => t === 'Settings', "B's settings in English")
    // The language buttons name each language in itself.
    assert.deepEqual(await chineseOnScreen(b, [...own, '简体中文']), [], 'the settings dialog: Chinese left on screen')
    assert.deepEqual(await offTheme(b, true), [], 'the settings dialog: parts off the theme')
    await b.screenshot('14-settings-en-dark')
    await closeSettings(b)
    await looks('15-en-dark', { dark: true, english: true })
    assert.equal(await textOf(b, '[data-testid="chat-status"]'), 'Online')
    assert.deepEqual(await cardStatuses(b), { [FOLDER]: 'Completed', [FILE]: 'Completed' })
    assert.equal(await b.page.evaluate(() => document.querySelector('[data-testid="chat-input"]').getAttribute('placeholder')), 'Type a message...')
    // The dialogs a person opens from here follow as well: the own card and the peer's
    // (their lines join label and value with a full-width colon in either language),
    // the favorites picker and the details of the received folder.
    const folderCard = `#${(await cards(b)).find((c) => c.name === FOLDER).id}`
    for (const [label, open, shown, close] of [
      ['own-card', '[data-testid="rail-avatar"]', '[data-testid="self-profile"]', '[data-testid="self-profile-close"]'],
      ['peer-card', '[data-testid="chat-peer-name"]', '[data-testid="contact-profile-close"]', '[data-testid="contact-profile-close"]'],
      ['favorites-picker', '[data-testid="favorites-button"]', '[data-testid="picker-row"]', '[data-testid="picker-cancel"]'],
      ['folder-details', `${folderCard} [data-testid="file-details"]`, '[data-testid="transfer-details"]', '[data-testid="details-close"]'],
    ]) {
      await b.page.click(open)
      await b.page.waitFor(shown, { what: `B's ${label}` })
      assert.deepEqual(await chineseOnScreen(b, [...own, '：']), [], `B's ${label}: Chinese left on screen`)
      await b.screenshot(`15-en-dark-${label}`)
      await b.page.click(close)
      await b.page.waitFor((sel) => !document.querySelector(sel), { args: [shown], what: `B's ${label} closed` })
    }
    // Two more offers, one each way, both turned down: B's staging strip, the quote bar
    // and an offer's card in English and dark.
    await writeFile(join(outbox(b), 'draft.txt'), 'draft')
    await randomFile(join(outbox(a), 'old-photos.zip'), 64 * 1024)
    await chooseFromMessageMenu(b, '[data-testid="text-body"]', 'quote', { text: TEXT_A, whenOpen: () => b.screenshot('15-en-dark-message-menu') })
    await stageThroughFileMenu(b, 'file', join(outbox(b), 'draft.txt'))
    await sendStaged(b, {
      whenStaged: async () => {
        await b.screenshot('15-en-dark-staged-quoting')
        await b.page.click('[data-testid="quote-close"]')
      },
    })
    await stageThroughFileMenu(a, 'file', join(outbox(a), 'old-photos.zip'))
    await sendStaged(a)
    await waitCard(b, 'old-photos.zip', (c) => c.action === 'answer', "B's offer card")
    await waitCard(a, 'draft.txt', (c) => c.action === 'answer', "A's offer card")
    await b.screenshot('15-en-dark-offer')
    // One at a time: a card that ends loses its buttons, which moves the cards below it.
    for (const [by, to, name, byText, toText] of [
      [b, a, 'old-photos.zip', 'Rejected', '对方已拒绝'],
      [a, b, 'draft.txt', '已拒绝', 'Rejected by peer'],
    ]) {
      await by.page.click(`#${(await cardOf(by, name)).id} [data-testid="file-reject"]`)
      for (const [win, text] of [[by, byText], [to, toText]]) {
        await until(() => cardStatuses(win), (s) => s[name] === text, `${win.name}: ${name} shown as "${text}"`, { timeoutMs: 60_000 })
      }
    }
    await b.screenshot('15-en-dark-rejected')

    await openSettings(b)
    await chooseTheme(b, 'light')
    await b.page.waitFor(() => !document.documentElement.classList.contains('dark'), { what: 'B light' })
    await b.screenshot('16-settings-en-light')
    await closeSettings(b)
    await looks('17-en-light', { dark: false, english: true })
    // A kept its own: Chinese, light.
    assert.equal(await textOf(a, '[data-testid="chat-status"]'), '在线')
    assert.equal((await cards(a)).length, 4)
    await a.screenshot('18-end')
  })
})
