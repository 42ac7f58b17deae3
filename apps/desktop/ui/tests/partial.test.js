'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { mountPartial } = require('../js/partial.js');

test('partial: mounts a copy of the template, initialised with the library; a missing template is an error', () => {
  const children = [{ id: 'a' }, { id: 'b' }];
  const appended = [];
  const tpl = { content: { cloneNode: () => ({ children }) } };
  const doc = { getElementById: (id) => (id === 'tfa' ? tpl : null) };
  const el = { appendChild: (n) => appended.push(n) };
  const inited = [];
  const nodes = mountPartial(el, 'tfa', doc, { initTree: (n) => inited.push(n.id) });
  assert.deepEqual(nodes.map((n) => n.id), ['a', 'b']);
  assert.equal(appended.length, 1);
  assert.deepEqual(inited, ['a', 'b']);
  assert.throws(() => mountPartial(el, 'gone', doc, null), { message: 'x-partial: sablon yok: gone' });
});
