// Type declarations of mirtaven-print-agent.

export declare const DEFAULT_PORT: 9876;
export declare const DEFAULT_HOST: 'localhost';
/** Sends of one ticket at most, the first included. */
export declare const MAX_TRIES: 3;

/** What print() and preview() take. A Blob or File gives `tipo` from its type; text is text/plain. */
export type TicketContent = Blob | ArrayBuffer | ArrayBufferView | string;

export interface PrintOptions {
  /** The media type: application/pdf (the agent's default), image/png, image/jpeg, text/plain, application/vnd.escpos, ... */
  tipo?: string;
  /** 1 to 100 characters of your own (the invoice number); a UUID is made when absent. */
  id?: string;
  /** A named destination of the agent's settings ("cocina") or an installed printer. */
  impresora?: string;
  /** 1 to 10. */
  copias?: number;
  /** A text ticket's characters per line, 24 to 64, or 0 for the default size. */
  columnas?: number;
}

/** The agent's record of a printed job. */
export interface JobResult {
  ok: true;
  impresora: string;
  canal: string;
  modo: 'escpos' | 'driver';
  tipo: 'pdf' | 'image' | 'text' | 'escpos' | 'prueba';
  paginas: number;
  copias: number;
  alto_px: number;
  bytes: number;
  ms: number;
  /** Local time, 2026-12-25T10:15:02. */
  fecha: string;
  /** The named destination it went to. */
  destino?: string;
  /** Lines of a text ticket that lost characters at the paper's edge. */
  lineas_cortadas?: number;
  /** The answer of an earlier job with the same id: nothing was printed this time. */
  repetido?: true;
}

export interface Printing {
  ok: true;
  estado: 'imprimiendo';
}

export interface AgentStatus {
  ok: true;
  agente: string;
  version: string;
  sistema: string;
  puerto: number;
  impresora: string | null;
  impresora_configurada: string;
  modo: 'escpos' | 'driver';
  ancho_mm: number;
  puntos: number;
  config_path: string;
  log_path: string;
  ultimo_trabajo: JobResult | null;
  [member: string]: unknown;
}

export interface PrinterStatus {
  ok: true;
  impresora: string | null;
  canal: string | null;
  lista: boolean;
  alcanzable: boolean;
  detalle: string;
  destino?: string;
}

export interface DrawerResult {
  ok: true;
  impresora: string;
  canal: string;
  bytes: number;
  destino?: string;
}

export interface AgentErrorOptions {
  status?: number;
  body?: unknown;
  id?: string;
  cause?: unknown;
}

/** A failure the agent answered: its Spanish message, the HTTP status and the whole answer. */
export declare class AgentError extends Error {
  constructor(message: string, options?: AgentErrorOptions);
  /** The HTTP status; 0 when the agent was not reached. */
  readonly status: number;
  /** The agent's answer, { ok: false, error }, or null. */
  readonly body: { ok: false; error: string } | null;
  /** The id of the print request, when there was one. */
  readonly id?: string;
}

/**
 * The agent could not be reached: it is not running, or the browser blocked the local network
 * access (or hid the refusal of a site the agent does not allow). `hint` says what to do. After
 * print(), `id` names the request: lookup(id) tells later whether it printed.
 */
export declare class AgentUnreachableError extends AgentError {
  constructor(url: string, options?: { id?: string; cause?: unknown });
  readonly status: 0;
  readonly url: string;
  readonly hint: string;
}
/** 403 "Origen no autorizado": this site may not use that route. */
export declare class OriginRefusedError extends AgentError {}
/** 400: the request or its content can't be printed. */
export declare class ContentError extends AgentError {}
/** 502: no printer, or the printer did not take the job. */
export declare class PrinterError extends AgentError {}

export interface PrintAgentOptions {
  /** The agent's port, 9876 unless the shop changed it. */
  port?: number;
  /** "localhost" (the default), "127.0.0.1" or "[::1]". */
  host?: string;
  /** The fetch function to use; the global one by default. */
  fetch?: typeof fetch;
  /** Milliseconds before the second send, doubled before the third (300 by default). */
  retryDelay?: number;
}

export declare class PrintAgent {
  constructor(options?: PrintAgentOptions);
  readonly port: number;
  readonly host: string;
  readonly baseUrl: string;
  /** Prints a ticket. After a network failure asks lookup(id) before sending again, at most 3 sends. */
  print(content: TicketContent, options?: PrintOptions): Promise<JobResult>;
  /** GET /estado. */
  status(): Promise<AgentStatus>;
  /** GET /impresora/estado, of the main printer or of a named destination. */
  printerStatus(destino?: string): Promise<PrinterStatus>;
  /** POST /gaveta: opens the cash drawer without printing. */
  openDrawer(impresora?: string): Promise<DrawerResult>;
  /** POST /vista-previa: the ticket as a PNG, without printing. */
  preview(content: TicketContent, options?: Omit<PrintOptions, 'id'>): Promise<Blob>;
  /** GET /pedidos/{id}: the printed job (repetido true), "imprimiendo", or null when unknown. */
  lookup(id: string): Promise<JobResult | Printing | null>;
}

/** { archivo, tipo } of a ticket's content, as the agent takes it. */
export declare function encodeContent(content: TicketContent): Promise<{ archivo: string; tipo: string }>;
/** A random UUID (version 4). */
export declare function makeId(): string;

export default PrintAgent;
