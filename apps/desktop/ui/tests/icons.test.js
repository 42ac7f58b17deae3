'use strict';
// The generated icon module (made by the build into its pages overlay).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');

const dir = process.env.TALVENOR_UI_GENERATED;
const file = dir ? path.join(dir, 'js', 'icons.js') : null;

test('icons: every named icon, one drawing style, helpers', { skip: !file || !fs.existsSync(file) }, () => {
  const m = require(file);
  assert.equal(Object.keys(m.icons).length, 72);
  for (const [name, svg] of Object.entries(m.icons)) {
    assert.match(svg, /^<svg [^>]*viewBox="(0|-2) 0 24 24" fill="none" stroke="currentColor"/, name);
    assert.ok(!/ (width|height)="/.test(svg.slice(0, svg.indexOf('>'))), name + ' has no size of its own');
  }
  assert.match(m.icons.bangMark, /stroke-width="2.75"/);
  assert.match(m.icons.volume1, /viewBox="-2 0 24 24"/);
  assert.equal(m.icon('nope'), '');
  assert.equal(m.icon('__proto__'), '');
  assert.equal(m.osBadgeSrc('windows', 16), 'assets/windows.svg');
  assert.equal(m.osBadgeSrc('windows', 13), 'assets/windows-13.svg');
  assert.equal(m.osBadgeSrc('ios', 12), 'assets/apple.svg');
  assert.equal(m.osBadgeSrc('beos', 12), null);
  assert.equal(m.signalStrength(undefined), 0);
  assert.equal(m.signalStrength(149), 3);
  assert.equal(m.signalStrength(150), 2);
  assert.equal(m.signalStrength(400), 1);
  assert.equal(m.resolveDeviceIcon('android', 'desktop'), 'smartphone');
  assert.equal(m.resolveDeviceIcon(null, 'MOBILE'), 'smartphone');
  assert.equal(m.deviceIcon('phone'), 'smartphone');
  assert.equal(m.deviceIcon('toaster'), 'monitor');
  assert.equal(m.formatOsName('macos'), 'macOS');
  assert.equal(m.formatOsName('plan9'), 'plan9');
});
