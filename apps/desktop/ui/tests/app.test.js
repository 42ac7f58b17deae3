'use strict';
// The page component outside a browser: a scripted native side answers the
// commands and sends events, as the web-view bridge would.
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const listSync = require('../js/list_sync.js');
const { escapeHtml } = require('../js/safe_html.js');
const { renderMarkdown } = require('../js/markdown.js');
const i18n = require('../js/i18n.js');
const { createApp, shortcutAction, startsDrag, userInitials, settingsFromAnswer, settingsPayload, displayId } =
  require('../js/app.js');
const { storeUiEnabledValue } = require('../js/config.js');

// Every test's calls and reads are held to the command declaration.
test.afterEach(() => contract.assertClean());
// The page loads the generated command module before its component.
globalThis.TalvenorApi = contract.apiModule();

const { native, mount, settle, READY } = require('./harness.js');

test('start-up: subscribes before it fetches, bootstraps in order, survives missing commands', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { '!storage': { talvenor_auth_token: 'old', talvenor_auth_user: 'u' } }));
  const app = mount(n.env);
  await app.init();
  await settle();
  const firstFetch = n.order.indexOf('call:get_system_info');
  const lastListen = n.order.map((o) => o.startsWith('listen:')).lastIndexOf(true);
  assert.ok(lastListen >= 0 && lastListen < firstFetch, 'every subscription precedes the first loads');
  const boot = n.calls.map((c) => c[0]).filter((c) =>
    ['auth_adopt_token', 'core_snapshot', 'session_resync', 'update_resync', 'ticket_state'].includes(c));
  assert.deepEqual(boot, ['auth_adopt_token', 'core_snapshot', 'session_resync', 'update_resync', 'ticket_state']);
  assert.equal(n.env.storage.getItem('talvenor_auth_token'), null, 'the old token is removed');
  assert.equal(n.env.storage.getItem('talvenor_auth_user'), null);
  // get_device_info and get_paired_devices fail unexpectedly; the rest still loads.
  assert.equal(app.settings.deviceName, 'desk');
  assert.equal(app.settings.wsPort, 9000);
  assert.equal(app.theme, 'light');
  assert.equal(app.pin.value, '123456');
  assert.equal(app.pin.visible, false);
  assert.equal(app.server.running, true);
  assert.equal(app.server.localIp, '10.0.0.2');
  assert.equal(app.device.hostname, 'host-a');
  assert.equal(app.talvenorId, 'TV-1');
  assert.equal(app.ticketUnread, 2);
  assert.equal(app.appVersion, '1.2.3');
  assert.equal(app.pairedError, 'internal_error');
  assert.deepEqual(app.visiblePages.map((p) => p.id), ['dashboard', 'connections', 'devices', 'store', 'settings', 'account']);
  assert.deepEqual(app.activeConnections[0].kinds, ['general']);
  t.mock.timers.reset();
});

// The program asks the person before it takes over a browser sign-in; the
// page does not wait for the answer, and a "no" is no sign-in.
test('a handed-over sign-in: the page starts while the program asks, and a refusal shows no success', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  let answer;
  const asked = new Promise((r) => { answer = r; });
  const answers = Object.assign({}, READY, { auth_adopt_token: asked, show_main_window: null,
    '!storage': { talvenor_auth_token: 'old' } });
  const n = native(answers);
  const app = mount(n.env);
  await app.init();
  await settle();
  assert.equal(app.talvenorId, 'TV-1', 'the snapshot waited for the question');
  assert.equal(n.count('ticket_state'), 1);
  answer(false);
  await settle();

  for (const adopted of [false, true]) {
    answers.auth_adopt_token = adopted;
    app.toasts.splice(0);
    app.handleDeepLink(['talvenor://auth/callback?token=abc']);
    for (let i = 0; i < 5; i++) await settle();
    const success = app.toasts.some((x) => x.message === i18n.t('auth.loginSuccess') || x.title === i18n.t('auth.loginSuccess'));
    assert.equal(success, adopted, JSON.stringify(app.toasts));
  }
  t.mock.timers.reset();
});

test('start-up: the snapshot failing still restores session, update state and badge; the old token is removed even when its hand-over fails', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { core_snapshot: new Error('internal_error'), auth_adopt_token: new Error('internal_error'),
    '!storage': { talvenor_auth_token: 'old' } }));
  const app = mount(n.env);
  await app.init();
  assert.equal(n.count('session_resync'), 1);
  assert.equal(n.count('update_resync'), 1);
  assert.equal(app.ticketUnread, 2);
  assert.equal(n.env.storage.getItem('talvenor_auth_token'), null);
  t.mock.timers.reset();
});

test('subscriptions stand alone: one refused event does not drop the others', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { '!listen:network_changed': true }));
  const app = mount(n.env);
  await app.init();
  assert.ok(n.order.some((o) => o.startsWith('error:Event listener hatasi:') && o.includes('network_changed')));
  assert.ok(n.listeners.has('connection_request_done'), 'the last subscription of the table is made');
  t.mock.timers.reset();
});

test('settings: saved once per burst, never before they were read', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const failing = native(Object.assign({}, READY, { get_settings: new Error('internal_error') }));
  const blind = mount(failing.env);
  await blind.init();
  blind.settings.deviceName = 'typed';
  blind.flush();
  t.mock.timers.tick(600);
  await settle();
  assert.equal(failing.count('save_app_settings'), 0, 'placeholders are never written over the real settings');

  const n = native(Object.assign({}, READY, { save_app_settings: false }));
  const app = mount(n.env);
  await app.init();
  app.flush();
  t.mock.timers.tick(600);
  await settle();
  assert.equal(n.count('save_app_settings'), 0, 'loading the settings does not save them');
  app.settings.deviceName = 'a';
  app.flush();
  t.mock.timers.tick(200);
  app.settings.deviceName = 'ab';
  app.settings.wsPort = 9100;
  app.flush();
  t.mock.timers.tick(499);
  assert.equal(n.count('save_app_settings'), 0);
  t.mock.timers.tick(1);
  await settle();
  const saves = n.calls.filter((c) => c[0] === 'save_app_settings');
  assert.equal(saves.length, 1);
  const sent = saves[0][1].newSettings;
  assert.equal(sent.deviceName, 'ab');
  assert.equal(sent.wsPort, 9100);
  assert.equal(Object.keys(sent).length, 32, 'a save sends every member the command takes');
  t.mock.timers.reset();
});

test('settings payload: fallbacks, port range and the members in the command\'s order', () => {
  const ports = [['', 8765, 8766], [0, 8765, 8766], ['80', 1024, 1024], [70000, 65535, 65535], ['9100', 9100, 9100], ['x', 8765, 8766]];
  for (const [v, ws, udp] of ports) {
    const p = settingsPayload({ wsPort: v, udpPort: v }, 'dark', 'green');
    assert.equal(p.wsPort, ws, 'wsPort ' + v);
    assert.equal(p.udpPort, udp, 'udpPort ' + v);
  }
  const p = settingsPayload({ pinDuration: '0', bruteForceLimit: '', defaultQuality: null, defaultFps: 'x',
    encoderCapCount: 0, permissionWizardSeen: 'no', autoUpdateCheck: undefined, forceJpeg: 'yes', viewerEngine: '' },
  'system', 'navy');
  assert.equal(p.pinDuration, 300);
  assert.equal(p.bruteForceLimit, 5);
  assert.equal(p.defaultQuality, 100);
  assert.equal(p.defaultFps, 144);
  assert.equal(p.encoderCapCount, 2);
  assert.deepEqual(p.permissionWizardSeen, []);
  assert.equal(p.autoUpdateCheck, true);
  assert.equal(p.forceJpeg, false);
  assert.equal(p.viewerEngine, 'native');
  assert.equal(p.theme, 'system');
  assert.equal(p.accent, 'navy');
  assert.deepEqual(Object.keys(p), ['deviceName', 'autoStart', 'language', 'autoUpdateCheck', 'wsPort', 'udpPort',
    'discoveryEnabled', 'preferWiredIce', 'allowPairing', 'pinDuration', 'pinVisible', 'bruteForceLimit',
    'defaultQuality', 'defaultFps', 'forceJpeg', 'accurateColors', 'viewerEngine', 'viewerHighPerformanceGpu',
    'viewerAdaptiveFps', 'transportMode', 'encoderFpsStrategy', 'encoderCapMode', 'encoderCapCount',
    'encoderCropStrategy', 'audioShareEnabled', 'audioQuality', 'audioPlayIncoming', 'audioMuteLocal', 'theme',
    'accent', 'trayIncludeOutgoing', 'permissionWizardSeen']);
});

test('settings page: restart prompt, appearance saved at once, language switch, reset keeps the configured maxima', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  t.after(() => i18n.setLanguage('tr'));
  let restart = false;
  const n = native(Object.assign({}, READY, {
    save_app_settings: () => restart, restart_app: null,
    reset_settings: { deviceName: 'host-a', language: 'auto', wsPort: 8765, theme: 'dark', accent: 'green',
      defaultQuality: 100, defaultFps: 120, fileManager: { enabled: false, roots: ['/home/u/Shared'] }, clipboard: { enabled: true } },
  }));
  n.env.doc = { documentElement: { attrs: {}, setAttribute(k, v) { this.attrs[k] = v; } }, addEventListener() {}, removeEventListener() {} };
  const app = mount(n.env);
  await app.init();
  app._lastConfig = { screen_share_quality_max: '80', screen_share_fps_max: '60' };
  app.flush();
  const saves = () => n.calls.filter((c) => c[0] === 'save_app_settings');

  assert.equal(app.t('nav.settings'), 'Ayarlar');
  app.settings.language = 'de';
  app.flush();
  assert.equal(app._lang, 'de', 'the language changes before the save');
  assert.equal(app.t('nav.settings'), 'Einstellungen');
  assert.equal(app.tt('__min__:4'), 'vor 4 Min.');
  assert.equal(app.dateLocale, 'de-DE');
  assert.equal(app.formatDate('2026-03-12T10:15:00Z').includes('2026'), true);
  assert.equal(saves().length, 0);
  t.mock.timers.tick(500);
  await settle();
  assert.equal(saves().length, 1);
  assert.equal(app.modal.visible, false, 'no prompt when no restart is needed');

  restart = true;
  app.settings.wsPort = '80';
  app.flush();
  t.mock.timers.tick(500);
  await settle();
  assert.equal(saves()[1][1].newSettings.wsPort, 1024);
  assert.equal(app.modal.visible, true);
  assert.equal(app.modal.config.title, i18n.t('modal.restartRequired'));
  app.closeModal();
  restart = false;

  app.setAccent('navy');
  await settle();
  assert.equal(saves().length, 3, 'an accent is saved at once');
  assert.equal(saves()[2][1].newSettings.accent, 'navy');
  assert.equal(n.env.doc.documentElement.attrs['data-accent'], 'navy');
  app.setTheme('light');
  await settle();
  assert.equal(saves().length, 4);
  assert.equal(n.env.doc.documentElement.attrs['data-theme'], 'light');

  app.confirmResetSettings();
  await app.modal.config.actions[1].action();
  await settle();
  app.flush();
  t.mock.timers.tick(600);
  await settle();
  assert.equal(n.count('reset_settings'), 1);
  assert.equal(saves().length, 5, 'a reset ends with one save');
  const after = saves()[4][1].newSettings;
  assert.equal(after.defaultQuality, 80);
  assert.equal(after.defaultFps, 60);
  assert.equal(after.theme, 'dark');
  assert.deepEqual(app.fmConfig.roots, ['/home/u/Shared']);
  assert.equal(n.env.doc.documentElement.attrs['data-theme'], 'dark');
  assert.ok(app.toasts.some((x) => x.title === i18n.t('toast.settingsReset')), JSON.stringify(app.toasts));
  t.mock.timers.reset();
});

test('events: PIN, network, status, presence and outgoing connection stages', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { generate_qr: { modules: [true], size: 1 } }));
  const app = mount(n.env);
  await app.init();
  const qr0 = n.count('generate_qr');
  n.emit('pin_changed', { pin: '654321', remaining_seconds: 10, total_seconds: 300 });
  assert.equal(n.count('generate_qr'), qr0 + 1);
  n.emit('pin_changed', { pin: '654321', remaining_seconds: 9, total_seconds: 300 });
  assert.equal(n.count('generate_qr'), qr0 + 1, 'the same PIN only moves the countdown');
  assert.equal(app.pin.remainingSeconds, 9);

  app.device.ip = '10.0.0.5';
  n.emit('network_changed', { available: true });
  n.emit('network_changed', { available: true, ip: '10.0.0.5' });
  assert.equal(n.count('generate_qr'), qr0 + 1);
  n.emit('network_changed', { available: true, ip: '10.0.0.6' });
  assert.equal(n.count('generate_qr'), qr0 + 2);

  app.server.signalingConnected = true;
  n.emit('status_changed', { running: false, connected_count: 0 });
  assert.equal(app.server.signalingConnected, true, 'a missing key keeps the signaling state');
  assert.equal(app.statusPill.key, 'header.remoteOnly');

  app.talvenorId = 'ME';
  app.recentConnections.push({ talvenorId: 'D1', online: null });
  n.emit('signaling:presence', { deviceId: 'ME', deviceType: 'desktop', online: true });
  n.emit('signaling:presence', { deviceId: 'P1', deviceType: 'phone', online: true });
  assert.equal(app.onlineDevices.length, 0);
  n.emit('signaling:presence', { deviceId: 'D1', deviceName: 'Desk', deviceType: 'desktop', online: true });
  n.emit('signaling:presence', { deviceId: 'D1', deviceName: 'Desk 2', deviceType: 'desktop', online: true });
  assert.deepEqual(app.onlineDevices.map((d) => d.deviceName), ['Desk 2']);
  assert.equal(app.recentConnections[0].online, true);
  n.emit('signaling:presence', { deviceId: 'D1', deviceType: 'desktop', online: false });
  assert.equal(app.onlineDevices.length, 0);

  app.connecting = true;
  app.connectTarget = 'T1';
  n.emit('signaling:connectStatus', { targetId: 'T2', state: 'delivered' });
  assert.equal(app.connectStage, null);
  n.emit('signaling:connectStatus', { targetId: 'T1', state: 'awaitingApproval' });
  assert.equal(app.connectStage, 'awaitingApproval');
  t.mock.timers.reset();
});

test('polls: permissions every 5 s while the page is visible, the Wake-on-LAN row only on its tab, nothing while hidden', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { check_permissions: [], wake_capability: { ready: false, reason: 'no_adapter' } }));
  const doc = new EventTarget();
  doc.visibilityState = 'visible';
  doc.documentElement = { setAttribute() {} };
  doc.querySelector = () => null;
  doc.getElementById = () => null;
  n.env.doc = doc;
  const app = mount(n.env);
  await app.init();
  await settle();
  const perms = () => n.count('check_permissions');
  const first = perms();
  t.mock.timers.tick(10000);
  assert.equal(perms(), first + 2, 'the sidebar badge stays current');
  assert.equal(n.count('wake_capability'), 0, 'the dashboard does not read the Wake-on-LAN row');

  doc.visibilityState = 'hidden';
  doc.dispatchEvent(new Event('visibilitychange'));
  app.now = 0;
  t.mock.timers.tick(60000);
  assert.equal(perms(), first + 2, 'a hidden window polls nothing');
  assert.equal(app.now, 0, 'nor moves its clock');
  doc.visibilityState = 'visible';
  doc.dispatchEvent(new Event('visibilitychange'));
  assert.equal(perms(), first + 3, 'shown again, read at once');
  assert.ok(app.now > 0, 'and the clock too');

  app.currentPage = 'settings';
  app.settingsTab = 'network';
  app.flush();
  const wake = n.count('wake_capability');
  t.mock.timers.tick(10000);
  assert.equal(n.count('wake_capability'), wake + 2, 'the network tab polls its row');
  app.currentPage = 'dashboard';
  app.flush();
  const left = n.count('wake_capability');
  t.mock.timers.tick(20000);
  assert.equal(n.count('wake_capability'), left);
  t.mock.timers.reset();
});

test('connect by id: the viewer opens, the header follows the host\'s answer, failures read in the user\'s language', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const answers = Object.assign({}, READY, { open_viewer_window: null, close_viewer_window: null, close_viewer_session: null,
    get_settings: Object.assign({}, READY.get_settings, { language: 'en' }) });
  const n = native(answers);
  const app = mount(n.env);
  await app.init();
  await settle();
  const opened = () => n.calls.filter((c) => c[0] === 'open_viewer_window').map((c) => c[1]);

  // No connection service: said at once, nothing opened.
  await app.connectToDevice('100000009');
  assert.deepEqual(opened(), []);
  assert.equal(app.connecting, false);
  assert.deepEqual(app.toasts.map((x) => x.message), ['The connection server cannot be reached']);
  app.toasts.splice(0);
  app.toastIdCounter = 0;
  n.emit('status_changed', { running: true, connected_count: 0, signaling_connected: true });

  // Typed with its display dashes: sent as typed (the native side maps it),
  // the stages of the registered id shown, the host's acceptance ends it.
  app.connectId = ' 100-000-001 ';
  await app.connectToDevice();
  assert.deepEqual(opened(), [{ targetId: '100-000-001', targetName: '100-000-001' }]);
  assert.equal(app.connecting, true);
  n.emit('signaling:connectStatus', { targetId: '100000001', state: 'awaitingApproval' });
  assert.equal(app.connectStageText, 'Waiting for approval');
  n.emit('viewer:deviceInfo', { targetId: '100000002' });
  assert.equal(app.connecting, true, 'another device\'s answer is not this one\'s');
  n.emit('viewer:deviceInfo', { targetId: '100000001' });
  assert.equal(app.connecting, false);
  assert.equal(app.connectId, '', 'the field is emptied once the host accepted');
  assert.equal(app.toasts.length, 0);

  // A device of the Connections page: one click, its name on the window.
  await app.connectToDevice('200000002', 'Office');
  assert.deepEqual(opened()[1], { targetId: '200000002', targetName: 'Office' });
  await app.connectToDevice('300000003', 'Other');
  assert.equal(opened().length, 2, 'one attempt at a time');
  n.emit('viewer:rejected', { targetId: '200000002', error: 'device_offline' });
  assert.equal(app.connecting, false);
  assert.deepEqual(app.toasts.map((x) => [x.title, x.message]), [['Connection failed', 'The device is offline']]);

  // The command's own failure, the same way; a cancel by the user says nothing.
  answers.open_viewer_window = new Error('window_open_failed: no display');
  await app.connectToDevice('400000004');
  assert.equal(app.toasts[1].message, 'The viewer window could not be opened');
  answers.open_viewer_window = new Error('cancelled');
  await app.connectToDevice('400000004');
  assert.equal(app.toasts.length, 2);
  answers.open_viewer_window = new Error('some_new_code');
  await app.connectToDevice('400000004');
  assert.equal(app.toasts[2].message, 'Something went wrong. Please try again.', 'an unknown code is never shown raw');

  // Cancel: the viewer and the session of the attempt go.
  answers.open_viewer_window = null;
  await app.connectToDevice('500-000-005');
  app.cancelConnect();
  await settle();
  assert.equal(app.connecting, false);
  assert.deepEqual(n.calls.filter((c) => c[0] === 'close_viewer_window' || c[0] === 'close_viewer_session'),
    [['close_viewer_window', { targetId: '500-000-005' }], ['close_viewer_session', { targetId: '500-000-005' }]]);

  // No answer at all (a web viewer that reports its own failure): the header lets go.
  await app.connectToDevice('600000006');
  t.mock.timers.tick(20000);
  assert.equal(app.connecting, false);
  assert.equal(app.toastIdCounter, 3, 'and says nothing itself');
  t.mock.timers.reset();
});

test('active connections: a confirmed disconnect and the tunnel cut', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { kick_active_device: null, cut_vpn_channel: null, escapeHtml,
    get_connected_devices: [{ device_id: 'v1', device_name: '<b>Viewer</b>', kinds: ['general', 'vpn'] }] }));
  n.env.escapeHtml = escapeHtml;
  const app = mount(n.env);
  await app.init();
  await settle();
  const c = app.activeConnections[0];
  assert.deepEqual(c.kinds, ['general', 'vpn']);
  app.confirmKick(c);
  assert.equal(app.modal.visible, true);
  assert.ok(app.modal.config.body.includes('&lt;b&gt;Viewer&lt;/b&gt;'), 'the name is text');
  assert.equal(n.count('kick_active_device'), 0, 'nothing before the confirmation');
  await app.handleModalAction(app.modal.config.actions[1]);
  await settle();
  assert.deepEqual(n.calls.filter((x) => x[0] === 'kick_active_device'), [['kick_active_device', { deviceId: 'v1' }]]);
  await app.cutVpn(c);
  assert.deepEqual(n.calls.filter((x) => x[0] === 'cut_vpn_channel'), [['cut_vpn_channel', { deviceId: 'v1' }]]);
  t.mock.timers.reset();
});

test('connection request: plain-text name, Enter never accepts, the answer reaches the native side, only its own time-out closes it', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { show_main_window: null, respond_connection_request: null }));
  const app = mount(n.env);
  await app.init();
  app.showModal({ title: 'other', actions: [{ label: 'x', action: 'close' }] });
  n.emit('connection_request', { fromId: 'R1', fromName: '<img src=x onerror=alert(1)>', kinds: ['general', 'vpn'] });
  await settle();
  assert.equal(n.count('show_main_window'), 1);
  const c = app.modal.config;
  assert.equal(c.kind, 'connection_request');
  assert.equal(c.title, i18n.t('connection.requestVpnTitle'));
  assert.ok(c.body.includes('&lt;img src=x onerror=alert(1)&gt;'), c.body);
  assert.ok(!c.body.includes('<img'));
  app.modalEnter();
  await settle();
  assert.equal(n.count('respond_connection_request'), 0);
  assert.equal(app.modal.visible, true);

  n.emit('connection_request_done', { fromId: 'OTHER' });
  assert.equal(app.modal.visible, true, 'another request ending does not close this prompt');
  app.handleModalAction(c.actions[1]);
  await settle();
  assert.deepEqual(n.calls.find((x) => x[0] === 'respond_connection_request')[1], { fromId: 'R1', accepted: true });
  assert.equal(app.modal.visible, false);

  app.showModal({ title: 'unrelated', actions: [] });
  n.emit('connection_request_done');
  assert.equal(app.modal.visible, true, 'an unrelated dialog stays');
  n.emit('connection_request', { fromId: 'R2' });
  n.emit('connection_request_done');
  assert.equal(app.modal.visible, false);
  t.mock.timers.reset();
});

test('dialog: Enter rule, loading runs once, Escape path, credentials never carry over', async () => {
  const app = createApp({ invoke: () => Promise.resolve(), listSync, renderMarkdown, console: { warn() {} } });
  const hits = [];
  app.showModal({ actions: [{ label: 'a', action: () => hits.push('a') }, { label: 'b', action: () => hits.push('b') }] });
  app.modalEnter();
  assert.deepEqual(hits, ['b']);
  assert.equal(app.modal.visible, false);
  app.showModal({ enterAction: 0, actions: [{ label: 'a', action: () => hits.push('a') }, { label: 'b', action: 'close' }] });
  app.modalEnter();
  assert.deepEqual(hits, ['b', 'a']);
  app.showModal({ enterDisabled: true, actions: [{ label: 'a', action: () => hits.push('x') }] });
  app.modalEnter();
  assert.deepEqual(hits, ['b', 'a']);

  let release;
  let runs = 0;
  app.showModal({ actions: [{ label: 'go', loading: true, action: () => { runs++; return new Promise((r) => { release = r; }); } }] });
  app.modalEnter();
  app.modalEnter();
  assert.equal(runs, 1);
  assert.equal(app.modalLoading, true);
  assert.equal(app.modal.visible, true);
  release();
  await settle();
  assert.equal(app.modalLoading, false);
  assert.equal(app.modal.visible, true, 'a loading action closes the dialog itself');

  app.showModal({ actions: [{ label: 'fail', loading: true, action: () => Promise.reject(new Error('no')) }] });
  await app.handleModalAction(app.modal.config.actions[0]);
  assert.equal(app.modalLoading, false);
  assert.equal(app.modal.visible, true);

  app.showModal({ confirmInput: 'password', actions: [] });
  app.modalConfirmValue = 'secret';
  app.modalError = 'wrong';
  app.modalTextValue = 'prefill';
  app.showModal({ confirmInput: 'totp', actions: [] });
  assert.equal(app.modalConfirmValue, '');
  assert.equal(app.modalError, '');
  assert.equal(app.modalTextValue, 'prefill', 'a caller may pre-fill the text input');
  app.closeModal();
  assert.equal(app.modalTextValue, '');

  const original = { markdown: true, body: '# Notes\n- one', actions: [] };
  app.showModal(original);
  assert.equal(app.modal.config.body, '<h3>Notes</h3><ul><li>one</li></ul>');
  assert.equal(original.body, '# Notes\n- one');
});

test('toasts: at most three, lifetimes by type, clicks only with a handler', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const app = createApp({ invoke: () => Promise.resolve(), listSync });
  app.showToast('e', 'error');
  app.showToast('w', 'warning');
  app.showToast('s', 'success');
  app.showToast('i');
  assert.deepEqual(app.toasts.map((x) => x.title), ['w', 's', 'i']);
  assert.equal(app.toasts[2].type, 'info');
  assert.equal(app.toasts[2].message, null);
  t.mock.timers.tick(3000);
  assert.deepEqual(app.toasts.map((x) => x.title), ['w']);
  t.mock.timers.tick(1000);
  assert.deepEqual(app.toasts.map((x) => x.title), []);
  t.mock.timers.tick(1000);  // the error's own timer finds nothing
  let clicked = 0;
  app.showToast('c', 'info', 'm', () => clicked++);
  app.showToast('p', 'info');
  app.clickToast(app.toasts[1]);
  assert.equal(app.toasts.length, 2);
  app.clickToast(app.toasts[0]);
  assert.equal(clicked, 1);
  assert.deepEqual(app.toasts.map((x) => x.title), ['p']);
  assert.ok(app.toastIcon('error') === '' || typeof app.toastIcon('error') === 'string');
  t.mock.timers.reset();
});

test('navigation: resets sub-views, loads what each section needs, ignores unknown ids', async () => {
  const n = native({ ticket_list: [], store_catalog: new Error('catalog_unavailable'), audit_config_get: { enabled: true } });
  const app = mount(n.env);
  app.deviceDetailId = 'd1';
  app.navigate('devices');
  assert.equal(app.deviceDetailId, null);
  app.accountView = 'register';
  app.forgotSent = true;
  app.navigate('account');
  assert.equal(app.accountView, 'login');
  assert.equal(app.forgotSent, false);
  app.storeDetailKey = 'vpn';
  app.navigate('store');
  assert.equal(app.currentPage, 'store');
  assert.equal(app.storeDetailKey, null);
  app.helpView = 'detail';
  app.ticketDetailId = 5;
  app.navigate('help');
  assert.equal(app.helpView, 'home');
  assert.equal(app.ticketDetailId, null);
  app.navigate('settings');
  await settle();
  assert.equal(n.count('ticket_list'), 1);
  assert.equal(n.count('store_catalog'), 1);
  assert.equal(n.count('audit_config_get'), 1);
  assert.equal(app.storeError, 'catalog_unavailable');
  app.navigate('nowhere');
  assert.equal(app.currentPage, 'settings');
});

test('shell helpers: initials, store switch, status pill, settings defaults', () => {
  assert.equal(userInitials(''), '?');
  assert.equal(userInitials('ada'), 'A');
  assert.equal(userInitials('ada  byron lovelace'), 'AB');
  assert.deepEqual(['100000001', '1000000012', 'aaaa-bbbb', '', null].map(displayId),
    ['100-000-001', '1000000012', 'aaaa-bbbb', '', '']);
  for (const v of ['true', '1', 1, true]) assert.equal(storeUiEnabledValue(v), true, String(v));
  for (const v of [undefined, 'false', 0, '', null, 'yes']) assert.equal(storeUiEnabledValue(v), false, String(v));
  const app = createApp({ invoke: () => Promise.resolve(), listSync });
  assert.equal(app.visiblePages.length, 5);
  app.user.config_overrides = [];  // an empty override arrives as a list
  app._lastConfig = { store_ui_desktop: 1 };
  assert.equal(app.visiblePages.length, 6);
  app.user.config_overrides = { store_ui_desktop: 'false' };
  assert.equal(app.visiblePages.length, 5);
  const pill = (running, sig) => { app.server.running = running; app.server.signalingConnected = sig; return app.statusPill.key; };
  assert.equal(pill(true, true), 'header.online');
  assert.equal(pill(true, false), 'header.localOnly');
  assert.equal(pill(false, true), 'header.remoteOnly');
  assert.equal(pill(false, false), 'header.offline');
  app.theme = 'system';
  app._systemDark = false;
  app.accent = 'teal';
  assert.equal(app.logoSrc, 'assets/icons/logo-teal-light.svg');
  assert.equal(app.brandSrc, 'assets/talvenor-text-light.svg');
  const s = settingsFromAnswer({ forceJpeg: 'yes', preferWiredIce: false, encoderCapCount: '0', viewerEngine: '' });
  assert.equal(s.forceJpeg, false);
  assert.equal(s.preferWiredIce, false);
  assert.equal(s.autoUpdateCheck, true);
  assert.equal(s.encoderCapCount, 2);
  assert.equal(s.viewerEngine, 'native');
  assert.deepEqual(s.permissionWizardSeen, []);
  assert.equal(app.batteryChipHtml({ percent: 0 }).includes('width="1.00"'), true);
  assert.equal(app.batteryChipHtml({ percent: 20 }).includes('battery-low'), true);
  assert.equal(app.batteryChipHtml({}), '');
  app.qrModules = [true, false, false, true];
  app.qrSize = 2;
  assert.equal(app.qrPath, 'M0 0h1v1h-1zM1 1h1v1h-1z', 'the matrix is one flat list, row by row');
});

test('shortcuts and drag regions', () => {
  const key = (k, o) => Object.assign({ key: k, metaKey: false, ctrlKey: false, shiftKey: false }, o);
  assert.equal(shortcutAction(key('w', { ctrlKey: true }), false, true, false), 'close');
  assert.equal(shortcutAction(key('w', { metaKey: true }), false, false, false), null);
  assert.equal(shortcutAction(key('W', { metaKey: true }), true, true, false), 'close');
  assert.equal(shortcutAction(key('1', { ctrlKey: true }), false, true, false), null, 'typing: numbers do nothing');
  assert.equal(shortcutAction(key('3', { ctrlKey: true }), false, false, false), 'navigate:devices');
  assert.equal(shortcutAction(key(',', { ctrlKey: true }), false, false, false), 'navigate:settings');
  assert.equal(shortcutAction(key('C', { ctrlKey: true, shiftKey: true }), false, false, false), 'copyPin');
  assert.equal(shortcutAction(key('Enter'), false, true, true), 'modal');
  assert.equal(shortcutAction(key('Enter'), false, true, false), null);
  assert.equal(shortcutAction(key('6', { ctrlKey: true }), false, false, false), null);

  const el = (matches) => ({ closest: (sel) => (sel.split(',').some((s) => matches.includes(s.trim())) ? {} : null) });
  assert.equal(startsDrag(el(['[data-drag]']), 0), true);
  assert.equal(startsDrag(el(['[data-drag]']), 2), false);
  assert.equal(startsDrag(el(['[data-drag]', '[data-no-drag]']), 0), false);
  assert.equal(startsDrag(el(['[data-drag]', 'button']), 0), false);
  assert.equal(startsDrag(el([]), 0), false);
});

test('permissions tab: each row by its state, the badge counts the missing ones', async () => {
  const n = native(Object.assign({}, READY, {
    check_permissions: [{ id: 'screen_recording', state: 'granted', requestable: true, tier: 'core' },
      { id: 'accessibility', state: 'denied', requestable: false, tier: 'core' },
      { id: 'files', state: 'unknown', requestable: true, tier: 'guided' },
      { id: 'notifications', state: 'denied', requestable: true, tier: 'guided' }],
  }));
  const app = mount(n.env);
  await app.checkPermissions();
  assert.deepEqual(app.permissions.map((p) => p.state), ['granted', 'denied', 'unknown', 'denied']);
  // Unknown is missing too: only a "listed" row that is not denied stays out.
  assert.equal(app.settingsAlerts.permissions, 3);
  assert.equal(app.settingsAlertTotal, 3);
});

test('screen tab: the encoder report by status, its probe time, and polled while probing', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const ready = { status: 'ready', machine_key: 'k', probed_at_unix: 1700000000, families: [
    { family: 'h264', recommended: 'x264', candidates: [
      { id: 'x264', label: 'x264', hardware: false, zero_copy: false, status: 'recommended', reason: null, measure: null },
      { id: 'x264-ffmpeg', label: 'x264 (FFmpeg)', hardware: false, zero_copy: false, status: 'unusable',
        reason: 'timed_out:encode', measure: null },
      { id: 'gone', label: 'gone', hardware: true, zero_copy: false, status: 'unavailable', reason: null, measure: null }] }] };
  let report = { status: 'probing', families: [] };
  const n = native(Object.assign({}, READY, { encoder_selection_report: () => report }));
  const app = mount(n.env);
  await app.loadEncoderReport();
  assert.equal(app.encoderView.testing, true);
  assert.equal(n.count('encoder_selection_report'), 1);
  await app.loadEncoderReport();  // a second load while one poll is due adds none
  t.mock.timers.tick(1000);
  await settle();
  assert.equal(n.count('encoder_selection_report'), 3, 'one poll a second while the probes run');
  report = ready;
  t.mock.timers.tick(1000);
  await settle();
  assert.equal(n.count('encoder_selection_report'), 4);
  assert.equal(app.encoderView.testing, false);
  assert.equal(app.encoderView.testedAtMs, 1700000000 * 1000);
  assert.deepEqual(app.encoderView.rows.map((r) => [r.family, r.id, r.status]),
    [['h264', 'x264', 'recommended'], ['h264', 'x264-ffmpeg', 'unusable']]);
  assert.equal(app.encoderRowStatus(app.encoderView.rows[0]), i18n.t('encoders.status.selected'));
  assert.equal(app.encoderRowStatus(app.encoderView.rows[1]),
    i18n.t('encoders.status.unusable') + ' · ' + i18n.t('encoders.reason.timedOut'));
  assert.ok(app.encoderLastTest.length > 0);
  t.mock.timers.tick(5000);
  await settle();
  assert.equal(n.count('encoder_selection_report'), 4, 'no polling once the report is ready');
  t.mock.timers.reset();
});

test('blocked program: maintenance and a required update show their title, message, versions and action', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  let installs = 0;
  const n = native(Object.assign({}, READY, {
    core_snapshot: { app_state: { blocked: true, current: '1.0.0', reason: 'maintenance', required: '' },
      capabilities: {}, config: null, talvenor_id: 'TV-1' },
    install_app_update: () => { installs += 1; return new Error('no_update_available'); },
  }));
  const app = mount(n.env);
  await app.init();
  assert.equal(app.appBlocked, true);
  assert.equal(app.appBlockReason, 'maintenance');
  assert.equal(app.appBlockTitle, i18n.t('app.maintenanceTitle'));
  assert.equal(app.appBlockMessage, i18n.t('app.maintenanceMessage'));

  await n.emit('app_state:changed', { blocked: true, current: '1.0.0', reason: 'update', required: '1.2.0' });
  assert.equal(app.appBlockReason, 'update');
  assert.equal(app.appBlockTitle, i18n.t('app.updateTitle'));
  assert.equal(app.appBlockMessage, i18n.t('app.updateMessage'));
  assert.deepEqual([app.appUpdateCurrent, app.appUpdateRequired], ['1.0.0', '1.2.0']);
  await app.appBlockUpdate();
  assert.equal(installs, 1);
  assert.equal(app.appBlockError, i18n.t('errors.no_update_available'), 'a failed update says why, in words, and leaves the overlay up');
  assert.equal(app.appBlocked, true);

  await n.emit('app_state:changed', { blocked: false, current: '1.2.0', reason: '', required: '1.2.0' });
  assert.equal(app.appBlocked, false);
  assert.equal(app.appBlockMessage, '');
  t.mock.timers.reset();
});

test('the document\'s language follows the chosen one, so capitals are the language\'s own', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY, { get_settings: Object.assign({}, READY.get_settings, { language: 'fr' }) }));
  const attrs = {};
  n.env.doc = { documentElement: { setAttribute: (k, v) => { attrs[k] = v; } }, getElementById: () => null,
    querySelector: () => null, getElementsByTagName: () => [], addEventListener() {}, visibilityState: 'hidden' };
  const app = mount(n.env);
  await app.init();
  await settle();
  assert.equal(attrs.lang, 'fr');
  app.settings.language = 'en';
  app.flush();
  assert.equal(attrs.lang, 'en');
  app.settings.language = 'tr';
  app.flush();
  assert.equal(attrs.lang, 'tr');
  t.mock.timers.reset();
});
