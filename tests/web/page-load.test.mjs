// The configuration page as served by the real agent: its document, its look, and what loading
// puts on it (status, definition list, form, printer list), on each loopback address.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  REPO, startAgent, launchBrowser, openPage, loaded, answerOf, text, estadoRows, printerOptions, messageOf,
  addQueue, removeQueue, ensureOutputDir, HAS_IPV6, freePort, waitForMessage,
} from './harness.mjs';

const FIELDS = [
  ['impresora', 'select', 'Impresora detectada'],
  ['impresora_manual', 'text', 'Nombre / destino manual (opcional)'],
  ['modo', 'select', 'Modo de impresión'],
  ['ancho_mm', 'select', 'Ancho del papel'],
  ['columnas_texto', 'select', 'Columnas del texto'],
  ['puntos', 'number', 'Puntos de ancho (0 = automático)', 0, 2048],
  ['copias', 'number', 'Copias', 1, 10],
  ['lineas_avance', 'number', 'Líneas de avance antes del corte', 0, 20],
  ['margen_izq_puntos', 'number', 'Margen izquierdo (puntos)', 0, 200],
  ['umbral', 'number', 'Umbral blanco/negro (1–254)', 1, 254],
  ['cortar', 'checkbox', 'Cortar papel al final'],
  ['dither', 'checkbox', 'Dithering (mejor para logos)'],
  ['abrir_gaveta', 'checkbox', 'Abrir gaveta de dinero'],
  ['permitir_escpos', 'checkbox', 'Aceptar tickets ESC/POS ya codificados de los sitios autorizados'],
  ['guardar_tickets', 'checkbox', 'Guardar los últimos 20 tickets impresos para verlos y reimprimirlos'],
];

// Element whose whole text, white space collapsed, is `wanted`; its <code> children's texts.
function findText(page, wanted) {
  return page.evaluate((w) => {
    const norm = (s) => s.replace(/\s+/g, ' ').trim();
    const all = [...document.body.querySelectorAll('*')].filter((e) => norm(e.textContent) === w);
    const el = all[all.length - 1];
    return el ? { tag: el.tagName, codes: [...el.querySelectorAll('code')].map((c) => c.textContent) } : null;
  }, wanted);
}

const integration = (port) =>
  `El sistema de facturación envía POST http://localhost:${port}/imprimir con ` +
  '{"archivo": "<PDF base64>", "tipo": "application/pdf"}. Rutas útiles: GET /estado, GET /impresoras, POST /prueba.';

describe('configuration page', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'load' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('is the page file, served as UTF-8 HTML', async () => {
    const r = await agent.get('/');
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(r.text, fs.readFileSync(path.join(REPO, 'agent', 'http', 'page.html'), 'utf8'));
  });

  it('shows its fixed texts before the status has been read, and loads nothing but the API', async () => {
    const requests = [];
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    page.on('request', (req) => requests.push(req.url()));
    await page.route('**/estado', async (route) => { await held; await route.continue(); });
    await page.goto(agent.url());

    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name="viewport"]')?.content.replace(/\s+/g, ''),
      external: document.querySelectorAll('link:not([href^="data:"]), img, iframe, object, embed, script[src], [style*="url("]').length,
      icon: document.querySelector('link[rel="icon"]')?.href.startsWith('data:image/svg+xml,'),
      cards: [...document.querySelectorAll('h2')].map((h) => h.textContent),
      h1: document.querySelector('h1')?.textContent,
      buttons: [...document.querySelectorAll('button')].map((b) => [b.id, b.textContent]),
      modo: [...document.getElementById('modo').options].map((o) => [o.value, o.textContent]),
      ancho: [...document.getElementById('ancho_mm').options].map((o) => [o.value, o.textContent]),
      placeholder: document.getElementById('impresora_manual').placeholder,
      rows: document.getElementById('origenes_permitidos').rows,
      areaTag: document.getElementById('origenes_permitidos').tagName,
    }));
    assert.equal(doc.lang, 'es');
    assert.equal(doc.charset, 'UTF-8');
    assert.equal(doc.title, 'Mirtaven Print Agent');
    assert.equal(doc.viewport, 'width=device-width,initial-scale=1');
    assert.equal(doc.external, 0);
    assert.equal(doc.icon, true);  // an icon of its own, so the browser asks for no /favicon.ico
    assert.deepEqual(doc.cards, ['Estado', 'Impresora', 'Últimos trabajos', 'Integración']);
    assert.equal(doc.h1, 'Mirtaven Print Agent');
    assert.deepEqual(doc.buttons, [
      ['guardar', 'Guardar configuración'],
      ['prueba', 'Imprimir ticket de prueba'],
      ['vista-previa', 'Vista previa'],
      ['recargar', 'Volver a detectar impresoras'],
    ]);
    assert.deepEqual(doc.modo, [['escpos', 'ESC/POS crudo (recomendado para tiqueteras)'], ['driver', 'Driver del sistema']]);
    assert.deepEqual(doc.ancho, ['44', '57', '58', '76', '80'].map((n) => [n, `${n} mm`]));
    assert.equal(doc.placeholder, 'p. ej. POS-80 o 192.168.1.50:9100');
    assert.equal(doc.areaTag, 'TEXTAREA');
    assert.equal(doc.rows, 4);

    // While GET /estado is held back nothing of the status is shown yet.
    assert.equal(await text(page, '#ver'), 'cargando…');
    assert.equal(await text(page, '#estado-txt'), 'Comprobando…');
    assert.equal(await text(page, '#port'), '9876');
    assert.equal(await page.locator('#estado').evaluate((dl) => dl.tagName + dl.children.length), 'DL0');
    assert.equal((await messageOf(page)).hidden, true);
    assert.equal((await findText(page, integration(9876)))?.tag, 'P');

    release();
    await loaded(page);
    assert.equal(await text(page, '#port'), String(agent.port));
    const para = await findText(page, integration(agent.port));
    assert.deepEqual(para?.codes, [
      `POST http://localhost:${agent.port}/imprimir`,
      '{"archivo": "<PDF base64>", "tipo": "application/pdf"}',
      'GET /estado', 'GET /impresoras', 'POST /prueba',
    ]);
    assert.equal(await page.locator('#port').evaluate((s) => s.tagName + ' ' + s.closest('code').tagName), 'SPAN CODE');

    const origin = `http://127.0.0.1:${agent.port}`;
    assert.deepEqual([...new Set(requests)].sort(),
      ['/', '/config', '/estado', '/impresora/estado', '/impresoras', '/rechazos', '/trabajos'].map((p) => origin + p).sort());
    await page.context().close();
  });

  it('has every field, in order, with its label, control and limits', async () => {
    const page = await openPage(browser, agent.url());
    const found = await page.evaluate(() => [...document.querySelectorAll('input, select, textarea')].map((el) => {
      const label = el.type === 'checkbox' ? el.closest('label') : document.querySelector(`label[for="${el.id}"]`);
      let boxLeftOfText = null;
      if (el.type === 'checkbox' && label) {
        const range = document.createRange();
        range.selectNodeContents(label);
        range.setStartAfter(el);
        boxLeftOfText = el.getBoundingClientRect().right <= range.getBoundingClientRect().left;
      }
      return {
        id: el.id,
        kind: el.tagName === 'INPUT' ? el.type : el.tagName.toLowerCase(),
        label: label ? label.textContent : null,
        limits: el.type === 'number' ? [el.min, el.max] : null, boxLeftOfText,
      };
    }));
    const expected = FIELDS.map(([id, kind, label, min, max]) => ({
      id, kind, label,
      limits: kind === 'number' ? [String(min), String(max)] : null,
      boxLeftOfText: kind === 'checkbox' ? true : null,
    }));
    expected.push({ id: 'origenes_permitidos', kind: 'textarea',
      label: 'Sitios web autorizados a imprimir (uno por línea, admite *)', limits: null, boxLeftOfText: null });
    assert.deepEqual(found, expected);

    // The script's interface, as other tooling calls it.
    assert.deepEqual(await page.evaluate(() => [typeof api, typeof cargar, typeof llenarImpresoras, typeof msg,
      CAMPOS, CHECKS, Array.isArray(impresoras)]), ['function', 'function', 'function', 'function',
      ['modo', 'ancho_mm', 'puntos', 'copias', 'lineas_avance', 'margen_izq_puntos', 'umbral'],
      ['cortar', 'dither', 'abrir_gaveta'], true]);

    assert.deepEqual(await findText(page, 'Vacío = autodetectar. Para impresora de red escribe host:9100 en el campo manual.'),
      { tag: 'P', codes: ['host:9100'] });
    assert.deepEqual(await findText(page,
      'Solo estos orígenes pueden llamar a /imprimir. Cambiar la configuración o imprimir pruebas solo se permite desde esta página.'),
      { tag: 'P', codes: ['/imprimir'] });
    await page.context().close();
  });

  it('looks as designed: colours, sizes and layout', async () => {
    const page = await openPage(browser, agent.url());
    const look = await page.evaluate(() => {
      const cs = (sel, el = document.querySelector(sel)) => getComputedStyle(el);
      const root = getComputedStyle(document.documentElement);
      const vars = Object.fromEntries(['--bg', '--card', '--ink', '--muted', '--brand', '--ok', '--err', '--line']
        .map((v) => [v, root.getPropertyValue(v).trim()]));
      let band = document.querySelector('h1');
      while (band && getComputedStyle(band).backgroundColor === 'rgba(0, 0, 0, 0)') band = band.parentElement;
      const svg = document.querySelector('svg');
      const sr = svg.getBoundingClientRect();
      const cards = [...document.querySelectorAll('h2')].map((h) => h.parentElement);
      const rects = cards.map((c) => c.getBoundingClientRect());
      const card = cs(null, cards[0]);
      const label = cs('label[for="copias"]');
      const control = cs('#copias');
      const cell = document.getElementById('copias').parentElement.getBoundingClientRect();
      const area = cs('#origenes_permitidos');
      const dot = cs('#dot');
      const dt = cs('#estado dt');
      const dd = cs('#estado dd');
      const code = cs('code');
      const primary = cs('#guardar');
      const secondary = cs('#prueba');
      const recargar = cs('#recargar');
      return {
        vars,
        band: getComputedStyle(band).backgroundColor,
        h1: cs('h1').color,
        ver: [cs('#ver').color, parseFloat(cs('#ver').fontSize) < 15],
        svg: [Math.round(sr.width), Math.round(sr.height), getComputedStyle(svg).stroke, getComputedStyle(svg).fill,
          sr.right <= document.querySelector('h1').getBoundingClientRect().left],
        body: [cs('body').backgroundColor, cs('body').color, cs('body').fontSize, cs('body').lineHeight],
        cards: [card.backgroundColor, card.borderTopWidth, card.borderTopStyle, card.borderTopColor,
          card.borderTopLeftRadius, card.paddingTop, card.paddingLeft],
        widths: rects.map((r) => [r.width <= 860, Math.abs(r.left - (innerWidth - r.right)) <= 1]),
        gaps: [rects[1].top - rects[0].bottom, rects[2].top - rects[1].bottom],
        label: [label.fontSize, label.color, document.querySelector('label[for="copias"]').getBoundingClientRect().bottom
          <= document.getElementById('copias').getBoundingClientRect().top],
        control: [control.borderTopWidth, control.borderTopStyle, control.borderTopLeftRadius,
          Math.abs(document.getElementById('copias').getBoundingClientRect().width - cell.width) < 1],
        grid: getComputedStyle(document.getElementById('copias').parentElement.parentElement).gridTemplateColumns
          .split(' ').map(parseFloat),
        area: [area.fontSize, /mono/i.test(area.fontFamily),
          Math.abs(document.getElementById('origenes_permitidos').getBoundingClientRect().width
            - document.getElementById('origenes_permitidos').parentElement.getBoundingClientRect().width) < 1],
        dot: [dot.width, dot.height, dot.borderTopLeftRadius, dot.backgroundColor, dot.boxShadow],
        dl: [cs('#estado').display, cs('#estado').gridTemplateColumns.split(' ').length, dt.color, dd.overflowWrap + '/' + dd.wordBreak],
        code: code.backgroundColor,
        primary: [primary.backgroundColor, primary.color],
        secondary: [secondary.backgroundColor, secondary.color, secondary.borderTopColor],
        recargar: [recargar.backgroundColor, recargar.color, recargar.borderTopColor],
        buttonsWrap: cs('#guardar', document.getElementById('guardar').parentElement).flexWrap,
        checkLabel: cs('#cortar', document.getElementById('cortar').closest('label')).color,
      };
    });
    assert.deepEqual(look.vars, {
      '--bg': '#f4f6fa', '--card': '#fff', '--ink': '#1c2431', '--muted': '#667085',
      '--brand': '#1f5eff', '--ok': '#12844b', '--err': '#c0392b', '--line': '#e3e8f0',
    });
    assert.equal(look.band, 'rgb(15, 27, 61)');
    assert.equal(look.h1, 'rgb(255, 255, 255)');
    assert.deepEqual(look.ver, ['rgb(170, 180, 212)', true]);
    assert.deepEqual(look.svg, [30, 30, 'rgb(255, 255, 255)', 'none', true]);
    assert.deepEqual(look.body, ['rgb(244, 246, 250)', 'rgb(28, 36, 49)', '15px', '22.5px']);
    assert.deepEqual(look.cards, ['rgb(255, 255, 255)', '1px', 'solid', 'rgb(227, 232, 240)', '12px', '20px', '20px']);
    assert.deepEqual(look.widths, [[true, true], [true, true], [true, true], [true, true]]);
    assert.deepEqual(look.gaps, [18, 18]);
    assert.deepEqual(look.label, ['13px', 'rgb(102, 112, 133)', true]);
    assert.deepEqual(look.control, ['1px', 'solid', '8px', true]);
    assert.ok(look.grid.length >= 3 && look.grid.every((w) => w >= 220), `grid columns ${look.grid}`);
    assert.deepEqual(look.area, ['13px', true, true]);
    assert.deepEqual(look.dot.slice(0, 4), ['12px', '12px', '50%', 'rgb(18, 132, 75)']);
    assert.match(look.dot[4], /^rgba\(18, 132, 75, 0\.15\) 0px 0px 0px 4px$/);
    assert.equal(look.dl[0], 'grid');
    assert.equal(look.dl[1], 2);
    assert.equal(look.dl[2], 'rgb(102, 112, 133)');
    assert.match(look.dl[3], /anywhere|break-all/);
    assert.equal(look.code, 'rgb(238, 241, 246)');
    assert.deepEqual(look.primary, ['rgb(31, 94, 255)', 'rgb(255, 255, 255)']);
    assert.deepEqual(look.secondary, ['rgb(255, 255, 255)', 'rgb(31, 94, 255)', 'rgb(31, 94, 255)']);
    assert.deepEqual(look.recargar, look.secondary);
    assert.equal(look.buttonsWrap, 'wrap');
    assert.equal(look.checkLabel, 'rgb(28, 36, 49)');
    await page.context().close();
  });

  it('is one column of cards, 860 pixels wide on a wide screen and inside the screen on a narrower one', async (t) => {
    for (const width of [1600, 1280, 700]) {
      await t.test(`${width} px`, async () => {
        const page = await openPage(browser, agent.url(), { width, height: 900 });
        const widths = await page.evaluate(() => {
          const cards = [...document.querySelectorAll('h2')].map((h) => h.parentElement);
          return {
            cards: cards.map((c) => Math.round(c.getBoundingClientRect().width)),
            column: Math.round(cards[0].parentElement.getBoundingClientRect().width),
            maxWidth: getComputedStyle(cards[0].parentElement).maxWidth,
            clientWidth: document.documentElement.clientWidth,
          };
        });
        // As wide as the column allows once the screen has room for it; inside the screen otherwise.
        const expected = widths.clientWidth >= 900 ? 860 : widths.cards[0];
        assert.ok(widths.cards[0] <= widths.clientWidth, JSON.stringify(widths));
        assert.deepEqual(widths.cards, [expected, expected, expected, expected]);
        assert.equal(widths.column, expected);
        assert.equal(widths.maxWidth, '860px');
        await page.context().close();
      });
    }
  });

  it('keeps its colours while a button is under the pointer or a control has the focus', async () => {
    const page = await openPage(browser, agent.url());
    const colours = (sel) => page.locator(sel).evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.backgroundColor, s.color, s.borderTopColor];
    });
    const primary = ['rgb(31, 94, 255)', 'rgb(255, 255, 255)', 'rgb(31, 94, 255)'];
    const secondary = ['rgb(255, 255, 255)', 'rgb(31, 94, 255)', 'rgb(31, 94, 255)'];
    for (const [sel, expected] of [['#guardar', primary], ['#prueba', secondary], ['#recargar', secondary]]) {
      await page.hover(sel);
      assert.deepEqual(await colours(sel), expected, sel);
    }
    for (const sel of ['#impresora_manual', '#copias', '#modo', '#origenes_permitidos']) {
      await page.focus(sel);
      assert.equal((await colours(sel))[2], 'rgb(227, 232, 240)', sel);
    }
    await page.context().close();
  });

  it('fills the status, the definition list and the form from the agent', async () => {
    await agent.configure({
      impresora: 'POS-80', modo: 'driver', ancho_mm: 58, puntos: 400, dither: true, umbral: 150,
      lineas_avance: 7, cortar: false, abrir_gaveta: true, copias: 3, margen_izq_puntos: 12,
      origenes_permitidos: ['http://localhost:*', 'https://caja.example.com'],
    });
    const estado = (await agent.get('/estado')).json;
    const page = await openPage(browser, agent.url());

    assert.equal(await text(page, '#ver'), `v1.0.0 \u00b7 ${estado.sistema}`);
    assert.match(estado.sistema, /^\S+ \S+/);
    assert.equal(await text(page, '#port'), String(agent.port));
    assert.equal(await text(page, '#estado-txt'), `Escuchando en el puerto ${agent.port} · impresora: POS-80`);
    assert.equal(await page.locator('#dot').evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(18, 132, 75)');
    assert.deepEqual(await estadoRows(page), [
      ['Config', path.join(agent.dir, 'config.json')],
      ['Registro', path.join(agent.dir, 'agent.log')],
      ['Último trabajo', 'ninguno todavía'],
    ]);

    const form = await page.evaluate(() => {
      const v = (id) => document.getElementById(id).value;
      const c = (id) => document.getElementById(id).checked;
      return {
        modo: v('modo'), ancho_mm: v('ancho_mm'), puntos: v('puntos'), copias: v('copias'),
        lineas_avance: v('lineas_avance'), margen_izq_puntos: v('margen_izq_puntos'), umbral: v('umbral'),
        cortar: c('cortar'), dither: c('dither'), abrir_gaveta: c('abrir_gaveta'),
        origenes: v('origenes_permitidos'), impresora: v('impresora'), manual: v('impresora_manual'),
      };
    });
    assert.deepEqual(form, {
      modo: 'driver', ancho_mm: '58', puntos: '400', copias: '3', lineas_avance: '7', margen_izq_puntos: '12',
      umbral: '150', cortar: false, dither: true, abrir_gaveta: true,
      origenes: 'http://localhost:*\nhttps://caja.example.com', impresora: 'POS-80', manual: '',
    });

    // The drop-down list follows the system's order, after "(autodetectar)".
    const listed = (await answerOf(page, '/impresoras')).impresoras;
    assert.ok(listed.length >= 4, JSON.stringify(listed));
    const options = await printerOptions(page);
    assert.deepEqual(options[0], ['', '(autodetectar)']);
    assert.deepEqual(options.slice(1).map(([value]) => value), listed.map((p) => p.nombre));
    const labels = Object.fromEntries(options);
    assert.equal(labels['POS-80'], 'POS-80 · térmica');
    assert.equal(labels.Composer, 'Composer · térmica');
    assert.equal(labels.Oficina, 'Oficina · predeterminada');
    assert.equal(labels['PDF-Driver'], 'PDF-Driver');
    assert.equal((await messageOf(page)).hidden, true);
    await page.context().close();
  });

  it('selects an installed printer, and shows any other destination in the manual field', async (t) => {
    const cases = [
      { configured: 'Oficina', select: 'Oficina', manual: '' },
      { configured: 'PDF-Driver', select: 'PDF-Driver', manual: '' },
      { configured: '127.0.0.1:9100', select: '', manual: '127.0.0.1:9100' },
      { configured: 'file:///tmp/mirtaven-web/ticket.bin', select: '', manual: 'file:///tmp/mirtaven-web/ticket.bin' },
      { configured: 'oficina', select: '', manual: 'oficina' },
      { configured: 'NoInstalada', select: '', manual: 'NoInstalada' },
      { configured: '', select: '', manual: '' },
    ];
    for (const c of cases) {
      await t.test(c.configured || '(automatic choice)', async () => {
        await agent.configure({ impresora: c.configured });
        const page = await openPage(browser, agent.url());
        const estado = await answerOf(page, '/estado');
        assert.equal(await page.locator('#impresora').inputValue(), c.select);
        assert.equal(await page.locator('#impresora_manual').inputValue(), c.manual);
        assert.equal(await page.locator('#impresora option:checked').textContent(),
          c.select === '' ? '(autodetectar)' : (await printerOptions(page)).find(([v]) => v === c.select)[1]);
        if (c.configured) assert.equal(estado.impresora, c.configured);
        else assert.ok(estado.impresora, 'the automatic choice should find a printer');
        assert.equal(await text(page, '#estado-txt'), `Escuchando en el puerto ${agent.port} · impresora: ${estado.impresora}`);
        await page.context().close();
      });
    }
  });

  it('labels printers by their flags and shows every value as plain text', async () => {
    const page = await openPage(browser, agent.url(), {
      before: async (p) => {
        await p.route('**/impresoras', (route) => route.fulfill({ json: { ok: true, impresoras: [
          { nombre: 'POS-80', predeterminada: true, termica: true },
          { nombre: '<b>Caja</b> & "1"', predeterminada: false, termica: false },
          { nombre: 'Oficina', predeterminada: true, termica: false },
        ] } }));
        await p.route('**/estado', async (route) => {
          const real = await route.fetch();
          const json = await real.json();
          json.config_path = '<i>C:\\Users\\Ana</i>\\config.json';
          json.impresora = '<b>Caja</b> & "1"';
          json.ultimo_trabajo = { ok: true, impresora: 'x', canal: "CUPS '<u>x</u>' (raw)", modo: 'escpos', tipo: 'prueba',
            paginas: 1, copias: 1, alto_px: 400, bytes: 1200, ms: 35, fecha: '2026-03-01T14:05:09' };
          await route.fulfill({ response: real, json });
        });
        await p.route('**/config', async (route) => {
          const real = await route.fetch();
          const json = await real.json();
          json.config.impresora = '<b>Caja</b> & "1"';
          await route.fulfill({ response: real, json });
        });
      },
    });
    assert.deepEqual(await printerOptions(page), [
      ['', '(autodetectar)'],
      ['POS-80', 'POS-80 · térmica · predeterminada'],
      ['<b>Caja</b> & "1"', '<b>Caja</b> & "1"'],
      ['Oficina', 'Oficina · predeterminada'],
    ]);
    assert.equal(await page.locator('#impresora').inputValue(), '<b>Caja</b> & "1"');
    assert.equal(await page.locator('#impresora_manual').inputValue(), '');
    assert.equal(await text(page, '#estado-txt'), `Escuchando en el puerto ${agent.port} · impresora: <b>Caja</b> & "1"`);
    assert.deepEqual(await estadoRows(page), [
      ['Config', '<i>C:\\Users\\Ana</i>\\config.json'],
      ['Registro', path.join(agent.dir, 'agent.log')],
      ['Último trabajo', "01/03/2026 14:05:09 · prueba · 1 pág. · 35 ms · CUPS '<u>x</u>' (raw)"],
    ]);
    assert.equal(await page.locator('b, i, u').count(), 0);
    await page.context().close();
  });

  it('empties the manual field when a listed printer is chosen, and only then', async () => {
    await agent.configure({ impresora: '127.0.0.1:9100' });
    const page = await openPage(browser, agent.url());
    const manual = page.locator('#impresora_manual');
    assert.equal(await manual.inputValue(), '127.0.0.1:9100');
    await page.selectOption('#impresora', 'Oficina');
    assert.equal(await manual.inputValue(), '');
    await manual.fill('Escrita-a-mano');
    await page.selectOption('#impresora', '');
    assert.equal(await manual.inputValue(), 'Escrita-a-mano');
    await page.selectOption('#impresora', 'POS-80');
    assert.equal(await manual.inputValue(), '');

    // Loading again for a configured installed printer also empties it.
    await manual.fill('Escrita-a-mano');
    await agent.configure({ impresora: 'Oficina' });
    await page.click('#recargar');
    await page.waitForFunction(() => document.getElementById('impresora').value === 'Oficina');
    assert.equal(await manual.inputValue(), '');
    await page.context().close();
  });

  it('lists the printers afresh on "Volver a detectar impresoras", and says how many it found', async () => {
    await agent.configure({ impresora: '', modo: 'escpos' });
    const queue = `Web-Redetect-${process.pid}`;
    const page = await openPage(browser, agent.url());
    await page.selectOption('#modo', 'driver');  // an unsaved edit, replaced by the reload
    assert.equal((await printerOptions(page)).some(([v]) => v === queue), false);
    addQueue(queue);
    try {
      await page.click('#recargar');
      await page.waitForFunction((q) => [...document.getElementById('impresora').options].some((o) => o.value === q), queue);
      assert.deepEqual((await printerOptions(page)).find(([v]) => v === queue), [queue, queue]);
      assert.equal(await page.locator('#modo').inputValue(), 'escpos');
    } finally {
      removeQueue(queue);
    }
    await page.click('#recargar');
    await page.waitForFunction((q) => ![...document.getElementById('impresora').options].some((o) => o.value === q), queue);
    const found = (await answerOf(page, '/impresoras')).impresoras.length;
    const expected = found === 1 ? 'Se encontró 1 impresora.' : `Se encontraron ${found} impresoras.`;
    await page.waitForFunction((t) => document.getElementById('msg').textContent === t, expected);
    assert.equal((await messageOf(page)).hidden, false);
    await page.context().close();
  });

  it('works the same at 127.0.0.1, localhost and [::1]', async (t) => {
    let copias = 2;
    for (const host of ['127.0.0.1', 'localhost', '[::1]']) {
      await t.test(host, { skip: host === '[::1]' && !HAS_IPV6 && 'no IPv6 loopback on this machine' }, async () => {
        await agent.configure({ impresora: 'Oficina', copias: 1 });
        const requests = [];
        const page = await openPage(browser, agent.url(host), {
          before: (p) => p.on('request', (req) => requests.push(req)),
        });
        assert.equal(await text(page, '#estado-txt'), `Escuchando en el puerto ${agent.port} · impresora: Oficina`);
        assert.equal(await page.locator('#copias').inputValue(), '1');
        assert.equal(await page.locator('#impresora').inputValue(), 'Oficina');
        copias += 1;
        await page.fill('#copias', String(copias));
        await page.click('#guardar');
        await page.waitForFunction(() => document.getElementById('msg').textContent === 'Configuración guardada.');
        assert.equal(agent.readConfig().copias, copias);

        // The GETs go out without Origin; the POST carries the page's own origin.
        const seen = await Promise.all(requests.filter((r) => !r.url().endsWith(':' + agent.port + '/'))
          .map(async (r) => [r.method(), new URL(r.url()).pathname, (await r.allHeaders()).origin ?? null]));
        const origin = `http://${host}:${agent.port}`;
        assert.deepEqual(seen.find(([m]) => m === 'POST'), ['POST', '/config', origin]);
        assert.ok(seen.filter(([m]) => m === 'GET').every(([, , o]) => o === null), JSON.stringify(seen));
        await page.context().close();
      });
    }
  });

  it('looks finished at 1280 and 390 pixels wide (screenshots)', async (t) => {
    await agent.configure({
      impresora: 'POS-80', modo: 'escpos', ancho_mm: 80, puntos: 0, dither: false, umbral: 160, lineas_avance: 4,
      cortar: true, abrir_gaveta: false, copias: 1, margen_izq_puntos: 0,
      origenes_permitidos: ['https://*.mirtaven.com', 'https://mirtaven.com', 'http://localhost:*', 'http://127.0.0.1:*'],
    });
    const r = await agent.post('/prueba', {});
    assert.equal(r.status, 200, r.text);
    const out = ensureOutputDir();
    for (const width of [1280, 390]) {
      await t.test(`${width} px`, async () => {
        const page = await openPage(browser, agent.url(), { width, height: 900 });
        const file = path.join(out, `web-page-${width}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(fs.statSync(file).size > 10000);
        const fit = await page.evaluate(() => ({
          overflow: document.documentElement.scrollWidth - innerWidth,
          columns: getComputedStyle(document.getElementById('copias').parentElement.parentElement)
            .gridTemplateColumns.split(' ').length,
          buttonsInside: [...document.querySelectorAll('button')].every((b) => {
            const r = b.getBoundingClientRect();
            const card = b.closest('section, .card').getBoundingClientRect();
            return r.left >= card.left && r.right <= card.right;
          }),
        }));
        assert.equal(fit.overflow, 0);
        assert.equal(fit.buttonsInside, true);
        if (width === 390) assert.equal(fit.columns, 1);
        else assert.ok(fit.columns >= 3);
        await page.context().close();
      });
    }
  });
});

describe('configuration page without printers', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'noprinter', noPrinters: true }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('shows the red dot and "Escuchando, pero no hay impresora disponible", with list and form filled', async () => {
    const page = await openPage(browser, agent.url());
    assert.equal(await text(page, '#estado-txt'), 'Escuchando, pero no hay impresora disponible');
    const dot = await page.locator('#dot').evaluate((d) => [getComputedStyle(d).backgroundColor, getComputedStyle(d).boxShadow]);
    assert.equal(dot[0], 'rgb(192, 57, 43)');
    assert.match(dot[1], /^rgba\(192, 57, 43, 0\.15\) 0px 0px 0px 4px$/);
    assert.match(await text(page, '#ver'), /^v1\.0\.0 · \S+/);
    assert.deepEqual(await estadoRows(page), [
      ['Config', path.join(agent.dir, 'config.json')],
      ['Registro', path.join(agent.dir, 'agent.log')],
      ['Último trabajo', 'ninguno todavía'],
    ]);
    assert.deepEqual(await printerOptions(page), [['', '(autodetectar)']]);
    assert.equal(await page.locator('#modo').inputValue(), 'escpos');
    assert.equal(await page.locator('#ancho_mm').inputValue(), '80');
    assert.equal(await page.locator('#umbral').inputValue(), '160');
    assert.equal(await page.locator('#cortar').isChecked(), true);
    assert.match(await page.locator('#origenes_permitidos').inputValue(), /^https:\/\/.*\nhttp:\/\/localhost:\*\nhttps:\/\/localhost:\*\nhttp:\/\/127\.0\.0\.1:\*\nhttps:\/\/127\.0\.0\.1:\*$/s);
    await page.context().close();
  });
});

describe('what the page may load, and who may frame it', () => {
  const POLICY = "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; " +
    "img-src data:; frame-ancestors 'none'";
  let agent;
  let browser;

  before(async () => {
    // No printer: the test ticket fails at the agent, so nothing prints.
    [agent, browser] = await Promise.all([startAgent({ name: 'policy', noPrinters: true }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('loads and works within its own policy: nothing it does is refused', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // Every refusal of the policy, as the document sees it (this script is the browser's, not the page's).
    await context.addInitScript(() => {
      window.refused = [];
      document.addEventListener('securitypolicyviolation', (e) => window.refused.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    const page = await context.newPage();
    const warnings = [];
    page.on('console', (m) => { if (/Content Security Policy|Refused to/i.test(m.text())) warnings.push(m.text()); });
    page.on('pageerror', (e) => warnings.push(String(e)));
    const answer = await page.goto(agent.url());
    const headers = answer.headers();
    assert.equal(headers['x-frame-options'], 'DENY');
    assert.equal(headers['content-security-policy'], POLICY);
    assert.equal(headers['x-content-type-options'], 'nosniff');
    await loaded(page);
    assert.equal(await text(page, '#estado-txt'), 'Escuchando, pero no hay impresora disponible');
    await page.click('#recargar');
    await waitForMessage(page, ['No se encontró ninguna impresora.']);
    await page.click('#guardar');
    await waitForMessage(page, ['Configuración guardada']);
    await page.click('#prueba');
    await waitForMessage(page, ['No se pudo imprimir: No hay impresoras instaladas']);
    assert.deepEqual(await page.evaluate(() => window.refused), []);
    assert.deepEqual(warnings, []);
    await context.close();
  });

  it('is refused in the frame of a page of another site, and none of it runs there', async () => {
    const port = await freePort();
    const site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!DOCTYPE html><title>Otro sitio</title><iframe id="f" src="${agent.url()}"></iframe>`);
    });
    await new Promise((resolve) => site.listen(port, '127.0.0.1', resolve));
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      const agentOrigin = new URL(agent.url()).origin;
      // Either the browser refuses the frame's document, or the page runs in it and asks for its status.
      const refused = page.waitForEvent('requestfailed', (r) => r.url() === agent.url())
        .then((r) => `refused: ${r.failure()?.errorText}`);
      const ran = page.waitForRequest((r) => r.url().startsWith(`${agentOrigin}/estado`)).then(() => 'the page ran in the frame');
      const said = page.waitForEvent('console', (m) => m.text().includes("frame-ancestors 'none'"));
      await page.goto(`http://localhost:${port}/`);
      assert.equal(await Promise.race([refused, ran]), 'refused: net::ERR_BLOCKED_BY_RESPONSE');
      assert.match((await said).text(), new RegExp(`^Framing '${agent.url()}' violates .*"frame-ancestors 'none'"`));
      const frame = page.frames().find((f) => f !== page.mainFrame());
      assert.notEqual(frame.url(), agent.url());
      assert.equal(await page.title(), 'Otro sitio');
      await context.close();
    } finally {
      await new Promise((resolve) => site.close(resolve));
    }
  });
});
