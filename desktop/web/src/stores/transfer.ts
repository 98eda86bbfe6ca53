// The transfers in flight as the page sees them: last progress, smoothed
// speed, timings, queue positions and stalls. Fed by the backend events only;
// nothing of it is persisted.

import { computed, onScopeDispose, shallowRef } from 'vue'
import { defineStore } from 'pinia'
import {
  applyProgress,
  emptyProgressState,
  finishTimings,
  formatSpeed,
  hasSpeed,
  QUIET_TICK_MS,
  quietTick,
  reopenTimings,
  withoutTask,
  type TaskTimings,
  type TransferProgress,
} from '../lib/transferProgress'

export const useTransferStore = defineStore('transfer', () => {
  const state = shallowRef(emptyProgressState())
  const queued = shallowRef<ReadonlyMap<string, number>>(new Map())

  const activeTasks = computed(() => state.value.activeTasks)
  const taskTimings = computed(() => state.value.timings)
  const stalledTaskIds = computed(() => state.value.stalled)
  const queuedTasks = computed(() => queued.value)

  // The quiet clock runs only while some speed is shown: the speeds of tasks
  // whose records stopped fall each tick, and the last one to go stops it.
  let quietClock: ReturnType<typeof setInterval> | undefined
  function followSpeeds(): void {
    const wanted = hasSpeed(state.value)
    if (wanted && quietClock === undefined) {
      quietClock = setInterval(() => {
        state.value = quietTick(state.value, Date.now())
        followSpeeds()
      }, QUIET_TICK_MS)
    } else if (!wanted && quietClock !== undefined) {
      clearInterval(quietClock)
      quietClock = undefined
    }
  }
  onScopeDispose(() => clearInterval(quietClock))

  function updateProgress(progress: TransferProgress): void {
    state.value = applyProgress(state.value, progress, Date.now())
    followSpeeds()
  }

  function clearQueued(taskId: string): void {
    if (!queued.value.has(taskId)) return
    const next = new Map(queued.value)
    next.delete(taskId)
    queued.value = next
  }

  function removeTask(taskId: string): void {
    state.value = withoutTask(state.value, taskId)
    clearQueued(taskId)
    followSpeeds()
  }

  function markFinished(taskId: string): void {
    const timings = finishTimings(state.value.timings, taskId, Date.now())
    if (timings !== state.value.timings) state.value = { ...state.value, timings }
  }

  function clearTimings(taskId: string): void {
    const timings = reopenTimings(state.value.timings, taskId)
    if (timings !== state.value.timings) state.value = { ...state.value, timings }
  }

  function setStalled(taskId: string): void {
    if (state.value.stalled.has(taskId)) return
    state.value = { ...state.value, stalled: new Set(state.value.stalled).add(taskId) }
  }

  return {
    activeTasks,
    taskTimings,
    queuedTasks,
    stalledTaskIds,
    updateProgress,
    removeTask,
    getTaskByTaskId: (taskId: string): TransferProgress | undefined => state.value.activeTasks.find((t) => t.taskId === taskId),
    getSpeed: (taskId: string): number => state.value.speeds.get(taskId) ?? 0,
    formatSpeed,
    markFinished,
    clearTimings,
    getTimings: (taskId: string): TaskTimings | undefined => state.value.timings.get(taskId),
    setQueued: (taskId: string, position: number) => {
      queued.value = new Map(queued.value).set(taskId, position)
    },
    clearQueued,
    getQueuePosition: (taskId: string): number | null => queued.value.get(taskId) ?? null,
    setStalled,
    isStalled: (taskId: string): boolean => state.value.stalled.has(taskId),
  }
})
