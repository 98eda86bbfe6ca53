// What the window tests share: the reason to skip when the program or the node
// is not built, and a headless node connected to a window as its peer.

import { findOnPath, nodePath, programPath, trayHostPath } from '../support/window/harness.mjs'

/** false when the window tests can run; else the reason, printed once so ctest can tell a skip. */
export function skipReason({ needsNode = false, needsTrayHost = false } = {}) {
  let reason = false
  if (!programPath()) {
    reason = `no program at VARROWICK_TEST_WINDOW (${process.env.VARROWICK_TEST_WINDOW || 'unset'}): build varrowick-test-window`
  } else if (needsNode && !nodePath()) {
    reason = `no node at VARROWICK_NODE (${process.env.VARROWICK_NODE || 'unset'}): build varrowick-node`
  } else if (needsTrayHost && !trayHostPath()) {
    reason = `no tray host at VARROWICK_TEST_TRAY_HOST (${process.env.VARROWICK_TEST_TRAY_HOST || 'unset'}): build varrowick-test-tray-host`
  } else if (needsTrayHost && !findOnPath('dbus-daemon')) {
    reason = 'dbus-daemon is not installed (run scripts/install-deps.sh)'
  }
  if (reason) console.log(`window tests skipped: ${reason}`)
  return reason
}

/**
 * A node connected to `win` over loopback (the node dials the window's port at 127.0.0.2).
 * Returns the node and the session id on each side.
 */
export async function connectedNode(harness, win, name = 'Peer') {
  const node = await harness.startNode(name)
  await win.page.record('new-session')
  const seen = (await win.page.events('new-session')).length
  // 127.0.0.2: a dial to 127.0.0.1 counts as the node dialling itself.
  const connected = await node.call('connect_by_ip', { ip: '127.0.0.2', port: win.folders.port })
  const [session] = (await win.page.waitForEvents('new-session', seen + 1, { timeoutMs: 60_000 })).slice(seen)
  return { node, nodeSession: connected.session_id, windowSession: session.session_id }
}

/** A shot of the page and one of the whole screen, under `label`; their paths. */
export async function shots(harness, win, label) {
  return [await win.screenshot(label), await harness.screenshotScreen(`${win.name}-${label}`)]
}
