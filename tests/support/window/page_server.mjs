// A web page served on loopback for the link tests: it counts the connections
// and requests it sees, since the program must never ask a loopback address
// for a preview.

import { createServer } from 'node:http'

/** Starts the server on 127.0.0.1 at a free port. `seen` counts connections and
 *  requests; `url(path)` is an address of it; `close()` stops it. */
export async function startPageServer() {
  const seen = { connections: 0, requests: 0 }
  const server = createServer((req, res) => {
    seen.requests++
    res.writeHead(200, { 'content-type': 'text/html' })
    res.end('<html><head><title>must not be fetched</title></head></html>')
  })
  server.on('connection', () => seen.connections++)
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  return {
    seen,
    url: (path) => `http://127.0.0.1:${server.address().port}${path}`,
    close: () => new Promise((done) => server.close(done)),
  }
}
