'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { sendsAsKey, repeatedText } = require('../js/key_rule.js');
// The native viewer's tests run the same table.
const shared = require('./key_rule_cases.json');

test('key press or typed text', () => {
  for (const { key, asKey } of shared.sendsAsKey) {
    assert.equal(sendsAsKey(key, shared.specialKeys), asKey, JSON.stringify(key));
  }
  assert.equal(sendsAsKey({ name: 'Enter' }, undefined), false, 'no special keys fetched yet');
});

test('held-key repeats sent as text', () => {
  for (const [ch, want] of shared.repeatedText) assert.equal(repeatedText(ch), want, JSON.stringify(ch));
  assert.equal(repeatedText(undefined), null);
});
