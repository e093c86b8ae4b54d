// The page's "Vista previa" against the real agent: the test ticket's preview shown in the page,
// as the agent draws it, with nothing printed; and the agent's own error when it can't be made.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startAgent, launchBrowser, openPage, estadoRows, waitForMessage, ERR_STYLE } from './harness.mjs';

// The shown image once it has loaded: its address and size as the browser decoded it.
async function shownPreview(page) {
  await page.waitForFunction(() => {
    const img = document.getElementById('vista-img');
    return !document.getElementById('vista').hidden && img.complete && img.naturalWidth > 0;
  });
  return page.evaluate(() => {
    const img = document.getElementById('vista-img');
    return { src: img.src, width: img.naturalWidth, height: img.naturalHeight };
  });
}

describe('the test ticket\'s preview', () => {
  let agent;
  let browser;
  let outDir;

  before(async () => {
    outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirtaven-web-preview-'));
    [agent, browser] = await Promise.all([startAgent({ name: 'preview' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    if (outDir) fs.rmSync(outDir, { recursive: true, force: true });
  });

  it('shows the ticket at the printer\'s width, dot for dot, and prints nothing', async (t) => {
    const cases = [{ ancho_mm: 80, width: 576 }, { ancho_mm: 58, width: 384 }];
    const ticket = path.join(outDir, 'ticket.bin');
    for (const c of cases) {
      await t.test(`${c.ancho_mm} mm`, async () => {
        await agent.configure({ impresora: `file://${ticket}`, ancho_mm: c.ancho_mm, modo: 'escpos' });
        // The agent's own answer, as bytes.
        const direct = await fetch(`${agent.url()}vista-previa`, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ prueba: true }),
        });
        assert.equal(direct.status, 200);
        assert.equal(direct.headers.get('content-type'), 'image/png');
        const agentPng = Buffer.from(await direct.arrayBuffer());

        const page = await openPage(browser, agent.url());
        assert.equal(await page.locator('#vista').isHidden(), true);
        let sent = 0;
        page.on('request', (r) => { if (new URL(r.url()).pathname === '/vista-previa') sent += 1; });
        await page.click('#vista-previa');
        const shown = await shownPreview(page);
        assert.equal(sent, 1);
        assert.match(shown.src, /^data:image\/png;base64,/);
        assert.equal(shown.width, c.width);
        // The PNG the agent answered, shown as it came: the same width and height in its header
        // (the ticket's time may differ by a second, its size may not).
        const png = Buffer.from(shown.src.slice(shown.src.indexOf(',') + 1), 'base64');
        assert.equal(png.readUInt32BE(16), c.width);
        assert.equal(png.readUInt32BE(20), shown.height);
        assert.equal(agentPng.readUInt32BE(16), c.width);
        assert.equal(agentPng.readUInt32BE(20), shown.height);
        assert.equal(await page.locator('#vista-previa').isDisabled(), false);
        // Nothing printed, and the status still shows no job.
        assert.equal(fs.existsSync(ticket), false);
        assert.deepEqual((await estadoRows(page))[2], ['Último trabajo', 'ninguno todavía']);
        await page.context().close();
      });
    }
  });
});

describe('the preview without printers', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'preview-noprinter', noPrinters: true }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('says why, in the agent\'s words, and the button works again', async () => {
    const page = await openPage(browser, agent.url());
    await page.click('#vista-previa');
    const m = await waitForMessage(page, ['No se pudo hacer la vista previa: ']);
    assert.deepEqual(m, {
      hidden: false,
      text: 'No se pudo hacer la vista previa: No hay impresoras instaladas y no se configuró ninguna',
      ...ERR_STYLE,
    });
    await page.waitForFunction(() => !document.getElementById('vista-previa').disabled);
    assert.equal(await page.locator('#vista').isHidden(), true);
    await page.context().close();
  });
});
