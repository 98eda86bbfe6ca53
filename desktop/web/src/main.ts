import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './views/App.vue'
import { i18n } from './locales'
import { exposeOnWindow } from './ipc'
import './styles/main.css'

// Reading the layout on every resize makes the web view lay the page out again at once.
window.addEventListener(
  'resize',
  () => {
    void document.documentElement.offsetHeight
  },
  { passive: true },
)

exposeOnWindow()

createApp(App).use(createPinia()).use(i18n).mount('#app')
