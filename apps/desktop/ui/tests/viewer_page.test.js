'use strict';
// The viewer page as it runs in its window, against a native side scripted
// from the command declaration: every call must be one a viewer window may
// make with the declared arguments, every answer is the declared shape, and a
// read of a member the answer does not declare fails the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const { loadPage, settle } = require('./page_dom.js');

test.afterEach(() => contract.assertClean());

// The web view's decoder, enough for the page to open and feed one.
class VideoDecoder {
  constructor(init) { this.init = init; this.state = 'unconfigured'; this.decodeQueueSize = 0; VideoDecoder.made.push(this); }
  static isConfigSupported(config) { return Promise.resolve({ supported: config.codec.startsWith('avc1'), config }); }
  configure(config) { this.config = config; this.state = 'configured'; }
  decode() {}
  reset() {}
  close() { this.state = 'closed'; }
}
VideoDecoder.made = [];

const VIEWER_READY = {
  get_settings: { language: 'en', theme: 'dark', accent: 'teal', audioPlayIncoming: false },
  is_debug: false,
  viewer_rules: {
    specialKeys: ['Tab', 'Escape'], fpsOptions: [30, 60, 144],
    hudRows: [{ label: 'Codec', field: 'codec', format: 'codec' }],
    toolbar: { heightPx: 45, triggerPx: 8, hideMs: 200, toastGapPx: 12 },
    prefs: { statsHud: true, toolbarPinned: false },
  },
  connect_to_device: null, subscribe_viewer_frames: 7, viewer_heartbeat: null, viewer_send: null,
  viewer_lat_log: null, viewer_js_log: null, viewer_set_audio_muted: null, viewer_frame_report: null,
  viewer_set_ui_pref: null, close_viewer_session: null, disconnect_viewer: null,
};

function viewerPage(overrides) {
  const answers = Object.assign({}, VIEWER_READY, overrides || {});
  const calls = [];
  const invoke = contract.invoke(answers, (cmd, args) => calls.push([cmd, args]), { window: 'viewer' });
  VideoDecoder.made = [];
  const page = loadPage('viewer.html', {
    invoke, api: contract.apiModule(), search: '?targetId=200000002&targetName=Office',
    globals: { VideoDecoder, EncodedVideoChunk: class { constructor(c) { Object.assign(this, c); } } },
  });
  const $ = (id) => page.document.getElementById(id);
  // The page's objects are of its own realm: compared as the bridge would send them.
  const of = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => JSON.parse(JSON.stringify(c[1])));
  const sent = () => of('viewer_send').map((a) => Object.assign(JSON.parse(a.message), a.userRequest ? { userRequest: a.userRequest } : {}));
  return Object.assign(page, { calls, $, of, sent });
}

test('viewer page: settings and rules from their answers, then connect, subscribe and keep the frames alive', async () => {
  const p = viewerPage();
  await settle();
  assert.equal(p.document.documentElement.getAttribute('data-accent'), 'teal');
  assert.equal(p.document.documentElement.getAttribute('lang'), 'en');
  assert.equal(p.$('device-name').textContent, 'Office');
  assert.deepEqual(p.$('fps-select').options.map((o) => o.value), ['30', '60', '144']);
  assert.equal(p.$('stats').classList.contains('hidden'), false, 'the statistics overlay as the saved preference says');
  assert.equal(p.$('trigger').style.height, '8px');
  const [connect] = p.of('connect_to_device');
  assert.equal(connect.targetId, '200000002');
  assert.deepEqual(connect.capabilities.codecs, ['h264', 'jpeg']);
  assert.deepEqual(p.of('subscribe_viewer_frames'),
    [{ targetId: '200000002', frameChannel: { __channel__: 1 }, windowLabel: 'viewer-200000002' }]);
  p.timers.advance(2000);
  assert.deepEqual(p.of('viewer_heartbeat'), [{ targetId: '200000002', subscriberId: 7 }]);
});

test('viewer page: connected, the stream started, toolbar and keys reach the host, closing disconnects', async () => {
  const p = viewerPage();
  await settle();
  await p.emit('viewer:connected', { targetId: '200000002' });
  await settle();
  const request = p.sent().find((m) => m.type === 'startScreenShare');
  assert.ok(request, 'the screen is asked for');
  assert.deepEqual(request.userRequest, { fps: 60, qualityMode: 'balanced' });
  assert.equal(p.$('connecting').classList.contains('hidden'), true);

  await p.windowEmit('viewer:control', { type: 'screenShareStarted', codec: 'h264', codecString: 'avc1.42001f',
    audio: true, displays: [{ id: 1, width: 1920, height: 1080 }], activeDisplay: 1 });
  await settle();
  assert.equal(VideoDecoder.made.at(-1).config.codec, 'avc1.42001f');
  assert.deepEqual(p.of('viewer_set_audio_muted'), [{ targetId: '200000002', muted: true }],
    'incoming audio starts muted when the settings say not to play it');

  await p.$('btn-stats').click();
  assert.deepEqual(p.of('viewer_set_ui_pref'), [{ name: 'statsHud', on: false }]);
  await p.$('btn-latency').click();
  assert.equal(p.sent().filter((m) => m.type === 'startScreenShare').at(-1).lowLatency, true);
  await p.document.dispatch('keydown', { key: 'Tab', code: 'Tab', target: p.$('text-sink'), getModifierState: () => false });
  assert.deepEqual(p.sent().filter((m) => m.type === 'keyPress').map((m) => m.key), ['Tab']);

  await p.windowEmit('viewer:control', { type: 'screenShareStopped', closeSession: true });
  assert.deepEqual(p.of('close_viewer_session'), [{ targetId: '200000002' }]);
  await p.$('btn-disconnect').click();
  await settle();
  assert.deepEqual(p.of('disconnect_viewer'), [{ targetId: '200000002' }]);
  assert.equal(p.win.destroyed, true);
});

test('viewer page: a refused subscription and failed reads show their error, and still close cleanly', async () => {
  const p = viewerPage({ get_settings: new Error('internal_error'), viewer_rules: new Error('internal_error'),
    subscribe_viewer_frames: new Error('session_not_found') });
  await settle();
  assert.equal(p.$('error').classList.contains('hidden'), false);
  assert.notEqual(p.$('error-title').textContent, '');
  assert.equal(p.of('viewer_heartbeat').length, 0);
  p.timers.advance(2000);
  assert.equal(p.of('viewer_heartbeat').length, 0, 'no heartbeat without a subscription');
  assert.ok(p.of('viewer_lat_log').length >= 1, 'the missing rules are logged');
  await p.$('error-close').click();
  await settle();
  assert.equal(p.of('disconnect_viewer').length, 1);
});

test('viewer page: fitting to the host gives the content area the host size, the frame comes on top', async () => {
  const p = viewerPage();
  const sizes = [];
  // A window manager's frame: one pixel each side, a 24-pixel title bar.
  p.win.innerSize = () => Promise.resolve({ width: 1280, height: 720 });
  p.win.outerSize = () => Promise.resolve({ width: 1282, height: 745 });
  p.win.setSize = (s) => { sizes.push(JSON.parse(JSON.stringify(s))); return Promise.resolve(); };
  await settle();
  await p.emit('viewer:connected', { targetId: '200000002' });
  await p.windowEmit('viewer:control', { type: 'screenShareStarted', codec: 'h264', codecString: 'avc1.42001f',
    audio: true, displays: [{ id: 1, width: 1600, height: 900 }], activeDisplay: 1 });
  await settle();
  await p.$('btn-fit').click();
  await settle();
  assert.deepEqual(sizes, [{ width: 1600, height: 900 }]);
});

// A frame message: the 16-byte header (sequence, receive time) and the bytes.
function frameMessage(seq, nal) {
  const buf = new ArrayBuffer(16 + 5);
  const v = new DataView(buf);
  v.setUint32(0, seq, true);
  new Uint8Array(buf, 16).set([0, 0, 0, 1, nal]);
  return buf;
}

test('viewer page: a picture with none behind it in the decoder is drawn at once, one overtaken is never drawn', async () => {
  const p = viewerPage();
  await settle();
  await p.emit('viewer:connected', { targetId: '200000002' });
  await p.windowEmit('viewer:control', { type: 'screenShareStarted', codec: 'h264', codecString: 'avc1.42001f',
    audio: true, displays: [{ id: 1, width: 1280, height: 720 }], activeDisplay: 1 });
  await settle();
  const decoder = VideoDecoder.made[VideoDecoder.made.length - 1];
  const chunks = [];
  decoder.decode = (c) => chunks.push(c);
  const channel = p.calls.find((c) => c[0] === 'subscribe_viewer_frames')[1].frameChannel;
  const draws = () => p.$('screen').getContext('2d').calls.filter((c) => c[0] === 'drawImage').map((c) => c[1].name);
  const picture = (name, chunk) => ({ name, timestamp: chunk.timestamp, codedWidth: 1280, codedHeight: 720,
    displayWidth: 1280, displayHeight: 720, format: 'I420', closed: false, close() { this.closed = true; } });

  channel.onmessage(frameMessage(1, 0x65));
  channel.onmessage(frameMessage(2, 0x41));
  assert.equal(chunks.length, 2);
  const first = picture('first', chunks[0]);
  decoder.init.output(first);
  assert.deepEqual(draws(), [], 'the second frame is still in the decoder: the first waits for it');
  decoder.init.output(picture('second', chunks[1]));
  p.timers.advance(0);
  assert.deepEqual(draws(), ['second']);
  assert.equal(first.closed, true, 'the overtaken picture is let go');

  channel.onmessage(frameMessage(3, 0x41));
  decoder.init.output(picture('third', chunks[2]));
  assert.deepEqual(draws(), ['second', 'third'], 'drawn before any later turn');
});
