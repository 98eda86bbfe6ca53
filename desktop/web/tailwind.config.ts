import type { Config } from 'tailwindcss'

export default {
  content: ['./index.html', './src/**/*.{vue,ts}'],
  darkMode: 'class',
  theme: {
    extend: {
      // Surfaces whose colour changes with the theme read CSS variables
      // (src/styles/main.css), so a view needs no dark: variant for them.
      colors: {
        window: 'var(--window-bg)',
        panel: 'var(--panel-bg)',
        surface: 'var(--surface-bg)',
      },
      zIndex: {
        quit: '400',
      },
    },
  },
  plugins: [],
} satisfies Config
