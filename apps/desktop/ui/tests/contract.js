'use strict';
// The native side as the pages' tests script it, held to the command
// declaration (apps/desktop/contract): a scripted answer is completed from the
// declared answer type and must conform to it, arguments the page sends must be
// the declared ones, and a page that reads a member the answer type does not
// declare is a violation, reported by `assertClean` even when the page swallowed
// the error it threw.
const path = require('path');
const assert = require('node:assert/strict');
const declaration = require('../../../../tools/contract/declaration.js');

const decl = declaration.load(path.join(__dirname, '..', '..', 'contract'));
const violations = [];

function resolve(type) {
  let t = type;
  while (typeof t === 'string' && t.startsWith('@') && !t.includes('|')) t = decl.types[t.slice(1)];
  return t;
}

// A value of `type` for a test that did not script one.
function sample(type) {
  const t = resolve(type);
  if (Array.isArray(t)) return [];
  if (t && typeof t === 'object') {
    const { members, rest } = declaration.members(t);
    const out = {};
    for (const [k, m] of Object.entries(members)) if (!m.optional) out[k] = sample(m.type);
    void rest;
    return out;
  }
  const alts = String(t).split('|');
  if (alts.includes('null')) return null;
  const first = alts[0];
  if (/^'.*'$/.test(first)) return first.slice(1, -1);
  if (first.startsWith('@')) return sample(first);
  switch (first) {
    case 'string': return '';
    case 'boolean': return false;
    case 'object': return {};
    case 'array': return [];
    case 'any': return null;
    default: return 0;
  }
}

// True when every literal-typed member of object type `t` (a variant's tag,
// such as "kind" or "type") holds its literal in `v`.
function tagsMatch(t, v) {
  const { members } = declaration.members(t);
  return Object.entries(members).every(([k, m]) => {
    const lit = resolve(m.type);
    if (typeof lit !== 'string' || !lit.split('|').every((a) => /^'.*'$/.test(a))) return true;
    return k in v && lit.split('|').includes(`'${v[k]}'`);
  });
}

// The object alternative of a type that may also be null or a literal; of
// tagged variants, the one `v` conforms to, else the one its tags name.
function objectAlt(type, v) {
  const t = resolve(type);
  if (typeof t !== 'string') return t;
  const objects = [];
  for (const alt of t.split('|')) {
    const r = resolve(alt);
    if (r && typeof r === 'object' && !Array.isArray(r) && v && typeof v === 'object' && !Array.isArray(v)) objects.push(r);
    if (Array.isArray(r) && Array.isArray(v)) return r;
  }
  if (objects.length <= 1) return objects[0] || null;
  return objects.find((r) => !declaration.problems(decl, v, r).length) || objects.find((r) => tagsMatch(r, v)) ||
    objects[0];
}

// `scripted` with the declared members it leaves out filled in.
function complete(type, scripted) {
  const t = objectAlt(type, scripted);
  if (Array.isArray(t) && Array.isArray(scripted)) return scripted.map((e) => complete(t[0], e));
  if (t && typeof t === 'object' && !Array.isArray(t) && scripted && typeof scripted === 'object') {
    const { members } = declaration.members(t);
    const out = {};
    for (const [k, m] of Object.entries(members)) {
      if (k in scripted) out[k] = complete(m.type, scripted[k]);
      else if (!m.optional) out[k] = sample(m.type);
    }
    for (const k of Object.keys(scripted)) if (!(k in members)) out[k] = scripted[k];
    return out;
  }
  return scripted;
}

const PASS = new Set(['then', 'toJSON', 'constructor', 'length', '__proto__', '$$typeof', 'nodeType']);

// `value` that records a read of any member `type` does not declare. One
// value read twice is the same proxy, so a page that keeps a record it was
// answered finds it again by identity.
const proxies = new WeakMap();
function strict(value, type, where) {
  const t = objectAlt(type, value);
  if (!t || value === null || typeof value !== 'object') return value;
  if (!proxies.has(value)) proxies.set(value, strictProxy(value, t, where));
  return proxies.get(value);
}

function strictProxy(value, t, where) {
  if (Array.isArray(t)) {
    return new Proxy(value, {
      get(target, prop, receiver) {
        const v = Reflect.get(target, prop, receiver);
        if (typeof prop === 'string' && /^\d+$/.test(prop)) return strict(v, t[0], `${where}[${prop}]`);
        return v;
      },
    });
  }
  const { members, rest } = declaration.members(t);
  return new Proxy(value, {
    get(target, prop, receiver) {
      if (typeof prop === 'symbol' || PASS.has(prop)) return Reflect.get(target, prop, receiver);
      if (prop in members) return strict(target[prop], members[prop].type, `${where}.${prop}`);
      if (rest) return strict(target[prop], rest, `${where}.${prop}`);
      if (prop in Object.prototype) return Reflect.get(target, prop, receiver);
      const message = `the page reads ${where}.${prop}, which the answer does not declare`;
      violations.push(message);
      throw new Error(message);
    },
  });
}

// The answer of `command` as the program would send it: the scripted value
// completed, checked and made strict.
function answer(command, scripted) {
  const c = decl.commands[command];
  if (!c) return scripted;
  const value = complete(c.answer, scripted);
  const problems = declaration.problems(decl, value, c.answer, command);
  if (problems.length) {
    violations.push(...problems.map((p) => 'scripted answer: ' + p));
    throw new Error('scripted answer not as declared:\n  ' + problems.join('\n  '));
  }
  return strict(value, c.answer, command);
}

// The page's call: a declared command with its declared arguments, from a
// window the command admits when `window` is given.
function call(command, args, window) {
  if (command.startsWith('plugin:')) return;
  const c = decl.commands[command];
  if (!c) {
    violations.push(`the page calls ${command}, which is not declared`);
    return;
  }
  if (window && !c.windows.includes(window)) violations.push(`the ${window} window calls ${command}, which it may not`);
  // An optional argument may also be sent as null.
  const sent = Object.assign({}, args === undefined ? {} : args);
  for (const k of Object.keys(sent)) if (sent[k] === null && (k + '?') in c.args) delete sent[k];
  const problems = declaration.problems(decl, sent, c.args, command + ' arguments');
  violations.push(...problems);
}

// The framework's own rejections (arguments it could not read, a window's
// refusal, a body that failed unexpectedly), which every command may answer.
function frameworkRejection(code) {
  return typeof code === 'string' &&
    (code.startsWith('invalid args') || code.endsWith('not allowed by ACL') || code === 'internal_error');
}

// The problem of a rejection value as the program would send it for
// `command` (null when it is a declared one): a code, or {code} for the
// commands that reject with objects.
function rejectionProblem(command, value) {
  const c = decl.commands[command];
  if (frameworkRejection(value)) return null;
  const what = JSON.stringify(value);
  if (c.error_form === 'object') {
    if (!value || typeof value !== 'object' || typeof value.code !== 'string') {
      return `scripted rejection ${what} of ${command} is not {"code": ...}`;
    }
    const beside = Object.assign({ 'blockers?': ['string'] }, c.error_members || {});
    const { code, ...rest } = value;
    void code;
    const problems = declaration.problems(decl, rest, beside, `scripted rejection of ${command}`);
    if (problems.length) return problems.join('; ');
  } else if (value !== null && typeof value !== 'string') {
    return `scripted rejection ${what} of ${command} is not a code`;
  }
  if (!declaration.declaresError(decl, command, value)) return `scripted rejection ${what} of ${command} is not declared`;
  return null;
}

// A scripted rejection must be one the command declares, in its form.
function rejection(command, value) {
  if (command.startsWith('plugin:') || !decl.commands[command]) return;
  const problem = rejectionProblem(command, value);
  if (problem) violations.push(problem);
}

// The rejection value the program sends for `code`: the code itself, or
// {code} for the commands that reject with objects (the framework's own
// rejections are always texts); checked as `rejection` checks it.
function rejected(command, code) {
  const c = decl.commands[command];
  const value = c && c.error_form === 'object' && typeof code === 'string' && !frameworkRejection(code) ? { code } : code;
  rejection(command, value);
  return value;
}

// An invoke over scripted answers (command -> value, or (args) -> value; an
// Error rejects with its message as the command would send it): every call,
// answer and rejection held to the declaration, the calls to the commands
// `options.window` may call. A command the test did not script is a violation.
function invoke(answers, onCall, options) {
  const window = options && options.window;
  return (cmd, args) => {
    if (onCall) onCall(cmd, args);
    call(cmd, args, window);
    if (cmd.startsWith('plugin:')) return Promise.resolve(null);
    if (!Object.prototype.hasOwnProperty.call(answers, cmd)) {
      violations.push(`the page calls ${cmd}, which the test did not script`);
      return Promise.reject('internal_error');
    }
    let a = answers[cmd];
    if (typeof a === 'function') a = a(args);
    if (a instanceof Error) return Promise.reject(rejected(cmd, a.message));
    try {
      return Promise.resolve(answer(cmd, a));
    } catch (e) {
      return Promise.reject(e.message);
    }
  };
}

// The pages' generated command module (/js/api.js), made as the build makes it.
let generatedApi = null;
function apiModule() {
  if (!generatedApi) {
    const fs = require('fs');
    const os = require('os');
    const { execFileSync } = require('child_process');
    const root = path.join(__dirname, '..', '..', '..', '..');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-api-'));
    execFileSync(process.execPath, [path.join(root, 'tools/contract/generate.js'), path.join(root, 'apps/desktop/contract'),
      path.join(dir, 'table.cpp'), path.join(dir, 'api.js'), path.join(dir, 'declared.h')]);
    generatedApi = require(path.join(dir, 'api.js'));
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return generatedApi;
}
function bindApi(invoke) { return apiModule().bind(invoke); }

function assertClean() {
  const found = violations.splice(0);
  assert.deepEqual(found, [], 'the page and the command declaration disagree');
}

module.exports = { decl, answer, call, rejection, rejected, invoke, strict, complete, sample, assertClean, violations, apiModule,
  bindApi };
