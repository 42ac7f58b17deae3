'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { hudRowValue, renderHudRows } = require('../js/hud_rows.js');

// The rows as the rules object lists them.
const ROWS = [
  { label: 'Codec', field: 'codec', format: 'codec' },
  { label: 'FPS', field: 'fps', format: 'fixed1' },
  { label: 'Bitrate', field: 'kbps', format: 'kbps' },
  { label: 'Encode', field: 'encodeAvgMs', format: 'ms' },
  { label: 'Capture', field: 'captureAvgMs', format: 'ms' },
  { label: 'Keyframes', field: 'keyframes', format: 'int' },
  { label: 'Skipped', field: 'skipped', format: 'int' },
  { label: 'Audio', field: 'audioKbps', format: 'audio' },
];
const STATS = { fps: 29.66, kbps: 4012.5, encodeAvgMs: 3.4, captureAvgMs: 1.5, keyframes: 2, skipped: 0 };
const text = (rows) => rows.map((r) => `${r.label} ${r.value}`);

test('rows of a statistics message, without audio', () => {
  assert.deepEqual(text(renderHudRows(ROWS, STATS, { codec: 'h264', audioAvailable: false })), [
    'Codec H264', 'FPS 29.7', 'Bitrate 4013 kbps', 'Encode 3 ms', 'Capture 2 ms', 'Keyframes 2', 'Skipped 0',
  ]);
});

test('the audio row: muted label, or rate and buffer', () => {
  const stats = { ...STATS, audioKbps: 64.2, audioBufferMs: 40 };
  const muted = renderHudRows(ROWS, stats, { codec: 'h264', audioAvailable: true, audioMuted: true, audioMutedLabel: 'Sessiz' });
  assert.deepEqual(muted.at(-1), { label: 'Audio', value: 'Sessiz' });
  const playing = renderHudRows(ROWS, stats, { codec: 'h264', audioAvailable: true, audioMuted: false });
  assert.deepEqual(playing.at(-1), { label: 'Audio', value: '64 kbps \u00b7 40 ms' });
  // The audio format reads its two fixed members whatever the row's field says.
  const odd = { label: 'A', field: 'nothing', format: 'audio' };
  assert.equal(hudRowValue(odd, stats, { audioAvailable: true }), '64 kbps \u00b7 40 ms');
});

test('missing or odd values, empty codec and unknown formats', () => {
  assert.deepEqual(text(renderHudRows(ROWS, {}, { codec: '' })), [
    'FPS 0.0', 'Bitrate 0 kbps', 'Encode 0 ms', 'Capture 0 ms', 'Keyframes 0', 'Skipped 0',
  ]);
  const cases = [
    [{ field: 'v', format: 'int' }, { v: '12' }, '12'],
    [{ field: 'v', format: 'int' }, { v: true }, '1'],
    [{ field: 'v', format: 'int' }, { v: null }, '0'],
    [{ field: 'v', format: 'int' }, { v: 'abc' }, '0'],
    [{ field: 'v', format: 'ms' }, { v: Infinity }, '0 ms'],
    [{ field: 'v', format: 'int' }, { v: -2.5 }, '-2'],
    [{ field: 'v', format: 'kbps' }, { v: 2.5 }, '3 kbps'],
    [{ field: 'v', format: 'sparkline' }, { v: 1 }, null],
  ];
  for (const [row, stats, want] of cases) assert.equal(hudRowValue(row, stats, {}), want, JSON.stringify([row, stats]));
  assert.equal(renderHudRows([{ label: 'X', field: 'v', format: 'sparkline' }], { v: 1 }, {}).length, 0);
});
