'use strict';
// Errors reach the user in the pages' language: every code the program's
// command bodies answer with has a text of its own in each language.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const i18n = require('../js/i18n.js');
const { errorCodeOf, errorMessage } = require('../js/error_text.js');
const connect = require('../js/viewer/connect_errors.js');

// The codes written in the command bodies: fail("…"), std::unexpected("…"),
// constants of codes, and the refusals returned as text.
function commandCodes() {
  const dir = path.join(__dirname, '../../src/commands');
  const src = fs.readdirSync(dir).filter((f) => f.endsWith('.cpp')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8'))
    .join('\n');
  const codes = new Set();
  const patterns = [
    /\b(?:fail|unexpected)\(\s*(?:std::string\()?"([a-z][a-z0-9_]+)"/g,
    /constexpr std::string_view k\w+ = "([a-z][a-z0-9_]+)"/g,
    /return "([a-z]+_[a-z0-9_]+)";/g,
    /\? "([a-z]+_[a-z0-9_]+)" : "([a-z]+_[a-z0-9_]+)"/g,
  ];
  for (const re of patterns) {
    for (const m of src.matchAll(re)) for (const c of m.slice(1)) if (c) codes.add(c);
  }
  // Statuses, not errors.
  codes.delete('up_to_date');
  return [...codes].sort();
}

test('every code a command body answers with reads as text of its own, in every language', (t) => {
  t.after(() => i18n.setLanguage('tr'));
  const codes = commandCodes();
  assert.ok(codes.length > 20, 'the scan finds the command bodies\' codes');
  // And the codes the connect commands pass on from the signaling side and the cloud.
  const all = [...new Set([...codes, ...Object.keys(connectMap())])].filter((c) => c !== 'cancelled');
  for (const lang of i18n.LANGS) {
    i18n.setLanguage(lang);
    const generic = i18n.t('errors.generic');
    const raw = all.filter((c) => errorMessage(c) === generic || errorMessage(c) === c || (c.includes('_') && errorMessage(c).includes(c)));
    assert.deepEqual(raw, [], lang + ': codes without a text');
  }
});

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
