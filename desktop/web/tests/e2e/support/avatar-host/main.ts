// A page that shows the avatar picker alone (as the settings dialog opens
// it), with the avatar store loaded and reachable through Pinia.
import { createApp, defineComponent, h, ref } from 'vue'
import { createPinia } from 'pinia'
import { i18n, setLocale } from '../../../../src/locales'
import { exposeOnWindow } from '../../../../src/ipc'
import { useAvatarStore } from '../../../../src/stores/avatar'
import AvatarPicker from '../../../../src/views/avatar/AvatarPicker.vue'
import '../../../../src/styles/main.css'

const open = ref(true)
const closes = ref(0)

const Host = defineComponent({
  setup() {
    void useAvatarStore().load()
    return () =>
      h('div', { class: 'h-full w-full', 'data-testid': 'avatar-host', 'data-closes': closes.value }, [
        open.value
          ? h(AvatarPicker, {
              onClose: () => {
                closes.value++
                open.value = false
              },
            })
          : null,
      ])
  },
})

exposeOnWindow()
const pinia = createPinia()
;(window as unknown as { __avatarHost: unknown }).__avatarHost = { open, pinia, setLocale }
createApp(Host).use(pinia).use(i18n).mount('#app')
