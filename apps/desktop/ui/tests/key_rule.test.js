'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { sendsAsKey, repeatedText } = require('../js/viewer/key_rule.js');

const SPECIAL = ['Enter', 'Tab', 'Backspace', 'Escape', 'ArrowUp', 'F1'];

test('key press or typed text', () => {
  const cases = [
    [{ name: 'a', ctrl: true }, true],
    [{ name: 'a' }, false],
    [{ name: 'Enter' }, true],
    [{ name: 'enter' }, false],
    [{ name: 'a', alt: true, viewerOs: 'windows' }, true],
    [{ name: 'a', alt: true, viewerOs: 'linux' }, true],
    [{ name: 'a', alt: true, viewerOs: 'macos' }, false],
    [{ name: '\u00e9', ctrl: true, alt: true, altGr: true, viewerOs: 'windows' }, false],
    [{ name: 'a', meta: true, viewerOs: 'macos' }, true],
    [{ name: 'a', meta: true, viewerOs: 'linux' }, true],
    [{ name: 'a', meta: true, altGr: true }, true],
  ];
  for (const [key, want] of cases) assert.equal(sendsAsKey(key, SPECIAL), want, JSON.stringify(key));
});

test('held-key repeats sent as text', () => {
  const cases = [
    ['a', 'a'], ['\u00e9', '\u00e9'], ['\u{1F600}', '\u{1F600}'], ['!', '!'],
    [' ', null], ['\t', null], ['', null], ['\u007f', null], ['e\u0301', null], [undefined, null],
  ];
  for (const [ch, want] of cases) assert.equal(repeatedText(ch), want, JSON.stringify(ch));
});
