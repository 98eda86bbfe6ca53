import { describe, expect, it } from 'vitest'
import { until, type OpenedPage } from './support/harness'
import { chatSuite, message, setLocale, store } from './support/chatHost'
import { callsOf } from './support/contacts'
import { answer, favorite, listAnswer } from './support/favorites'

const suite = chatSuite()
const REFUSED = { error: 'Database error: database is locked' }
const MESSAGES = ['m-a', 'm-b', 'm-c'].map((id, i) => message({ id, payloadObject: { text: `text ${i}` } }))

async function openChat(table: Record<string, unknown> = {}): Promise<OpenedPage> {
  const app = await suite.open({ messages: MESSAGES, table: { list_favorites: listAnswer([favorite({ message_id: 'm-a' })]), ...(table as object) } })
  await setLocale(app.page, 'en')
  await store(app.page, 'favorites', 'loadFavorites')
  return app
}

const entries = (app: OpenedPage) => app.page.$$eval('[data-testid="menu-entry"]', (els) => els.map((e) => e.getAttribute('data-entry')))
const info = (app: OpenedPage) => app.page.locator('[data-testid="toast-info"]').innerText()
const menuFor = (app: OpenedPage, id: string) => app.page.locator(`#msg-${id} [data-testid="text-bubble"]`).click({ button: 'right' })

describe("the conversation's favorite entries", () => {
  it('the menu: "Favorited" for a kept message only says so; "Favorite" adds it, a refusal says "Operation failed"', async () => {
    const app = await openChat({ add_to_favorites: REFUSED })
    await menuFor(app, 'm-a')
    expect(await entries(app)).toContain('favorited')
    await app.page.locator('[data-entry="favorited"]').click()
    await until(
      () => info(app),
      (t) => t === 'Favorited',
      'the toast',
    )
    expect(await callsOf(app, 'add_to_favorites')).toEqual([])

    await menuFor(app, 'm-b')
    expect(await entries(app)).toContain('favorite')
    await app.page.locator('[data-entry="favorite"]').click()
    await until(
      () => info(app),
      (t) => t === 'Operation failed',
      'the failure toast',
    )

    await answer(app, 'add_to_favorites', { value: 'fav-new' })
    await answer(app, 'list_favorites', listAnswer([favorite({ message_id: 'm-a' }), favorite({ message_id: 'm-b' })]))
    await menuFor(app, 'm-b')
    await app.page.locator('[data-entry="favorite"]').click()
    await until(
      () => callsOf(app, 'add_to_favorites'),
      (c) => c.length === 2,
      'the second add',
    )
    expect((await callsOf(app, 'add_to_favorites'))[1].args).toEqual({ messageId: 'm-b', sessionId: 's1' })
    await until(
      () => info(app),
      (t) => t === 'Favorited',
      'the toast',
    )
    await menuFor(app, 'm-b')
    expect(await entries(app)).toContain('favorited')
  })

  it('the multi-select bar: the selection as one chat record in list order; a refusal says "Operation failed"', async () => {
    const app = await openChat({ add_group_favorite: REFUSED })
    const page = app.page
    const select = async () => {
      await menuFor(app, 'm-c')
      await page.locator('[data-entry="multiSelect"]').click()
      await page.getByTestId('multi-select-bar').waitFor()
      await page.locator('#msg-m-a').click({ position: { x: 2, y: 2 } })
      await until(
        () => page.getByTestId('multi-select-bar').getAttribute('data-count'),
        (n) => n === '2',
        'two selected',
      )
    }
    await select()
    await page.getByTestId('bar-favorite').click()
    await until(
      () => info(app),
      (t) => t === 'Operation failed',
      'the failure toast',
    )
    expect(await page.getByTestId('multi-select-bar').count()).toBe(0)

    await answer(app, 'add_group_favorite', { value: 'fav-group' })
    await select()
    await page.getByTestId('bar-favorite').click()
    await until(
      () => info(app),
      (t) => t === 'Favorited',
      'the toast',
    )
    expect((await callsOf(app, 'add_group_favorite')).map((c) => c.args)).toEqual([
      { messageIds: ['m-a', 'm-c'], sessionId: 's1' },
      { messageIds: ['m-a', 'm-c'], sessionId: 's1' },
    ])
  })
})
