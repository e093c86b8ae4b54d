// The page's "Destinos con nombre": adding, editing and removing named destinations, saved with
// the rest of the settings (checked in the agent's config.json), their rows with the readiness dot,
// and "Probar" on one of them, against the real agent.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startAgent, launchBrowser, openPage, waitForMessage, OK_STYLE } from './harness.mjs';

const GREEN = 'rgb(18, 132, 75)';
const RED = 'rgb(192, 57, 43)';
const GREY = 'rgb(197, 204, 216)';

// Each row as the shop owner reads it: name, the line under it, the dot's colour, and its buttons
// with whether they can be clicked.
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#destinos-lista li')].map((li) => ({
    nombre: li.querySelector('.nombre').textContent,
    datos: li.querySelector('.datos').textContent,
    dot: getComputedStyle(li.querySelector('.dot')).backgroundColor,
    botones: [...li.querySelectorAll('button')].map((b) => `${b.textContent}${b.disabled ? ' (no)' : ''}`),
  })));
}

const row = (page, nombre) => page.locator('#destinos-lista li', { has: page.locator('.nombre', { hasText: nombre }) });

// Fills the open form; each member of `fields` is the id's tail (destino-nombre …) and its value.
async function fillForm(page, fields) {
  for (const [id, value] of Object.entries(fields)) {
    const el = page.locator(`#destino-${id}`);
    if ((await el.evaluate((e) => e.tagName)) === 'SELECT') await el.selectOption(value);
    else await el.fill(value);
  }
}

async function save(page) {
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/config'),
    page.click('#guardar'),
  ]);
  await waitForMessage(page, ['Configuración guardada.', 'Error al guardar']);
  return JSON.parse(req.postData());
}

describe('named destinations on the page', () => {
  let agent;
  let browser;
  let out;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'destinos' }), launchBrowser()]);
    out = fs.mkdtempSync(path.join(agent.dir, 'salida-'));
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('are added, edited and removed in the list and saved with the rest', async () => {
    const main = 'file://' + path.join(out, 'caja.bin');
    const cocina = 'file://' + path.join(out, 'cocina.bin');
    const barra = 'file://' + path.join(out, 'barra.bin');
    await agent.configure({ impresora: main, ancho_mm: 80, modo: 'escpos', destinos: {} });
    const page = await openPage(browser, agent.url());
    assert.deepEqual(await rows(page), []);
    // No field of the form is on the page until it opens.
    assert.equal(await page.locator('#destino-nombre').count(), 0);

    await page.click('#destino-anadir');
    await fillForm(page, { nombre: 'caja 1', impresora: cocina });
    await page.click('#destino-aceptar');
    assert.equal(await page.locator('#destino-error').textContent(), 'El nombre lleva de 1 a 32 letras sin tilde, dígitos, - o _.');
    await fillForm(page, { nombre: 'cocina', impresora: '' });
    await page.click('#destino-aceptar');
    assert.equal(await page.locator('#destino-error').textContent(), 'Falta la impresora o el destino.');
    await fillForm(page, { nombre: ' cocina ', impresora: cocina, ancho: '58' });
    await page.click('#destino-aceptar');
    assert.equal(await page.locator('#destino-nombre').count(), 0);

    await page.click('#destino-anadir');
    await fillForm(page, { nombre: 'COCINA', impresora: barra });
    await page.click('#destino-aceptar');
    assert.equal(await page.locator('#destino-error').textContent(), 'Ya hay un destino llamado cocina.');
    await fillForm(page, { nombre: 'barra', copias: '2', gaveta: 'true', modo: 'escpos' });
    await page.click('#destino-aceptar');

    // Not saved yet: a grey dot and no test.
    assert.deepEqual(await rows(page), [
      { nombre: 'cocina', datos: `${cocina} · 58 mm · ESC/POS (general)`, dot: GREY, botones: ['Probar (no)', 'Editar', 'Quitar'] },
      { nombre: 'barra', datos: `${barra} · 80 mm (general) · ESC/POS`, dot: GREY, botones: ['Probar (no)', 'Editar', 'Quitar'] },
    ]);

    // Editing fills the form with the entry and keeps what it does not show.
    await row(page, 'barra').getByRole('button', { name: 'Editar' }).click();
    assert.equal(await page.locator('#destino-titulo').textContent(), 'Editar barra');
    assert.deepEqual(await page.evaluate(() => ['nombre', 'impresora', 'ancho', 'modo', 'copias', 'gaveta']
      .map((k) => document.getElementById(`destino-${k}`).value)), ['barra', barra, '', 'escpos', '2', 'true']);
    await fillForm(page, { ancho: '44' });
    await page.click('#destino-aceptar');
    // Cancelling changes nothing.
    await row(page, 'cocina').getByRole('button', { name: 'Editar' }).click();
    await fillForm(page, { impresora: 'otra' });
    await page.click('#destino-cancelar');

    const sent = await save(page);
    assert.deepEqual(sent.destinos, {
      cocina: { impresora: cocina, ancho_mm: '58' },
      barra: { impresora: barra, modo: 'escpos', copias: '2', abrir_gaveta: true, ancho_mm: '44' },
    });
    assert.deepEqual(agent.readConfig().destinos, {
      cocina: { impresora: cocina, ancho_mm: 58 },
      barra: { impresora: barra, modo: 'escpos', ancho_mm: 44, abrir_gaveta: true, copias: 2 },
    });

    // Loaded again: saved, checked (a file whose folder admits writing is ready) and testable.
    await page.waitForFunction(() => [...document.querySelectorAll('#destinos-lista .dot')]
      .every((d) => !d.classList.contains('nada')));
    assert.deepEqual(await rows(page), [
      { nombre: 'cocina', datos: `${cocina} · 58 mm · ESC/POS (general)`, dot: GREEN, botones: ['Probar', 'Editar', 'Quitar'] },
      { nombre: 'barra', datos: `${barra} · 44 mm · ESC/POS`, dot: GREEN, botones: ['Probar', 'Editar', 'Quitar'] },
    ]);

    await row(page, 'cocina').getByRole('button', { name: 'Probar' }).click();
    const m = await waitForMessage(page, ['Ticket de prueba enviado', 'No se pudo imprimir']);
    assert.deepEqual(m, {
      hidden: false, text: `Ticket de prueba enviado a ${cocina} (archivo ${path.join(out, 'cocina.bin')}).`, ...OK_STYLE,
    });
    assert.deepEqual([...fs.readFileSync(path.join(out, 'cocina.bin')).subarray(0, 2)], [0x1b, 0x40]);
    assert.equal(fs.existsSync(path.join(out, 'caja.bin')), false);
    // The job list names the destination.
    await page.waitForFunction(() => document.querySelector('#trabajos li span:last-child')?.textContent.startsWith('prueba'));
    assert.match(await page.locator('#trabajos li').first().textContent(), new RegExp(`prueba · 1 pág\\. · 1 copia\\(s\\) · cocina \\(${cocina.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\)`));

    // Removing one, then the last: each save leaves the rest.
    await row(page, 'barra').getByRole('button', { name: 'Quitar' }).click();
    assert.deepEqual((await save(page)).destinos, { cocina: { impresora: cocina, ancho_mm: 58 } });
    assert.deepEqual(Object.keys(agent.readConfig().destinos), ['cocina']);
    await page.waitForFunction(() => document.querySelectorAll('#destinos-lista li').length === 1);
    await row(page, 'cocina').getByRole('button', { name: 'Quitar' }).click();
    assert.deepEqual((await save(page)).destinos, {});
    assert.equal('destinos' in agent.readConfig(), false);
    await page.waitForFunction(() => document.querySelectorAll('#destinos-lista li').length === 0);
    await page.context().close();
  });

  it('lists a drawer opened without a ticket as such, with its destination', async () => {
    const caja = 'file://' + path.join(out, 'gaveta.bin');
    await agent.configure({ impresora: caja, destinos: { barra: { impresora: caja } } });
    for (const body of [{}, { impresora: 'barra' }]) {
      const r = await agent.post('/gaveta', body);
      assert.equal(r.status, 200, r.text);
    }
    const page = await openPage(browser, agent.url());
    const items = await page.evaluate(() => [...document.querySelectorAll('#trabajos li')].slice(0, 2)
      .map((li) => li.lastElementChild.textContent.replace(/\d+ ms$/, 'N ms')));
    assert.deepEqual(items, [`gaveta abierta · barra (${caja}) · N ms`, `gaveta abierta · ${caja} · N ms`]);
    await page.context().close();
    await agent.configure({ destinos: {} });
  });

  it('shows a red dot with the reason for a destination that cannot print', async () => {
    await agent.configure({ destinos: { barra: { impresora: 'file://' + path.join(agent.configPath, 'x', 'barra.bin') } } });
    const page = await openPage(browser, agent.url());
    const dot = page.locator('#destinos-lista li .dot');
    await page.waitForFunction(() => !document.querySelector('#destinos-lista .dot').classList.contains('nada'));
    assert.equal(await dot.evaluate((d) => getComputedStyle(d).backgroundColor), RED);
    assert.match(await dot.getAttribute('title'), /no es una carpeta/);
    await page.context().close();
    await agent.configure({ destinos: {} });
  });
});
