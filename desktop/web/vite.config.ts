import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The built page is embedded into the desktop program and served from its own
// scheme, so every asset is addressed from the root ("/assets/...") and named by
// content hash; the program's resource table is generated from dist/ after
// each build.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  define: {
    // Composition API only; no devtools hooks in the shipped bundle.
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'false',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Qt WebEngine 6.4 is Chromium 102.
    target: 'chrome102',
    // Images stay files of their own so the resource table lists them.
    assetsInlineLimit: 0,
    // Nothing inline: the page's content-security policy allows no inline script.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
})
