// Pieces of the client's tests: the real agent (tests/web/harness.mjs starts it), a TCP proxy in
// front of it that cuts chosen connections, a printer that holds a job in the middle of its
// sending, and the count of printed tickets.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export { startAgent, freePort, launchBrowser, REPO } from '../../../tests/web/harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
export const FIXTURES = path.resolve(here, '..', '..', '..', 'tests', 'fuzz', 'corpus');
export const PDF = fs.readFileSync(path.join(FIXTURES, 'pdf', 'receipt.pdf'));
export const PNG = fs.readFileSync(path.join(FIXTURES, 'image', 'sample.png'));

// The tickets the agent printed since it started (its history's printed entries).
export async function printedCount(agent) {
  const r = await agent.get('/trabajos');
  return r.json.trabajos.filter((j) => j.ok === true).length;
}

// The agent's settings send every ticket to a file in its data folder.
export async function printToFile(agent) {
  await agent.configure({ impresora: `file://${path.join(agent.dir, 'ticket.bin')}`, modo: 'escpos' });
}

function destroyHard(socket) {
  if (typeof socket.resetAndDestroy === 'function') socket.resetAndDestroy();
  else socket.destroy();
}

// A proxy on 127.0.0.1 in front of the agent. For each connection it reads the request head,
// names the agent's own port in Host (the agent refuses another one), notes the request line in
// `seen`, and asks `cut(requestLine)` what to do:
// - undefined: pass both ways;
// - 'before': close the client's connection with a reset, the agent never sees the request;
// - 'after': pass the request, then reset the client's connection when the agent's answer
//   begins, so the agent did the work and the client saw a network error;
// - { cutWhen: promise }: pass the request and reset the client's connection once the agent has
//   it all and the promise has resolved, while the agent works; what it answers later is dropped.
export async function cuttingProxy(agentPort, cut) {
  const seen = [];
  const sockets = new Set();
  const server = net.createServer((client) => {
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.on('error', () => {});
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.off('data', onData);
      client.pause();
      const text = head.subarray(0, end).toString('latin1');
      const line = text.split('\r\n')[0];
      seen.push(line.replace(/ HTTP\/1\.[01]$/, ''));
      const what = cut(line);
      if (what === 'before') {
        destroyHard(client);
        return;
      }
      const rewritten = text.replace(/\r\nhost:[^\r]*/i, `\r\nHost: 127.0.0.1:${agentPort}`);
      const upstream = net.connect(agentPort, '127.0.0.1');
      sockets.add(upstream);
      upstream.on('close', () => sockets.delete(upstream));
      upstream.on('error', () => destroyHard(client));
      upstream.write(Buffer.concat([Buffer.from(rewritten, 'latin1'), head.subarray(end)]));
      client.on('data', (d) => upstream.write(d));
      client.on('end', () => upstream.end());
      if (what && what.cutWhen) {
        // Cut once the agent has the whole request (the proxy has passed its head and body) and
        // the caller's moment has come.
        const length = Number((/\r\ncontent-length:\s*(\d+)/i.exec(text) || [])[1] || 0);
        let passed = head.length - end - 4;
        let sent;
        const allSent = new Promise((resolve) => { sent = resolve; });
        const check = () => { if (passed >= length) sent(); };
        client.on('data', (d) => { passed += d.length; check(); });
        upstream.on('data', () => {});
        client.resume();
        check();
        Promise.all([allSent, what.cutWhen]).then(() => {
          client.removeAllListeners('data');
          destroyHard(client);
        });
        return;
      }
      upstream.on('data', (d) => {
        if (what === 'after') {
          destroyHard(client);
          upstream.destroy();
          return;
        }
        client.write(d);
      });
      upstream.on('end', () => client.end());
      client.resume();
    };
    client.on('data', onData);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    seen,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}

// A network printer (host:port) that takes connections but reads nothing until release(), so a
// long ticket stays in the middle of its sending. `accepted` resolves at its first connection.
export async function heldPrinter() {
  const sockets = [];
  let held = true;
  let accepted;
  const first = new Promise((resolve) => { accepted = resolve; });
  const server = net.createServer((s) => {
    sockets.push(s);
    s.on('error', () => {});
    if (held) s.pause();
    s.on('data', () => {});
    accepted();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    destination: `127.0.0.1:${server.address().port}`,
    accepted: first,
    release() {
      held = false;
      for (const s of sockets) s.resume();
    },
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}

// A text ticket long enough that its ESC/POS stream fills the socket's buffers many times over.
export function longText() {
  let text = '';
  for (let i = 0; i < 3000; i++) text += `Línea ${i} del ticket largo\n`;
  return text;
}
