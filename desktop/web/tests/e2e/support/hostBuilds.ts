// The pages of the browser tests that show one view alone: the chat view's
// host (served from a folder of its own) and the avatar picker's (a folder of
// the page's test build, which the harness's server already serves). Built
// once for the whole run, before the first file (globalSetup), not once per
// file that uses them.

import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import pageConfig from '../../../vite.config'

const HERE = fileURLToPath(new URL('.', import.meta.url))
const WEB_ROOT = resolve(HERE, '../../..')
export const CHAT_HOST_DIR = join(WEB_ROOT, 'test-results', 'chat-host')
export const AVATAR_HOST_FOLDER = 'avatar-host'

/** The page's own build settings, with the host's root, address and output folder. */
function buildView(folder: string, base: string, outDir: string) {
  return build({
    configFile: false,
    logLevel: 'warn',
    root: join(HERE, folder),
    base,
    plugins: [vue()],
    css: { postcss: WEB_ROOT },
    define: pageConfig.define,
    build: { ...pageConfig.build, outDir, emptyOutDir: true },
  })
}

export default async function buildHosts(): Promise<void> {
  await buildView('chat-host', '/', CHAT_HOST_DIR)
  await buildView(AVATAR_HOST_FOLDER, `/${AVATAR_HOST_FOLDER}/`, join(WEB_ROOT, 'test-results', 'dist', AVATAR_HOST_FOLDER))
}
