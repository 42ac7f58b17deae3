'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createLevelWriter } = require('../js/level_writer.js');
const dc = require('../js/displays.js');
const contract = require('./contract.js');

test.afterEach(() => contract.assertClean());

// A manual clock with the timers the writer sets.
function fakeTime() {
  let now = 0;
  let timers = [];
  return {
    clock: () => now,
    timers: {
      setTimeout(fn, ms) {
        const t = { at: now + ms, fn };
        timers.push(t);
        return t;
      },
      clearTimeout(t) {
        timers = timers.filter((x) => x !== t);
      },
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        const next = timers[0];
        if (!next || next.at > end) break;
        timers.shift();
        now = next.at;
        next.fn();
      }
      now = end;
    },
  };
}

test('level writer: first write at once, the last one a gap later, keys apart, silence writes at once', () => {
  const time = fakeTime();
  const writes = [];
  const w = createLevelWriter(80, (k, v) => writes.push([time.clock(), k, v]), time.clock, time.timers);
  for (let i = 0; i < 5; i++) {
    w.push('a', i / 10);
    w.push('b', i);
    time.advance(10);
  }
  time.advance(200);
  assert.deepEqual(writes, [
    [0, 'a', 0],
    [0, 'b', 0],
    [80, 'a', 0.4],
    [80, 'b', 4],
  ]);
  time.advance(500);
  w.push('a', 1);
  assert.deepEqual(writes.at(-1), [750, 'a', 1]);
});

test('calibration write: the maximum removes the row, other values set it, a non-object starts empty', () => {
  assert.deepEqual(dc.calibrationWrite({ A: 60, B: 40 }, 'A', 100, 100), { B: 40 });
  assert.deepEqual(dc.calibrationWrite({ B: 40 }, 'A', 55, 100), { A: 55, B: 40 });
  assert.deepEqual(dc.calibrationWrite([1], 'A', 55, 100), { A: 55 });
  const before = { A: 60 };
  dc.calibrationWrite(before, 'A', 100, 100);
  assert.deepEqual(before, { A: 60 }, 'the descriptor copy stays as it was');
});

// A descriptor as the program sends it: declared members only, each read held to the declaration.
const descriptor = (rows, extra) =>
  contract.answer('module_descriptor', Object.assign({ key: 'monitor-control', actions: [], controls: { rows } }, extra));

test('controls: a drag survives refreshes until released, then the host value shows', () => {
  const drag = new dc.DragRecord();
  const row = (level) => [{ id: '7', label: 'Monitor A', sliders: [{ code: 'brightness', level }] }];
  const key = '7' + dc.SEP + 'brightness';
  drag.press(key, 30);
  drag.move(key, 42);
  drag.applyDescriptor();
  assert.equal(dc.controlsModel(descriptor(row(0.9)), drag, null).rows[0].sliders[0].value, 42);
  drag.release();
  drag.applyDescriptor();
  assert.equal(dc.controlsModel(descriptor(row(0.9)), drag, null).rows[0].sliders[0].value, 90);
});

test('controls: empty and inactive views, status pills, mute buttons and cells', () => {
  const t = (k) => k;
  assert.equal(dc.controlsModel(contract.answer('module_descriptor', { actions: ['install'] }), new dc.DragRecord(), t).install, true);
  assert.equal(dc.controlsModel(descriptor([]), new dc.DragRecord(), t).kind, 'empty');
  const m = dc.controlsModel(
    descriptor([
      { id: '1', status: 'noResponse', info: [{ code: 'ceiling', value: 60 }, { code: 'resolution', value: { w: 2560, h: 1440 } }] },
      { id: '2', status: 'asleep', sliders: [{ code: 'brightness', level: 0.5 }] },
      { id: '3', sliders: [{ code: 'volume', level: 0.25, muted: true }, { code: 'brightness', level: 0.5 }] },
    ]),
    new dc.DragRecord(),
    t,
  );
  const [a, b, c] = m.rows;
  assert.equal(a.pill, 'Not responding');
  assert.ok(a.warn && a.dimmed && a.hint);
  assert.deepEqual(a.cells.map((x) => x.value), ['60%', '2560 × 1440']);
  assert.equal(a.title, 'External display');
  assert.ok(b.disabled);
  assert.equal(c.sliders[0].muteButton.tip, 'Unmute');
  assert.equal(c.sliders[0].mutedText, 'Muted');
  assert.equal(c.sliders[1].muteButton, null, 'brightness has no mute');
});

test('tray: titles, control lines in order, mute only when known', () => {
  const m = dc.trayModel(
    [
      { id: '1', name: '', builtin: true, controls: { brightness: 0.754 } },
      { id: '2', name: 'Monitor A', builtin: false, controls: { volume: 0.25, brightness: 0.5 }, muted: false },
      { id: '3', name: '', builtin: false, controls: { brightness: 1 } },
    ],
    (k) => k,
  );
  assert.deepEqual(m.map((x) => x.title), ['Built-in Display', 'Monitor A', 'External']);
  assert.equal(m[1].tag, 'External');
  assert.equal(m[2].tag, null);
  assert.deepEqual(m[0].lines.map((l) => [l.code, l.value, l.muteButton]), [['brightness', 75, null]]);
  assert.deepEqual(m[1].lines.map((l) => l.code), ['brightness', 'volume']);
  assert.equal(m[1].lines[1].muteButton.tip, 'Mute');
  assert.deepEqual(dc.trayModel(null, null), []);
});
