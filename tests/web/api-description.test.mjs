// docs/openapi.yaml against the real agent: its examples are answers it describes, it names the
// routes of the agent's routes table with their admission, and every route, method and answer it
// gives is met here by a request whose answer it checks (through harness.request, which checks
// every answer of every Node suite).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { startAgent, freePort, request, REPO } from './harness.mjs';
import { description, METHODS, checkAnswer, seen } from './openapi.mjs';

const ALLOWED = 'http://localhost:3000';
const DENIED = 'https://malo.example';
const b64 = (text) => Buffer.from(text).toString('base64');

// The path items, aliases ($ref) resolved.
function pathItems() {
  return Object.entries(description.paths).map(([template, item]) => {
    const target = item.$ref ? description.paths[item.$ref.slice('#/paths/'.length).replace(/~1/g, '/')] : item;
    return [template, target];
  });
}

// A path of the template: its parameters filled in.
const sample = (template) => template.replace('{id}', 'ejemplo').replace('{n}', '1').replace('{ruta}', 'nada');

// Every "METHOD template status" the description gives.
function described() {
  const all = [];
  for (const [template, item] of pathItems()) {
    for (const m of METHODS) {
      if (!item[m]) continue;
      for (const status of Object.keys(item[m].responses)) all.push(`${m.toUpperCase()} ${template} ${status}`);
    }
  }
  return all;
}

describe('docs/openapi.yaml', () => {
  it('has examples that are answers it describes', () => {
    let count = 0;
    for (const [template, item] of pathItems()) {
      for (const m of METHODS) {
        for (const [status, ref] of Object.entries(item[m]?.responses ?? {})) {
          const response = ref.$ref ? description.components.responses[ref.$ref.split('/').pop()] : ref;
          const json = response.content?.['application/json'];
          if (!json) continue;
          const examples = json.example !== undefined ? [json.example] : Object.values(json.examples ?? {}).map((e) => e.value);
          assert.ok(examples.length > 0, `${m} ${template} ${status} has no example`);
          for (const example of examples) {
            checkAnswer({ method: m.toUpperCase(), target: sample(template), status: Number(status), contentType: 'application/json', text: JSON.stringify(example) });
            count += 1;
          }
        }
      }
    }
    assert.ok(count > 50, `only ${count} examples`);
  });

  it('names the routes of the agent\'s routes table, each with its admission', () => {
    // {"GET", "/estado", false, &Handler::get_estado}: method, path, only the agent's own page.
    const source = fs.readFileSync(path.join(REPO, 'agent', 'http', 'routes.cc'), 'utf8');
    // A row's path is a literal or the name of a constant of the file (the kept tickets' routes).
    const constants = Object.fromEntries(
      [...source.matchAll(/constexpr std::string_view (\w+) = "([^"]+)";/g)].map(([, name, value]) => [name, value]));
    const rows = [...source.matchAll(/\{"(GET|POST)", (?:"([^"]+)"|(\w+)), (true|false), &Handler::\w+\}/g)];
    assert.ok(rows.length > 10, 'the routes table was not found in routes.cc');
    const inTable = rows.map(([, m, literal, name, self]) => {
      assert.ok(literal !== undefined || name in constants, `no constant ${name} in routes.cc`);
      return `${m} ${literal ?? constants[name]} ${self === 'true' ? 'pagina-propia' : 'sitios-de-facturacion'}`;
    }).sort();
    const inDescription = [];
    for (const [template, item] of pathItems()) {
      if (template === '/{ruta}') continue;
      for (const m of ['get', 'post']) {
        if (item[m]) inDescription.push(`${m.toUpperCase()} ${template} ${item[m]['x-admision']}`);
      }
      assert.ok(item.options, `OPTIONS ${template}`);
    }
    assert.deepEqual(inDescription.sort(), inTable);
  });
});

describe('every route against its description', () => {
  let agent;
  let closedPort;
  const call = (method, target, { body, origin, host, headers = {} } = {}) => request(agent.port, method, target, {
    body,
    headers: { ...(origin ? { Origin: origin } : {}), ...(host ? { Host: host } : {}), ...headers },
  });
  const expect = async (status, method, target, options) => {
    const r = await call(method, target, options);
    assert.equal(r.status, status, `${method} ${target}: ${r.text.slice(0, 300)}`);
    return r;
  };
  const file = () => `file://${path.join(agent.dir, 'ticket.bin')}`;

  before(async () => {
    // No printer installed: "no printer at all" is one of the answers.
    agent = await startAgent({ name: 'api', noPrinters: true });
    closedPort = await freePort();
    await agent.configure({ impresora: file() });
  });
  after(async () => {
    await agent?.stop();
  });

  it('answers the Host check and the refused origins as described, on every path and method', async () => {
    for (const [template, item] of pathItems()) {
      const target = sample(template);
      for (const m of ['get', 'post', 'options']) {
        if (!item[m]) continue;
        const method = m.toUpperCase();
        const body = method === 'POST' ? {} : undefined;
        await expect(421, method, target, { host: 'otro.example', body });
        await expect(403, method, target, { origin: DENIED, body });
        if (method === 'OPTIONS') await expect(204, method, target, { origin: ALLOWED });
        if (item[m]['x-admision'] === 'pagina-propia') await expect(403, method, target, { origin: ALLOWED, body });
      }
    }
    for (const method of ['PUT', 'DELETE', 'PATCH', 'HEAD']) await expect(501, method, '/estado');
    await expect(404, 'GET', '/nada', { origin: ALLOWED });
    await expect(404, 'POST', '/nada/mas', { body: {} });
  });

  it('answers each route\'s work and failures as described', async () => {
    await agent.configure({ impresora: file(), modo: 'escpos' });
    await expect(200, 'GET', '/');
    for (const route of ['/estado', '/status', '/health']) await expect(200, 'GET', route, { origin: ALLOWED });
    await expect(200, 'GET', '/impresoras');
    await expect(200, 'GET', '/impresora/estado');
    await expect(400, 'GET', '/impresora/estado?destino=bar');
    await expect(200, 'GET', '/config');
    await expect(200, 'POST', '/config', { body: {} });
    await expect(400, 'POST', '/config', { body: [] });

    const job = { archivo: b64('Factura 0001'), tipo: 'text/plain' };
    for (const route of ['/imprimir', '/print']) {
      await expect(200, 'POST', route, { body: { ...job, id: `A${route}` }, origin: ALLOWED });
      const again = await expect(200, 'POST', route, { body: { ...job, id: `A${route}` } });
      assert.equal(again.json.repetido, true);
      await expect(400, 'POST', route, { body: { archivo: '@@@' } });
      await expect(500, 'POST', route, { headers: { 'Content-Length': 'abc' } });
    }
    await expect(200, 'POST', '/vista-previa', { body: job });
    await expect(400, 'POST', '/vista-previa', { body: { archivo: '@@@' } });
    await expect(500, 'POST', '/vista-previa', { headers: { 'Content-Length': 'abc' } });
    await expect(200, 'POST', '/prueba', { body: {} });
    await expect(400, 'POST', '/prueba', { body: { destino: 'bar' } });
    await expect(200, 'POST', '/gaveta', { body: {} });
    await expect(500, 'POST', '/gaveta', { headers: { 'Content-Length': 'abc' } });
    await expect(500, 'POST', '/config', { headers: { 'Content-Length': 'abc' } });

    await expect(200, 'GET', '/pedidos/A%2Fimprimir');
    await expect(404, 'GET', '/pedidos/nunca');
    await expect(400, 'GET', '/pedidos/%zz');
    await expect(200, 'GET', '/trabajos');
    await call('GET', '/estado', { origin: DENIED });
    await expect(200, 'GET', '/rechazos');

    // A kept ticket: its picture, printed again, numbers that have none, and a printer gone since.
    const printer = net.createServer((socket) => { socket.resume(); socket.on('error', () => {}); });
    await new Promise((resolve) => printer.listen(0, '127.0.0.1', resolve));
    await agent.configure({ impresora: `127.0.0.1:${printer.address().port}` });
    await expect(200, 'POST', '/imprimir', { body: job });
    const kept = (await expect(200, 'GET', '/trabajos')).json.trabajos.find((e) => e.ticket_guardado);
    assert.ok(kept, 'no kept ticket in the history');
    await expect(200, 'GET', `/trabajos/${kept.n}/vista.png`);
    assert.equal((await expect(200, 'POST', `/trabajos/${kept.n}/reimprimir`)).json.reimpresion_de, kept.n);
    await expect(404, 'GET', '/trabajos/999999/vista.png');
    await expect(404, 'POST', '/trabajos/999999/reimprimir');
    await new Promise((resolve) => printer.close(resolve));
    await expect(502, 'POST', `/trabajos/${kept.n}/reimprimir`);
    await agent.configure({ impresora: file() });

    await agent.configure({ modo: 'driver' });
    await expect(400, 'POST', '/gaveta', { body: {} });

    // No printer at all, then one that nothing listens on.
    await agent.configure({ impresora: '', modo: 'escpos' });
    await expect(502, 'POST', '/vista-previa', { body: job });
    await agent.configure({ impresora: `127.0.0.1:${closedPort}` });
    for (const route of ['/imprimir', '/print', '/prueba', '/gaveta']) await expect(502, 'POST', route, { body: job });
  });

  it('answers 202 for an id whose job is still printing', async () => {
    // A network printer that reads nothing until told, so a long ticket stays in its sending.
    const sockets = [];
    let accepted;
    const connected = new Promise((resolve) => { accepted = resolve; });
    const printer = net.createServer((s) => { sockets.push(s); s.pause(); s.on('error', () => {}); accepted(); });
    await new Promise((resolve) => printer.listen(0, '127.0.0.1', resolve));
    try {
      await agent.configure({ impresora: `127.0.0.1:${printer.address().port}` });
      let text = '';
      for (let i = 0; i < 3000; i++) text += `Línea ${i} del ticket largo\n`;
      const job = call('POST', '/imprimir', { body: { archivo: b64(text), tipo: 'text/plain', id: 'LARGO-1' } });
      await connected;
      await expect(202, 'GET', '/pedidos/LARGO-1', { origin: ALLOWED });
      for (const s of sockets) s.resume();
      assert.equal((await job).status, 200);
    } finally {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => printer.close(resolve));
      await agent.configure({ impresora: file() });
    }
  });

  it('has met every answer of the description, but the faults of the agent no request can cause', async () => {
    // Failures of the agent itself, which no request brings about on these routes.
    const notCaused = (key) => / 500$/.test(key) && !/^POST \/(imprimir|print|vista-previa|gaveta|config) /.test(key);
    const missing = described().filter((key) => !seen.has(key) && !notCaused(key));
    assert.deepEqual(missing, []);
  });

  it('has a 500 for a setting that could not be saved', async () => {
    fs.mkdirSync(path.join(agent.dir, 'config.json.tmp'));
    try {
      const r = await expect(500, 'POST', '/config', { body: { copias: 5 } });
      assert.match(r.json.error, /^Error interno: /);
    } finally {
      fs.rmdirSync(path.join(agent.dir, 'config.json.tmp'));
    }
  });
});
