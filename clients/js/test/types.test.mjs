// The TypeScript declarations: they declare exactly what index.js exports, and a billing page's
// use of the client type-checks under strict settings while a wrong use does not.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

import * as client from '../index.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const PACKAGE = path.resolve(here, '..');
// TypeScript comes with the tests' tooling in tests/web (tests/prepare.sh installs it).
const ts = createRequire(path.resolve(PACKAGE, '..', '..', 'tests', 'web', 'package.json'))('typescript');

// The diagnostics of `source`, a module beside index.js, type-checked strictly against index.d.ts.
function diagnosticsOf(source) {
  const file = path.join(PACKAGE, 'uso-de-prueba.ts');
  const options = {
    strict: true, noEmit: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext, lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'], types: [],
  };
  const host = ts.createCompilerHost(options);
  const read = host.readFile;
  host.readFile = (name) => (path.resolve(name) === file ? source : read(name));
  const exists = host.fileExists;
  host.fileExists = (name) => path.resolve(name) === file || exists(name);
  const program = ts.createProgram([file], options, host);
  const diagnostics = ts.getPreEmitDiagnostics(program);
  return { program, messages: diagnostics.map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n')) };
}

const BILLING_PAGE = `
import { PrintAgent, AgentError, AgentUnreachableError, ContentError, PrinterError, OriginRefusedError,
         type JobResult } from './index.js';
export async function imprimir(pdf: Blob, factura: string): Promise<JobResult | string> {
  const agente = new PrintAgent({ port: 9876 });
  try {
    const r: JobResult = await agente.print(pdf, { id: factura, copias: 2, impresora: 'cocina' });
    const texto = await agente.print('Total 12,50', { columnas: 42 });
    const bytes = await agente.print(new Uint8Array([37, 80, 68, 70]), { tipo: 'application/pdf' });
    const png: Blob = await agente.preview(pdf);
    const listo: boolean = (await agente.printerStatus('cocina')).lista;
    const gaveta: number = (await agente.openDrawer()).bytes;
    const encontrado = await agente.lookup(factura);
    if (encontrado && 'estado' in encontrado) return encontrado.estado;
    const ultimo = (await agente.status()).ultimo_trabajo;
    return r.repetido ? r : texto.tipo === 'text' && bytes.paginas > 0 && png.size > 0 && listo && gaveta === 7 && ultimo ? ultimo : r;
  } catch (e) {
    if (e instanceof AgentUnreachableError) return e.hint + e.url + (e.id ?? '');
    if (e instanceof PrinterError || e instanceof ContentError || e instanceof OriginRefusedError) return e.message + e.status;
    if (e instanceof AgentError) return String(e.body?.error);
    throw e;
  }
}
`;

describe('the TypeScript declarations', () => {
  it('declare exactly what index.js exports', () => {
    const { program, messages } = diagnosticsOf('import * as cliente from "./index.js"; export { cliente };');
    assert.deepEqual(messages, []);
    const checker = program.getTypeChecker();
    const declarations = program.getSourceFile(path.join(PACKAGE, 'index.d.ts'));
    assert.ok(declarations, 'index.d.ts was not found beside index.js');
    const declared = checker.getExportsOfModule(checker.getSymbolAtLocation(declarations))
      // Types have no value to export; `export default PrintAgent` is an alias of the class.
      .filter((symbol) => {
        const target = symbol.getFlags() & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol;
        return (target.getFlags() & ts.SymbolFlags.Value) !== 0;
      })
      .map((symbol) => symbol.getName());
    assert.deepEqual(declared.sort(), Object.keys(client).sort());
  });

  it('accept a billing page\'s use of the client', () => {
    assert.deepEqual(diagnosticsOf(BILLING_PAGE).messages, []);
  });

  it('refuse a wrong use', () => {
    const cases = [
      'import { PrintAgent } from "./index.js"; new PrintAgent().print(42);',
      'import { PrintAgent } from "./index.js"; new PrintAgent({ puerto: 9876 });',
      'import { PrintAgent } from "./index.js"; new PrintAgent().print("x", { copia: 2 });',
      'import { PrintAgent } from "./index.js"; const n: number = await new PrintAgent().lookup("x");',
    ];
    for (const source of cases) assert.notDeepEqual(diagnosticsOf(source).messages, [], source);
  });
});
