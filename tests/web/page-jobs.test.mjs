// The page's printer readiness (the status dot and its detail, checked again every 10 s while the
// page is in sight) and its list of the last jobs, against the real agent.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startAgent, launchBrowser, openPage, text, waitForMessage } from './harness.mjs';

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

describe('the kept tickets in the last jobs', () => {
  let agent;
  let browser;
  let ticket;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'kept' }), launchBrowser()]);
    ticket = path.join(agent.dir, 'ticket.bin');
    await agent.configure({ impresora: 'file://' + ticket });
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  const print = async (words) => {
    const r = await agent.post('/imprimir', { archivo: Buffer.from(words).toString('base64'), tipo: 'text/plain' });
    assert.equal(r.status, 200);
    return fs.readFileSync(ticket);
  };
  // The list as the page shows it: each entry's text, its thumbnail's picture (a data: URL, once
  // loaded) and whether it has "Reimprimir".
  const shown = (page) => page.locator('#trabajos li').evaluateAll((lis) => lis.map((li) => {
    const img = li.querySelector('.miniatura img');
    const button = [...li.querySelectorAll('button')].find((b) => b.textContent === 'Reimprimir');
    return { text: li.textContent, picture: img ? img.getAttribute('src') : null, reprint: button !== undefined };
  }));
  const pictureOf = async (n) => {
    const r = await agent.get(`/trabajos/${n}/vista.png`);
    assert.equal(r.status, 200);
    return 'data:image/png;base64,' + r.body.toString('base64');
  };

  it('shows a thumbnail of each kept ticket, opens it full size, and prints it again', async () => {
    const first = await print('primer ticket');
    await print('segundo ticket, más largo\nen dos líneas');
    assert.equal((await agent.post('/prueba', {})).status, 200);
    assert.equal((await agent.post('/imprimir', { archivo: '@@@' })).status, 400);

    const page = await openPage(browser, agent.url());
    await page.waitForFunction(() => document.querySelectorAll('#trabajos .miniatura img[src]').length === 2);
    let items = await shown(page);
    assert.equal(items.length, 4);
    // The failure and the test ticket have neither; the two receipts have their own pictures.
    assert.deepEqual(items.slice(0, 2).map((i) => [i.picture, i.reprint]), [[null, false], [null, false]]);
    assert.equal(items[2].picture, await pictureOf(2));
    assert.equal(items[3].picture, await pictureOf(1));
    assert.notEqual(items[2].picture, items[3].picture);
    assert.deepEqual(items.slice(2).map((i) => i.reprint), [true, true]);

    // A click opens it full size: the ticket's own width in dots.
    await page.locator('#trabajos li').nth(3).locator('.miniatura').click();
    const dialog = page.locator('#ticket-grande');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await text(page, '#ticket-grande-titulo'), 'Ticket 1, punto por punto como salió impreso');
    const big = await page.locator('#ticket-grande-img').evaluate((img) => ({ src: img.src, width: img.naturalWidth }));
    assert.equal(big.src, await pictureOf(1));
    assert.equal(big.width, 576);
    await page.locator('#ticket-grande-cerrar').click();
    await dialog.waitFor({ state: 'hidden' });

    // "Reimprimir" beside the first ticket sends its bytes again, and the list says so.
    await page.locator('#trabajos li').nth(3).getByRole('button', { name: 'Reimprimir' }).click();
    const m = await waitForMessage(page, ['Ticket 1 reimpreso', 'No se pudo']);
    assert.equal(m.text, `Ticket 1 reimpreso en file://${ticket} (archivo ${ticket}).`);
    assert.deepEqual(fs.readFileSync(ticket), first);
    await page.waitForFunction(() => document.querySelectorAll('#trabajos li').length === 5);
    items = await shown(page);
    assert.match(items[0].text, /reimpresión del ticket 1 · text · 1 pág\. · 1 copia\(s\) · file:\/\//);
    assert.equal(items[0].reprint, false);
    await page.context().close();
  });

  it('keeps none once "Guardar los últimos 20 tickets" is off', async () => {
    const page = await openPage(browser, agent.url());
    assert.equal(await page.locator('#guardar_tickets').isChecked(), true);
    await page.locator('#guardar_tickets').uncheck();
    await page.locator('#guardar').click();
    await waitForMessage(page, ['Configuración guardada', 'Error']);
    assert.equal(agent.readConfig().guardar_tickets, false);
    await page.waitForFunction(() => document.querySelectorAll('#trabajos .miniatura').length === 0);
    assert.deepEqual((await shown(page)).filter((i) => i.reprint), []);
    assert.equal((await agent.get('/trabajos/1/vista.png')).status, 404);
    await page.context().close();
  });
});
