// The page's buttons against the real agent: saving (checked in the agent's config.json) and the
// test ticket (checked where it was printed), their messages, and their failures.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  startAgent, launchBrowser, openPage, text, estadoRows, messageOf, waitForMessage, OK_STYLE, ERR_STYLE,
} from './harness.mjs';

const CAMPOS = ['modo', 'ancho_mm', 'puntos', 'copias', 'lineas_avance', 'margen_izq_puntos', 'umbral'];
const CHECKS = ['cortar', 'dither', 'abrir_gaveta'];
const SENT_KEYS = [...CAMPOS, ...CHECKS, 'origenes_permitidos', 'impresora'];

const BASE = {
  impresora: 'Oficina', modo: 'escpos', ancho_mm: 80, puntos: 0, dither: false, umbral: 160, lineas_avance: 4,
  cortar: true, abrir_gaveta: false, copias: 1, margen_izq_puntos: 0, origenes_permitidos: ['http://localhost:*'],
};

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Clicks "Guardar configuración" and returns the JSON body that the page sent.
async function save(page) {
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/config'),
    page.click('#guardar'),
  ]);
  return { raw: req.postData(), headers: await req.allHeaders() };
}

describe('saving the settings', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'save' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('sends the fields as texts, the boxes as booleans, trimmed sites and the manual printer, never the port', async () => {
    await agent.configure(BASE);
    const page = await openPage(browser, agent.url());
    await page.selectOption('#modo', 'driver');
    await page.selectOption('#ancho_mm', '58');
    await page.fill('#puntos', '0');
    await page.fill('#copias', '2');
    await page.fill('#lineas_avance', '9');
    await page.fill('#margen_izq_puntos', '300');
    await page.fill('#umbral', '');
    await page.uncheck('#cortar');
    await page.check('#dither');
    await page.fill('#origenes_permitidos', '  http://localhost:3000  \n\n   \nhttps://Caja.Example.com/\n\t\nhttp://127.0.0.1:*');
    await page.selectOption('#impresora', 'POS-80');
    await page.fill('#impresora_manual', '  file:///tmp/mirtaven-web/ticket.bin  ');

    const { raw, headers } = await save(page);
    assert.equal(headers['content-type'], 'application/json');
    const sent = JSON.parse(raw);
    assert.deepEqual(Object.keys(sent), SENT_KEYS);
    assert.deepEqual(sent, {
      modo: 'driver', ancho_mm: '58', puntos: '0', copias: '2', lineas_avance: '9', margen_izq_puntos: '300',
      umbral: '', cortar: false, dither: true, abrir_gaveta: false,
      origenes_permitidos: ['http://localhost:3000', 'https://Caja.Example.com/', 'http://127.0.0.1:*'],
      impresora: 'file:///tmp/mirtaven-web/ticket.bin',
    });

    const m = await waitForMessage(page, ['Configuración guardada.', 'Error al guardar']);
    // The values the agent stored otherwise are named, with what was asked and what was kept.
    assert.deepEqual(m, {
      hidden: false,
      text: 'Configuración guardada. El agente ajustó: Margen izquierdo (puntos): 300 → 200; '
        + 'Umbral blanco/negro (1–254): (vacío) → 160.',
      ...OK_STYLE,
    });

    // What the agent stored: its normalisation turned the texts into numbers and defaults.
    assert.deepEqual(agent.readConfig(), {
      puerto: agent.port, impresora: 'file:///tmp/mirtaven-web/ticket.bin', modo: 'driver', ancho_mm: 58, puntos: 0,
      dither: true, umbral: 160, lineas_avance: 9, cortar: false, abrir_gaveta: false, copias: 2, margen_izq_puntos: 200,
      origenes_permitidos: ['http://localhost:3000', 'https://caja.example.com', 'http://127.0.0.1:*'],
    });

    // The page loaded again after saving and shows the stored values.
    await page.waitForFunction(() => document.getElementById('umbral').value === '160');
    assert.equal(await page.locator('#margen_izq_puntos').inputValue(), '200');
    assert.equal(await page.locator('#impresora').inputValue(), '');
    assert.equal(await page.locator('#impresora_manual').inputValue(), 'file:///tmp/mirtaven-web/ticket.bin');
    assert.equal(await page.locator('#origenes_permitidos').inputValue(),
      'http://localhost:3000\nhttps://caja.example.com\nhttp://127.0.0.1:*');
    assert.equal(await text(page, '#estado-txt'),
      `Escuchando en el puerto ${agent.port} · impresora: file:///tmp/mirtaven-web/ticket.bin`);
    await page.context().close();
  });

  it('stores the chosen printer', async (t) => {
    const cases = [
      { name: 'listed printer, manual field empty', configured: '127.0.0.1:9100', pick: 'Composer', manual: '', stored: 'Composer' },
      { name: 'manual field over the listed printer', configured: 'Oficina', pick: 'PDF-Driver', manual: ' Otra-Impresora ', stored: 'Otra-Impresora' },
      { name: 'manual field with (autodetectar)', configured: 'Oficina', pick: '', manual: '127.0.0.1:9100', stored: '127.0.0.1:9100' },
      { name: '(autodetectar) and no manual text', configured: 'Oficina', pick: '', manual: '   ', stored: '' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await agent.configure({ ...BASE, impresora: c.configured });
        const page = await openPage(browser, agent.url());
        await page.selectOption('#impresora', c.pick);
        await page.fill('#impresora_manual', c.manual);
        const sent = JSON.parse((await save(page)).raw);
        assert.equal(sent.impresora, c.stored);
        await waitForMessage(page, ['Configuración guardada.']);
        assert.equal(agent.readConfig().impresora, c.stored);
        assert.equal(agent.readConfig().puerto, agent.port);
        await page.context().close();
      });
    }
  });

  it('sends an empty list for an empty text area, after which other sites are refused', async () => {
    await agent.configure(BASE);
    const before = await agent.get('/estado', { headers: { Origin: 'http://localhost:3000' } });
    assert.equal(before.status, 200);
    const page = await openPage(browser, agent.url());
    await page.fill('#origenes_permitidos', ' \n\n');
    const sent = JSON.parse((await save(page)).raw);
    assert.deepEqual(sent.origenes_permitidos, []);
    await waitForMessage(page, ['Configuración guardada.']);
    assert.deepEqual(agent.readConfig().origenes_permitidos, []);
    const after = await agent.get('/estado', { headers: { Origin: 'http://localhost:3000' } });
    assert.equal(after.status, 403);
    // The page itself still works.
    await page.click('#recargar');
    await page.waitForFunction(() => document.getElementById('origenes_permitidos').value === '');
    assert.match(await text(page, '#estado-txt'), /^Escuchando en el puerto /);
    await page.context().close();
  });

  it('shows the agent\'s own error when saving fails, and keeps the edits', async () => {
    await agent.configure(BASE);
    const page = await openPage(browser, agent.url());
    await page.fill('#copias', '5');
    await page.fill('#impresora_manual', 'Sin-Guardar');
    // A folder where config.json belongs makes the agent's save fail.
    fs.rmSync(agent.configPath);
    fs.mkdirSync(agent.configPath);
    try {
      await save(page);
      const m = await waitForMessage(page, ['Error al guardar: ', 'Configuración guardada.']);
      const direct = await agent.post('/config', {});
      assert.equal(direct.status, 500);
      assert.match(direct.json.error, /^Error interno: ./);
      assert.deepEqual(m, { hidden: false, text: `Error al guardar: ${direct.json.error}`, ...ERR_STYLE });
      assert.equal(await page.locator('#copias').inputValue(), '5');
      assert.equal(await page.locator('#impresora_manual').inputValue(), 'Sin-Guardar');
    } finally {
      fs.rmSync(agent.configPath, { recursive: true, force: true });
    }
    // The live settings stayed as they were.
    assert.equal((await agent.get('/config')).json.config.copias, 1);
    await page.context().close();
  });
});

describe('the test ticket', () => {
  let agent;
  let browser;
  let outDir;

  before(async () => {
    outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirtaven-web-ticket-'));
    [agent, browser] = await Promise.all([startAgent({ name: 'ticket' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    if (outDir) fs.rmSync(outDir, { recursive: true, force: true });
  });

  it('disables its button while it prints, then names the printer and the channel', async (t) => {
    const cases = [
      { name: 'file destination', impresora: () => `file://${outDir}/salida/ticket.bin`,
        canal: () => `archivo ${outDir}/salida/ticket.bin`, file: () => path.join(outDir, 'salida', 'ticket.bin') },
      { name: 'raw CUPS queue', impresora: () => 'POS-80', canal: () => "CUPS 'POS-80' (raw)" },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await agent.configure({ ...BASE, impresora: c.impresora() });
        let sent = 0;
        let release;
        const held = new Promise((r) => { release = r; });
        const page = await openPage(browser, agent.url(), {
          before: (p) => p.route('**/prueba', async (route) => { sent += 1; await held; await route.continue(); }),
        });
        const button = page.locator('#prueba');
        await button.click();
        await page.waitForFunction(() => document.getElementById('prueba').disabled);
        assert.deepEqual(await button.evaluate((b) => [getComputedStyle(b).opacity, getComputedStyle(b).cursor]), ['0.6', 'wait']);
        // Further presses while the first request runs send nothing.
        await button.evaluate((b) => { b.click(); b.click(); });
        await page.waitForTimeout(200);
        assert.equal(sent, 1);
        release();

        const m = await waitForMessage(page, ['Ticket de prueba enviado a ', 'No se pudo imprimir: ']);
        assert.deepEqual(m, { hidden: false, text: `Ticket de prueba enviado a ${c.impresora()} (${c.canal()}).`, ...OK_STYLE });
        await page.waitForFunction(() => !document.getElementById('prueba').disabled);
        assert.equal(sent, 1);
        // The status was read again and shows the test job.
        await page.waitForFunction(() => document.querySelectorAll('#estado dd')[2]?.textContent !== 'ninguno todavía');
        const [, , last] = await estadoRows(page);
        assert.equal(last[0], 'Último trabajo');
        assert.match(last[1], new RegExp(`^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d · prueba · 1 pág\\. · \\d+ ms · ${escapeRe(c.canal())}$`));
        if (c.file) assert.ok(fs.statSync(c.file()).size > 0);
        await page.context().close();
      });
    }
  });

  it('shows the agent\'s own error when printing fails, and the button works again', async () => {
    const queue = `NoExiste-web-${process.pid}`;
    await agent.configure({ ...BASE, impresora: queue });
    const direct = await agent.post('/prueba', {});
    assert.equal(direct.status, 502);
    assert.ok(direct.json.error.startsWith(`lp falló para '${queue}': `), direct.text);

    const page = await openPage(browser, agent.url());
    const rowBefore = (await estadoRows(page))[2];
    await page.click('#prueba');
    const m = await waitForMessage(page, ['No se pudo imprimir: ', 'Ticket de prueba enviado a ']);
    assert.deepEqual(m, { hidden: false, text: `No se pudo imprimir: ${direct.json.error}`, ...ERR_STYLE });
    await page.waitForFunction(() => !document.getElementById('prueba').disabled);
    assert.deepEqual((await estadoRows(page))[2], rowBefore);
    await page.context().close();
  });
});

describe('the test ticket without printers', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'noprinter', noPrinters: true }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('fails with "No hay impresoras instaladas y no se configuró ninguna"', async () => {
    let sent = 0;
    const page = await openPage(browser, agent.url(), {
      before: (p) => p.on('request', (r) => { if (new URL(r.url()).pathname === '/prueba') sent += 1; }),
    });
    await page.click('#prueba');
    const m = await waitForMessage(page, ['No se pudo imprimir: ', 'Ticket de prueba enviado a ']);
    assert.deepEqual(m, {
      hidden: false, text: 'No se pudo imprimir: No hay impresoras instaladas y no se configuró ninguna', ...ERR_STYLE,
    });
    await page.waitForFunction(() => !document.getElementById('prueba').disabled);
    assert.deepEqual((await estadoRows(page))[2], ['Último trabajo', 'ninguno todavía']);
    assert.equal(await text(page, '#estado-txt'), 'Escuchando, pero no hay impresora disponible');
    // A second try is possible and fails the same way.
    await page.click('#prueba');
    await page.waitForFunction(() => !document.getElementById('prueba').disabled);
    assert.equal(sent, 2);
    assert.equal((await messageOf(page)).text, 'No se pudo imprimir: No hay impresoras instaladas y no se configuró ninguna');
    await page.context().close();
  });
});
