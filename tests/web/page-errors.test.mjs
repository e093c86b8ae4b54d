// The page when answers go wrong: the agent gone after the page was loaded, answers that are not
// JSON, and error answers without an error text. Faulty answers are put in place of the real
// agent's with page.route; everything else is the real agent.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  startAgent, launchBrowser, openPage, text, estadoRows, printerOptions, waitForMessage, ERR_STYLE, OK_STYLE,
} from './harness.mjs';

const LOAD_FAILED = 'No se pudo leer el estado: ';

// What the page keeps on show, to prove that a failed load changes nothing but the status line.
function snapshot(page) {
  return page.evaluate(() => ({
    ver: document.getElementById('ver').textContent,
    port: document.getElementById('port').textContent,
    copias: document.getElementById('copias').value,
    manual: document.getElementById('impresora_manual').value,
    rows: document.getElementById('estado').children.length,
    options: document.getElementById('impresora').options.length,
  }));
}

async function dotColour(page) {
  return page.locator('#dot').evaluate((d) => getComputedStyle(d).backgroundColor);
}

describe('answers that cannot be used', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'errors' }), launchBrowser()]);
    await agent.configure({ impresora: 'Oficina', copias: 1 });
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('reports each faulty answer with the right message', async (t) => {
    const cases = [
      { on: 'cargar', path: '/estado', status: 200, type: 'text/html', body: '<html><body>hola</body></html>', msg: 'Respuesta inválida' },
      { on: 'cargar', path: '/config', status: 500, type: 'text/plain', body: 'Internal Server Error', msg: 'Respuesta inválida' },
      { on: 'cargar', path: '/impresoras', status: 200, type: 'application/json', body: '', msg: 'Respuesta inválida' },
      { on: 'cargar', path: '/estado', status: 500, type: 'application/json', body: '{"ok": false}', msg: 'HTTP 500' },
      { on: 'cargar', path: '/impresoras', status: 503, type: 'application/json', body: '{"ok": false, "error": ""}', msg: 'HTTP 503' },
      { on: 'cargar', path: '/config', status: 200, type: 'application/json', body: '{"ok": false}', msg: 'HTTP 200' },
      { on: 'cargar', path: '/estado', status: 404, type: 'application/json', body: '{}', msg: 'HTTP 404' },
      { on: 'cargar', path: '/config', status: 403, type: 'application/json', body: '{"ok": false, "error": "Origen no autorizado"}', msg: 'Origen no autorizado' },
      { on: 'cargar', path: '/impresoras', status: 200, type: 'application/json', body: '{"ok": false, "error": "Falló la lista"}', msg: 'Falló la lista' },
      { on: 'guardar', path: '/config', status: 403, type: 'application/json', body: '{"ok": false, "error": "Origen no autorizado"}', msg: 'Error al guardar: Origen no autorizado' },
      { on: 'guardar', path: '/config', status: 400, type: 'application/json', body: '{"ok": false, "error": "JSON inválido: fin inesperado"}', msg: 'Error al guardar: JSON inválido: fin inesperado' },
      { on: 'guardar', path: '/config', status: 200, type: 'text/html', body: '<p>no</p>', msg: 'Error al guardar: Respuesta inválida' },
      { on: 'guardar', path: '/config', status: 500, type: 'application/json', body: '{"ok": false}', msg: 'Error al guardar: HTTP 500' },
      { on: 'prueba', path: '/prueba', status: 502, type: 'text/html', body: '<h1>Bad Gateway</h1>', msg: 'No se pudo imprimir: Respuesta inválida' },
      { on: 'prueba', path: '/prueba', status: 502, type: 'application/json', body: '{"ok": false, "error": null}', msg: 'No se pudo imprimir: HTTP 502' },
    ];
    for (const c of cases) {
      await t.test(`${c.on}: ${c.path} ${c.status} ${JSON.stringify(c.body)}`, async () => {
        const page = await openPage(browser, agent.url());
        const method = c.on === 'cargar' ? 'GET' : 'POST';
        await page.route(`**${c.path}`, (route) => (route.request().method() === method
          ? route.fulfill({ status: c.status, contentType: c.type, body: c.body })
          : route.continue()));
        await page.fill('#copias', '7');
        await page.fill('#impresora_manual', 'Sin-Guardar');
        const shown = await snapshot(page);

        if (c.on === 'cargar') {
          await page.click('#recargar');
          await page.waitForFunction((p) => document.getElementById('estado-txt').textContent.startsWith(p), LOAD_FAILED);
          assert.equal(await text(page, '#estado-txt'), LOAD_FAILED + c.msg);
          assert.equal(await dotColour(page), 'rgb(192, 57, 43)');
          assert.equal((await page.evaluate(() => document.getElementById('msg').hidden)), true);
        } else {
          await page.click(c.on === 'guardar' ? '#guardar' : '#prueba');
          const prefix = c.on === 'guardar' ? 'Error al guardar: ' : 'No se pudo imprimir: ';
          const m = await waitForMessage(page, [prefix]);
          assert.deepEqual(m, { hidden: false, text: c.msg, ...ERR_STYLE });
          assert.equal(await page.locator('#prueba').isDisabled(), false);
          assert.equal(await dotColour(page), 'rgb(18, 132, 75)');
        }
        assert.deepEqual(await snapshot(page), shown);
        await page.context().close();
      });
    }
  });
});

describe('the agent stopped after the page was loaded', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'stopped' }), launchBrowser()]);
    await agent.configure({ impresora: 'Oficina', copias: 2 });
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('says it could not read the status, with the browser\'s message, and keeps the form', async () => {
    const page = await openPage(browser, agent.url());
    assert.equal(await text(page, '#estado-txt'), `Escuchando en el puerto ${agent.port} · impresora: Oficina`);
    const rows = await estadoRows(page);
    const options = await printerOptions(page);
    await page.fill('#copias', '7');
    await agent.stop();
    assert.equal((await agent.exited).code, 0);

    // The browser's own wording for a request that reaches nobody.
    const unreachable = await page.evaluate(() => fetch('/estado').then(() => null, (e) => e.message));
    assert.ok(unreachable, 'the request should have failed');

    await page.click('#recargar');
    await page.waitForFunction((p) => document.getElementById('estado-txt').textContent.startsWith(p), LOAD_FAILED);
    assert.equal(await text(page, '#estado-txt'), LOAD_FAILED + unreachable);
    assert.equal(await dotColour(page), 'rgb(192, 57, 43)');
    assert.match(await text(page, '#ver'), /^v1\.0\.0 · /);
    assert.deepEqual(await estadoRows(page), rows);
    assert.deepEqual(await printerOptions(page), options);
    assert.equal(await page.locator('#impresora').inputValue(), 'Oficina');
    assert.equal(await page.locator('#copias').inputValue(), '7');

    await page.click('#guardar');
    let m = await waitForMessage(page, ['Error al guardar: ']);
    assert.deepEqual(m, { hidden: false, text: `Error al guardar: ${unreachable}`, ...ERR_STYLE });
    await page.click('#prueba');
    m = await waitForMessage(page, ['No se pudo imprimir: ']);
    assert.deepEqual(m, { hidden: false, text: `No se pudo imprimir: ${unreachable}`, ...ERR_STYLE });
    await page.waitForFunction(() => !document.getElementById('prueba').disabled);
    await page.context().close();
  });
});

describe('a settings file damaged by hand', () => {
  // One comma removed: the printer it names must not be lost at the next save.
  const BROKEN = '{\n  "impresora": "Oficina"\n  "copias": 2\n}';
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'damaged', config: BROKEN }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('is named with its kept copy above the cards until the next save', async () => {
    const copy = path.join(agent.dir, 'config.json.dañado');
    assert.equal(fs.readFileSync(copy, 'utf8'), BROKEN);
    const page = await openPage(browser, agent.url());
    const banner = page.locator('#danada');
    assert.equal(await banner.isVisible(), true);
    assert.equal(await banner.textContent(),
      `La configuración guardada estaba dañada; se usan valores por defecto. Copia: ${copy}`);
    // Above the first card, in the column.
    const place = await page.evaluate(() => {
      const b = document.getElementById('danada').getBoundingClientRect();
      const card = document.querySelector('.card').getBoundingClientRect();
      return { above: b.bottom <= card.top, left: b.left === card.left, width: b.width === card.width };
    });
    assert.deepEqual(place, { above: true, left: true, width: true });
    // The form shows the defaults in use.
    assert.equal(await page.locator('#copias').inputValue(), '1');

    await page.fill('#impresora_manual', 'Oficina');
    await page.fill('#copias', '2');
    await page.click('#guardar');
    const m = await waitForMessage(page, ['Configuración guardada']);
    assert.deepEqual(m, { hidden: false, text: 'Configuración guardada.', ...OK_STYLE });
    assert.equal(await banner.isVisible(), false);
    assert.equal(agent.readConfig().impresora, 'Oficina');
    assert.equal(fs.readFileSync(copy, 'utf8'), BROKEN);

    // A page opened afterwards shows no banner either.
    const later = await openPage(browser, agent.url());
    assert.equal(await later.locator('#danada').isVisible(), false);
    await page.context().close();
    await later.context().close();
  });
});
