// The client in Node against the real agent: every kind of content, every call, the error
// classes, and the retries after a cut connection, which print each ticket once.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  PrintAgent, AgentError, AgentUnreachableError, OriginRefusedError, ContentError, PrinterError,
  MAX_TRIES, encodeContent,
} from '../index.js';
import {
  startAgent, freePort, printedCount, printToFile, cuttingProxy, heldPrinter, longText, PDF, PNG,
} from './helpers.mjs';
import { checkedFetch, refused } from '../../../tests/web/openapi.mjs';

const JOB_MEMBERS = ['ok', 'impresora', 'canal', 'modo', 'tipo', 'paginas', 'copias', 'alto_px', 'bytes', 'ms', 'fecha'];

// Every answer the client gets is checked against docs/openapi.yaml.
const client = (port, options = {}) => new PrintAgent({ port, host: '127.0.0.1', fetch: checkedFetch, retryDelay: 50, ...options });

describe('the client against the agent', () => {
  let agent;
  let agentClient;

  before(async () => {
    agent = await startAgent({ name: 'client' });
    await printToFile(agent);
    agentClient = client(agent.port);
  });
  after(async () => {
    await agent?.stop();
  });

  it('prints every kind of content, with the type that its form tells', async () => {
    const bytes = new Uint8Array(PDF);
    const cases = [
      { name: 'text', content: 'Factura 0001\nTotal: 10,00 €', tipo: 'text' },
      { name: 'a PDF in a Uint8Array', content: bytes, tipo: 'pdf' },
      { name: 'a PDF in an ArrayBuffer', content: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength), tipo: 'pdf' },
      { name: 'a PNG Blob', content: new Blob([PNG], { type: 'image/png' }), tipo: 'image' },
      // Text has no signature: the Blob's type, parameters and all, is what makes it text.
      { name: 'a text Blob', content: new Blob(['Hola\n'], { type: 'text/plain;charset=utf-8' }), tipo: 'text' },
      // A data URL with parameters, as jsPDF and FileReader make them, which the agent refuses as such.
      { name: 'a data URL with parameters', content: `data:application/pdf;filename=generated.pdf;base64,${PDF.toString('base64')}`, tipo: 'pdf' },
      { name: 'a text data URL, not base64', content: 'data:text/plain;charset=utf-8,Hola%20mundo', tipo: 'text' },
    ];
    const before = await printedCount(agent);
    for (const c of cases) {
      const r = await agentClient.print(c.content);
      assert.deepEqual(Object.keys(r).slice(0, JOB_MEMBERS.length), JOB_MEMBERS, c.name);
      assert.equal(r.tipo, c.tipo, c.name);
      assert.equal(r.repetido, undefined, c.name);
    }
    assert.equal(await printedCount(agent), before + cases.length);
  });

  it('passes the options, and an id of its own making is new for every ticket', async () => {
    const r = await agentClient.print('Copias', { copias: 2, columnas: 32 });
    assert.equal(r.copias, 2);
    const jobs = (await agent.get('/trabajos')).json.trabajos;
    const first = jobs[0].id;
    await agentClient.print('Copias', { copias: 2 });
    const second = (await agent.get('/trabajos')).json.trabajos[0].id;
    assert.match(first, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.notEqual(first, second);
    // The caller's id is the request's, and a second print with it is the first one's answer.
    const a = await agentClient.print('Factura', { id: 'N-0001' });
    const b = await agentClient.print('Factura', { id: 'N-0001' });
    assert.equal((await agent.get('/trabajos')).json.trabajos[0].id, 'N-0001');
    assert.deepEqual(b, { ...a, repetido: true });
  });

  it('asks the status, the printer, the drawer, a preview and an id', async () => {
    const status = await agentClient.status();
    assert.equal(status.agente, 'Mirtaven Print Agent');
    assert.equal(status.ultimo_trabajo.ok, true);
    const printer = await agentClient.printerStatus();
    assert.equal(printer.impresora, `file://${agent.dir}/ticket.bin`);
    const drawer = await agentClient.openDrawer();
    assert.deepEqual(Object.keys(drawer), ['ok', 'impresora', 'canal', 'bytes']);
    assert.equal(drawer.bytes, 7);
    const png = await agentClient.preview('Vista previa');
    assert.ok(png instanceof Blob);
    assert.equal(png.type, 'image/png');
    const head = new Uint8Array(await png.arrayBuffer()).subarray(0, 8);
    assert.deepEqual([...head], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const printed = await agentClient.print('Buscado', { id: 'Factura 7/ñ' });
    assert.deepEqual(await agentClient.lookup('Factura 7/ñ'), { ...printed, repetido: true });
    assert.equal(await agentClient.lookup('nunca-impreso'), null);
  });

  it('throws one class per kind of failure, with the agent\'s message and status', async () => {
    const checks = [
      {
        name: 'content that is no PDF',
        run: () => agentClient.print(new Uint8Array([1, 2, 3])),
        kind: ContentError, status: 400, message: /^No se pudo abrir el PDF/,
      },
      {
        name: 'a preview of content that is no PDF',
        run: () => agentClient.preview(new Uint8Array([1, 2, 3])),
        kind: ContentError, status: 400, message: /^No se pudo abrir el PDF/,
      },
      {
        name: 'an unknown named destination',
        run: () => agentClient.printerStatus('bar'),
        kind: ContentError, status: 400, message: /^Destino desconocido: bar$/,
      },
      {
        name: 'a site the agent does not know',
        run: () => client(agent.port, {
          fetch: (url, init) => checkedFetch(url, { ...init, headers: { ...init.headers, Origin: 'https://otra.example' } }),
        }).status(),
        kind: OriginRefusedError, status: 403, message: /^Origen no autorizado$/,
      },
      {
        name: 'no agent on the port',
        run: async () => client(await freePort()).print('nadie', { id: 'U-1' }),
        kind: AgentUnreachableError, status: 0, message: /el navegador puede haber bloqueado el acceso a la red local.*Acceso a la red local → Permitir/,
        id: 'U-1',
      },
    ];
    for (const c of checks) {
      await assert.rejects(c.run(), (e) => {
        assert.ok(e instanceof c.kind, `${c.name}: ${e}`);
        assert.ok(e instanceof AgentError);
        assert.equal(e.name, c.kind.name);
        assert.equal(e.status, c.status, c.name);
        assert.match(e.message, c.message, c.name);
        if (c.status) assert.deepEqual(e.body, { ok: false, error: e.message });
        if (c.id) assert.equal(e.id, c.id);
        return true;
      }, c.name);
    }
    // A printer that is not there.
    const closed = await freePort();
    await agent.configure({ impresora: `127.0.0.1:${closed}` });
    try {
      await assert.rejects(agentClient.print('sin impresora'), (e) => {
        assert.ok(e instanceof PrinterError);
        assert.equal(e.status, 502);
        assert.equal(e.message, `No se pudo conectar con 127.0.0.1:${closed}: conexión rechazada (nada escucha en ese puerto)`);
        return true;
      });
    } finally {
      await printToFile(agent);
    }
  });

  it('after a cut connection asks what became of the ticket, and prints it once', async () => {
    const cases = [
      {
        name: 'the agent printed, the answer was lost',
        cut: (n) => (n === 0 ? 'after' : undefined),
        seen: (id) => ['POST /imprimir', `GET /pedidos/${encodeURIComponent(id)}`],
        repetido: true,
      },
      {
        name: 'the request never reached the agent',
        cut: (n) => (n === 0 ? 'before' : undefined),
        seen: (id) => ['POST /imprimir', `GET /pedidos/${encodeURIComponent(id)}`, 'POST /imprimir'],
        repetido: undefined,
      },
    ];
    for (const c of cases) {
      let posts = 0;
      const proxy = await cuttingProxy(agent.port, (line) => (line.startsWith('POST /imprimir') ? c.cut(posts++) : undefined));
      try {
        const id = `R-${posts}-${Date.now()}`;
        const before = await printedCount(agent);
        const r = await client(proxy.port).print('Reintento', { id });
        assert.equal(r.repetido, c.repetido, c.name);
        assert.deepEqual(proxy.seen, c.seen(id), c.name);
        assert.equal(await printedCount(agent), before + 1, c.name);
      } finally {
        await proxy.close();
      }
    }
  });

  it('while the ticket still prints, sends it again to wait for it, and prints it once', async () => {
    const printer = await heldPrinter();
    await agent.configure({ impresora: printer.destination });
    let posts = 0;
    const proxy = await cuttingProxy(agent.port, (line) => {
      if (!line.startsWith('POST /imprimir')) return undefined;
      // The second send comes after the agent answered 202 for the first; then the printer goes on.
      if (posts++ === 1) printer.release();
      // The first is cut once the agent sends it to the printer, where it stays.
      return posts === 1 ? { cutWhen: printer.accepted } : undefined;
    });
    try {
      const before = await printedCount(agent);
      const r = await client(proxy.port).print(longText(), { id: 'L-1' });
      assert.equal(r.repetido, true);
      assert.deepEqual(proxy.seen, ['POST /imprimir', 'GET /pedidos/L-1', 'POST /imprimir']);
      assert.equal(await printedCount(agent), before + 1);
    } finally {
      await proxy.close();
      await printer.close();
      await printToFile(agent);
    }
  });

  it(`gives up after ${MAX_TRIES} sends with the request's id, having printed nothing`, async () => {
    const proxy = await cuttingProxy(agent.port, () => 'before');
    try {
      const before = await printedCount(agent);
      await assert.rejects(client(proxy.port).print('Nunca', { id: 'X-1' }), (e) => {
        assert.ok(e instanceof AgentUnreachableError);
        assert.equal(e.id, 'X-1');
        return true;
      });
      assert.deepEqual(proxy.seen, ['POST /imprimir', 'GET /pedidos/X-1', 'POST /imprimir', 'GET /pedidos/X-1', 'POST /imprimir']);
      assert.equal(await printedCount(agent), before);
    } finally {
      await proxy.close();
    }
  });
});

describe('the answers', () => {
  // Also those of lookups whose failure print() takes for an unreachable agent.
  it('were all ones that docs/openapi.yaml describes', () => {
    assert.deepEqual(refused, []);
  });
});

describe('content to base64', () => {
  it('takes the bytes of each form of content exactly', async () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256);  // more than one chunk of the conversion
    const base64 = Buffer.from(bytes).toString('base64');
    const view = new DataView(bytes.buffer, 100, 50);
    const cases = [
      [bytes, { archivo: base64, tipo: '' }],
      [bytes.buffer, { archivo: base64, tipo: '' }],
      [view, { archivo: Buffer.from(bytes.subarray(100, 150)).toString('base64'), tipo: '' }],
      [new Blob([bytes], { type: 'Image/PNG; x=1' }), { archivo: base64, tipo: 'image/png' }],
      ['ñandú', { archivo: Buffer.from('ñandú').toString('base64'), tipo: 'text/plain' }],
      [`data:image/png;base64,${base64}`, { archivo: base64, tipo: 'image/png' }],
      ['data:,a%20b', { archivo: Buffer.from('a b').toString('base64'), tipo: 'text/plain' }],
    ];
    for (const [content, want] of cases) assert.deepEqual(await encodeContent(content), want);
    await assert.rejects(encodeContent(42), TypeError);
  });
});
