// The client in headless Chromium, in a billing page of its own served on another origin than the
// agent's: a PDF the page makes, a canvas PNG and a text printed from an allowed origin, the
// errors the page can read, the retry after a cut connection, and a refused origin.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startAgent, launchBrowser, printedCount, printToFile, cuttingProxy } from './helpers.mjs';
import { checkAndNote, refused } from '../../../tests/web/openapi.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const CLIENT = fs.readFileSync(path.resolve(here, '..', 'index.js'));
const PAGE = `<!doctype html>
<meta charset="utf-8"><title>Caja</title>
<canvas id="lienzo" width="320" height="120"></canvas>
<script type="module">
  import * as cliente from '/index.js';
  window.cliente = cliente;
  // A one-page PDF made here, as a billing page's PDF library would: a black bar and a line of text.
  window.hacerPdf = (texto) => {
    const contenido = '0 0 0 rg 10 150 200 30 re f BT /F1 18 Tf 10 100 Td (' + texto + ') Tj ET';
    const objetos = [
      '<< /Type /Catalog /Pages 2 0 R >>',
      '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
      '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 226 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
      '<< /Length ' + contenido.length + ' >>\\nstream\\n' + contenido + '\\nendstream',
      '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    ];
    let pdf = '%PDF-1.4\\n';
    const posiciones = [];
    objetos.forEach((o, i) => { posiciones.push(pdf.length); pdf += (i + 1) + ' 0 obj\\n' + o + '\\nendobj\\n'; });
    const xref = pdf.length;
    pdf += 'xref\\n0 ' + (objetos.length + 1) + '\\n0000000000 65535 f \\n';
    for (const p of posiciones) pdf += String(p).padStart(10, '0') + ' 00000 n \\n';
    pdf += 'trailer\\n<< /Size ' + (objetos.length + 1) + ' /Root 1 0 R >>\\nstartxref\\n' + xref + '\\n%%EOF\\n';
    return new Blob([pdf], { type: 'application/pdf' });
  };
  window.lienzoPng = () => new Promise((resolve) => {
    const lienzo = document.getElementById('lienzo');
    const g = lienzo.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, 320, 120);
    g.fillStyle = '#000'; g.fillRect(10, 10, 300, 20);
    g.font = '24px sans-serif'; g.fillText('Total 12,50', 10, 80);
    lienzo.toBlob(resolve, 'image/png');
  });
  // A call's outcome as plain data: the answer, or the error's class, status, message and id.
  window.intentar = async (llamada) => {
    try {
      return { ok: true, valor: await llamada() };
    } catch (e) {
      return { ok: false, clase: e.constructor.name, esAgentError: e instanceof cliente.AgentError, status: e.status, mensaje: e.message, id: e.id };
    }
  };
  window.listo = true;
</script>`;

// The billing site: the page and the client, on 127.0.0.1 at a port of its own.
async function billingSite() {
  const server = http.createServer((req, res) => {
    if (req.url === '/index.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      res.end(CLIENT);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

describe('the client in a billing page', () => {
  let agent;
  let browser;
  let site;
  let page;
  const checks = [];

  before(async () => {
    [agent, browser, site] = await Promise.all([startAgent({ name: 'client-browser' }), launchBrowser(), billingSite()]);
    await printToFile(agent);
    page = await (await browser.newContext()).newPage();
    page.setDefaultTimeout(20000);
    // Every answer the page gets from the agent (or the proxy before it) is checked against
    // docs/openapi.yaml.
    page.on('response', (res) => {
      const url = new URL(res.url());
      if (url.origin === site.origin) return;
      checks.push(res.text().catch(() => '').then((text) => {
        try {
          checkAndNote({ method: res.request().method(), target: url.pathname + url.search, status: res.status(), contentType: res.headers()['content-type'], text });
        } catch {
          // kept in `refused`
        }
      }));
    });
    await page.goto(`${site.origin}/caja`);
    await page.waitForFunction(() => window.listo === true);
  });
  after(async () => {
    await browser?.close();
    await site?.close();
    await agent?.stop();
  });

  it('prints a PDF made in the page, a canvas PNG and a text from an allowed origin', async () => {
    const before = await printedCount(agent);
    const results = await page.evaluate(async (port) => {
      const agente = new window.cliente.PrintAgent({ port });
      return [
        await agente.print(window.hacerPdf('Factura 0001')),
        await agente.print(await window.lienzoPng()),
        await agente.print(document.getElementById('lienzo').toDataURL('image/png')),
        await agente.print('Factura 0001\nTotal: 12,50 €'),
      ];
    }, agent.port);
    assert.deepEqual(results.map((r) => [r.ok, r.tipo, r.paginas]), [[true, 'pdf', 1], [true, 'image', 1], [true, 'image', 1], [true, 'text', 1]]);
    for (const r of results) assert.ok(r.alto_px > 0);
    assert.equal(await printedCount(agent), before + results.length);
  });

  it('reads the agent\'s errors as their classes', async () => {
    const outcome = await page.evaluate((port) => window.intentar(
      () => new window.cliente.PrintAgent({ port }).print(new Uint8Array([1, 2, 3]))), agent.port);
    assert.equal(outcome.ok, false);
    assert.equal(outcome.clase, 'ContentError');
    assert.equal(outcome.esAgentError, true);
    assert.equal(outcome.status, 400);
    assert.match(outcome.mensaje, /^No se pudo abrir el PDF/);
  });

  it('after the connection is cut, finds the printed ticket and does not print it again', async () => {
    let posts = 0;
    const proxy = await cuttingProxy(agent.port, (line) => (line.startsWith('POST /imprimir') && posts++ === 0 ? 'after' : undefined));
    try {
      const before = await printedCount(agent);
      const r = await page.evaluate((port) => new window.cliente.PrintAgent({ port, host: '127.0.0.1', retryDelay: 50 })
        .print('Reintento', { id: 'B-0001' }), proxy.port);
      assert.equal(r.repetido, true);
      assert.equal(r.tipo, 'text');
      // The browser's preflights aside: the cut send, then the question, and no second send.
      assert.deepEqual(proxy.seen.filter((l) => !l.startsWith('OPTIONS ')), ['POST /imprimir', 'GET /pedidos/B-0001']);
      assert.equal(await printedCount(agent), before + 1);
    } finally {
      await proxy.close();
    }
  });

  it('got only answers that docs/openapi.yaml describes', async () => {
    await Promise.all(checks);
    assert.ok(checks.length >= 6, `${checks.length} answers`);
    assert.deepEqual(refused, []);
  });

  it('from a refused origin, fails as unreachable with the hint, and the agent lists the site', async () => {
    const { origenes_permitidos: saved } = (await agent.get('/config')).json.config;
    await agent.configure({ origenes_permitidos: ['https://caja.example.com'] });
    try {
      const before = await printedCount(agent);
      const outcome = await page.evaluate((port) => window.intentar(
        () => new window.cliente.PrintAgent({ port, retryDelay: 50 }).print('No autorizado', { id: 'Z-1' })), agent.port);
      assert.equal(outcome.ok, false);
      assert.equal(outcome.clase, 'AgentUnreachableError');
      assert.equal(outcome.status, 0);
      assert.equal(outcome.id, 'Z-1');
      assert.match(outcome.mensaje, /el navegador puede haber bloqueado el acceso a la red local/);
      assert.match(outcome.mensaje, /Sitios rechazados/);
      assert.equal(await printedCount(agent), before);
      const refused = (await agent.get('/rechazos')).json.rechazos.map((r) => r.origen);
      assert.ok(refused.includes(site.origin), JSON.stringify(refused));
    } finally {
      await agent.configure({ origenes_permitidos: saved });
    }
  });
});
