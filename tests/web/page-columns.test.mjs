// "Columnas del texto" against the real agent: the counts offered for each paper width, the
// automatic size for 0, the saved value shown again, and saving it with the rest.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startAgent, launchBrowser, openPage, waitForMessage } from './harness.mjs';

const options = (page) => page.evaluate(
  () => [...document.getElementById('columnas_texto').options].map((o) => [o.value, o.textContent]));

describe('text columns on the page', () => {
  let agent;
  let browser;

  before(async () => {
    [agent, browser] = await Promise.all([startAgent({ name: 'columns' }), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  it('offers the usual counts of the paper width and saves the one chosen', async () => {
    await agent.configure({ ancho_mm: 80, columnas_texto: 0 });
    const page = await openPage(browser, agent.url());
    assert.deepEqual(await options(page), [
      ['0', 'Automático (24 px)'], ['42', '42 columnas'], ['48', '48 columnas'], ['56', '56 columnas']]);
    assert.equal(await page.locator('#columnas_texto').inputValue(), '0');

    // Another paper width offers its own counts.
    await page.selectOption('#ancho_mm', '58');
    assert.deepEqual(await options(page), [['0', 'Automático (24 px)'], ['32', '32 columnas'], ['42', '42 columnas']]);
    await page.selectOption('#columnas_texto', '32');
    await page.click('#guardar');
    await waitForMessage(page, ['Configuración guardada']);
    assert.equal(agent.readConfig().columnas_texto, 32);
    assert.equal(agent.readConfig().ancho_mm, 58);
    assert.equal(await page.locator('#columnas_texto').inputValue(), '32');

    // Back to the automatic size: the setting is 0 again and config.json leaves it out.
    await page.selectOption('#columnas_texto', '0');
    await page.evaluate(() => { document.getElementById('msg').textContent = ''; });
    await page.click('#guardar');
    await waitForMessage(page, ['Configuración guardada']);
    assert.equal(await page.locator('#columnas_texto').inputValue(), '0');
    assert.equal('columnas_texto' in agent.readConfig(), false);
    await page.context().close();
  });

  it('shows a saved count that the paper width does not list', async () => {
    await agent.configure({ ancho_mm: 80, columnas_texto: 40 });
    const page = await openPage(browser, agent.url());
    assert.deepEqual(await options(page), [['0', 'Automático (24 px)'], ['40', '40 columnas'], ['42', '42 columnas'],
      ['48', '48 columnas'], ['56', '56 columnas']]);
    assert.equal(await page.locator('#columnas_texto').inputValue(), '40');
    // Saving without touching it keeps it.
    await page.click('#guardar');
    await waitForMessage(page, ['Configuración guardada']);
    assert.equal(agent.readConfig().columnas_texto, 40);
    await page.context().close();
  });
});
