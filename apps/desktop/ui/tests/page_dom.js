'use strict';
// A page of the program outside a browser: its markup read into a small
// document (the elements, ids, classes, data- attributes and the nodes the
// scripts make), its scripts run in the order the page loads them, and the
// web-view bridge of the window (commands, events, the window itself)
// scripted by the test. Timers are the test's to advance.
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const UI = path.join(__dirname, '..');
const VOID = new Set(['meta', 'link', 'input', 'br', 'img', 'hr', 'source', 'area', 'base', 'col', 'wbr']);

const camel = (s) => s.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
const kebab = (s) => s.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());

class ClassList {
  constructor(el) { this.el = el; }
  get set() { return new Set(String(this.el.className || '').split(/\s+/).filter(Boolean)); }
  write(set) { this.el.className = [...set].join(' '); }
  contains(c) { return this.set.has(c); }
  add(...cs) { const s = this.set; cs.forEach((c) => s.add(c)); this.write(s); }
  remove(...cs) { const s = this.set; cs.forEach((c) => s.delete(c)); this.write(s); }
  toggle(c, on) {
    const s = this.set;
    const want = on === undefined ? !s.has(c) : !!on;
    if (want) s.add(c); else s.delete(c);
    this.write(s);
    return want;
  }
}

// The drawing calls a canvas received, for the tests to count.
function context2d() {
  const calls = [];
  const ctx = { calls, fillStyle: '', imageSmoothingQuality: '' };
  for (const m of ['clearRect', 'fillRect', 'drawImage']) ctx[m] = (...a) => calls.push([m, ...a]);
  return ctx;
}

class Element {
  constructor(doc, tag, attrs) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.listeners = new Map();
    this.attributes = new Map();
    this.style = {};
    this.dataset = {};
    this.className = '';
    this.id = '';
    this.hidden = false;
    this.disabled = false;
    this._text = '';
    this._html = '';
    this._value = undefined;
    this.classList = new ClassList(this);
    for (const [k, v] of Object.entries(attrs || {})) this.setAttribute(k, v);
    if (this.tagName === 'CANVAS') {
      this.width = Number(this.getAttribute('width')) || 300;
      this.height = Number(this.getAttribute('height')) || 150;
    }
  }
  setAttribute(k, v) {
    const value = String(v);
    this.attributes.set(k, value);
    if (k === 'id') this.id = value;
    else if (k === 'class') this.className = value;
    else if (k === 'hidden') this.hidden = true;
    else if (k === 'disabled') this.disabled = true;
    else if (k === 'value') this._value = value;
    else if (k === 'selected') this.selected = true;
    else if (k.startsWith('data-')) this.dataset[camel(k.slice(5))] = value;
  }
  getAttribute(k) {
    if (k === 'id') return this.id || null;
    if (k === 'class') return this.className;
    if (k.startsWith('data-')) {
      const v = this.dataset[camel(k.slice(5))];
      return v === undefined ? null : v;
    }
    return this.attributes.has(k) ? this.attributes.get(k) : null;
  }
  removeAttribute(k) { this.attributes.delete(k); if (k === 'hidden') this.hidden = false; }
  hasAttribute(k) { return this.getAttribute(k) !== null; }

  get textContent() {
    return this.children.length ? this.children.map((c) => c.textContent).join('') : this._text;
  }
  set textContent(v) { this.detachAll(); this._text = v === null || v === undefined ? '' : String(v); this._html = ''; }
  get innerHTML() { return this._html; }
  set innerHTML(v) { this.detachAll(); this._html = String(v); this._text = ''; }
  get value() {
    if (this.tagName === 'SELECT') {
      if (this._value !== undefined && this.options.some((o) => o.value === this._value)) return this._value;
      const chosen = this.options.find((o) => o.selected) || this.options[0];
      return chosen ? chosen.value : '';
    }
    if (this.tagName === 'OPTION' && this._value === undefined) return this.textContent;
    return this._value === undefined ? '' : this._value;
  }
  set value(v) { this._value = String(v); }
  get options() { return this.children.filter((c) => c.tagName === 'OPTION'); }
  get firstChild() { return this.children[0] || null; }
  get lastChild() { return this.children[this.children.length - 1] || null; }

  detachAll() { for (const c of this.children) c.parentNode = null; this.children = []; }
  appendChild(c) { return this.insertBefore(c, null); }
  append(...cs) { for (const c of cs) this.appendChild(typeof c === 'string' ? this.ownerDocument.text(c) : c); }
  insertBefore(c, ref) {
    if (c.parentNode) c.remove();
    const at = ref ? this.children.indexOf(ref) : -1;
    if (at < 0) this.children.push(c); else this.children.splice(at, 0, c);
    c.parentNode = this;
    return c;
  }
  replaceChildren(...cs) { this.detachAll(); this._text = ''; this._html = ''; this.append(...cs); }
  remove() {
    if (!this.parentNode) return;
    const p = this.parentNode;
    p.children = p.children.filter((x) => x !== this);
    this.parentNode = null;
  }
  contains(n) { for (let x = n; x; x = x.parentNode) if (x === this) return true; return false; }
  *walk() { for (const c of this.children) { yield c; yield* c.walk(); } }
  querySelectorAll(sel) { return [...this.walk()].filter((e) => e.matches(sel)); }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  getElementsByTagName(tag) { return tag === '*' ? [...this.walk()] : [...this.walk()].filter((e) => e.tagName === tag.toUpperCase()); }
  // One simple selector: tag, .class, #id or [attribute].
  matches(sel) {
    const attr = /^\[([\w-]+)\]$/.exec(sel);
    if (attr) return this.hasAttribute(attr[1]);
    if (sel.startsWith('.')) return this.classList.contains(sel.slice(1));
    if (sel.startsWith('#')) return this.id === sel.slice(1);
    return this.tagName === sel.toUpperCase();
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  removeEventListener(type, fn) {
    const l = this.listeners.get(type);
    if (l) this.listeners.set(type, l.filter((x) => x !== fn));
  }
  // Runs the listeners of `type` here and on the way up, as a user's action would.
  dispatch(type, props) {
    const event = Object.assign({ type, target: this, defaultPrevented: false, button: 0, detail: 1,
      preventDefault() { this.defaultPrevented = true; }, stopPropagation() {} }, props || {});
    const results = [];
    for (let n = this; n; n = n.parentNode) {
      for (const fn of n.listeners.get(type) || []) results.push(fn.call(n, event));
    }
    if (this.ownerDocument && this.ownerDocument.listeners) {
      for (const fn of this.ownerDocument.listeners.get(type) || []) results.push(fn(event));
    }
    return Promise.all(results.map((r) => Promise.resolve(r)));
  }
  click() { return this.disabled ? Promise.resolve([]) : this.dispatch('click'); }
  focus() { this.ownerDocument.activeElement = this; }
  blur() {}
  setPointerCapture() {}
  getBoundingClientRect() { return { left: 0, top: 0, width: 320, height: this.ownerDocument.panelHeight || 400 }; }
  getContext(kind) {
    if (kind !== '2d') return null;
    if (!this.ctx2d) this.ctx2d = context2d();
    return this.ctx2d;
  }
}

class Document {
  constructor(html) {
    this.listeners = new Map();
    this.readyState = 'complete';
    this.visibilityState = 'visible';
    this.activeElement = null;
    this.title = '';
    this.scripts = [];
    this.documentElement = new Element(this, 'html');
    this.body = null;
    this.parse(html);
  }
  text(s) {
    const t = new Element(this, '#text');
    t._text = s;
    return t;
  }
  parse(html) {
    const stack = [this.documentElement];
    const tag = /<!--[\s\S]*?-->|<(\/?)([a-zA-Z][\w-]*)((?:[^>"']|"[^"]*"|'[^']*')*?)(\/?)>|([^<]+)/g;
    let m;
    while ((m = tag.exec(html))) {
      if (m[0].startsWith('<!--')) continue;
      const top = stack[stack.length - 1];
      if (m[5] !== undefined) {
        if (m[5].trim() && top.tagName !== 'SCRIPT' && top.tagName !== 'STYLE') top.appendChild(this.text(m[5].trim()));
        continue;
      }
      const name = m[2].toLowerCase();
      if (m[1]) {
        const at = stack.map((e) => e.tagName).lastIndexOf(name.toUpperCase());
        if (at > 0) stack.length = at;
        continue;
      }
      const attrs = {};
      const attr = /([\w:-]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
      let a;
      while ((a = attr.exec(m[3]))) attrs[a[1]] = a[2] !== undefined ? a[2] : a[3] !== undefined ? a[3] : a[4] !== undefined ? a[4] : '';
      if (name === 'html') {
        for (const [k, v] of Object.entries(attrs)) this.documentElement.setAttribute(k, v);
        continue;
      }
      const el = new Element(this, name, attrs);
      if (name === 'script' && attrs.src) this.scripts.push(attrs.src);
      top.appendChild(el);
      if (name === 'body') this.body = el;
      if (!VOID.has(name) && !m[4]) stack.push(el);
      // A script's or style's text is no markup.
      if (name === 'script' || name === 'style') {
        const end = html.indexOf('</' + name, tag.lastIndex);
        if (m[4] === '' && end >= 0) {
          if (name === 'script' && !attrs.src) this.scripts.push({ inline: html.slice(tag.lastIndex, end) });
          tag.lastIndex = end;
        }
      }
    }
  }
  getElementById(id) { return [...this.documentElement.walk()].find((e) => e.id === id) || null; }
  querySelectorAll(sel) { return this.documentElement.querySelectorAll(sel); }
  querySelector(sel) { return this.documentElement.querySelector(sel); }
  getElementsByTagName(tag) { return this.documentElement.getElementsByTagName(tag); }
  createElement(tag) { return new Element(this, tag); }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  removeEventListener() {}
  dispatch(type, props) {
    const event = Object.assign({ type, target: this.activeElement || this.body, preventDefault() {} }, props || {});
    return Promise.all((this.listeners.get(type) || []).map((fn) => Promise.resolve(fn(event))));
  }
}

// Timers that run when the test advances the clock.
function manualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  const add = (fn, ms, every) => {
    const id = next++;
    pending.set(id, { fn, at: now + Math.max(0, Number(ms) || 0), every: every ? Math.max(1, Number(ms) || 0) : 0 });
    return id;
  };
  return {
    setTimeout: (fn, ms) => add(fn, ms, false),
    setInterval: (fn, ms) => add(fn, ms, true),
    clearTimeout: (id) => pending.delete(id),
    clearInterval: (id) => pending.delete(id),
    now: () => now,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of pending) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.every) t.at += t.every; else pending.delete(id);
        t.fn();
      }
      now = end;
    },
  };
}

// Loads `page` (an .html file of the pages) with the bridge of `bridge`:
//   invoke(cmd, args) -> Promise   the window's commands
//   search                         the address's query (viewer windows)
//   globals                        more of the window (VideoDecoder, ...)
// and returns { window, document, emit(event, payload), windowEmit(event, payload), timers, listening }.
function loadPage(page, bridge) {
  const html = fs.readFileSync(path.join(UI, page), 'utf8');
  const document = new Document(html);
  const timers = manualTimers();
  const appListeners = new Map();
  const windowListeners = new Map();
  const listen = (map) => (name, cb) => {
    if (!map.has(name)) map.set(name, []);
    map.get(name).push(cb);
    return Promise.resolve(() => map.set(name, map.get(name).filter((x) => x !== cb)));
  };
  const win = {
    listen: listen(windowListeners),
    destroy: () => { win.destroyed = true; return Promise.resolve(); },
    scaleFactor: () => Promise.resolve(1),
    innerSize: () => Promise.resolve({ width: 1280, height: 720 }),
    outerSize: () => Promise.resolve({ width: 1280, height: 760 }),
    outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
    currentMonitor: () => Promise.resolve(null),
    setPosition: () => Promise.resolve(),
    setSize: () => Promise.resolve(),
    isFullscreen: () => Promise.resolve(false),
    setFullscreen: () => Promise.resolve(),
  };
  class Channel {
    constructor(onmessage) { this.onmessage = onmessage || null; this.closed = false; }
    toJSON() { return { __channel__: 1 }; }
    close() { this.closed = true; }
  }
  const windowObj = {
    document,
    location: { search: bridge.search || '' },
    URLSearchParams, TextEncoder, TextDecoder, btoa, atob,
    navigator: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', clipboard: { writeText: () => Promise.resolve() } },
    screen: { availWidth: 1920, availHeight: 1080 },
    innerWidth: 1280,
    innerHeight: 720,
    devicePixelRatio: 1,
    performance: { now: () => timers.now() },
    matchMedia: () => ({ matches: true, addEventListener() {} }),
    getComputedStyle: () => ({ getPropertyValue: () => '' }),
    addEventListener() {},
    removeEventListener() {},
    console: bridge.console || { log() {}, warn() {}, error() {}, info() {}, debug() {} },
    setTimeout: timers.setTimeout,
    setInterval: timers.setInterval,
    clearTimeout: timers.clearTimeout,
    clearInterval: timers.clearInterval,
    __TALVENOR__: {
      core: { invoke: bridge.invoke, Channel, callbackCount: () => 0 },
      event: { listen: listen(appListeners) },
      window: { getCurrentWindow: () => win },
    },
  };
  Object.assign(windowObj, bridge.globals || {});
  windowObj.window = windowObj;
  windowObj.self = windowObj;
  windowObj.globalThis = windowObj;
  const context = vm.createContext(windowObj);
  for (const script of document.scripts) {
    if (typeof script === 'object') {
      vm.runInContext(script.inline, context, { filename: page + ' (inline)' });
      continue;
    }
    // The generated module, made from the declaration as the build makes it,
    // where the page loads it.
    if (script === 'js/api.js') {
      context.TalvenorApi = bridge.api;
      continue;
    }
    const file = path.join(UI, script);
    // The generated assets (the icon set, the markup library) are not the pages' own rules.
    if (!fs.existsSync(file) || script.endsWith('alpine.min.js')) continue;
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: script });
  }
  const fire = (map) => (name, payload) => Promise.all((map.get(name) || []).map((cb) => cb({ event: name, payload })));
  return {
    window: context, document, timers, win,
    emit: fire(appListeners),
    windowEmit: fire(windowListeners),
    listening: (name) => (appListeners.get(name) || []).length + (windowListeners.get(name) || []).length,
  };
}

// Lets the page's promise chains run to their end.
async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}

module.exports = { loadPage, settle, Document };
