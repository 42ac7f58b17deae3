'use strict';
// The Modules page's requirements checked again, and a removal the installer
// holds back offered again as a forced one.
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const listSync = require('../js/list_sync.js');
const { escapeHtml } = require('../js/safe_html.js');
const i18n = require('../js/i18n.js');
const { createApp } = require('../js/app.js');

test.afterEach(() => contract.assertClean());
globalThis.TalvenorApi = contract.apiModule();

// answers: command -> value, or (args) -> value; {reject} rejects with it.
function page(answers) {
  const calls = [];
  const env = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      contract.call(cmd, args);
      let a = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : { reject: { code: 'not_implemented' } };
      if (typeof a === 'function') a = a(args);
      if (a && a.reject) return Promise.reject(a.reject);
      return Promise.resolve(contract.answer(cmd, a));
    },
    listen: () => Promise.resolve(() => {}),
    listSync, escapeHtml, t: i18n.t, setLanguage: i18n.setLanguage, resolveUiLang: i18n.resolveUiLang,
    console: { log() {}, warn() {}, error() {} },
  };
  env.api = contract.bindApi(env.invoke);
  const app = createApp(env);
  app.$nextTick = (fn) => fn();
  return { app, of: (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]) };
}

const mod = (key, extra) => Object.assign({ key, supported: true, installState: 'installed', lastError: null,
  actions: ['remove'], health: { checks: [] }, settings: [], tabs: [] }, extra || {});
const check = (code, ok) => ({ code, ok, remedy: { type: 'selfRepair' } });
const settle = () => new Promise((r) => setImmediate(r));

test('checking again re-runs the open module\'s health; the detail and its list card follow', async () => {
  let answer = [mod('vpn', { health: { checks: [check('helper_running', true)] } })];
  const p = page({ module_health_refresh: () => answer });
  p.app.storeItems = [{ key: 'vpn', module: mod('vpn', { health: { checks: [check('helper_running', false)] } }) }];
  p.app.storeDetailKey = 'vpn';
  p.app.storeDetail = { key: 'vpn', module: mod('vpn', { health: { checks: [check('helper_running', false)] } }) };
  const first = p.app.storeRecheck();
  await p.app.storeRecheck();  // one at a time
  await first;
  assert.deepEqual(p.of('module_health_refresh'), [{ key: 'vpn' }]);
  assert.equal(p.app.storeDetail.module.health.checks[0].ok, true);
  assert.equal(p.app.storeItems[0].module.health.checks[0].ok, true);
  answer = { reject: { code: 'unknown_module' } };
  await p.app.storeRecheck();
  assert.equal(p.app.toasts.at(-1).title, i18n.t('store.err.generic'));
  assert.equal(p.app.storeRechecking, false);
});

test('a held-back removal names its blockers and is forced only after a second confirmation', async () => {
  const p = page({
    module_removal_readiness: { blockers: [], warnings: [] },
    module_remove: { reject: { code: 'removal_blocked', blockers: ['<helper_busy>'] } },
    module_force_remove: mod('vpn', { installState: 'removing' }),
    module_descriptor: mod('vpn', { installState: 'notInstalled', actions: ['install'] }),
  });
  p.app.storeDetailKey = 'vpn';
  p.app.storeDetail = { key: 'vpn', module: mod('vpn') };
  await p.app.storeRunAction('remove');
  p.app.handleModalAction(p.app.modal.config.actions[1]);
  await settle();
  assert.deepEqual(p.of('module_remove'), [{ key: 'vpn' }]);
  assert.equal(p.app.modal.config.kind, 'store_force_remove');
  assert.deepEqual(p.of('module_force_remove'), [], 'nothing is forced before the person says so');
  const body = p.app.modal.config.body;
  assert.ok(body.includes(escapeHtml('<helper_busy>')) && !body.includes('<helper_busy>'), 'a blocker code is text');
  assert.ok(body.includes(escapeHtml(i18n.t('store.err.removal_blocked'))));
  p.app.handleModalAction(p.app.modal.config.actions[1]);
  await settle();
  assert.deepEqual(p.of('module_force_remove'), [{ key: 'vpn' }]);
  assert.equal(p.app.storeDetail.module.installState, 'notInstalled', 'the descriptor is read again after the start');
  assert.equal(p.app.storeBusy, false);

  // Cancelled, or the detail closed meanwhile: nothing is forced.
  await p.app.storeRunAction('remove');
  p.app.handleModalAction(p.app.modal.config.actions[1]);
  await settle();
  p.app.storeDetailKey = 'other';
  p.app.handleModalAction(p.app.modal.config.actions[1]);
  await settle();
  assert.equal(p.of('module_force_remove').length, 1);
});
