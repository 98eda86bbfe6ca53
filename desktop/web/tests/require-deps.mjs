// Run before the test scripts: a missing node_modules says how to get it.
import { existsSync } from 'node:fs'

if (!existsSync(new URL('../node_modules/.bin/vitest', import.meta.url))) {
  console.error('desktop/web/node_modules is missing: run scripts/install-deps.sh (npm ci)')
  process.exit(1)
}
