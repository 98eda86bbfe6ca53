// A page that shows the chat view alone, with its inputs in one reactive
// object the test sets (window.__chatHost), the backend event handling of the
// real page installed, and the stores reachable through Pinia.
import { createApp, defineComponent, h, reactive, ref } from 'vue'
import { createPinia } from 'pinia'
import { i18n, setLocale } from '../../../../src/locales'
import { exposeOnWindow } from '../../../../src/ipc'
import { useBackendEvents, type ConnectError } from '../../../../src/composables/useBackendEvents'
import type { DeviceInfo } from '../../../../src/lib/records'
import ChatView from '../../../../src/views/chat/ChatView.vue'
import '../../../../src/styles/main.css'

const state = reactive({
  device: null as DeviceInfo | null,
  sessionId: '',
  connecting: false,
  connectError: '' as ConnectError,
  peerOnline: true,
  shown: true,
  retries: 0,
})

const Host = defineComponent({
  setup() {
    const connecting = ref(false)
    const connectError = ref<ConnectError>('')
    void useBackendEvents({ connecting, connectError }).start()
    return () =>
      h('div', { class: 'h-full w-full', 'data-testid': 'app-root' }, [
        state.device && state.shown
          ? h(ChatView, {
              device: state.device,
              sessionId: state.sessionId,
              connecting: state.connecting,
              connectError: state.connectError,
              peerOnline: state.peerOnline,
              onRetry: () => state.retries++,
            })
          : null,
      ])
  },
})

exposeOnWindow()
const pinia = createPinia()
;(window as unknown as { __chatHost: unknown }).__chatHost = { state, setLocale, pinia }
createApp(Host).use(pinia).use(i18n).mount('#app')
