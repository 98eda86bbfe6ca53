// A stand-in for the shell's bridge object, injected into the page before its
// scripts run (page.addInitScript). It records every call, answers from a table
// (window.__fakeIpcTable, set by the test: name -> {value} or {error}, or
// {by: argument name, answers: {argument value: answer}, otherwise: answer}
// for a command whose answer depends on one argument), holds the calls of
// names the test wants to answer itself, and emits events.
//
// Control from the test through window.__fakeIpc:
//   calls               [{name, args, callId}] in the order the page made them
//   hold(name)          later calls of name wait for release()
//   release(name, answer)  answers the oldest held call of name ({value} or {error})
//   emit(name, payload) sends an event as the shell would
//   unanswered()        how many calls not held have their answer still on the way
;(() => {
  const replyCallbacks = []
  const eventCallbacks = []
  const held = new Map()
  const holding = new Set()
  let nextEventId = 1
  let inFlight = 0

  const send = (callId, answer) => {
    const ok = !('error' in answer)
    const json = JSON.stringify(ok ? (answer.value === undefined ? null : answer.value) : String(answer.error))
    // The real channel answers in a later task, never inside the call.
    inFlight++
    setTimeout(() => {
      inFlight--
      replyCallbacks.forEach((cb) => cb(callId, ok, json))
    }, 0)
  }

  const defaultAnswer = (name) => (name === 'plugin:event|listen' ? { value: nextEventId++ } : { value: null })

  const control = {
    calls: [],
    hold(name) {
      holding.add(name)
    },
    release(name, answer = { value: null }) {
      const queue = held.get(name) || []
      const callId = queue.shift()
      if (callId === undefined) throw new Error(`no held call of ${name}`)
      send(callId, answer)
    },
    unanswered() {
      return inFlight
    },
    heldCount(name) {
      return (held.get(name) || []).length
    },
    emit(name, payload) {
      const json = JSON.stringify(payload === undefined ? null : payload)
      eventCallbacks.forEach((cb) => cb(name, json))
    },
  }

  window.__fakeIpc = control
  window.__varrowickFakeBridge = {
    invoke(name, argsJson, callId) {
      control.calls.push({ name, args: JSON.parse(argsJson), callId })
      if (holding.has(name)) {
        if (!held.has(name)) held.set(name, [])
        held.get(name).push(callId)
        return
      }
      const table = window.__fakeIpcTable || {}
      let answer = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : defaultAnswer(name)
      if (answer && typeof answer.by === 'string') {
        const arg = JSON.parse(argsJson)[answer.by]
        const answers = answer.answers || {}
        answer = Object.prototype.hasOwnProperty.call(answers, arg) ? answers[arg] : answer.otherwise || { value: null }
      }
      send(callId, answer)
    },
    reply: { connect: (cb) => replyCallbacks.push(cb) },
    event: { connect: (cb) => eventCallbacks.push(cb) },
  }
})()
