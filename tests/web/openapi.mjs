// Checks every answer of the agent that a Node test gets against docs/openapi.yaml: the route and
// method must be described, the status among the operation's answers, the Content-Type among that
// answer's media types, and a JSON body valid against its schema (JSON Schema 2020-12, with Ajv).
// An answer without a description throws AnswerNotDescribed, which fails the test that got it.
import fs from 'node:fs';
import path from 'node:path';

import YAML from 'yaml';
import Ajv2020 from 'ajv/dist/2020.js';

const here = path.dirname(new URL(import.meta.url).pathname);
export const DESCRIPTION_PATH = path.resolve(here, '..', '..', 'docs', 'openapi.yaml');
export const description = YAML.parse(fs.readFileSync(DESCRIPTION_PATH, 'utf8'));

export const METHODS = ['get', 'post', 'options', 'put', 'delete', 'patch', 'head'];
const SCHEMAS_ID = 'https://mirtaven.com/agente/openapi.yaml';

export class AnswerNotDescribed extends Error {
  constructor(message) {
    super(`docs/openapi.yaml: ${message}`);
    this.name = 'AnswerNotDescribed';
  }
}

// The references of the document as JSON pointers into it.
function resolve(node) {
  let n = node;
  while (n && typeof n.$ref === 'string' && n.$ref.startsWith('#/') && !n.$ref.startsWith('#/components/schemas/')) {
    n = n.$ref.slice(2).split('/').reduce((at, part) => at[part.replace(/~1/g, '/').replace(/~0/g, '~')], description);
    if (n === undefined) throw new AnswerNotDescribed(`no target for ${node.$ref}`);
  }
  return n;
}

// Schemas refer to '#/components/schemas/X'; Ajv gets them as $defs of one schema of their own.
function rewriteRefs(schema) {
  if (Array.isArray(schema)) return schema.map(rewriteRefs);
  if (!schema || typeof schema !== 'object') return schema;
  const out = {};
  for (const [k, v] of Object.entries(schema)) {
    out[k] = k === '$ref' && typeof v === 'string' && v.startsWith('#/components/schemas/')
      ? `${SCHEMAS_ID}#/$defs/${v.slice('#/components/schemas/'.length)}`
      : rewriteRefs(v);
  }
  return out;
}

const ajv = new Ajv2020({ strict: true, strictTypes: false, allErrors: true });
ajv.addKeyword('x-admision');
ajv.addSchema({ $id: SCHEMAS_ID, $defs: rewriteRefs(description.components.schemas) });
const validators = new Map();
function validatorOf(schema, where) {
  if (!validators.has(where)) validators.set(where, ajv.compile(rewriteRefs(schema)));
  return validators.get(where);
}

// The path items as [template, item], the concrete ones first, "/{ruta}" (any other path) last.
const PATHS = Object.entries(description.paths).map(([template, item]) => [template, resolve(item)]);
const FALLBACK = '/{ruta}';

function fits(template, route) {
  if (!template.includes('{')) return template === route;
  const want = template.split('/');
  const got = route.split('/');
  return want.length === got.length && want.every((w, i) => (/^\{.+\}$/.test(w) ? got[i] !== '' : w === got[i]));
}

// The route path as the agent forms it: no query, no trailing "/".
export function routeOf(target) {
  const url = new URL(target, 'http://agente');
  return url.pathname.replace(/\/+$/, '') || '/';
}

// [template, operation] of a request, or undefined.
export function operationOf(method, route) {
  const m = method.toLowerCase();
  for (const [template, item] of PATHS) {
    if (template !== FALLBACK && fits(template, route) && item[m]) return [template, item[m]];
  }
  const rest = PATHS.find(([t]) => t === FALLBACK);
  if (rest && rest[1][m]) return [FALLBACK, rest[1][m]];
  return undefined;
}

// Throws AnswerNotDescribed unless the answer is one the description gives for this request.
// `text` is the body as text; `contentType` the header's value (or undefined).
export function checkAnswer({ method, target, status, contentType, text }) {
  const route = routeOf(target);
  const found = operationOf(method, route);
  const what = `${method} ${route} answered ${status}`;
  if (!found) throw new AnswerNotDescribed(`${what}, but it describes no ${method} for that path`);
  const [template, operation] = found;
  const answer = operation.responses && operation.responses[String(status)];
  if (!answer) throw new AnswerNotDescribed(`${what}, but ${method} ${template} has no answer ${status}`);
  const response = resolve(answer);
  const content = response.content || {};
  const types = Object.keys(content);
  if (types.length === 0) {
    if (text) throw new AnswerNotDescribed(`${what} with a body, but that answer has none: ${text.slice(0, 200)}`);
    return;
  }
  const type = (contentType || '').split(';')[0].trim().toLowerCase();
  if (!types.includes(type)) {
    throw new AnswerNotDescribed(`${what} as ${contentType}, but that answer is ${types.join(', ')}`);
  }
  if (type !== 'application/json' || method === 'HEAD') return;
  let body;
  try {
    body = JSON.parse(text);
  } catch (e) {
    throw new AnswerNotDescribed(`${what} with a body that is no JSON: ${text.slice(0, 200)}`);
  }
  const validate = validatorOf(content[type].schema, `${method} ${template} ${status}`);
  if (!validate(body)) {
    const errors = validate.errors.map((e) => `${e.instancePath || '/'} ${e.message}`).join('; ');
    throw new AnswerNotDescribed(`${what} with a body its schema refuses (${errors}): ${text.slice(0, 400)}`);
  }
}

// Every answer seen, as "METHOD template status", for the suite that drives every route.
export const seen = new Set();

function note(method, target, status) {
  const found = operationOf(method, routeOf(target));
  if (found) seen.add(`${method.toUpperCase()} ${found[0]} ${status}`);
}

// Every answer refused, also those whose error a caller caught: a suite asserts at its end that
// there is none.
export const refused = [];

export function checkAndNote(answer) {
  try {
    checkAnswer(answer);
  } catch (e) {
    refused.push(e.message);
    throw e;
  }
  note(answer.method, answer.target, answer.status);
}

// fetch() whose every answer is checked before the caller sees it.
export async function checkedFetch(url, init = {}) {
  const res = await fetch(url, init);
  const method = (init.method || 'GET').toUpperCase();
  const target = new URL(typeof url === 'string' ? url : url.url);
  const text = await res.clone().text();
  checkAndNote({ method, target: target.pathname + target.search, status: res.status, contentType: res.headers.get('content-type') ?? undefined, text });
  return res;
}
