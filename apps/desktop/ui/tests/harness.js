'use strict';
// The page component outside a browser, for the section tests: a scripted
// native side answers the commands (held to the declaration) and sends events,
// as the web-view bridge would.
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const listSync = require('../js/list_sync.js');
const { escapeHtml } = require('../js/safe_html.js');
const { renderMarkdown } = require('../js/markdown.js');
const i18n = require('../js/i18n.js');
const { createApp } = require('../js/app.js');

globalThis.TalvenorApi = contract.apiModule();

function storage(initial) {
  const m = new Map(Object.entries(initial || {}));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k), map: m };
}

// answers: command -> value, or a function (args) -> value; an Error rejects with
// its message as the command sends it, and must be a rejection it declares. A
// command not scripted fails as a body that failed unexpectedly would.
function native(answers) {
  const calls = [];
  const listeners = new Map();
  const order = [];
  const env = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      order.push('call:' + cmd);
      contract.call(cmd, args);
      let a = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : new Error('internal_error');
      if (typeof a === 'function') a = a(args);
      if (a instanceof Error) return Promise.reject(contract.rejected(cmd, a.message));
      // A pending answer: the command is still running.
      if (a && typeof a.then === 'function') return a.then((v) => contract.answer(cmd, v));
      try {
        return Promise.resolve(contract.answer(cmd, a));
      } catch (e) {
        return Promise.reject(e.message);
      }
    },
    listen: (name, cb) => {
      order.push('listen:' + name);
      if (answers['!listen:' + name]) throw new Error('refused');
      listeners.set(name, cb);
      return Promise.resolve(() => {});
    },
    appVersion: () => Promise.resolve('1.2.3'),
    storage: storage(answers['!storage']),
    listSync, escapeHtml, renderMarkdown, t: i18n.t, translateTime: i18n.translateTime, dateLocale: i18n.dateLocale,
    setLanguage: i18n.setLanguage, resolveUiLang: i18n.resolveUiLang,
    console: { log() {}, warn: (...a) => order.push('warn:' + a.join(' ')), error: (...a) => order.push('error:' + a.join(' ')) },
  };
  env.api = contract.bindApi(env.invoke);
  const emit = (name, payload) => {
    const cb = listeners.get(name);
    assert.ok(cb, 'no listener for ' + name);
    return cb({ event: name, payload });
  };
  return { env, calls, emit, order, listeners, count: (cmd) => calls.filter((c) => c[0] === cmd).length };
}

// The markup library's magics, enough for the component's watchers.
function mount(env) {
  const app = createApp(env);
  const watchers = [];
  app.$watch = (path, fn) => {
    const read = () => path.split('.').reduce((o, k) => o[k], app);
    watchers.push({ path, fn, last: JSON.stringify(read()), read });
  };
  app.$nextTick = (fn) => fn();
  app.flush = () => {
    for (const w of watchers) {
      const now = JSON.stringify(w.read());
      if (now !== w.last) {
        const old = w.last;
        w.last = now;
        w.fn(w.read(), old === undefined ? undefined : JSON.parse(old));
      }
    }
  };
  return app;
}

const settle = () => new Promise((r) => setImmediate(r));
const READY = {
  get_settings: { deviceName: 'desk', language: 'tr', wsPort: 9000, theme: 'light', accent: 'blue', pinVisible: false },
  get_system_info: { hostname: 'host-a', os_version: '12' },
  get_pin: { pin: '123456', remaining_seconds: 200, total_seconds: 300 },
  get_server_status: { running: true, connected_count: 1, signaling_connected: false, local_ip: '10.0.0.2',
    ws_port: 9000 },
  get_connected_devices: [{ device_id: 'v1', device_name: 'Viewer', kinds: [] }],
  core_snapshot: { config: { store_ui_desktop: 'true', privacy_url: 'https://p' }, app_state: { blocked: false },
    talvenor_id: 'TV-1', capabilities: { hotkeys_from_window: false } },
  session_resync: null, update_resync: null, ticket_state: { unread: 2 },
  fm_config_get: { enabled: true }, clipboard_config_get: { enabled: true },
  encoder_selection_report: { status: 'unknown', families: [] },
  ui_log: null,
};

module.exports = { native, mount, settle, READY, contract, i18n, escapeHtml };
