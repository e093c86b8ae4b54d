// The page's finishing touches against the real agent: fields that fit their texts at 1280 px, a
// sites box that never wraps an entry, the feedback of "Volver a detectar impresoras", the
// warning for a site without its scheme, and the destination forms of the agent's system.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startAgent, launchBrowser, openPage, text, answerOf, waitForMessage, OK_STYLE } from './harness.mjs';

describe('the finished page', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'details' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('shows the mode and the manual field\'s example whole at 1280 px', async () => {
    const page = await openPage(browser, agent.url(), { width: 1280, height: 900 });
    const fit = await page.evaluate(() => {
      const canvas = document.createElement('canvas').getContext('2d');
      const room = (el, textOf) => {
        const cs = getComputedStyle(el);
        canvas.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        const inner = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        return { need: canvas.measureText(textOf(el)).width, inner };
      };
      const modo = document.getElementById('modo');
      return {
        modo: [...modo.options].map((o) => room(modo, () => o.textContent)),
        manual: room(document.getElementById('impresora_manual'), (el) => el.placeholder),
      };
    });
    // A select keeps room for its arrow: about 24 px.
    for (const m of fit.modo) assert.ok(m.need + 24 <= m.inner, JSON.stringify(m));
    assert.ok(fit.manual.need <= fit.manual.inner, JSON.stringify(fit.manual));
    await page.context().close();
  });

  it('keeps each allowed site on one line at 390 px and warns of one that can never match', async () => {
    const page = await openPage(browser, agent.url(), { width: 390, height: 844 });
    const long = 'https://facturacion-sucursal-centro.mirtaven-clientes.example.com';
    await page.fill('#origenes_permitidos', `${long}\ncaja.example.com\nhttp://localhost:*\n  www.otro.example  `);
    const box = await page.evaluate(() => {
      const t = document.getElementById('origenes_permitidos');
      return { whiteSpace: getComputedStyle(t).whiteSpace, wider: t.scrollWidth > t.clientWidth };
    });
    assert.equal(box.whiteSpace, 'pre');
    assert.equal(box.wider, true, 'the long site scrolls sideways instead of wrapping');
    assert.equal(await text(page, '#sitios-aviso'),
      'Sin http:// o https:// una entrada nunca coincide con ningún sitio: caja.example.com, www.otro.example');
    await page.fill('#origenes_permitidos', `${long}\nhttp://localhost:*`);
    assert.equal(await text(page, '#sitios-aviso'), '');
    await page.context().close();
  });

  it('says how many printers it found again, and the destination forms of this system', async () => {
    const page = await openPage(browser, agent.url());
    await page.click('#recargar');
    const m = await waitForMessage(page, ['Se encontr', 'No se encontró']);
    const n = (await answerOf(page, '/impresoras')).impresoras.length;
    const expected = n === 0 ? 'No se encontró ninguna impresora.'
      : n === 1 ? 'Se encontró 1 impresora.' : `Se encontraron ${n} impresoras.`;
    assert.deepEqual(m, { hidden: false, text: expected, ...OK_STYLE });
    const hint = await text(page, '#destinos');
    for (const form of ['POS-80', '192.168.1.50:9100', '/dev/usb/lp0', 'file:///tmp/ticket.bin']) {
      assert.ok(hint.includes(form), hint);
    }
    await page.context().close();
  });
});
