'use strict';
// The device detail, the recent connections' management, the audit log's
// blocks, the permissions (badge, banner, wizard) and the account forms,
// on the whole page component over a scripted native side held to the
// command declaration.
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const listSync = require('../js/list_sync.js');
const { escapeHtml } = require('../js/safe_html.js');
const i18n = require('../js/i18n.js');
const { createApp } = require('../js/app.js');
const devices = require('../js/devices.js');
const audit = require('../js/audit.js');
const permissions = require('../js/permissions.js');
const auth = require('../js/auth.js');

test.afterEach(() => contract.assertClean());
globalThis.TalvenorApi = contract.apiModule();

const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

// answers: command -> value, or (args) -> value; an Error rejects.
function page(answers, extra) {
  const calls = [];
  const env = Object.assign({
    invoke: contract.invoke(answers, (cmd, args) => calls.push([cmd, args])),
    listen: () => Promise.resolve(() => {}),
    storage: null, listSync, escapeHtml, t: i18n.t, hasText: i18n.has, setLanguage: i18n.setLanguage,
    console: { log() {}, warn() {}, error() {} },
  }, extra || {});
  env.api = contract.bindApi(env.invoke);
  const app = createApp(env);
  app.settingsLoaded = true;
  app._savedSettings = JSON.parse(JSON.stringify(app.settings));
  const of = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  // The dialog's button with this label, pressed.
  const press = async (label) => {
    const b = (app.modal.config.actions || []).find((a) => a.label === i18n.t(label));
    assert.ok(b, 'no button ' + label);
    await app.handleModalAction(b);
    await settle();
  };
  return { app, calls, of, press };
}

const DEVICE = { device_id: 'dev-1', device_name: 'Laptop', device_type: 'desktop', os: 'linux', online: false,
  last_seen: '__unknown__', paired_at: '1 Jan', last_connected_at: '', connection_count: 3, pending: false,
  cloud_linked: true, talvenor_id: '100000001', own_device: false };

test('device detail: its switches load, save as one record, and a refused save puts the switch back', async () => {
  let stored = { fileManager: false, vpnInternet: true, clipboard: true, clipboardHistory: true, vpn: 'bogus' };
  let refuse = false;
  const p = page({
    get_paired_devices: [DEVICE],
    device_settings_get: () => stored,
    device_settings_set: (a) => (refuse ? new Error('settings_save_failed') : (stored = a.config, null)),
    audit_get: null, audit_integrity: {},
  });
  await p.app.refreshDeviceList();
  p.app.openDeviceDetail('dev-1');
  await settle();
  assert.deepEqual(p.of('device_settings_get'), [{ uuid: 'dev-1' }]);
  // A tunnel answer outside the three reads as "ask"; key forwarding stays off unless true.
  assert.deepEqual(p.app.devicePerms, { fileManager: false, vpnInternet: true, clipboard: true, clipboardHistory: true,
    vpn: 'ask', keyForwarding: false });
  p.app.setDeviceTab('keys');
  await p.app.setDevicePerm('keyForwarding', true);
  await p.app.setDevicePerm('vpn', 'deny');
  assert.deepEqual(p.of('device_settings_set').at(-1), { uuid: 'dev-1', config: { fileManager: false, vpnInternet: true,
    clipboard: true, clipboardHistory: true, vpn: 'deny', keyForwarding: true } });
  refuse = true;
  await p.app.setDevicePerm('clipboard', false);
  assert.equal(p.app.devicePerms.clipboard, true, 'a refused save puts the switch back');
  assert.equal(p.app.toasts.at(-1).type, 'error');
  // The host's own switches explain a device switch that cannot work.
  p.app.fmConfig = { enabled: false };
  assert.equal(p.app.devicePermNote('fileManager'), i18n.t('devices.permFmHostOff'));
  p.app.devicePerms.clipboard = false;
  assert.equal(p.app.devicePermNote('clipboardHistory'), i18n.t('devices.permClipHistNeedsClipboard'));
});

test('device detail: rename sends a trimmed new name only, remove asks and may reach every pairing', async () => {
  let renameAnswer = true;
  let list = [DEVICE];
  const p = page({
    get_paired_devices: () => list, device_settings_get: {}, audit_get: null, audit_integrity: {},
    rename_device: () => renameAnswer,
    remove_device: () => { list = []; return true; },
  });
  await p.app.refreshDeviceList();
  p.app.openDeviceDetail('dev-1');
  for (const typed of ['   ', ' Laptop ']) {
    p.app.startRenameDevice();
    p.app.renameValue = typed;
    await p.app.saveRenameDevice();
  }
  assert.deepEqual(p.of('rename_device'), [], 'an empty or unchanged name is not sent');
  p.app.startRenameDevice();
  p.app.renameValue = '  Work laptop ';
  await p.app.saveRenameDevice();
  assert.deepEqual(p.of('rename_device'), [{ deviceId: 'dev-1', newName: 'Work laptop' }]);
  assert.equal(p.app.deviceDetail.deviceName, 'Work laptop');
  assert.equal(p.app.renamingDevice, null);
  renameAnswer = false;
  p.app.startRenameDevice();
  p.app.renameValue = 'Other';
  await p.app.saveRenameDevice();
  assert.equal(p.app.deviceDetail.deviceName, 'Work laptop', 'a refused rename keeps the old name');
  assert.equal(p.app.toasts.at(-1).title, i18n.t('devices.renameFailed'));

  p.app.confirmRemoveDevice();
  assert.equal(p.app.modal.config.kind, 'device_remove');
  assert.ok(p.app.modal.config.checkboxLabel, 'a cloud-linked device offers every pairing');
  p.app.modalCheckbox = true;
  await p.press('devices.remove');
  assert.deepEqual(p.of('remove_device'), [{ deviceId: 'dev-1', removeAll: true }]);
  assert.equal(p.app.modal.visible, false);
  assert.equal(p.app.deviceDetailId, null);
  assert.deepEqual(p.app.pairedDevices, []);
});

test('recent connections: the permissions dialog stores all four, a rename may clear the own name, removal asks', async () => {
  const recent = { talvenorId: '100000002', deviceName: 'Desk', deviceType: 'desktop', os: 'linux', talvenorHash: null,
    lastConnected: 1, connectionCount: 1, lastDirection: 'incoming', customName: 'Office',
    permissions: { allowAll: false, general: 'never', vpn: 'allow', vpnInternet: false } };
  let list = [recent];
  const p = page({
    get_recent_connections: () => list, set_recent_permissions: true, rename_recent_connection: true,
    remove_recent_connection: () => { list = []; return true; },
  });
  await p.app.loadRecentConnections();
  p.app.openRecentPermissions(p.app.recentConnections[0]);
  assert.equal(p.app.permModal.open, true);
  assert.equal(p.app.permModal.name, 'Office');
  assert.deepEqual([p.app.permModal.general, p.app.permModal.vpn, p.app.permModal.vpnInternet], ['never', 'allow', false]);
  p.app.permModal.general = 'always';
  p.app.permModal.vpn = 'deny';
  await p.app.saveRecentPermissions();
  assert.deepEqual(p.of('set_recent_permissions'), [{ talvenorId: '100000002',
    permissions: { allowAll: false, general: 'always', vpn: 'deny', vpnInternet: false } }]);
  assert.equal(p.app.permModal.open, false);

  p.app.promptRenameRecent(p.app.recentConnections[0]);
  assert.equal(p.app.modalTextValue, 'Office', 'the field starts with the name in use');
  p.app.modalTextValue = '   ';
  await p.press('conn.action.rename');
  assert.deepEqual(p.of('rename_recent_connection'), [{ talvenorId: '100000002', newName: '' }]);

  p.app.confirmRemoveRecent(p.app.recentConnections[0]);
  await p.press('conn.action.remove');
  assert.deepEqual(p.of('remove_recent_connection'), [{ talvenorId: '100000002' }]);
  assert.deepEqual(p.app.recentConnections, []);
});

test('cloud sync now: one start at a time until the status comes', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page({ cloud_sync_now: null });
  p.app.applyCloudSyncStatus({ enabled: true, lastSyncAt: null });
  assert.equal(p.app.cloudSyncText(), i18n.t('devices.syncNever'));
  await p.app.cloudSyncNow();
  await p.app.cloudSyncNow();
  assert.equal(p.of('cloud_sync_now').length, 1);
  p.app.now = 10 * 60000;
  p.app.applyCloudSyncStatus({ enabled: true, lastSyncAt: 5 * 60000 });
  assert.equal(p.app.cloudSync.busy, false);
  assert.equal(p.app.cloudSyncText(), i18n.t('devices.syncMinAgo', { n: 5 }));
});

test('audit rows: logins and file actions newest first, rows the check named are marked', () => {
  const bucket = { l: [{ t: 10, x: 0, a: 1, k: 3 }, { t: 30, x: 1, a: 4 }], f: [{ t: 20, o: 2, p: '/a.txt', r: 1 }] };
  const issues = [{ uuid: 'dev-1', bucket: 'fm', t: 20, detail: 'bad_mac' }, { uuid: 'dev-2', bucket: 'login', t: 10, detail: 'bad_mac' }];
  const rows = audit.activityRows(bucket, issues, 'dev-1');
  assert.deepEqual(rows.map((r) => [r.kind, r.t, r.issue]), [['login', 30, null], ['fm', 20, 'bad_mac'], ['login', 10, null]]);
  assert.deepEqual([rows[0].denied, rows[0].via, rows[2].tunnel, rows[2].via, rows[1].denied], [true, 'cloud', true, 'lan', true]);
  assert.deepEqual(audit.activityRows(null, null, 'x'), []);

  const now = 1000000;
  const cases = [
    [{ kind: 'all', op: 0, range: 'all' }, null],
    [{ kind: 'login', op: 2, range: 'all' }, { uuid: 'u', kind: 'login' }],
    [{ kind: 'all', op: 2, range: 'day' }, { uuid: 'u', kind: 'fm', op: 2, since: now - 86400 }],
    [{ kind: 'fm', op: 9, range: 'week' }, { uuid: 'u', kind: 'fm', since: now - 7 * 86400 }],
  ];
  for (const [f, want] of cases) assert.deepEqual(audit.filterArgs('u', f, now), want, JSON.stringify(f));
});

test('integrity report: findings, the warning for a key beside the log, and the clearing records', () => {
  const base = { key: 'ok', headerTampered: false, legacyRows: 0, issues: [], keyStore: 'secret_service',
    tamperEvidentAgainst: 'no_keyring_access', rolledBack: false, fileMissing: false, clears: [] };
  assert.deepEqual(audit.integrityView(base).findings, []);
  const old = audit.integrityView(Object.assign({}, base, { legacyRows: 4 }));
  assert.equal(old.state, 'ok', 'rows from before the key are no alert');
  assert.deepEqual(old.findings, [{ key: 'settings.auditLegacyRows', params: { count: 4 }, warn: false }]);
  assert.equal(audit.integrityView(base).state, 'ok');
  assert.equal(audit.integrityView(base).keyBesideLog, false);
  const bad = audit.integrityView(Object.assign({}, base, { tamperEvidentAgainst: 'no_config_dir_access', keyStore: 'file',
    rolledBack: true, expectedSeq: 7, foundSeq: 5, issues: [{ uuid: 'a', bucket: 'fm', t: 1, detail: 'bad_mac' }], legacyRows: 2,
    clears: [{ t: 1, what: 'cleared', uuid: '' }, { t: 5, what: 'switched_off', uuid: '' }] }));
  assert.equal(bad.state, 'alert');
  assert.equal(bad.keyBesideLog, true);
  assert.deepEqual(bad.findings.map((f) => f.key), ['settings.auditRolledBack', 'settings.auditIssues', 'settings.auditLegacyRows']);
  assert.deepEqual(bad.findings[0].params, { found: 5, expected: 7 });
  assert.deepEqual(bad.clears.map((c) => c.what), ['switched_off', 'cleared'], 'newest first');
  assert.equal(audit.integrityView(Object.assign({}, base, { key: 'unavailable', keyStore: null, tamperEvidentAgainst: null })).state,
    'unavailable');
  assert.equal(audit.integrityView(Object.assign({}, base, { fileMissing: true, expectedSeq: 3 })).findings[0].key,
    'settings.auditFileMissing');
});

test('security tab: the log\'s status, clearing and switching off after a confirmation', async () => {
  let config = { enabled: true, maxFmPerDevice: 50, maxLoginPerDevice: 20, maxFileSizeKb: 64 };
  const p = page({
    audit_config_get: () => config, audit_file_size: 3,
    audit_integrity: { key: 'ok', tamperEvidentAgainst: 'no_config_dir_access', keyStore: 'file',
      clears: [{ t: 100, what: 'device_removed', uuid: 'dev-1' }] },
    audit_flush: null, audit_config_set: (a) => { config = a.config; return null; }, check_permissions: [],
    get_paired_devices: [DEVICE],
  });
  await p.app.refreshDeviceList();
  p.app.navigate('settings');
  await settle();
  assert.deepEqual(['audit_config_get', 'audit_file_size', 'audit_integrity'].map((c) => p.of(c).length), [1, 1, 1]);
  assert.equal(p.app.auditSizeText(), '3 KB');
  assert.equal(p.app.auditIntegrity.keyBesideLog, true);
  assert.match(p.app.auditClearText(p.app.auditIntegrity.clears[0]), /Laptop/);

  p.app.confirmAuditFlush();
  assert.equal(p.of('audit_flush').length, 0, 'nothing is cleared before the confirmation');
  await p.press('settings.auditClearBtn');
  assert.equal(p.of('audit_flush').length, 1);
  assert.equal(p.of('audit_file_size').length, 2, 'the size is read again');

  p.app.setAuditEnabled(false);
  assert.equal(p.app.modal.config.kind, 'audit_off');
  await p.press('settings.auditOffBtn');
  assert.deepEqual(p.of('audit_config_set'), [{ config: { enabled: false, maxFmPerDevice: 50, maxLoginPerDevice: 20,
    maxFileSizeKb: 64 } }], 'the caps are kept');
  assert.equal(p.app.audit.enabled, false);
  p.app.setAuditEnabled(true);
  await settle();
  assert.equal(p.of('audit_config_set').at(-1).config.enabled, true, 'switching on asks nothing');
});

test('device activity: filters ask the filtered record, the search and the issues switch work on the rows', async () => {
  const p = page({
    get_paired_devices: [DEVICE], device_settings_get: {},
    audit_get: { l: [{ t: 5, x: 0, a: 0 }], f: [{ t: 6, o: 1, p: '/srv/report.pdf', r: 0 }, { t: 7, o: 3, p: '/srv/x', r: 0 }] },
    audit_get_filtered: { l: [], f: [{ t: 6, o: 1, p: '/srv/report.pdf', r: 0 }] },
    audit_integrity: { key: 'ok', issues: [{ uuid: 'dev-1', bucket: 'fm', t: 7, detail: 'bad_mac' }] },
    audit_remove: null,
  }, { now: () => 2000000000 });
  await p.app.refreshDeviceList();
  p.app.openDeviceDetail('dev-1');
  await settle();
  assert.deepEqual(p.of('audit_get'), [{ uuid: 'dev-1' }]);
  assert.equal(p.app.activityShown().length, 3);
  p.app.setActFilter('issues', true);
  assert.deepEqual(p.app.activityShown().map((r) => r.t), [7]);
  p.app.setActFilter('issues', false);
  p.app.setActFilter('q', 'REPORT');
  assert.deepEqual(p.app.activityShown().map((r) => r.t), [6]);
  p.app.setActFilter('q', i18n.t('activity.login0').slice(0, 6));
  assert.deepEqual(p.app.activityShown().map((r) => r.kind), ['login'], 'the search also reads the row\'s label');
  p.app.setActFilter('q', '');
  p.app.setActFilter('op', '1');
  p.app.setActFilter('range', 'week');
  await settle();
  assert.deepEqual(p.of('audit_get_filtered').at(-1), { uuid: 'dev-1', kind: 'fm', op: 1, since: 2000000 - 7 * 86400 });
  assert.deepEqual(p.app.deviceActivity.map((r) => r.t), [6]);

  p.app.confirmClearDeviceActivity();
  assert.equal(p.of('audit_remove').length, 0);
  await p.press('settings.auditClearBtn');
  assert.deepEqual(p.of('audit_remove'), [{ uuid: 'dev-1' }]);
});

const ROWS = [
  { id: 'screen_recording', state: 'granted', requestable: true, tier: 'core' },
  { id: 'accessibility', state: 'denied', requestable: false, tier: 'core' },
  { id: 'files', state: 'unknown', requestable: true, tier: 'guided' },
  { id: 'notifications', state: 'granted', requestable: true, tier: 'guided' },
];

test('permission rules: badge, steps and the seen list', () => {
  const listed = { id: 'x', state: 'unknown', requestable: true, tier: 'listed' };
  assert.equal(permissions.alertCount(ROWS.concat([listed])), 2, 'a listed row counts only when denied');
  assert.equal(permissions.alertCount(ROWS.concat([Object.assign({}, listed, { state: 'denied' })])), 3);
  assert.deepEqual(permissions.wizardSteps(ROWS.concat([listed])), ['accessibility', 'files']);
  assert.deepEqual(permissions.seenWith(['files', 'old'], ROWS), ['files', 'old', 'screen_recording', 'accessibility', 'notifications']);
  assert.equal(permissions.seenWith(ROWS.map((r) => r.id), ROWS), null);
});

test('permissions: the wizard opens once for an unseen step, marks all seen on close, and asks or opens the settings', async () => {
  let rows = ROWS.map((r) => Object.assign({}, r));
  const p = page({
    check_permissions: () => rows, save_app_settings: false, open_permission_settings: null,
    audit_config_get: {}, audit_file_size: 0, audit_integrity: {},
    request_permission: (a) => rows.map((r) => (r.id === a.permission ? Object.assign({}, r, { state: 'granted' }) : r)),
  });
  await p.app.checkPermissions();
  assert.equal(p.app.wizardVisible, true);
  assert.deepEqual(p.app.wizardSteps, ['accessibility', 'files']);
  assert.equal(p.app.permissionBannerShown, false, 'no banner over the wizard');
  await p.app.askPermission(p.app.wizardRow);
  assert.deepEqual(p.of('open_permission_settings'), [{ permission: 'accessibility' }]);
  assert.equal(p.of('request_permission').length, 0);
  p.app.wizardNext();
  await p.app.askPermission(p.app.wizardRow);
  assert.deepEqual(p.of('request_permission'), [{ permission: 'files' }]);
  assert.equal(p.app.wizardRow.state, 'granted', 'the step shows the answer');
  p.app.wizardNext();
  assert.equal(p.app.wizardDone, true);
  p.app.closeWizard();
  await settle();
  assert.deepEqual(p.of('save_app_settings').at(-1).newSettings.permissionWizardSeen,
    ['screen_recording', 'accessibility', 'files', 'notifications']);
  // A core permission still missing: the banner, which leads to the tab.
  assert.equal(p.app.permissionBannerShown, true);
  p.app.openPermissionsTab();
  assert.deepEqual([p.app.currentPage, p.app.settingsTab, p.app.permissionBannerShown], ['settings', 'permissions', false]);

  // A later start with everything seen opens nothing; a new id is only marked.
  const q = page({ check_permissions: rows.concat([{ id: 'keychain', state: 'denied', requestable: true, tier: 'guided' }]),
    save_app_settings: false });
  q.app.settings.permissionWizardSeen = ['screen_recording', 'accessibility', 'files', 'notifications'];
  await q.app.checkPermissions();
  assert.equal(q.app.wizardVisible, true, 'the new keychain step is unseen');
  const r = page({ check_permissions: ROWS.slice(0, 1).concat([{ id: 'keychain', state: 'granted', requestable: true, tier: 'guided' }]),
    save_app_settings: false });
  r.app.settings.permissionWizardSeen = ['screen_recording'];
  await r.app.checkPermissions();
  await settle();
  assert.equal(r.app.wizardVisible, false);
  assert.deepEqual(r.of('save_app_settings').at(-1).newSettings.permissionWizardSeen, ['screen_recording', 'keychain']);
});

test('sign-in with a two-step code: the code field follows "totp_required", a wrong code reads translated, a backup code goes without its dash', async () => {
  let goodCode = '123456';
  const p = page({
    auth_login: { totp_required: true, temp_token: 'temp-1' },
    auth_totp: (a) => (a.code === goodCode ? { user: { id: 1 } } : new Error('invalid_totp_code')),
  });
  p.app.loginEmail = 'a@example.test';
  p.app.loginPassword = 'pw';
  await p.app.login();
  assert.equal(p.app.accountView, 'totp');
  assert.equal(p.app.loginPassword, '');
  p.app.totpCode = '000 000';
  await p.app.submitTotp();
  assert.deepEqual(p.of('auth_totp'), [{ tempToken: 'temp-1', code: '000000', backup: false }]);
  assert.equal(p.app.totpError, i18n.t('auth.invalidTotpCode'));
  assert.equal(p.app.accountView, 'totp');
  p.app.toggleTotpBackup();
  goodCode = '12345678';
  // A backup code as the account page shows it, with its dash.
  p.app.totpCode = '1234-5678';
  await p.app.submitTotp();
  assert.deepEqual(p.of('auth_totp').at(-1), { tempToken: 'temp-1', code: '12345678', backup: true });
  assert.equal(p.app.accountView, 'login');
  assert.equal(p.app.totpTempToken, null);
});

test('sign-up: the form\'s own checks send nothing, the cloud\'s field errors read per field', async () => {
  let answer = { ok: false, errors: { email: ['taken'] } };
  const p = page({ auth_register: () => answer });
  const fill = (f) => Object.assign(p.app, { registerFirstname: 'Ada', registerLastname: 'Test', registerEmail: 'ada@example.test',
    registerPassword: 'longpassword', registerPasswordConfirm: 'longpassword' }, f);
  for (const [f, field] of [[{ registerFirstname: ' ' }, 'name'], [{ registerEmail: 'ada' }, 'email'],
    [{ registerPassword: 'short', registerPasswordConfirm: 'short' }, 'password'], [{ registerPasswordConfirm: 'other' }, 'passwordConfirmation']]) {
    fill(f);
    await p.app.register();
    assert.deepEqual(Object.keys(p.app.registerErrors), [field], JSON.stringify(f));
  }
  assert.equal(p.app.registerFieldError('passwordConfirmation'), i18n.t('account.passwordMismatch'));
  assert.equal(p.of('auth_register').length, 0);
  fill({});
  await p.app.register();
  assert.deepEqual(p.of('auth_register'), [{ firstname: 'Ada', lastname: 'Test', email: 'ada@example.test',
    password: 'longpassword', passwordConfirmation: 'longpassword' }]);
  assert.equal(p.app.registerFieldError('email'), i18n.t('auth.emailAlreadyTaken'));
  answer = { ok: true, user: { id: 2 } };
  await p.app.register();
  assert.equal(p.app.registerPassword, '');
  assert.equal(p.app.toasts.at(-1).title, i18n.t('account.registered'));
});

test('account: deleting asks for the password and keeps the dialog on a failure; the profile reads again', async () => {
  let fail = true;
  const p = page({
    auth_delete_account: () => (fail ? new Error('delete_account_failed') : null),
    auth_refresh_profile: { id: 4, firstname: 'Grace', lastname: 'Hopper', email: 'g@example.test', has_password: true },
  });
  p.app.applySession({ id: 4, name: 'G', email: 'g@example.test', has_password: true }, null, null);
  await p.app.refreshProfile();
  assert.equal(p.app.user.name, 'Grace Hopper');
  p.app.confirmDeleteAccount();
  assert.equal(p.app.modal.config.passwordInput, true);
  const del = p.app.modal.config.actions[1];
  assert.equal(p.app.modalButtonDisabled(del), true, 'no password, no deletion');
  p.app.deleteAccountPassword = 'pw';
  await p.press('account.deleteAccountBtn');
  assert.deepEqual(p.of('auth_delete_account'), [{ password: 'pw' }]);
  assert.equal(p.app.modal.config.kind, 'delete_account');
  assert.match(p.app.modalError, new RegExp(i18n.t('account.deleteAccountFailed')));
  assert.equal(p.app.deleteAccountPassword, '', 'the password is not kept');
  fail = false;
  p.app.deleteAccountPassword = 'pw';
  await p.press('account.deleteAccountBtn');
  assert.equal(p.app.modal.config.kind, 'account_deleted');
});

test('the forms\' rules alone', () => {
  assert.deepEqual(auth.serverProblems({ email: ['invalid'], password: ['confirmation'], firstname: ['required'] }),
    { email: 'auth.emailInvalid', passwordConfirmation: 'account.passwordMismatch', name: 'auth.nameRequired' });
  assert.deepEqual(auth.serverProblems(null), {});
  assert.equal(devices.renameTarget('A', ' A '), null);
  assert.equal(devices.renameTarget('A', ' B '), 'B');
  assert.deepEqual(devices.recentPermsView({ general: 'x', vpn: 'allow' }),
    { allowAll: false, general: 'sameAccount', vpn: 'allow', vpnInternet: false });
  assert.equal(devices.deviceSettingsView({}).vpnInternet, false, 'the tunnel\'s internet stays off until chosen');
});

test('account picture: shown from the program\'s data URL, kept by an answer without it, dropped with its address', () => {
  const p = page({});
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const a = 'https://cdn.example.test/a.png';
  const steps = [
    [{ id: 4, avatar: a }, null, 'the picture is still on its way'],
    [{ id: 4, avatar: a, avatar_data: png }, png, 'the program has it'],
    [{ id: 4, avatar: a }, png, 'a profile answer of the same address keeps it'],
    [{ id: 4, avatar: 'https://cdn.example.test/b.png' }, null, 'a new address waits for its own picture'],
    [{ id: 4, avatar: a, avatar_data: 'javascript:alert(1)' }, null, 'only an image data URL is shown'],
    [{ id: 4, avatar: a, avatar_data: png }, png, ''],
    [null, null, 'signed out'],
    [{ id: 4, avatar: a }, null, 'after signing out the old picture does not come back'],
  ];
  for (const [user, want, why] of steps) {
    p.app.applySession(user, null, null);
    assert.equal(p.app.user.avatarUrl, want, why);
  }
});
