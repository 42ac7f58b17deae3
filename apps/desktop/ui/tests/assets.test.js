'use strict';
// The files the program carries for its pages, where the pages ask for them,
// and the main page's head loading them in its order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

const ui = path.join(__dirname, '..');
const SHEETS = ['variables', 'base', 'layout', 'components', 'dashboard', 'settings', 'devices', 'store', 'connections',
  'account', 'tooltip', 'netmap', 'help'];
// In the main page's order; api.js is generated into the build and loads
// before every script that binds it.
const SCRIPTS = ['icons', 'memdiag', 'list_sync', 'heartbeat', 'config', 'i18n', 'connect_errors', 'safe_html', 'markdown',
  'tooltip_place', 'permissions', 'pairing_view', 'capabilities', 'encoders', 'netmap', 'level_writer', 'ticketform',
  'tooltip', 'two_factor', 'partial', 'auth', 'swipeback', 'app'];
const VIEWER_SCRIPTS = ['fit', 'hud_rows', 'key_rule', 'connect_errors'];

function head(page) {
  const html = fs.readFileSync(path.join(ui, page), 'utf8');
  return {
    sheets: [...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]),
    scripts: [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]),
  };
}

test('assets: every named style sheet and script is a file of its own, where the pages load it', () => {
  // icons.js and the markup library are copied from their packages by the build.
  const built = new Set(['js/icons.js', 'js/api.js', 'js/alpine.min.js']);
  const named = [...SHEETS.map((s) => `css/${s}.css`), 'css/viewer.css', ...SCRIPTS.map((s) => `js/${s}.js`),
    ...VIEWER_SCRIPTS.map((s) => `js/${s}.js`), 'js/displays.js'];
  for (const f of named) if (!built.has(f)) assert.ok(fs.statSync(path.join(ui, f)).size > 0, f);
  for (const page of ['index.html', 'tray.html', 'viewer.html']) {
    const { sheets, scripts } = head(page);
    for (const f of [...sheets, ...scripts]) assert.ok(built.has(f) || fs.existsSync(path.join(ui, f)), `${page}: ${f}`);
  }
  const viewer = head('viewer.html').scripts;
  for (const s of VIEWER_SCRIPTS) assert.ok(viewer.includes(`js/${s}.js`), `viewer.html loads js/${s}.js`);
});

test('assets: the main page loads its style sheets and scripts in their order', () => {
  const { sheets, scripts } = head('index.html');
  assert.deepEqual(sheets, SHEETS.map((s) => `css/${s}.css`));
  const shared = scripts.filter((s) => SCRIPTS.some((n) => s === `js/${n}.js`));
  assert.deepEqual(shared, SCRIPTS.map((s) => `js/${s}.js`));
  // The markup library starts last: every script that registers for its
  // start-up event has run by then, and the page component after it.
  const lib = scripts.indexOf('js/alpine.min.js');
  assert.equal(lib, scripts.length - 2);
  assert.equal(scripts.at(-1), 'js/app.js');
  assert.ok(/<script defer src="js\/alpine\.min\.js">/.test(fs.readFileSync(path.join(ui, 'index.html'), 'utf8')));
});
