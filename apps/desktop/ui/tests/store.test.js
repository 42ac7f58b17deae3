'use strict';
// The Modules page against a scripted native side: list states, badges,
// error texts, the confirmation road of the actions, descriptors applied from
// answers and events, and the values the settings controls write.
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const listSync = require('../js/list_sync.js');
const { escapeHtml } = require('../js/safe_html.js');
const i18n = require('../js/i18n.js');
const { createApp } = require('../js/app.js');
const store = require('../js/store.js');

// Every test's calls and reads are held to the command declaration.
test.afterEach(() => contract.assertClean());
// The page loads the generated command module before its components.
globalThis.TalvenorApi = contract.apiModule();

// answers: command -> value, or (args) -> value; {reject: value} rejects with a
// value the command must declare.
function page(answers, extraEnv) {
  const calls = [];
  const env = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      contract.call(cmd, args);
      let a = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : { reject: { code: 'not_implemented' } };
      if (typeof a === 'function') a = a(args);
      if (a && a.reject) { contract.rejection(cmd, a.reject); return Promise.reject(a.reject); }
      try {
        return Promise.resolve(contract.answer(cmd, a));
      } catch (e) {
        return Promise.reject(e.message);
      }
    },
    listen: () => Promise.resolve(() => {}),
    listSync, escapeHtml, t: i18n.t, setLanguage: i18n.setLanguage, resolveUiLang: i18n.resolveUiLang,
    console: { log() {}, warn() {}, error() {} },
  };
  Object.assign(env, extraEnv || {});
  env.api = contract.bindApi(env.invoke);
  const app = createApp(env);
  app.$nextTick = (fn) => fn();
  const toasts = () => app.toasts.map((x) => x.title);
  const of = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  return { app, calls, toasts, of };
}

const mod = (key, extra) => Object.assign({ key, supported: true, installState: 'notInstalled', lastError: null,
  actions: ['install'], health: { checks: [] }, settings: [], tabs: [] }, extra || {});
const item = (key, extra, modExtra) => Object.assign({ key, name: 'Name ' + key, version: 3, module: mod(key, modExtra) }, extra || {});
const settle = () => new Promise((r) => setImmediate(r));

test('list: an error before any list, a stale list kept after, merge by key, offline band and more', async (t) => {
  t.after(() => i18n.setLanguage('tr'));
  let answer = { reject: { code: 'catalog_unavailable' } };
  const p = page({ store_catalog: (args) => (typeof answer === 'function' ? answer(args) : answer) });
  await p.app.loadStoreCatalog(false);
  assert.equal(p.app.storeItems, null);
  assert.equal(p.app.storeError, 'catalog_unavailable');

  answer = { items: [item('vpn'), item('monitor-control')], hasMore: true, contentUnavailable: true };
  await p.app.loadStoreCatalog(true);
  assert.equal(p.app.storeError, null);
  assert.equal(p.app.storeOffline, true);
  assert.equal(p.app.storeHasMore, true);
  const kept = p.app.storeItems[0];

  answer = { reject: { code: 'catalog_unavailable' } };
  await p.app.loadStoreCatalog(false);
  assert.equal(p.app.storeError, null, 'a failure with a list in hand shows nothing');
  assert.equal(p.app.storeItems.length, 2);

  answer = { items: [item('vpn', { name: 'Tunnel' })], hasMore: false };
  await p.app.loadStoreCatalog(false);
  assert.equal(p.app.storeItems[0], kept, 'the merged card is the same record');
  assert.equal(kept.name, 'Tunnel');
  assert.equal(p.app.storeOffline, false);

  answer = (args) => (args.page === 2 ? { items: [item('extra')], hasMore: false } : { reject: { code: 'x' } });
  p.app.storeHasMore = true;
  await p.app.loadMoreStore();
  assert.deepEqual(p.app.storeItems.map((i) => i.key), ['vpn', 'extra']);
  assert.equal(p.app.storePage, 2);
  answer = { reject: { code: 'catalog_unavailable' } };
  p.app.storeHasMore = true;
  await p.app.loadMoreStore();
  assert.equal(p.app.storeHasMore, false);

  const fresh = page({ store_catalog: { reject: 'internal_error' } });
  await fresh.app.loadStoreCatalog(false);
  assert.equal(fresh.app.storeError, 'internal_error', 'a failed body: the framework\'s text is the code');
  assert.equal(fresh.app.storeErrorText(fresh.app.storeError), fresh.app.t('store.err.generic'));
});

test('badges and error texts', () => {
  const cases = [
    [item('a', {}, { supported: false, installState: 'installed' }), 'store.stateUnsupported'],
    [item('a', { updateRequired: true }, { installState: 'installed' }), 'store.stateUpdateRequired'],
    [item('a', {}, { installState: 'installed' }), 'store.stateInstalled'],
    [item('a', {}, { installState: 'needsRepair' }), 'store.stateNeedsRepair'],
    [item('a', {}, { installState: 'installing' }), 'store.stateInstalling'],
    [item('a', {}, { installState: 'removing' }), 'store.stateRemoving'],
    [item('a', {}, { installState: 'notInstalled' }), 'store.stateNotInstalled'],
    [{ key: 'a' }, null],
  ];
  for (const [it, want] of cases) assert.equal(store.badge(it) ? store.badge(it).key : null, want, JSON.stringify(it.module));

  const has = (k) => i18n.t(k) !== k;
  const codes = ['not_implemented', 'busy', 'confirmation_required', 'confirmation_invalid', 'confirmation_check_failed',
    'app_update_required', 'removal_blocked', 'invalid_password', 'invalid_totp_code', 'too_many_requests',
    'network_error', 'catalog_unavailable', 'store_item_not_found', 'signature_invalid', 'module:admin_canceled',
    'module:install_failed', 'module:helper_unreachable', 'module:remove_incomplete', 'control_failed'];
  for (const c of codes) assert.equal(store.errorKey({ code: c }, has), 'store.err.' + c);
  for (const e of [{ code: 'invalid_transition' }, 'unknown_module', null, {}, undefined]) {
    assert.equal(store.errorKey(e, has), 'store.err.generic', JSON.stringify(e));
  }
});

test('detail: tabs, blocks, a failed open, lastError once, a dropped tab', async () => {
  const general = { code: 'general', content: ['description', 'kunye'] };
  const d = item('vpn', { requires_confirmation: false }, { tabs: [general, { code: 'settings', content: ['settings'] }] });
  const p = page({ store_item_detail: (a) => (a.key === 'vpn' ? d : { reject: { code: 'store_item_not_found' } }),
    store_catalog: { items: [] } });
  await p.app.openStoreItem('vpn');
  assert.equal(p.app.storeTab, 'general');
  assert.equal(p.app.storeBlock('kunye'), true);
  assert.equal(p.app.storeBlock('settings'), false);
  p.app.storeLiveStop();

  const onlyGeneral = mod('vpn', { tabs: [general] });
  assert.equal(store.blockShown(onlyGeneral, 'general', 'table'), false);
  assert.equal(store.blockShown(mod('vpn'), null, 'table'), true, 'without tabs every block shows');

  p.app.selectStoreTab('settings');
  p.app.applyModuleChanged(mod('vpn', { tabs: [general], lastError: { code: 'module:install_failed' } }));
  assert.equal(p.app.storeTab, 'general', 'a dropped tab falls back to the first');
  p.app.applyModuleChanged(mod('vpn', { tabs: [general], lastError: { code: 'module:install_failed' } }));
  assert.deepEqual(p.toasts(), [i18n.t('store.err.module:install_failed')], 'the same lastError is shown once');

  p.app.closeStoreDetail();
  await p.app.openStoreItem('gone');
  await settle();
  assert.equal(p.app.storeDetailKey, null);
  assert.equal(p.of('store_catalog').at(-1).force, true, 'a vanished item reloads the list');
  assert.equal(p.toasts().at(-1), i18n.t('store.err.store_item_not_found'));
});

test('actions: confirmation only when asked for, the credential dialog, the second descriptor read', async () => {
  const installing = mod('vpn', { installState: 'installing' });
  const installed = mod('vpn', { installState: 'installed', actions: ['remove'] });
  const answers = {
    module_install: installing, module_descriptor: installed,
    auth_confirm: (a) => (a.password === 'pw' ? { ticket: 't-1' } : a.password ? { reject: { code: 'invalid_password' } }
      : { reject: { code: 'confirmation_required', methods: ['totp', 'password'] } }),
  };
  const p = page(answers);
  p.app.storeDetailKey = 'vpn';
  p.app.storeDetail = item('vpn', { requires_confirmation: false });
  await p.app.storeRunAction('install');
  assert.deepEqual(p.of('auth_confirm'), []);
  assert.deepEqual(p.of('module_install'), [{ key: 'vpn', confirmationTicket: null }]);
  assert.equal(p.app.storeDetail.module.installState, 'installed', 'the descriptor read after the answer wins');

  p.app.storeDetail = item('vpn');  // the flag missing: confirm first
  await p.app.storeRunAction('install');
  assert.deepEqual(p.of('auth_confirm'), [{ purpose: 'store_activate' }]);
  assert.equal(p.app.modal.config.confirmInput, 'password');
  const go = p.app.modal.config.actions[1];
  p.app.modalConfirmValue = '   ';
  await p.app.handleModalAction(go);
  assert.equal(p.of('auth_confirm').length, 1, 'an empty input does nothing');
  p.app.modalConfirmValue = 'bad';
  await p.app.handleModalAction(go);
  assert.equal(p.app.modal.visible, true);
  assert.equal(p.app.modalError, i18n.t('store.err.invalid_password'));
  assert.equal(p.app.modalConfirmValue, '');
  p.app.modalConfirmValue = 'pw';
  await p.app.handleModalAction(go);
  assert.equal(p.app.modal.visible, false);
  assert.deepEqual(p.of('module_install').at(-1), { key: 'vpn', confirmationTicket: 't-1' });
  assert.equal(p.app.storeBusy, false);

  const noMethod = page({ auth_confirm: { reject: { code: 'confirmation_method_required' } } });
  noMethod.app.storeDetailKey = 'vpn';
  noMethod.app.storeDetail = item('vpn', { requires_confirmation: true });
  await noMethod.app.storeRunAction('repair');
  assert.equal(noMethod.app.modal.config.title, i18n.t('store.noMethodTitle'));
  assert.deepEqual(noMethod.of('module_repair'), []);

  let busyDuring = null;
  const direct = page({ auth_confirm: { ticket: 'direct' }, module_reset: installing,
    module_descriptor: () => { busyDuring = direct.app.storeBusy; return installed; } });
  direct.app.storeDetailKey = 'vpn';
  direct.app.storeDetail = item('vpn');
  await direct.app.storeRunAction('reset');
  assert.deepEqual(direct.of('module_reset'), [{ key: 'vpn', confirmationTicket: 'direct' }], 'a ticket at once is passed on');
  assert.equal(busyDuring, true, 'the page stays busy while the operation starts');
  assert.equal(direct.app.storeBusy, false);

  const gated = page({});
  gated.app.storeDetail = item('vpn', { updateRequired: true });
  assert.equal(gated.app.storeActionDisabled('install'), true);
  assert.equal(gated.app.storeActionDisabled('remove'), false);
});

// The catalog said no confirmation, but the program checks against its copy
// on disk, which never waives it: the page asks the person after all.
test('actions: a confirmation the program demands is asked for, then the action goes on with its ticket', async () => {
  const installing = mod('vpn', { installState: 'installing' });
  const p = page({
    module_install: (a) => (a.confirmationTicket ? installing : { reject: { code: 'confirmation_required' } }),
    module_descriptor: installing,
    auth_confirm: (a) => (a.password === 'pw' ? { ticket: 't-2' } : { reject: { code: 'confirmation_required', methods: ['password'] } }),
  });
  p.app.storeDetailKey = 'vpn';
  p.app.storeDetail = item('vpn', { requires_confirmation: false });
  await p.app.storeRunAction('install');
  assert.deepEqual(p.of('auth_confirm'), [{ purpose: 'store_activate' }]);
  assert.equal(p.app.modal.config.confirmInput, 'password');
  assert.deepEqual(p.toasts(), [], 'no dead-end error');
  p.app.modalConfirmValue = 'pw';
  await p.app.handleModalAction(p.app.modal.config.actions[1]);
  assert.deepEqual(p.of('module_install'), [{ key: 'vpn', confirmationTicket: null }, { key: 'vpn', confirmationTicket: 't-2' }]);
  assert.equal(p.app.storeDetail.module.installState, 'installing');
  assert.equal(p.app.storeBusy, false);
});

// The same when the program's gate says so while the operation runs: the
// failure comes as the module's last error.
test('actions: a confirmation the running operation demands is asked for instead of a dead-end error', async () => {
  const installing = mod('vpn', { installState: 'installing' });
  const failed = mod('vpn', { installState: 'notInstalled', lastError: 'confirmation_required' });
  const p = page({
    module_install: installing, module_descriptor: installing,
    auth_confirm: { reject: { code: 'confirmation_required', methods: ['password'] } },
  });
  p.app.storeDetailKey = 'vpn';
  p.app.storeDetail = item('vpn', { requires_confirmation: false });
  await p.app.storeRunAction('install');
  p.app.onModuleChanged(failed);
  await settle();
  assert.deepEqual(p.of('auth_confirm'), [{ purpose: 'store_activate' }]);
  assert.equal(p.app.modal.config.confirmInput, 'password');
  assert.deepEqual(p.toasts(), []);
  // Another failure later is reported as it is.
  p.app.onModuleChanged(mod('vpn', { lastError: 'install_failed' }));
  assert.equal(p.toasts().length, 1);
});

test('remove: known warnings are listed, unknown ones skipped, confirming starts the removal', async () => {
  const p = page({ module_removal_readiness: { blockers: [], warnings: ['vpn_active_connections', 'no_text_for_this'] },
    module_remove: mod('vpn', { installState: 'removing' }), module_descriptor: mod('vpn') });
  p.app.storeDetailKey = 'vpn';
  p.app.storeDetail = item('vpn', {}, { installState: 'installed', actions: ['remove'] });
  await p.app.storeRunAction('remove');
  const body = p.app.modal.config.body;
  assert.ok(body.includes(escapeHtml(i18n.t('store.warn.vpn_active_connections'))), body);
  assert.ok(!body.includes('no_text_for_this'));
  assert.equal((body.match(/<p>/g) || []).length, 2);
  p.app.handleModalAction(p.app.modal.config.actions[1]);
  await settle();
  assert.deepEqual(p.of('module_remove'), [{ key: 'vpn' }]);
});

test('an answer that reaches the page after a newer "module:changed" does not undo it', async () => {
  // The removal's answers were computed while it ran; its end was announced first.
  let announce = null;
  const late = (value) => () => { announce(); return value; };
  const p = page({ module_remove: late(mod('vpn', { installState: 'removing' })),
    module_descriptor: late(mod('vpn', { installState: 'removing' })) });
  p.app.storeDetailKey = 'vpn';
  p.app.storeDetail = item('vpn', {}, { installState: 'installed', actions: ['remove'] });
  p.app.storeItems = [p.app.storeDetail];
  announce = () => p.app.onModuleChanged(mod('vpn', { installState: 'notInstalled' }));
  await p.app.storeStart('remove', null);
  assert.equal(p.app.storeDetail.module.installState, 'notInstalled');
  assert.equal(p.app.storeItems[0].module.installState, 'notInstalled');

  // Without an event in between, the answer is the newest word.
  announce = () => {};
  await p.app.storeStart('remove', null);
  assert.equal(p.app.storeDetail.module.installState, 'removing');
});

test('settings: share list writes, hotkey undo and reset, recording cancelled on leaving', async () => {
  const share = { key: 'shareNetworks', kind: 'switchList', value: true,
    rows: [{ id: 'eth0', on: true }, { id: 'wlan0', on: true }] };
  assert.deepEqual(store.switchListValue(share, undefined, false), ['eth0', 'wlan0']);
  assert.equal(store.switchListValue(share, undefined, true), true);
  assert.deepEqual(store.switchListValue(Object.assign({}, share, { value: ['eth0', 'wlan0'] }), 'eth0', false), ['wlan0']);
  assert.deepEqual(store.switchListValue(Object.assign({}, share, { value: ['wlan0'] }), 'wlan0', true), ['wlan0']);
  assert.deepEqual(store.switchListValue(share, 'wlan0', false), ['eth0'], 'a row off while all are shared');
  assert.deepEqual(store.hotkeyWithout({ mute: 'a', volumeUp: 'b' }, 'mute'), { volumeUp: 'b' });
  assert.deepEqual(store.settingGroups(mod('m', { settings: [{ key: 'a', section: 'x' }, { key: 'b', section: 'y' },
    { key: 'c', section: 'x' }] })).map((g) => [g.section, g.settings.map((s) => s.key)]), [['x', ['a', 'c']], ['y', ['b']]]);

  const hotkeys = { key: 'hotkeys', kind: 'hotkeyList', value: { mute: { code: 'KeyM' } }, enabled: true,
    rows: [{ id: 'mute', status: 'recording' }, { id: 'volumeUp' }] };
  const p = page({ module_setting_set: (a) => mod('monitor-control', { settings: [Object.assign({}, hotkeys, { value: a.value })] }),
    module_action: mod('monitor-control') });
  p.app.storeDetailKey = 'monitor-control';
  p.app.storeDetail = item('monitor-control', {}, { settings: [hotkeys] });
  p.app.storeHotkeyUndo('hotkeys', 'mute');
  await settle();
  assert.deepEqual(p.of('module_setting_set')[0], { key: 'monitor-control', settingKey: 'hotkeys', value: {} });

  p.app.storeDetail.module.settings = [hotkeys];
  p.app.storeHotkeyResetAll(hotkeys);
  p.app.handleModalAction(p.app.modal.config.actions[1]);
  await settle();
  assert.deepEqual(p.of('module_setting_set')[1].value, {});

  p.app.storeDetail.module.settings = [hotkeys];
  p.app.closeStoreDetail();
  await settle();
  assert.deepEqual(p.of('module_action'), [{ key: 'monitor-control', code: 'record:cancel' }]);

  const off = page({});
  off.app.storeDetailKey = 'm';
  off.app.storeDetail = item('m');
  await off.app.storeSetSetting({ key: 'x', enabled: false }, true);
  assert.deepEqual(off.of('module_setting_set'), [], 'a disabled setting writes nothing');
});

test('display controls: mounted once per drawn block, fed every descriptor, let go with the detail', async () => {
  const log = [];
  const fake = (kind) => (el, ctx) => {
    log.push([kind + ':mount', el.id, ctx.moduleKey]);
    fake.ctx = ctx;
    return { update: (d, key) => log.push([kind + ':update', el.id, d.installState, key]),
      dispose: () => log.push([kind + ':dispose', el.id]) };
  };
  const displays = { code: 'displays', content: ['controls', 'settings'] };
  const d = item('monitor-control', { requires_confirmation: false }, { tabs: [displays] });
  const p = page({ store_item_detail: d, module_install: mod('monitor-control', { installState: 'installing' }),
    module_descriptor: mod('monitor-control', { installState: 'installed' }) },
  { displayControls: { mountControls: fake('c'), mountCalibration: fake('k') } });
  await p.app.openStoreItem('monitor-control');
  p.app.storeLiveStop();
  const a = { id: 'a' };
  const b = { id: 'b' };
  p.app.storeControls(a, p.app.storeDetail.module);
  p.app.storeControls(a, mod('monitor-control', { installState: 'installed' }));
  p.app.storeCalibration(a, 'brightnessCeiling', p.app.storeDetail.module);
  // The block drawn again (another tab and back): the old mount lets go.
  p.app.storeControls(b, p.app.storeDetail.module);
  assert.deepEqual(log, [
    ['c:mount', 'a', 'monitor-control'], ['c:update', 'a', 'notInstalled', undefined],
    ['c:update', 'a', 'installed', undefined],
    ['k:mount', 'a', 'monitor-control'], ['k:update', 'a', 'notInstalled', 'brightnessCeiling'],
    ['c:dispose', 'a'], ['c:mount', 'b', 'monitor-control'], ['c:update', 'b', 'notInstalled', undefined],
  ]);

  // The empty view's Enable button runs the header's install action.
  fake.ctx = null;
  p.app.storeControls({ id: 'c' }, p.app.storeDetail.module);
  assert.equal(fake.ctx.busy(), false);
  assert.equal(fake.ctx.canInstall(), true);
  fake.ctx.onInstall();
  await settle();
  assert.equal(p.of('module_install').length, 1);
  fake.ctx.toast('error', 'boom');
  assert.equal(p.toasts().at(-1), 'boom');

  log.length = 0;
  p.app.closeStoreDetail();
  assert.deepEqual(log.map((l) => l[0]).sort(), ['c:dispose', 'k:dispose']);
});
