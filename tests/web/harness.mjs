// Shared pieces of the browser tests: the real agent on a free port with a data folder of its own,
// plain HTTP calls to it from the test (no Origin, like a command-line client), and headless
// Chromium driven through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { checkAndNote } from './openapi.mjs';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is not installed in tests/web: run tests/prepare.sh (npm ci) first\n' + e);
}

export const AGENT_EXE = process.env.AGENT_EXE;
export const CUPS_TEST_DIR = process.env.CUPS_TEST_DIR;
export const OUTPUT_DIR = process.env.TEST_OUTPUT_DIR || path.join(os.tmpdir(), 'mirtaven-web-test-output');

const here = path.dirname(new URL(import.meta.url).pathname);
export const REPO = path.resolve(here, '..', '..');

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return undefined;
}

// Debian's chromium (or the one named by CHROMIUM); Playwright adds --no-sandbox by itself.
export async function launchBrowser() {
  const executablePath = process.env.CHROMIUM || findOnPath('chromium') || findOnPath('chromium-browser');
  if (!executablePath) throw new Error('chromium was not found on PATH');
  return chromium.launch({ executablePath, headless: true });
}

// Whether this machine has the IPv6 loopback address (the agent then listens on it as well).
export const HAS_IPV6 = await new Promise((resolve) => {
  const s = net.createServer();
  s.once('error', () => resolve(false));
  s.listen(0, '::1', () => s.close(() => resolve(true)));
});

// A port for an agent to listen on, claimed by tests/lib/hold-port.sh as the other tests claim
// theirs (outside the ephemeral range, free when chosen, kept from every other test while this
// test runs). The holder goes when this process ends and closes its standard input.
export async function freePort() {
  const holder = spawn('bash', [path.join(REPO, 'tests', 'lib', 'hold-port.sh')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    holder.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(Number(text.trim()));
    });
    holder.once('exit', (code) => reject(new Error(`hold-port.sh ended with ${code} before giving a port`)));
  });
  holder.removeAllListeners('exit');
  // The claim must not keep this process alive: it lasts until the process ends.
  holder.unref();
  holder.stdin.unref?.();
  holder.stdout.unref?.();
  holder.stdout.resume();
  return port;
}

// One HTTP request without an Origin header. Resolves to { status, headers, text, json }, once the
// answer was found to be one that docs/openapi.yaml describes (it rejects otherwise).
export function request(port, method, route, { body, host = '127.0.0.1', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request({
      host, port, method, path: route, timeout: 60000,
      headers: { ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        const text = body.toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        try {
          checkAndNote({ method, target: route, status: res.statusCode, contentType: res.headers['content-type'], text });
        } catch (e) {
          reject(e);
          return;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json, body });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${route}: no answer`)));
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The real agent: MirtavenPrintAgent --dir DIR --puerto PORT --sin-bandeja, with the private cupsd
// of the test run behind it unless `env` says otherwise. Resolves once both listeners answer.
// What a crashed or sanitizer-stopped program prints (the C++ tests' crash_marker list).
const CRASH_MARKERS = [
  'AddressSanitizer', 'LeakSanitizer', 'UndefinedBehaviorSanitizer', 'ThreadSanitizer', 'runtime error:',
  'SUMMARY: ', 'corrupted', 'double free', 'free(): ', 'malloc(): ', 'Aborted', 'Segmentation fault',
  'core dumped', 'terminate called', 'pure virtual method called', 'stack smashing',
];

// `config`: the text of the config.json the agent finds at its start (none when absent).
export async function startAgent({ env = {}, name = 'agent', noPrinters = false, config } = {}) {
  if (!AGENT_EXE) throw new Error('AGENT_EXE is not set (the path of the MirtavenPrintAgent executable)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `mirtaven-web-${name}-`));
  if (config !== undefined) fs.writeFileSync(path.join(dir, 'config.json'), config);
  const port = await freePort();
  const childEnv = { ...process.env, QT_QPA_PLATFORM: 'offscreen', ...env };
  delete childEnv.LPDEST;
  delete childEnv.PRINTER;
  delete childEnv.MIRTAVEN_PRINT_AGENT_DIR;
  // No cupsd listens on a socket in the agent's own folder: lpstat fails and no printer is found.
  if (noPrinters) childEnv.CUPS_SERVER = path.join(dir, 'no-cupsd.sock');
  const proc = spawn(AGENT_EXE, ['--dir', dir, '--puerto', String(port), '--sin-bandeja'], {
    env: childEnv, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  let gone = false;
  exited.then(() => { gone = true; });

  const agent = {
    dir, port, proc, exited,
    output: () => output,
    configPath: path.join(dir, 'config.json'),
    readConfig() { return JSON.parse(fs.readFileSync(this.configPath, 'utf8')); },
    url(host = '127.0.0.1') { return `http://${host}:${port}/`; },
    get: (route, opts) => request(port, 'GET', route, opts),
    post: (route, body, opts) => request(port, 'POST', route, { ...opts, body }),
    // Lays `changes` over the live settings through POST /config, as a local client would.
    async configure(changes) {
      const r = await request(port, 'POST', '/config', { body: changes });
      if (r.status !== 200) throw new Error(`POST /config answered ${r.status}: ${r.text}`);
      return r.json.config;
    },
    // Stops the agent as a user's stop does; it must end with status 0 and a console free of
    // abort and sanitizer text, as every stopped agent of the C++ tests.
    async stop() {
      if (!gone) {
        proc.kill('SIGTERM');
        const timer = setTimeout(() => { if (!gone) proc.kill('SIGKILL'); }, 10000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
      const { code, signal } = await exited;
      const marker = CRASH_MARKERS.find((m) => output.includes(m));
      if (code !== 0 || marker) {
        throw new Error(`the agent ended with status ${code} (signal ${signal})${marker ? `, "${marker}"` : ''}:\n${output}`);
      }
    },
  };

  const deadline = Date.now() + 30000;
  for (const host of HAS_IPV6 ? ['127.0.0.1', '::1'] : ['127.0.0.1']) {
    for (;;) {
      if (gone) throw new Error(`the agent ended before answering:\n${output}`);
      try {
        const r = await request(port, 'GET', '/estado', { host });
        if (r.status === 200) break;
      } catch (e) {
        if (e.name === 'AnswerNotDescribed') {
          await agent.stop().catch(() => {});
          throw e;
        }
        // not listening yet
      }
      if (Date.now() > deadline) {
        await agent.stop();
        throw new Error(`the agent did not answer on ${host}:${port}:\n${output}`);
      }
      await sleep(50);
    }
  }
  return agent;
}

// A queue of its own on the private cupsd (tests/cups/add-queue.sh); remove with removeQueue.
export function addQueue(name, kind = 'raw') {
  execFileSync('bash', [path.join(REPO, 'tests', 'cups', 'add-queue.sh'), CUPS_TEST_DIR, name, kind], { stdio: 'pipe' });
}

export function removeQueue(name) {
  execFileSync('lpadmin', ['-x', name], { stdio: 'pipe', env: { ...process.env, HOME: path.join(CUPS_TEST_DIR, 'home') } });
}

// A fresh browser page on the agent's page; waits until the first load has ended either way.
export async function openPage(browser, url, { width = 1280, height = 900, before } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  // The last answer the page got for each GET route, so that a test compares the page with what the
  // page itself was told (other tests add and remove printers on the same cupsd meanwhile).
  page.answers = new Map();
  page.on('response', (res) => {
    if (res.request().method() === 'GET') page.answers.set(new URL(res.url()).pathname, res);
  });
  if (before) await before(page);
  await page.goto(url);
  await loaded(page);
  return page;
}

export async function loaded(page) {
  await page.waitForFunction(() => document.getElementById('estado-txt').textContent !== 'Comprobando…');
}

// The JSON of the page's last answer for a GET route.
export async function answerOf(page, route) {
  const res = page.answers.get(route);
  if (!res) throw new Error(`the page has not requested ${route}`);
  return res.json();
}

export const text = (page, sel) => page.locator(sel).textContent();

// The definition list as [term, value] pairs.
export function estadoRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#estado dt')].map((dt) => [
    dt.textContent, dt.nextElementSibling ? dt.nextElementSibling.textContent : null]));
}

// The printer drop-down list as [value, label] pairs.
export function printerOptions(page) {
  return page.evaluate(() => [...document.getElementById('impresora').options].map((o) => [o.value, o.textContent]));
}

export function messageOf(page) {
  return page.evaluate(() => {
    const el = document.getElementById('msg');
    const style = getComputedStyle(el);
    return { hidden: el.getClientRects().length === 0, text: el.textContent, color: style.color, background: style.backgroundColor };
  });
}

// Waits until the message area shows a text beginning with one of `prefixes`.
export async function waitForMessage(page, prefixes) {
  await page.waitForFunction((ps) => {
    const el = document.getElementById('msg');
    return !el.hidden && ps.some((p) => el.textContent.startsWith(p));
  }, prefixes);
  return messageOf(page);
}

export const OK_STYLE = { color: 'rgb(18, 132, 75)', background: 'rgb(232, 247, 238)' };
export const ERR_STYLE = { color: 'rgb(192, 57, 43)', background: 'rgb(253, 236, 234)' };

export function ensureOutputDir() {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  return OUTPUT_DIR;
}
