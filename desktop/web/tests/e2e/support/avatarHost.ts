// The avatar picker's own browser tests: open the build of tests/e2e/support/avatar-host
// (the picker alone; see hostBuilds.ts), a folder of the page's test build, which the
// harness's server already serves, with the fake IPC.

import { browserSuite, type OpenOptions, type OpenedPage } from './harness'
import { AVATAR_HOST_FOLDER as FOLDER } from './hostBuilds'

export function avatarSuite() {
  const suite = browserSuite()
  return {
    async open(options: OpenOptions = {}): Promise<OpenedPage> {
      const app = await suite.open(options)
      await app.page.goto(new URL(`/${FOLDER}/index.html`, app.page.url()).href)
      await app.page.waitForSelector('[data-testid="avatar-host"]')
      return app
    },
  }
}
