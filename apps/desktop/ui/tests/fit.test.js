'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fitTarget, fitAvailable, clampToWorkArea, targetText } = require('../js/fit.js');

test('fit target: shrinks to the screen, never enlarges, keeps the toolbar', () => {
  const cases = [
    // source, screen, extra -> target
    [[1920, 1080], [1440, 875], 0, '1440x810'],
    [[1920, 1080], [1920, 1200], 45, '1920x1125'],
    [[2560, 1600], [1680, 1025], 45, '1568x1025'],
    [[1280, 720], [1920, 1080], 0, '1280x720'],
    [[3000, 1000], [0, 0], 45, '3000x1045'],
    [[1920, 1080], [1920, 0], 0, '1920x1080'],
    [[1919, 1079], [1920, 1080], undefined, '1919x1079'],
  ];
  for (const [[sw, sh], [aw, ah], extra, want] of cases) {
    const t = fitTarget(sw, sh, aw, ah, extra);
    assert.ok(t, `${sw}x${sh}`);
    assert.equal(targetText(t), want, `${sw}x${sh} on ${aw}x${ah} +${extra}`);
  }
});

test('fit target: none without a picture size', () => {
  assert.equal(fitTarget(0, 1080, 1440, 875, 0), null);
  assert.equal(fitTarget(1920, -1, 1440, 875, 0), null);
  assert.equal(fitTarget(undefined, 1080, 1440, 875, 0), null);
  assert.equal(fitTarget('abc', 1080, 1440, 875, 0), null);
  assert.equal(fitAvailable(0, 1080), false);
  assert.equal(fitAvailable(1920, 1080), true);
  // Numeric strings convert like any page value.
  assert.equal(targetText(fitTarget('1920', '1080', 1440, 875, 0)), '1440x810');
});

test('window position: pulled into the work area, top-left wins', () => {
  const area = { x: 0, y: 25, w: 5120, h: 1378 };
  const cases = [
    [{ x: 4000, y: 100, width: 1920, height: 1277 }, area, { x: 3200, y: 100 }],
    [{ x: 100, y: 600, width: 1920, height: 1277 }, area, { x: 100, y: 126 }],
    [{ x: 500, y: 300, width: 6000, height: 2000 }, area, { x: 0, y: 25 }],
    [{ x: 6000, y: 50, width: 1600, height: 900 }, { x: 5120, y: 0, w: 1920, h: 1080 }, { x: 5440, y: 50 }],
    [{ x: -50, y: 0, width: 800, height: 600 }, area, { x: 0, y: 25 }],
    [{ x: 10, y: 30, width: 800, height: 600 }, area, { x: 10, y: 30 }],
  ];
  for (const [win, a, want] of cases) assert.deepEqual(clampToWorkArea(win, a), want, JSON.stringify(win));
});
