// The page's printer readiness (the status dot and its detail, checked again every 10 s while the
// page is in sight) and its list of the last jobs, against the real agent.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startAgent, launchBrowser, openPage, text } from './harness.mjs';

const GREEN = 'rgb(18, 132, 75)';
const AMBER = 'rgb(194, 124, 14)';
const RED = 'rgb(192, 57, 43)';

const dotColour = (page) => page.locator('#dot').evaluate((d) => getComputedStyle(d).backgroundColor);

describe('the printer readiness next to the status dot', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'readiness' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('is green when a job would print, amber when the printer answers with a problem, red otherwise', async () => {
    // Below a file, where no folder can be made: not ready.
    const settings = agent.configPath;
    await agent.configure({ impresora: 'file://' + path.join(settings, 'tickets', 'ticket.bin') });
    let page = await openPage(browser, agent.url());
    assert.equal(await dotColour(page), RED);
    assert.equal(await text(page, '#lista-txt'),
      `Impresora: No se puede crear la carpeta ${path.join(settings, 'tickets')}: ${settings} no es una carpeta`);
    await page.context().close();

    // The folder does not exist yet, but the first ticket makes it: ready.
    await agent.configure({ impresora: 'file://' + path.join(agent.dir, 'tickets', 'ticket.bin') });
    page = await openPage(browser, agent.url());
    assert.equal(await dotColour(page), GREEN);
    assert.equal(await text(page, '#lista-txt'),
      `Impresora: la carpeta ${path.join(agent.dir, 'tickets')} se creará en ${agent.dir}, que admite escritura`);
    await page.context().close();

    fs.mkdirSync(path.join(agent.dir, 'tickets'));
    page = await openPage(browser, agent.url());
    assert.equal(await dotColour(page), GREEN);
    assert.equal(await text(page, '#lista-txt'), `Impresora: la carpeta ${path.join(agent.dir, 'tickets')} admite escritura`);
    await page.context().close();

    const answers = [
      [{ ok: true, impresora: 'x', canal: 'red x', lista: false, alcanzable: true, detalle: 'sin papel' }, AMBER, 'Impresora: sin papel'],
      [{ ok: true, impresora: 'x', canal: 'red x', lista: false, alcanzable: false, detalle: 'No se pudo conectar' }, RED,
        'Impresora: No se pudo conectar'],
      [{ ok: true, impresora: 'x', canal: 'red x', lista: true, alcanzable: true, detalle: 'conectada, sin estado' }, GREEN,
        'Impresora: conectada, sin estado'],
    ];
    for (const [body, colour, detail] of answers) {
      page = await openPage(browser, agent.url(), {
        before: (p) => p.route('**/impresora/estado', (route) => route.fulfill({
          status: 200, contentType: 'application/json', body: JSON.stringify(body),
        })),
      });
      assert.equal(await dotColour(page), colour, JSON.stringify(body));
      assert.equal(await text(page, '#lista-txt'), detail);
      await page.context().close();
    }
  });

  it('checks again every 10 s while the page is in sight, and not while it is hidden', async () => {
    const asked = [];
    const page = await openPage(browser, agent.url(), {
      before: async (p) => {
        await p.clock.install();
        await p.addInitScript(() => {
          window.hidden = false;
          Object.defineProperty(document, 'visibilityState', { get: () => (window.hidden ? 'hidden' : 'visible') });
        });
        p.on('request', (r) => { if (new URL(r.url()).pathname === '/impresora/estado') asked.push(r); });
      },
    });
    assert.equal(asked.length, 1);
    await page.clock.runFor(10000);
    await page.waitForFunction(() => true);
    await page.waitForTimeout(300);
    assert.equal(asked.length, 2);
    await page.evaluate(() => { window.hidden = true; });
    await page.clock.runFor(30000);
    await page.waitForTimeout(300);
    assert.equal(asked.length, 2);
    // Back in sight: at once.
    await page.evaluate(() => { window.hidden = false; document.dispatchEvent(new Event('visibilitychange')); });
    await page.waitForTimeout(300);
    assert.equal(asked.length, 3);
    await page.context().close();
  });
});

describe('the last jobs', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'jobs' }), launchBrowser()]);
    await agent.configure({ impresora: 'file://' + path.join(agent.dir, 'ticket.bin') });
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('lists printed jobs and, in red with their message, the failed ones, newest first', async () => {
    let page = await openPage(browser, agent.url());
    assert.equal(await text(page, '#trabajos'), 'ninguno todavía');
    await page.context().close();

    const ok = await agent.post('/imprimir', { archivo: Buffer.from('hola').toString('base64'), tipo: 'text/plain' });
    assert.equal(ok.status, 200);
    const bad = await agent.post('/imprimir', { archivo: '@@@' });
    assert.equal(bad.status, 400);
    page = await openPage(browser, agent.url());
    const items = await page.locator('#trabajos li').evaluateAll((lis) => lis.map((li) => ({
      text: li.textContent, failed: li.classList.contains('fallo'), colour: getComputedStyle(li).color,
    })));
    assert.equal(items.length, 2);
    assert.equal(items[0].failed, true);
    assert.equal(items[0].colour, RED);
    assert.ok(items[0].text.endsWith(`error 400: ${bad.json.error}`), items[0].text);
    assert.equal(items[1].failed, false);
    assert.match(items[1].text, /^\d\d\/\d\d\/\d{4} \d\d:\d\d:\d\dtext · 1 pág\. · 1 copia\(s\) · file:\/\//);
    await page.context().close();
  });
});
