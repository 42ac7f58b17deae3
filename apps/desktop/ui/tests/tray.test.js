'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const tray = require('../js/tray.js');

test('tray: the connect field keeps nine digits in groups of three', () => {
  const cases = [
    ['12a3456789', '123-456-789', true],
    ['123-456-78', '123-456-78', false],
    ['12', '12', false],
    ['1234', '123-4', false],
    ['123 456 789 0', '123-456-789', true],
    ['abc', '', false],
  ];
  for (const [typed, shown, complete] of cases) {
    const out = tray.formatConnectId(typed);
    assert.equal(out, shown, typed);
    assert.equal(tray.isCompleteId(out), complete, typed);
  }
});

test('tray: badge, countdown and finder corners', () => {
  assert.deepEqual(
    [[true, true], [true, false], [false, true], [false, false]].map(([r, s]) => tray.badgeState(r, s).key),
    ['header.online', 'header.localOnly', 'header.remoteOnly', 'header.offline']);
  assert.deepEqual([0, 30, 59, 60, 605, -3].map(tray.countdown), ['0:00', '0:30', '0:59', '1:00', '10:05', '0:00']);
  assert.deepEqual([[0, 0], [6, 20], [20, 0], [20, 20], [7, 7]].map(([r, c]) => tray.inFinder(r, c, 21)),
    [true, true, true, false, false]);
});

// ---- The pop-up page as it runs in its window, against a native side scripted
// from the command declaration: every call must be one the pop-up may make,
// every answer is the declared shape, and a read of an undeclared member fails.
const contract = require('./contract.js');
const { loadPage, settle } = require('./page_dom.js');

test.afterEach(() => contract.assertClean());

const TRAY_READY = {
  get_settings: { language: 'en', theme: 'dark', accent: 'blue', pinVisible: false },
  get_server_status: { running: true, signaling_connected: true, local_ip: '10.0.0.2' },
  get_app_state: { blocked: false, current: '1.4.0', reason: '', required: '' },
  get_talvenor_id: '100000001',
  get_paired_devices: [
    { device_id: 'p1', device_name: 'Laptop', os: 'Linux', online: true },
    { device_id: 'p2', device_name: 'Phone', os: 'Android', online: false },
  ],
  get_connected_devices: [{ device_id: 'v1', device_name: 'Desk viewer' }],
  generate_qr: { size: 21, modules: Array.from({ length: 441 }, (_, i) => i % 3 === 0) },
  tray_monitors: [{ id: 'm1', name: 'Monitor A', builtin: false, controls: { brightness: 0.5, volume: 0.25 }, muted: true }],
  tray_set_control: null, toggle_mute: null, kick_active_device: null, open_viewer_window: null,
  tray_popup_resize: null, is_debug: false, ui_pong: null, ui_log: null, show_main_window: null, quit_app: null,
};

// Counts the writes of a node's text from now on.
function countWrites(node) {
  const own = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(node), 'textContent');
  const count = { n: 0 };
  Object.defineProperty(node, 'textContent', {
    get() { return own.get.call(this); },
    set(v) { count.n += 1; own.set.call(this, v); },
  });
  return count;
}

function trayPage(overrides) {
  const answers = Object.assign({}, TRAY_READY, overrides || {});
  const calls = [];
  const invoke = contract.invoke(answers, (cmd, args) => calls.push([cmd, args]), { window: 'tray-popup' });
  const page = loadPage('tray.html', { invoke, api: contract.apiModule() });
  const $ = (id) => page.document.getElementById(id);
  // The page's objects are of its own realm: compared as the bridge would send them.
  const of = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => JSON.parse(JSON.stringify(c[1])));
  return Object.assign(page, { answers, calls, $, of });
}

test('tray page: start-up shows the id, state, PIN, QR, devices, viewers and displays from the answers', async () => {
  const p = trayPage();
  await settle();
  assert.equal(p.$('deviceId').textContent, '100-000-001');
  assert.match(p.$('badge').className, /badge-online/);
  assert.equal(p.$('badgeText').textContent, 'Online');
  assert.equal(p.$('pin').textContent, '••••••', 'the PIN stays covered while the settings say so');
  assert.ok(p.$('qr').ctx2d.calls.some((c) => c[0] === 'fillRect'), 'the QR code is drawn');
  assert.equal(p.$('offlineHint').hidden, true);
  assert.equal(p.$('blockCard').hidden, true);
  assert.deepEqual(p.$('devices').children.map((li) => [li.children[0].className, li.children[1].textContent]),
    [['tray-dot online', 'Laptop'], ['tray-dot offline', 'Phone']]);
  assert.equal(p.$('viewers').hidden, false);
  assert.equal(p.$('viewerList').children[0].dataset.viewer, 'v1');
  const display = p.$('displays');
  assert.equal(display.hidden, false);
  assert.equal(display.querySelectorAll('.tray-display-title')[0].textContent, 'Monitor A');
  assert.equal(p.of('ui_pong').length, 1, 'the heartbeat answers once at load');
  assert.equal(p.document.listeners.get('contextmenu').length, 1, 'no context menu outside a debug build');

  // The size report, the heartbeat's answer to a ping and the memory line.
  p.timers.advance(0);
  assert.deepEqual(p.of('tray_popup_resize'), [{ height: 400 }]);
  await p.emit('ui:ping');
  assert.equal(p.of('ui_pong').length, 2);
  p.timers.advance(10 * 60 * 1000);
  assert.equal(p.of('ui_log').length, 1);
});

test('tray page: a viewer kicked, a slider dragged, muting, opening the app and quitting', async () => {
  const p = trayPage();
  await settle();
  await p.$('viewerList').querySelector('.tray-kick').click();
  await settle();
  assert.deepEqual(p.of('kick_active_device'), [{ deviceId: 'v1' }]);
  assert.equal(p.of('get_connected_devices').length, 2, 'the list is read again');

  const lines = p.$('displays').querySelectorAll('.tray-display-line');
  assert.deepEqual(lines.map((l) => l.children[0].dataset.icon), ['brightness', 'volume']);
  const slider = lines[0].children[1];
  await slider.dispatch('pointerdown');
  slider.value = '70';
  await slider.dispatch('input');
  assert.deepEqual(p.of('tray_set_control'), [{ id: 'm1', control: 'brightness', level: 0.7 }]);
  assert.equal(lines[0].children[2].textContent, '70%');
  // The monitors read again only once the slider is let go.
  const reads = p.of('tray_monitors').length;
  await p.emit('monitors:changed');
  assert.equal(p.of('tray_monitors').length, reads, 'no refresh under the finger');
  await slider.dispatch('change');
  await p.emit('monitors:changed');
  await settle();
  assert.equal(p.of('tray_monitors').length, reads + 1);
  const fresh = p.$('displays').querySelectorAll('.tray-display-line');
  assert.ok(fresh[1].classList.contains('tray-muted'));
  await fresh[1].children[0].click();
  assert.equal(p.of('toggle_mute').length, 1);

  await p.$('openApp').click();
  await p.$('quit').click();
  assert.equal(p.of('show_main_window').length, 1);
  assert.equal(p.of('quit_app').length, 1);
});

test('tray page: connect by id, the host refusing, and a failed open said under the field', async () => {
  const p = trayPage({ open_viewer_window: (a) => (a.targetId === '999-999-999' ? new Error('invalid_target_id') : null) });
  await settle();
  const input = p.$('connectInput');
  input.value = '1234a56789';
  await input.dispatch('input');
  assert.equal(input.value, '123-456-789');
  assert.equal(p.$('connectButton').disabled, false);
  await p.$('connectButton').click();
  await settle();
  assert.deepEqual(p.of('open_viewer_window'), [{ targetId: '123-456-789', targetName: '123-456-789' }]);
  assert.equal(input.value, '');
  await p.emit('viewer:rejected', { targetId: '123456789', error: 'rejected' });
  assert.equal(p.$('connectNote').hidden, false);
  assert.ok(p.$('connectNote').classList.contains('error'));

  input.value = '999999999';
  await input.dispatch('input');
  await input.dispatch('keydown', { key: 'Enter' });
  await settle();
  assert.equal(p.of('open_viewer_window').length, 2);
  assert.ok(p.$('connectNote').classList.contains('error'));
  assert.notEqual(p.$('connectNote').textContent, '');
});

test('tray page: a blocked program covers the pop-up with the update or maintenance card', async () => {
  const p = trayPage({ get_app_state: { blocked: true, current: '1.4.0', reason: 'update', required: '2.0.0' } });
  await settle();
  assert.equal(p.$('blockCard').hidden, false);
  assert.equal(p.$('blockCard').dataset.reason, 'update');
  assert.equal(p.$('blockTitle').textContent, 'Update required');
  await p.emit('app_state:changed', contract.answer('get_app_state',
    { blocked: true, current: '1.4.0', reason: 'maintenance', required: '' }));
  assert.equal(p.$('blockCard').dataset.reason, 'maintenance');
  assert.equal(p.$('blockTitle').textContent, 'Maintenance');
  await p.$('blockQuit').click();
  assert.equal(p.of('quit_app').length, 1);
  await p.emit('app_state:changed', contract.answer('get_app_state', null));
  assert.equal(p.$('blockCard').hidden, true);
});

test('tray page: failures of the commands leave the pop-up usable', async () => {
  const fail = new Error('internal_error');
  const p = trayPage({ get_talvenor_id: null, get_connected_devices: new Error('server_not_running'),
    generate_qr: new Error('server_not_running'), get_paired_devices: fail, tray_monitors: fail,
    get_server_status: { running: false, signaling_connected: false, local_ip: null } });
  await settle();
  assert.equal(p.$('deviceId').textContent, '000-000-000');
  assert.match(p.$('badge').className, /badge-offline/);
  assert.equal(p.$('offlineHint').hidden, false);
  assert.equal(p.$('viewers').hidden, true);
  assert.equal(p.$('displays').hidden, true);
  assert.equal(p.$('devices').children[0].className, 'tray-empty');
});

test('tray page: the countdown counts on from the last count, a second at a time while shown, never while hidden', async () => {
  const p = trayPage();
  await settle();
  const ring = 2 * Math.PI * 8;
  const drawn = () => [p.$('timerText').textContent, Math.round(Number(p.$('ring').style.strokeDashoffset) * 1e6) / 1e6];
  await p.emit('pin_changed', { pin: '482913', remaining_seconds: 300, total_seconds: 300 });
  assert.deepEqual(drawn(), ['5:00', 0]);
  p.timers.advance(999);
  assert.equal(p.$('timerText').textContent, '5:00');
  p.timers.advance(1);
  assert.equal(p.$('timerText').textContent, '4:59', 'a second after the count, without another event');
  p.timers.advance(1000);
  assert.deepEqual(drawn(), ['4:58', Math.round(ring * (2 / 300) * 1e6) / 1e6]);

  const text = p.$('timerText');
  const writes = countWrites(text);
  p.document.visibilityState = 'hidden';
  p.document.dispatch('visibilitychange');
  p.timers.advance(10000);
  assert.equal(writes.n, 0, 'a hidden pop-up draws nothing');
  p.document.visibilityState = 'visible';
  p.document.dispatch('visibilitychange');
  assert.equal(text.textContent, '4:48', 'shown again: the count as of now, at once');

  p.document.visibilityState = 'hidden';
  p.document.dispatch('visibilitychange');
  const qrs = p.of('generate_qr').length;
  await p.emit('pin_changed', { pin: '771204', remaining_seconds: 2, total_seconds: 300 });
  assert.equal(text.textContent, '0:02', 'a count that comes is drawn, shown or not');
  assert.equal(p.of('generate_qr').length, qrs + 1, 'a new PIN draws its QR code at once');
  p.document.visibilityState = 'visible';
  p.document.dispatch('visibilitychange');
  p.timers.advance(5000);
  assert.equal(text.textContent, '0:00');
  assert.ok(p.$('timer').classList.contains('warning'));
});

test('tray page: each pin_changed moves the countdown and ring; an unchanged PIN row is left alone', async () => {
  const p = trayPage();
  await settle();
  const pin = p.$('pin');
  const pinWrites = countWrites(pin);
  const qrs = p.of('generate_qr').length;
  await p.emit('pin_changed', { pin: '482913', remaining_seconds: 300, total_seconds: 300 });
  assert.equal(p.$('timerText').textContent, '5:00');
  assert.equal(Number(p.$('ring').style.strokeDashoffset), 0);
  assert.equal(p.of('generate_qr').length, qrs + 1, 'a new PIN draws its QR code');
  const writesAfterFirst = pinWrites.n;

  const ring = 2 * Math.PI * 8;
  for (const [left, text] of [[299, '4:59'], [150, '2:30'], [30, '0:30']]) {
    await p.emit('pin_changed', { pin: '482913', remaining_seconds: left, total_seconds: 300 });
    assert.equal(p.$('timerText').textContent, text);
    assert.ok(Math.abs(Number(p.$('ring').style.strokeDashoffset) - ring * (1 - left / 300)) < 1e-9, text);
  }
  assert.equal(pinWrites.n, writesAfterFirst, 'the covered PIN is not written again each second');
  assert.equal(pin.textContent, '••••••');
  assert.ok(p.$('timer').classList.contains('warning'), 'the last 30 seconds are marked');
  assert.equal(p.of('generate_qr').length, qrs + 1, 'the same PIN draws no new QR code');

  await p.emit('pin_changed', { pin: '771204', remaining_seconds: 300, total_seconds: 300 });
  assert.ok(!p.$('timer').classList.contains('warning'));
  assert.equal(p.of('generate_qr').length, qrs + 2);
});
