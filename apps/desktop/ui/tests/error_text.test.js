'use strict';
// Errors reach the user in the pages' language: every code the program's
// commands declare has a text of its own in each language.
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const i18n = require('../js/i18n.js');
const { errorCodeOf, errorMessage } = require('../js/error_text.js');
const connect = require('../js/connect_errors.js');

// The codes the commands declare they may answer with ("errors" of each
// command in apps/desktop/contract): a code, or a code with detail ("network:
// *", read as "network"). "*" (anything), "null" (an answer of nothing) and
// the native free texts (with spaces, never a code) have no text of their own.
function declaredCodes() {
  const codes = new Set();
  for (const c of Object.values(contract.decl.commands)) {
    for (const e of c.errors) {
      const head = e.split(':')[0].trim();
      if (/^[a-z][a-z0-9_]*$/.test(head) && head !== 'null') codes.add(head);
      else assert.ok(e === '*' || e === 'null' || /\s/.test(head), 'a declared error that is neither a code nor a free text: ' + e);
    }
  }
  return [...codes].sort();
}

// The key whose text errorMessage shows for `code`.
function textKey(code) {
  const info = connect.connectErrorInfo(code);
  if (info && info.key && i18n.has(info.key)) return info.key;
  return 'errors.' + code;
}

test('every code a command declares reads as text of its own, in every language', (t) => {
  t.after(() => i18n.setLanguage('tr'));
  const codes = declaredCodes();
  assert.ok(codes.includes('invalid_credentials') && codes.includes('settings_save_failed'), codes.join(','));
  // And the codes the connect commands pass on from the signaling side and the cloud.
  const all = [...new Set([...codes, ...Object.keys(connectMap())])];
  for (const lang of i18n.LANGS) {
    // Each language's own text: no fallback to the base language counts.
    const missing = all.filter((c) => !(i18n.table[lang][textKey(c)] || '').trim());
    assert.deepEqual(missing, [], lang + ': codes without a text');
    i18n.setLanguage(lang);
    const generic = i18n.t('errors.generic');
    const raw = all.filter((c) => c !== 'generic' && (errorMessage(c) === generic || (c.includes('_') && errorMessage(c).includes(c))));
    assert.deepEqual(raw, [], lang + ': codes shown as the general text or raw');
    assert.equal(errorMessage(c0(codes) + ': detail'), errorMessage(c0(codes)), 'a code with detail reads as the code');
  }
});
const c0 = (codes) => codes.find((c) => c !== 'generic');

function connectMap() {
  const out = {};
  for (const code of ['device_offline', 'rejected', 'connection_timeout', 'no_response', 'signaling_error', 'host_outdated',
    'max_connections_reached', 'target_max_connections_reached', 'vpn_denied']) {
    assert.ok(connect.connectErrorInfo(code).key, code);
    out[code] = true;
  }
  return out;
}

test('the code of an error, and what is shown for things that are not codes', (t) => {
  t.after(() => i18n.setLanguage('tr'));
  i18n.setLanguage('en');
  assert.equal(errorCodeOf('window_open_failed: no display'), 'window_open_failed');
  assert.equal(errorCodeOf({ code: 'network' }), 'network');
  assert.equal(errorCodeOf(new Error('TypeError: x is undefined')), '');
  assert.equal(errorCodeOf(null), '');
  assert.equal(errorMessage('invalid_credentials'), 'Wrong email or password.');
  assert.equal(errorMessage('device_offline'), 'The device is offline');
  assert.equal(errorMessage({ code: 'network' }), 'The server could not be reached. Check your connection.');
  for (const odd of ['no_such_code_anywhere', new Error('boom'), undefined, 'Zaman aşımı: 5 sn']) {
    assert.equal(errorMessage(odd), 'Something went wrong. Please try again.', String(odd));
  }
});
