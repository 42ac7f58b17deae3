'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const F = require('../js/viewer/frames.js');

function message(seq, rxUs, body) {
  const buf = new ArrayBuffer(16 + body.length);
  const v = new DataView(buf);
  v.setUint32(0, seq, true);
  v.setUint32(4, 1, true);
  v.setUint32(8, rxUs % 4294967296, true);
  v.setUint32(12, Math.floor(rxUs / 4294967296), true);
  new Uint8Array(buf, 16).set(body);
  return buf;
}

test('frame message: header read little-endian, short messages ignored', () => {
  const rx = 1734300000123456;  // above 2^32
  const m = F.parseFrameMessage(message(121, rx, [0xff, 0xd8, 0xff]));
  assert.equal(m.seq, 121);
  assert.equal(m.rxUs, rx);
  assert.deepEqual(Array.from(m.bytes), [0xff, 0xd8, 0xff]);
  assert.equal(F.parseFrameMessage(new ArrayBuffer(15)), null);
  assert.equal(F.parseFrameMessage(message(1, 0, [])).bytes.length, 0);
});

test('keyframe scan: NAL types by the stream codec, both when unknown', () => {
  const u = (...b) => Uint8Array.from(b);
  const cases = [
    // bytes, codec, keyframe
    [u(0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 1, 0x65, 0x88), 'h264', true],  // SPS then IDR
    [u(0, 0, 1, 0x65, 0x88, 0x84, 0), 'h264', true],                             // three-byte start code
    [u(0, 0, 0, 1, 0x41, 0x9a, 0x20, 0x10), 'h264', false],                      // P slice, ref_idc 2
    [u(0, 0, 0, 1, 0x41, 0x9a, 0x20, 0x10), 'h265', true],                       // the same byte as H.265: VPS
    [u(0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01), 'h265', true],                       // VPS
    [u(0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x00), 'h265', true],                       // IDR_W_RADL
    [u(0, 0, 0, 1, 0x02, 0x01, 0xd0, 0x00), 'h265', false],                      // TRAIL_R
    [u(0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x00), null, true],
    [u(0, 0, 1, 0x65), 'h264', false],  // too short to scan
    [u(0x65, 0x88, 0x84, 0, 0, 0), 'h264', false],                                // no start code
  ];
  for (const [bytes, codec, want] of cases) {
    assert.equal(F.isKeyframe(bytes, codec), want, `${Array.from(bytes).map((b) => b.toString(16))} as ${codec}`);
  }
});

test('decoder flush: stale once a later frame arrived', () => {
  assert.equal(F.flushIsStale(120, 121), true);
  assert.equal(F.flushIsStale(120, 120), false);
  assert.equal(F.flushIsStale(undefined, 121), false);
});

test('capabilities: by what the probe found', () => {
  assert.deepEqual(F.capabilities({ h264: true, h265: true }, 'linux'), {
    codecs: ['h264', 'h265', 'jpeg'], audio: true, deviceType: 'desktop', os: 'linux', retransmit: false,
    lossTolerant: ['h264'], drawsCursor: true,
  });
  assert.deepEqual(F.capabilities({ h264: false, h265: false }, 'linux').codecs, ['jpeg']);
  assert.deepEqual(F.capabilities({ h264: false, h265: false }, 'linux').lossTolerant, []);
  assert.deepEqual(F.capabilities('threw', 'macos'),
                   { codecs: ['h264', 'jpeg'], audio: true, deviceType: 'desktop', os: 'macos', drawsCursor: true });
  assert.deepEqual(F.capabilities('none', 'linux').codecs, ['jpeg']);
  const cases = [['Mozilla/5.0 (X11; Linux x86_64)', 'linux'], ['(Windows NT 10.0; Win64)', 'windows'],
                 ['(Macintosh; Intel Mac OS X 14_0)', 'macos'], ['', 'unknown']];
  for (const [ua, os] of cases) assert.equal(F.osFromUserAgent(ua), os);
});

test('screen request: members in order, capabilities only when known', () => {
  const m = F.screenRequest({ width: 1920, height: 1080, fps: 30, lowLatency: false, qualityMode: 'balanced',
                              capabilities: { codecs: ['jpeg'] } });
  assert.deepEqual(Object.keys(m), ['type', 'touchpadWidth', 'touchpadHeight', 'scaleFactor', 'quality', 'fps', 'highRes',
                                    'fullScreen', 'lowLatency', 'qualityMode', 'capabilities']);
  assert.equal(JSON.stringify(F.screenRequest({ width: 10, height: 20, fps: 60, qualityMode: 'minLatency' })),
               '{"type":"startScreenShare","touchpadWidth":10,"touchpadHeight":20,"scaleFactor":1,"quality":100,' +
               '"fps":60,"highRes":false,"fullScreen":true,"lowLatency":false,"qualityMode":"minLatency"}');
});

test('frame sample: age only from a known, earlier receive time', () => {
  assert.deepEqual(F.frameSample(1000, 4000, 9000, 2), { ageUs: 3000, decodeUs: 5000, outUs: 9000, queue: 2 });
  assert.equal(F.frameSample(0, 4000, 9000, 0).ageUs, 0);
  assert.equal(F.frameSample(5000, 4000, 9000, 0).ageUs, 0);
  assert.equal(F.frameSample(1000, 9500, 9000, 0).decodeUs, 0);
});

test('decoder input hold: at the limit frames wait, queued ones are kept, input resumes at a keyframe', () => {
  const H = F.HOLD_AT;
  const cases = [
    // key, waiting, frames queued -> decode, waitForKey
    [false, false, 0, true, false],
    [false, false, H - 1, true, false],
    [false, false, H, false, true],
    [true, false, H, false, true],
    [false, true, 0, false, true],
    [true, true, H - 1, true, false],
    [true, true, 0, true, false],
  ];
  for (const [key, waiting, inFlight, decode, waitForKey] of cases) {
    assert.deepEqual(F.admitFrame(key, waiting, inFlight), { decode, waitForKey }, JSON.stringify([key, waiting, inFlight]));
  }
  // A keyframe is asked for only while waiting, once the queue is down, at most once a second.
  assert.equal(F.keyframeRequestDue(true, F.RESUME_AT, 1000), true);
  assert.equal(F.keyframeRequestDue(true, F.RESUME_AT + 1, 5000), false);
  assert.equal(F.keyframeRequestDue(true, 0, 999), false);
  assert.equal(F.keyframeRequestDue(false, 0, 5000), false);

  // A decoder that takes two frames' time per frame, and a host that answers
  // a keyframe request three frames later: what goes in stays bounded, one
  // request goes out once the queue is down, and input resumes at its answer.
  let waiting = false;
  let inFlight = 0;
  let fed = 0;
  const requests = [];
  let sinceRequest = 1000;
  let resumedAt = -1;
  for (let i = 0; i < 90; i++) {
    const key = i === 0 || (requests.length > 0 && i === requests[0] + 3);
    const a = F.admitFrame(key, waiting, inFlight);
    if (waiting && a.decode) resumedAt = i;
    waiting = a.waitForKey;
    if (a.decode) {
      fed++;
      inFlight++;
    }
    if (i % 2 === 1 && inFlight > 0) inFlight--;
    if (F.keyframeRequestDue(waiting, inFlight, sinceRequest)) {
      requests.push(i);
      sinceRequest = 0;
    }
    sinceRequest += 17;
    assert.ok(inFlight <= H);
  }
  assert.equal(requests.length, 1);
  assert.equal(resumedAt, requests[0] + 3);
  assert.ok(fed > H && fed < 90, 'fed ' + fed);
});

test('decoded frame: its entry comes out with those the decoder dropped before it', () => {
  const pending = new Map([[1, 'a'], [2, 'b'], [3, 'c'], [4, 'd']]);
  assert.equal(F.takeDecoded(pending, 3), 'c');
  assert.deepEqual([...pending.keys()], [4]);
  assert.equal(F.takeDecoded(pending, 9), null);
  assert.deepEqual([...pending.keys()], [4]);
});

test('display options and picture layout', () => {
  assert.deepEqual(F.displayOptions([{ id: 7, width: 1920, height: 1080 }], 7), []);
  assert.deepEqual(F.displayOptions([{ id: 7, width: 1920, height: 1080 }, { id: 9, width: 1280, height: 1024 }], 9), [
    { value: '7', text: '\u{1F5A5} 1 (1920\u00D71080)', selected: false },
    { value: '9', text: '\u{1F5A5} 2 (1280\u00D71024)', selected: true },
  ]);
  // Wider area: full height, centred horizontally; a pinned toolbar moves the area down.
  assert.deepEqual(F.layout(1920, 1080, 1280, 600, 0), { left: 107, top: 0, width: 1067, height: 600 });
  assert.deepEqual(F.layout(1920, 1080, 1280, 755, 45), { left: 0, top: 45 + 18, width: 1280, height: 720 });
  assert.equal(F.layout(0, 1080, 1280, 800, 0), null);
  const rect = { left: 100, top: 50, width: 200, height: 100 };
  assert.deepEqual(F.pointerFraction(200, 100, rect), { x: 0.5, y: 0.5 });
  assert.equal(F.pointerFraction(99, 100, rect), null);  // in the letterbox
});

test('scaling filter: software renderers draw bilinear, GPUs Lanczos, an unknown name waits for the probe', () => {
  const cases = [
    ['llvmpipe (LLVM 15.0.6, 256 bits)', 'bilinear'],
    ['Mesa/X.org, llvmpipe (LLVM 15.0.6, 256 bits)', 'bilinear'],
    ['softpipe', 'bilinear'],
    ['Google SwiftShader', 'bilinear'],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', 'bilinear'],
    ['Software Rasterizer', 'bilinear'],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', 'lanczos'],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', 'lanczos'],
    ['NVIDIA GeForce RTX 3060/PCIe/SSE2', 'lanczos'],
    ['Apple M2', 'lanczos'],
    ['WebKit WebGL', null],  // masked names
    ['Apple GPU', null],
    ['  ', null],
    [undefined, null],
    [42, null],
  ];
  for (const [renderer, want] of cases) assert.equal(F.filterForRenderer(renderer), want, String(renderer));
  // The probe: half a 60 fps frame for the downscaling draw.
  assert.equal(F.filterForDrawTime(3.2), 'lanczos');
  assert.equal(F.filterForDrawTime(1000 / 120), 'lanczos');
  assert.equal(F.filterForDrawTime(8.4), 'bilinear');
  assert.equal(F.filterForDrawTime(64), 'bilinear');
  assert.equal(F.filterForDrawTime(NaN), 'bilinear');
});

test('drawing: WebGL for Lanczos only, a 2D canvas with its smoothing otherwise', () => {
  const cases = [
    ['lanczos', { context: 'webgl2', smoothing: null }],
    ['bilinear', { context: '2d', smoothing: 'low' }],
    [null, { context: '2d', smoothing: 'high' }],  // no WebGL
  ];
  for (const [filter, want] of cases) assert.deepEqual(F.drawingFor(filter), want, String(filter));
});
