import { defineConfig } from 'vitest/config'

// Browser tests: playwright-core drives the system's Chromium against the
// page as npm run e2e builds it into test-results/dist.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    // The single-view hosts, built once before the first file.
    globalSetup: ['tests/e2e/support/hostBuilds.ts'],
    // Bounds for a busy 2-core machine; what the page times runs on page.clock.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // One browser per file; files one after another keep the shared machine calm.
    fileParallelism: false,
  },
})
