'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { computeTipPlacement } = require('../js/tooltip_place.js');

const vp = { width: 1000, height: 600 };
const rect = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });

test('placement: preferred side with room wins, else flips', () => {
  let p = computeTipPlacement({ anchor: rect(400, 300, 100, 30), tip: { width: 120, height: 40 }, viewport: vp });
  assert.deepEqual(p, { x: 390, y: 252, placement: 'top', arrow: 60, flipped: false });
  p = computeTipPlacement({ anchor: rect(400, 2, 100, 30), tip: { width: 120, height: 40 }, viewport: vp });
  assert.equal(p.placement, 'bottom');
  assert.equal(p.y, 40);
  assert.equal(p.flipped, true);
  p = computeTipPlacement({ anchor: rect(400, 300, 100, 30), tip: { width: 120, height: 40 }, viewport: vp,
    preferred: 'sideways' });
  assert.equal(p.placement, 'top');
  assert.equal(p.flipped, false);
  p = computeTipPlacement({ anchor: rect(900, 300, 40, 30), tip: { width: 120, height: 40 }, viewport: vp,
    preferred: 'right' });
  assert.equal(p.placement, 'left');
});

test('placement: shifted into view, the arrow still points at the element', () => {
  const p = computeTipPlacement({ anchor: rect(0, 300, 20, 20), tip: { width: 200, height: 40 }, viewport: vp });
  assert.equal(p.x, 8);
  assert.equal(p.arrow, 12);  // the element centre (10) minus x (8) is inside the inset
  const q = computeTipPlacement({ anchor: rect(20, 300, 40, 20), tip: { width: 200, height: 40 }, viewport: vp });
  assert.equal(q.arrow, 32);
});

test('placement: never negative, lock keeps the side', () => {
  const wide = computeTipPlacement({ anchor: rect(400, 300, 100, 30), tip: { width: 2000, height: 40 }, viewport: vp });
  assert.equal(wide.x, 8);
  assert.ok(wide.y >= 0);
  const locked = computeTipPlacement({ anchor: rect(400, 5, 100, 30), tip: { width: 120, height: 40 }, viewport: vp,
    lock: true });
  assert.equal(locked.placement, 'top');
  assert.equal(locked.y, 8);
  const tiny = computeTipPlacement({ anchor: rect(400, 300, 100, 30), tip: { width: 16, height: 10 }, viewport: vp });
  assert.equal(tiny.arrow, 8);
});

test('placement: no side fits, the roomiest wins', () => {
  const p = computeTipPlacement({ anchor: rect(100, 250, 800, 100), tip: { width: 300, height: 400 },
    viewport: vp });
  assert.equal(p.placement, 'top');  // top and bottom have 250 each; the earlier wins
  const q = computeTipPlacement({ anchor: rect(100, 200, 800, 100), tip: { width: 300, height: 400 },
    viewport: vp });
  assert.equal(q.placement, 'bottom');
});
