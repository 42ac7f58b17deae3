// The page commands' declaration (apps/desktop/contract/*.json): reading it,
// its type notation, and checking a value against a declared type. Shared by
// the build step that writes the C++ table and /js/api.js, and by the pages'
// tests.
//
// Type notation:
//   "string" "boolean" "number" "integer" "u8" "u16" "u32" "u64" "null" "any"
//   "object" (any object) "array" (any list) "channel" (a page channel, arguments only)
//   "'word'"                a literal text
//   "@Name"                 a named type of types.json
//   "a|b"                   either
//   ["T"]                   a list of T
//   {"key": T, "key?": T}   an object with exactly these members ("?": may be absent)
//   {"*": T}                an object of any keys, each a T
//
// A command's rejection is one of its "errors" (a code; "x*" a prefix), sent
// as the code itself or, with "error_form": "object", as {"code": ...} with
// "blockers" or the "error_members" it declares beside it.
'use strict';
const fs = require('fs');
const path = require('path');

const PRIMITIVES = new Set(['string', 'boolean', 'number', 'integer', 'u8', 'u16', 'u32', 'u64', 'null', 'any',
  'object', 'array', 'channel']);
const RANGES = { u8: 255, u16: 65535, u32: 4294967295, u64: Number.MAX_SAFE_INTEGER };
const WINDOWS = new Set(['main', 'tray-popup', 'viewer']);
const MODES = new Set(['sync', 'task']);

function load(dir) {
  const types = JSON.parse(fs.readFileSync(path.join(dir, 'types.json'), 'utf8'));
  const commands = {};
  const areas = {};
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json') && f !== 'types.json').sort()) {
    const area = file.replace(/\.json$/, '');
    const cmds = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
    for (const [name, c] of Object.entries(cmds)) {
      if (commands[name]) throw new Error(`${name}: declared twice (${areas[name]}, ${area})`);
      commands[name] = c;
      areas[name] = area;
    }
  }
  const decl = { types, commands, areas };
  check(decl);
  return decl;
}

// Every problem of the declaration itself, thrown as one error.
function check(decl) {
  const problems = [];
  const seeType = (t, where, inArgs) => {
    if (typeof t === 'string') {
      for (const alt of t.split('|')) {
        if (/^'.*'$/.test(alt)) continue;
        if (alt.startsWith('@')) {
          if (!decl.types[alt.slice(1)]) problems.push(`${where}: unknown type ${alt}`);
          continue;
        }
        if (!PRIMITIVES.has(alt)) problems.push(`${where}: unknown type "${alt}"`);
        if (alt === 'channel' && !inArgs) problems.push(`${where}: a channel is only an argument`);
      }
    } else if (Array.isArray(t)) {
      if (t.length !== 1) problems.push(`${where}: a list type has one element type`);
      else seeType(t[0], where + '[]', inArgs);
    } else if (t && typeof t === 'object') {
      for (const [k, v] of Object.entries(t)) seeType(v, `${where}.${k}`, inArgs);
    } else {
      problems.push(`${where}: not a type`);
    }
  };
  for (const [name, t] of Object.entries(decl.types)) seeType(t, '@' + name, false);
  for (const [name, c] of Object.entries(decl.commands)) {
    if (!/^[a-z][a-z0-9]*(_[a-z0-9]+)*$/.test(name)) problems.push(`${name}: not snake_case`);
    if (!MODES.has(c.mode)) problems.push(`${name}: mode "${c.mode}"`);
    if (!Array.isArray(c.windows) || !c.windows.includes('main') || c.windows.some((w) => !WINDOWS.has(w))) {
      problems.push(`${name}: windows`);
    }
    if (c.error_form !== undefined && c.error_form !== 'object') problems.push(`${name}: error_form`);
    if (c.error_members !== undefined) {
      if (c.error_form !== 'object' || !c.error_members || typeof c.error_members !== 'object' ||
          Array.isArray(c.error_members)) {
        problems.push(`${name}: error_members (members of an object rejection, beside its code)`);
      } else {
        seeType(c.error_members, `${name} error`, false);
      }
    }
    if (!Array.isArray(c.errors) || c.errors.some((e) => typeof e !== 'string')) problems.push(`${name}: errors`);
    if (!c.args || typeof c.args !== 'object' || Array.isArray(c.args)) problems.push(`${name}: args`);
    for (const [k, t] of Object.entries(c.args || {})) {
      if (!/^[a-z][A-Za-z0-9]*\??$/.test(k)) problems.push(`${name}: argument key "${k}" is not camelCase`);
      seeType(t, `${name}(${k})`, true);
    }
    if (!('answer' in c)) problems.push(`${name}: no answer`);
    else seeType(c.answer, `${name} answer`, false);
  }
  if (problems.length) throw new Error('the command declaration does not read:\n  ' + problems.join('\n  '));
}

function members(objType) {
  const out = {};
  let rest = null;
  for (const [k, v] of Object.entries(objType)) {
    if (k === '*') rest = v;
    else if (k.endsWith('?')) out[k.slice(0, -1)] = { type: v, optional: true };
    else out[k] = { type: v, optional: false };
  }
  return { members: out, rest };
}

function describe(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'a list';
  if (typeof v === 'object') return 'an object';
  return `${typeof v} ${JSON.stringify(v)}`;
}

// The problems of `value` as a `type` (an empty list when it conforms).
function problems(decl, value, type, where = '') {
  const out = [];
  walk(decl, value, type, where || 'answer', out);
  return out;
}

function walk(decl, v, t, where, out) {
  if (typeof t === 'string') {
    const alts = t.split('|');
    if (alts.length > 1) {
      for (const alt of alts) {
        const trial = [];
        walk(decl, v, alt, where, trial);
        if (!trial.length) return;
      }
      out.push(`${where}: ${describe(v)} is none of ${t}`);
      return;
    }
    if (/^'.*'$/.test(t)) {
      if (v !== t.slice(1, -1)) out.push(`${where}: ${describe(v)} is not ${t}`);
      return;
    }
    if (t.startsWith('@')) return walk(decl, v, decl.types[t.slice(1)], where, out);
    const bad = () => out.push(`${where}: ${describe(v)} is not ${t}`);
    switch (t) {
      case 'any': if (v === undefined) bad(); return;
      case 'null': if (v !== null) bad(); return;
      case 'string': if (typeof v !== 'string') bad(); return;
      case 'boolean': if (typeof v !== 'boolean') bad(); return;
      case 'number': if (typeof v !== 'number' || !Number.isFinite(v)) bad(); return;
      case 'integer': if (!Number.isInteger(v)) bad(); return;
      case 'object': if (!v || typeof v !== 'object' || Array.isArray(v)) bad(); return;
      case 'array': if (!Array.isArray(v)) bad(); return;
      case 'channel': if (!v || typeof v !== 'object') bad(); return;
      default:
        if (!Number.isInteger(v) || v < 0 || v > RANGES[t]) bad();
        return;
    }
  }
  if (Array.isArray(t)) {
    if (!Array.isArray(v)) { out.push(`${where}: ${describe(v)} is not a list`); return; }
    v.forEach((e, i) => walk(decl, e, t[0], `${where}[${i}]`, out));
    return;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) { out.push(`${where}: ${describe(v)} is not an object`); return; }
  const { members: ms, rest } = members(t);
  for (const [k, m] of Object.entries(ms)) {
    if (!(k in v)) { if (!m.optional) out.push(`${where}.${k}: missing`); continue; }
    walk(decl, v[k], m.type, `${where}.${k}`, out);
  }
  for (const k of Object.keys(v)) {
    if (k in ms) continue;
    if (rest) walk(decl, v[k], rest, `${where}.${k}`, out);
    else out.push(`${where}.${k}: not declared`);
  }
}

// The declared type of a command's answer, and of its argument object.
function answerType(decl, name) { return decl.commands[name].answer; }
function argsType(decl, name) { return decl.commands[name].args; }

// True when a rejection `code` is one the command declares ("x*" matches by prefix).
function declaresError(decl, name, code) {
  const c = decl.commands[name];
  if (typeof code === 'object' && code && typeof code.code === 'string') code = code.code;
  if (code === null && c.errors.includes('null')) return true;
  if (typeof code !== 'string') return false;
  return c.errors.some((e) => (e.endsWith('*') ? code.startsWith(e.slice(0, -1)) : e === code));
}

module.exports = { load, check, problems, members, answerType, argsType, declaresError, RANGES };
