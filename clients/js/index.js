// The browser client of Mirtaven Print Agent: prints a billing application's tickets through the
// agent on the user's computer (http://localhost:9876), with safe retries and one error class per
// kind of failure. No dependencies; runs in browsers and in Node 18 or later.

export const DEFAULT_PORT = 9876;
export const DEFAULT_HOST = 'localhost';
// Sends of one ticket at most, the first included.
export const MAX_TRIES = 3;

const NETWORK_HINT =
  'Compruebe que el agente de impresión está en marcha (su icono en la bandeja del sistema). ' +
  'Si lo está, el navegador puede haber bloqueado el acceso a la red local: haga clic en el icono a ' +
  'la izquierda de la barra de direcciones → Configuración del sitio → Acceso a la red local → ' +
  'Permitir, y recargue la página. También se ve así un sitio que no está entre los sitios ' +
  'autorizados del agente: la página del agente lo muestra en "Sitios rechazados".';

// Any failure the agent answered: its Spanish message, the HTTP status and the whole answer.
export class AgentError extends Error {
  constructor(message, { status = 0, body = null, id, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = new.target.name;
    this.status = status;
    this.body = body;
    if (id !== undefined) this.id = id;
  }
}

// The agent could not be reached: not running, on another port, or the browser blocked the
// request (local network access, or an origin the agent refused, whose answer the browser hides).
// `status` is 0. After a print, `id` is the request's id: ask lookup(id) once the agent answers
// again to know whether the ticket printed.
export class AgentUnreachableError extends AgentError {
  constructor(url, { id, cause } = {}) {
    super(`No se pudo contactar al agente de impresión en ${url}. ${NETWORK_HINT}`, { status: 0, id, cause });
    this.url = url;
    this.hint = NETWORK_HINT;
  }
}

// 403: this site may not use that route of the agent ("Origen no autorizado").
export class OriginRefusedError extends AgentError {}
// 400: the request or its content can't be printed (bad base64, a type the agent does not take,
// an unknown printer, ...).
export class ContentError extends AgentError {}
// 502: no printer, or the printer did not take the job.
export class PrinterError extends AgentError {}

const ERROR_CLASSES = { 400: ContentError, 403: OriginRefusedError, 502: PrinterError };

function errorOf(status, body, id) {
  const message = body && typeof body.error === 'string' ? body.error : `Respuesta ${status} del agente`;
  const Kind = ERROR_CLASSES[status] || AgentError;
  return new Kind(message, { status, body, id });
}

// ---------------------------------------------------------------------------------------------
// Content to base64.

function bytesToBase64(bytes) {
  let binary = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

// A media type without its parameters: "text/plain;charset=utf-8" → "text/plain".
function bareType(type) {
  return String(type || '').split(';')[0].trim().toLowerCase();
}

// A data URL as the agent takes it: its base64 alone, and its media type. Parameters
// (jsPDF's ";filename=…", FileReader's ";charset=…") are dropped; a URL without ";base64" is
// percent-decoded text.
function fromDataUrl(url) {
  const comma = url.indexOf(',');
  if (comma < 0) throw new TypeError('Una URL data: debe tener una coma antes del contenido');
  const head = url.slice(5, comma).split(';');
  const data = url.slice(comma + 1);
  const base64 = head.slice(1).some((p) => p.trim().toLowerCase() === 'base64');
  const archivo = base64
    ? data.replace(/\s+/g, '')
    : bytesToBase64(new TextEncoder().encode(decodeURIComponent(data)));
  return { archivo, tipo: bareType(head[0]) || (base64 ? '' : 'text/plain') };
}

const isBlob = (v) => typeof Blob !== 'undefined' && v instanceof Blob;

// { archivo, tipo } of a ticket's content: a Blob or File (its type gives tipo), an ArrayBuffer,
// a typed array or DataView, a data URL, or plain text (tipo text/plain).
export async function encodeContent(content) {
  if (isBlob(content)) {
    return { archivo: bytesToBase64(new Uint8Array(await content.arrayBuffer())), tipo: bareType(content.type) };
  }
  if (content instanceof ArrayBuffer) return { archivo: bytesToBase64(new Uint8Array(content)), tipo: '' };
  if (ArrayBuffer.isView(content)) {
    return { archivo: bytesToBase64(new Uint8Array(content.buffer, content.byteOffset, content.byteLength)), tipo: '' };
  }
  if (typeof content === 'string') {
    if (/^data:/i.test(content)) return fromDataUrl(content);
    return { archivo: bytesToBase64(new TextEncoder().encode(content)), tipo: 'text/plain' };
  }
  throw new TypeError('El contenido debe ser un Blob, un File, un ArrayBuffer, un Uint8Array, una URL data: o un texto');
}

// A random UUID (version 4), also on pages that are no secure context (where randomUUID is missing).
export function makeId() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') {
    c.getRandomValues(b);
  } else {
    for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const OPTION_KEYS = ['impresora', 'copias', 'columnas'];

async function requestBody(content, options) {
  const { archivo, tipo } = await encodeContent(content);
  const body = { archivo };
  const chosen = options.tipo ?? tipo;
  if (chosen) body.tipo = chosen;
  for (const key of OPTION_KEYS) {
    if (options[key] !== undefined && options[key] !== null) body[key] = options[key];
  }
  return body;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class PrintAgent {
  // `port`: the agent's port (9876 unless the shop changed it); `host`: "localhost", "127.0.0.1"
  // or "[::1]"; `fetch`: the fetch function to use (the global one by default); `retryDelay`: ms
  // before the second send, doubled before the third.
  constructor({ port = DEFAULT_PORT, host = DEFAULT_HOST, fetch: fetchFn, retryDelay = 300 } = {}) {
    this.port = port;
    this.host = host;
    this.baseUrl = `http://${host}:${port}`;
    this.retryDelay = retryDelay;
    this._fetch = fetchFn || ((...args) => globalThis.fetch(...args));
  }

  // Prints a ticket; resolves to the agent's JobResult. `content`: a Blob or File, an ArrayBuffer,
  // a Uint8Array, a data URL, or plain text. `options`: { tipo, id, impresora, copias, columnas };
  // without `id` one is made. A network failure is followed by GET /pedidos/{id} before the ticket
  // is sent again (at most MAX_TRIES sends), so it prints once: an answer found there comes back
  // with `repetido` true.
  async print(content, options = {}) {
    const id = options.id ?? makeId();
    const body = { ...(await requestBody(content, options)), id };
    let lastFailure;
    for (let attempt = 1; attempt <= MAX_TRIES; attempt++) {
      if (attempt > 1) {
        await sleep(this.retryDelay * 2 ** (attempt - 2));
        // Did the agent get the last try? Then its answer is here, and nothing is sent again.
        let found;
        try {
          found = await this.lookup(id);
        } catch {
          // Unreachable still, or an agent without the route: the send below tells, and the
          // agent itself answers a repeated id of the last minutes without printing it again.
          found = undefined;
        }
        // Printed: its result. Still printing: a send with the same id waits for it and answers
        // its result. Unknown: nothing printed, so it is sent again.
        if (found && found.estado !== 'imprimiendo') return found;
      }
      try {
        return await this._json('POST', '/imprimir', body, id);
      } catch (e) {
        if (!(e instanceof AgentUnreachableError)) throw e;
        lastFailure = e;
      }
    }
    throw lastFailure;
  }

  // The agent's status record (GET /estado): version, printer, last job.
  status() {
    return this._json('GET', '/estado');
  }

  // Whether the printer is ready now (GET /impresora/estado); `destino` names a named destination.
  printerStatus(destino) {
    const query = destino ? `?destino=${encodeURIComponent(destino)}` : '';
    return this._json('GET', `/impresora/estado${query}`);
  }

  // Opens the cash drawer without printing (POST /gaveta), of the main printer or of `impresora`.
  openDrawer(impresora) {
    return this._json('POST', '/gaveta', impresora ? { impresora } : {});
  }

  // The ticket that print() would print, as a PNG Blob, without printing (POST /vista-previa).
  async preview(content, options = {}) {
    const body = await requestBody(content, options);
    const res = await this._send('POST', '/vista-previa', body);
    if (res.status === 200) return res.blob();
    throw errorOf(res.status, await readJson(res));
  }

  // What became of the print request with this `id` (GET /pedidos/{id}): its JobResult (with
  // `repetido` true), { ok: true, estado: "imprimiendo" } while it prints, or null when the agent
  // knows none (nothing printed).
  async lookup(id) {
    const res = await this._send('GET', `/pedidos/${encodeURIComponent(id)}`);
    const body = await readJson(res);
    if (res.status === 200 || res.status === 202) return body;
    if (res.status === 404 && body && typeof body.error === 'string' && body.error.startsWith('Trabajo desconocido')) {
      return null;
    }
    throw errorOf(res.status, body, id);
  }

  async _send(method, route, body, id) {
    const url = this.baseUrl + route;
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    try {
      return await this._fetch(url, init);
    } catch (cause) {
      throw new AgentUnreachableError(this.baseUrl, { id, cause });
    }
  }

  async _json(method, route, body, id) {
    const res = await this._send(method, route, body, id);
    const answer = await readJson(res, this.baseUrl, id);
    if (res.ok && answer && answer.ok === true) return answer;
    throw errorOf(res.status, answer, id);
  }
}

// The JSON of an answer; a body cut off on the way counts as the agent being unreachable.
async function readJson(res, baseUrl, id) {
  let text;
  try {
    text = await res.text();
  } catch (cause) {
    throw new AgentUnreachableError(baseUrl || res.url, { id, cause });
  }
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export default PrintAgent;
