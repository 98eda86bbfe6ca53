// The user's front-end preferences, mirrored to the backend's settings table
// as texts; launch at login is the shell's plug-in's. The setters change the
// state at once; writes of one key run one after another, the newest last.

import { ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke } from '../ipc'
import { autostart } from '../ipc/plugins'
import { boolText, parseAnimations, parseAutoSave, parseLanguage, parseTheme, type Language, type Theme } from '../lib/settingsValues'
import { makeWriteQueue } from '../lib/writeQueue'
import { setLocale } from '../locales'

const textOf = (value: unknown): string => (typeof value === 'string' ? value : '')

export const useSettingsStore = defineStore('settings', () => {
  const autoSave = ref(false)
  const autoStart = ref(false)
  const animations = ref(true)
  const theme = ref<Theme>('system')
  const loaded = ref(false)
  let loading: Promise<void> | null = null
  const writes = makeWriteQueue()

  async function read(key: string, apply: (value: unknown) => void): Promise<void> {
    try {
      apply(await invoke<unknown>('get_setting_value', { key }))
    } catch {
      // a failed read leaves the field as it is
    }
  }

  async function readAll(): Promise<void> {
    await read('auto_save', (v) => (autoSave.value = parseAutoSave(v)))
    await read('animations', (v) => (animations.value = parseAnimations(v)))
    await read('theme', (v) => (theme.value = parseTheme(v) ?? theme.value))
    try {
      autoStart.value = (await autostart.isEnabled()) === true
    } catch (err) {
      console.warn('autostart plugin unavailable:', err)
    }
    loaded.value = true
  }

  /** Reads once; a caller that comes while the first load runs awaits that one. Never fails. */
  function load(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    loading ??= readAll()
    return loading
  }

  function write(key: string, value: string, failure: string): Promise<void> {
    return writes.enqueue(key, value, async (text) => {
      try {
        await invoke('set_setting_value', { key, value: text })
      } catch (err) {
        console.error(failure, err)
      }
    })
  }

  /** The stored language; null when none is stored or it is none the page knows. Rejects when the read fails. */
  async function readLanguage(): Promise<Language | null> {
    return parseLanguage(await invoke<unknown>('get_setting_value', { key: 'language' }))
  }

  // The receive folder and the version belong to the backend; read afresh by
  // the settings dialog each time it opens.
  const readReceiveDir = async (): Promise<string> => textOf(await invoke<unknown>('get_receive_dir'))
  const setReceiveDir = (dir: string) => invoke('set_receive_dir', { dir })
  const readAppVersion = async (): Promise<string> => textOf(await invoke<unknown>('get_app_version'))

  function setAutoSave(on: boolean): Promise<void> {
    autoSave.value = on
    return write('auto_save', boolText(on), 'Failed to save auto_save:')
  }

  function setAnimations(on: boolean): Promise<void> {
    animations.value = on
    return write('animations', boolText(on), 'Failed to save animations:')
  }

  function setTheme(value: Theme): Promise<void> {
    theme.value = value
    return write('theme', value, 'Failed to save theme:')
  }

  /** Switches every text at once, then stores the language; a failed write keeps it for this run. */
  function setLanguage(locale: Language): Promise<void> {
    setLocale(locale)
    return write('language', locale, 'Failed to save language:')
  }

  /** Only a successful toggle changes the value; after a failure it reads the plug-in's state back. */
  async function setAutoStart(on: boolean): Promise<void> {
    try {
      await (on ? autostart.enable() : autostart.disable())
      autoStart.value = on
    } catch (err) {
      console.error('Failed to toggle autostart:', err)
      try {
        autoStart.value = (await autostart.isEnabled()) === true
      } catch {
        // the old value stays
      }
    }
  }

  return {
    autoSave,
    autoStart,
    animations,
    theme,
    loaded,
    load,
    setAutoSave,
    setAnimations,
    setTheme,
    setLanguage,
    setAutoStart,
    readLanguage,
    readReceiveDir,
    setReceiveDir,
    readAppVersion,
  }
})
