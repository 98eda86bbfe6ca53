// The avatar picker's own browser tests: builds tests/e2e/support/avatar-host
// (the picker alone) into a folder of the page's test build, which the
// harness's server already serves, and opens it with the fake IPC.

import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import pageConfig from '../../../vite.config'
import { browserSuite, type OpenOptions, type OpenedPage } from './harness'

const HERE = fileURLToPath(new URL('.', import.meta.url))
const WEB_ROOT = resolve(HERE, '../../..')
const FOLDER = 'avatar-host'

export async function buildAvatarHost(): Promise<void> {
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(HERE, FOLDER),
    base: `/${FOLDER}/`,
    plugins: [vue()],
    css: { postcss: WEB_ROOT },
    define: pageConfig.define,
    build: { ...pageConfig.build, outDir: join(WEB_ROOT, 'test-results', 'dist', FOLDER), emptyOutDir: true },
  })
}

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
