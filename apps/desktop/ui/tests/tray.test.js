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
