// The page's "Sitios rechazados" (what the agent refused, and "Permitir", which adds the exact
// site to the allowed ones and saves) and its box for the tickets that billing sites encode
// themselves as ESC/POS, against the real agent.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  startAgent, launchBrowser, openPage, request, messageOf, waitForMessage, OK_STYLE, ERR_STYLE,
} from './harness.mjs';

const SITES = ['http://localhost:*', 'https://caja.example.com'];
const MALO = 'https://malo.example';
const OTRO = 'https://otro.example';
const LOCAL = '\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d';

// The rows of "Sitios rechazados" as the shop owner reads them: the site, what is said of it, and
// whether it has a "Permitir" button (enabled or not) or reads as allowed.
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#rechazos-lista li')].map((li) => {
    const boton = li.querySelector('button');
    return {
      sitio: li.querySelector('code').textContent,
      texto: li.querySelector('.cuando').textContent,
      boton: boton ? { texto: boton.textContent, activo: !boton.disabled } : null,
      autorizado: li.querySelector('.permitido')?.textContent ?? null,
    };
  }));
}

const shown = (page) => page.evaluate(() => document.getElementById('rechazos').getClientRects().length > 0);

// A request from a web site that the agent does not know: a preflight or a GET.
async function refuse(agent, origin, method, route) {
  const headers = { Origin: origin, ...(method === 'OPTIONS' ? { 'Access-Control-Request-Method': 'POST' } : {}) };
  const r = await request(agent.port, method, route, { headers });
  assert.equal(r.status, 403);
}

describe('refused sites on the page', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'refusals' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('is not shown while no site was refused', async () => {
    await agent.configure({ origenes_permitidos: SITES });
    const page = await openPage(browser, agent.url());
    assert.equal(await shown(page), false);
    assert.deepEqual(await rows(page), []);
    await page.context().close();
  });

  it('lists the refused sites newest first, and "Permitir" allows exactly that one and saves', async () => {
    await agent.configure({ origenes_permitidos: SITES, copias: 1 });
    await refuse(agent, MALO, 'OPTIONS', '/imprimir');
    await refuse(agent, MALO, 'OPTIONS', '/imprimir');
    await refuse(agent, OTRO, 'GET', '/estado');
    await refuse(agent, 'null', 'OPTIONS', '/imprimir');

    const page = await openPage(browser, agent.url());
    await page.waitForFunction(() => document.querySelectorAll('#rechazos-lista li').length === 3);
    assert.equal(await shown(page), true);
    assert.equal(await page.locator('#rechazos h3').textContent(), 'Sitios rechazados');
    const [opaco, otro, malo] = await rows(page);
    // The origin of sandboxed frames and local files is listed, and offered to nobody.
    assert.deepEqual(opaco, { sitio: 'null', texto: opaco.texto, boton: null, autorizado: null });
    assert.equal(otro.sitio, OTRO);
    assert.match(otro.texto, new RegExp(`^ 1 vez · /estado · última: ${LOCAL}$`));
    assert.deepEqual(otro.boton, { texto: 'Permitir', activo: true });
    assert.equal(malo.sitio, MALO);
    assert.match(malo.texto, new RegExp(`^ 2 veces · /imprimir · primera: ${LOCAL} · última: ${LOCAL}$`));
    assert.deepEqual(malo.boton, { texto: 'Permitir', activo: true });

    // An edit not saved yet stays an edit: "Permitir" saves the allowed sites alone.
    await page.fill('#copias', '7');
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/config'),
      page.locator('#rechazos-lista li', { hasText: MALO }).locator('button').click(),
    ]);
    assert.deepEqual(JSON.parse(req.postData()), { origenes_permitidos: [...SITES, MALO] });
    const m = await waitForMessage(page, ['Sitio autorizado a imprimir: ', 'No se pudo autorizar el sitio: ']);
    assert.deepEqual(m, { hidden: false, text: `Sitio autorizado a imprimir: ${MALO}.`, ...OK_STYLE });
    assert.deepEqual(agent.readConfig().origenes_permitidos, [...SITES, MALO]);
    assert.equal(agent.readConfig().copias, 1);
    assert.equal(await page.locator('#copias').inputValue(), '7');
    assert.equal(await page.locator('#origenes_permitidos').inputValue(), [...SITES, MALO].join('\n'));

    // The site is admitted now, and its row says so; the other keeps its button.
    const pre = await request(agent.port, 'OPTIONS', '/imprimir',
      { headers: { Origin: MALO, 'Access-Control-Request-Method': 'POST' } });
    assert.equal(pre.status, 204);
    await page.waitForFunction((o) => [...document.querySelectorAll('#rechazos-lista li')]
      .some((li) => li.textContent.includes(o) && li.querySelector('.permitido')), MALO);
    const after = await rows(page);
    assert.deepEqual(after.map((r) => [r.sitio, r.boton, r.autorizado]),
      [['null', null, null], [OTRO, { texto: 'Permitir', activo: true }, null], [MALO, null, 'autorizado']]);
    await page.context().close();
  });

  it('says why when saving fails, and the button can be pressed again', async () => {
    await agent.configure({ origenes_permitidos: SITES });
    const nuevo = 'https://nuevo.example';
    await refuse(agent, nuevo, 'GET', '/impresoras');
    const page = await openPage(browser, agent.url(), {
      before: (p) => p.route('**/config', (route) => (route.request().method() === 'POST'
        ? route.fulfill({ status: 500, json: { ok: false, error: 'Error interno: disco lleno' } })
        : route.continue())),
    });
    await page.waitForFunction((o) => document.getElementById('rechazos-lista').textContent.includes(o), nuevo);
    const button = page.locator('#rechazos-lista li', { hasText: nuevo }).locator('button');
    await button.click();
    const m = await waitForMessage(page, ['No se pudo autorizar el sitio: ', 'Sitio autorizado a imprimir: ']);
    assert.deepEqual(m, { hidden: false, text: 'No se pudo autorizar el sitio: Error interno: disco lleno', ...ERR_STYLE });
    assert.equal(await button.isEnabled(), true);
    assert.deepEqual(agent.readConfig().origenes_permitidos, SITES);
    assert.equal((await page.locator('#origenes_permitidos').inputValue()).includes(nuevo), false);
    await page.context().close();
  });
});

describe('ESC/POS tickets encoded by the billing sites', () => {
  let agent;
  let browser;
  let outDir;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'escpos' }), launchBrowser()]);
    outDir = fs.mkdtempSync(path.join(agent.dir, 'salida-'));
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  // Clicks "Guardar configuración" and returns the JSON body that the page sent.
  async function save(page) {
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/config'),
      page.click('#guardar'),
    ]);
    await waitForMessage(page, ['Configuración guardada.', 'Error al guardar']);
    return JSON.parse(req.postData());
  }

  it('are let in with the box ticked and saved, and refused again once it is cleared', async () => {
    const file = path.join(outDir, 'ticket.bin');
    await agent.configure({ impresora: `file://${file}`, modo: 'escpos' });
    const ticket = Buffer.from([0x1b, 0x40, 0x48, 0x6f, 0x6c, 0x61, 0x0d, 0x0a, 0x1d, 0x56, 0x42, 0x00]);
    const print = () => agent.post('/imprimir', { archivo: ticket.toString('base64'), tipo: 'application/vnd.escpos' });
    const off = await print();
    assert.equal(off.status, 400);
    assert.equal(off.json.error, 'Los tickets ESC/POS están desactivados; actívalos en la página del agente');

    const page = await openPage(browser, agent.url());
    assert.equal(await page.locator('#permitir_escpos').isChecked(), false);
    await page.check('#permitir_escpos');
    assert.equal((await save(page)).permitir_escpos, true);
    assert.equal(agent.readConfig().permitir_escpos, true);
    const on = await print();
    assert.equal(on.status, 200, on.text);
    assert.equal(on.json.tipo, 'escpos');
    assert.deepEqual(fs.readFileSync(file), ticket);

    // Shown ticked when the page opens again; cleared and saved, it is off in the agent.
    const again = await openPage(browser, agent.url());
    assert.equal(await again.locator('#permitir_escpos').isChecked(), true);
    await again.uncheck('#permitir_escpos');
    assert.equal((await save(again)).permitir_escpos, false);
    assert.equal('permitir_escpos' in agent.readConfig(), false);
    assert.equal((await print()).status, 400);
    // Left cleared, saving again does not send it.
    assert.equal('permitir_escpos' in (await save(again)), false);
    assert.equal((await messageOf(again)).text, 'Configuración guardada.');
    await page.context().close();
    await again.context().close();
  });
});
