'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { mayStart, toPixels, threshold } = require('../js/swipeback.js');

test('swipe start rule: horizontal, backwards, dominant, after the axis lock, not while typing', () => {
  const base = { enabled: true, hasPanel: true, inContainer: true, dx: -10, dy: 2, now: 1000, lastVertical: 0,
    typing: false, scrolledSideways: false };
  assert.equal(mayStart(base), true);
  const cases = [
    [{ dx: 10 }, 'forward'],
    [{ dx: -3 }, 'below 4 px'],
    [{ dx: -6, dy: 4.5 }, 'not 1.5 times the vertical'],
    [{ lastVertical: 850 }, 'within 200 ms of a vertical scroll'],
    [{ typing: true }, 'typing'],
    [{ enabled: false }, 'disabled'],
    [{ hasPanel: false }, 'no panel'],
    [{ inContainer: false }, 'outside'],
    [{ scrolledSideways: true }, 'a scrolled table has the movement'],
  ];
  for (const [change, why] of cases) assert.equal(mayStart(Object.assign({}, base, change)), false, why);
  assert.equal(mayStart(Object.assign({}, base, { lastVertical: 800 })), true);
});

test('swipe units and threshold', () => {
  assert.equal(toPixels(2, 0, 600), 2);
  assert.equal(toPixels(2, 1, 600), 80);
  assert.equal(toPixels(0.5, 2, 600), 300);
  assert.equal(threshold(100), 110);
  assert.equal(threshold(600), 180);
  assert.equal(threshold(2000), 280);
});
