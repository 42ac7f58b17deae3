'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { sync } = require('../js/list_sync.js');
const { summary } = require('../js/memdiag.js');

test('reconcile: keeps objects, reorders, removes, counts', () => {
  const a = { id: 'A', n: 1 }, b = { id: 'B', n: 2 }, c = { id: 'C', n: 3, battery: 50 };
  const target = [a, b, c];
  const stats = sync(target, [{ id: 'C', n: 30 }, { id: 'A', n: 1 }], 'id');
  assert.equal(target.length, 2);
  assert.equal(target[0], c);
  assert.equal(target[1], a);
  assert.equal(c.n, 30);
  assert.equal(c.battery, 50, 'a field the record did not carry stays');
  assert.deepEqual(stats, { added: 0, removed: 1, written: 1 });
});

test('reconcile: new records, key functions, unchanged input writes nothing', () => {
  const target = [{ k: 1 }];
  assert.deepEqual(sync(target, [{ k: 1 }, { k: 2 }], (r) => r.k), { added: 1, removed: 0, written: 0 });
  assert.deepEqual(target.map((r) => r.k), [1, 2]);
  assert.deepEqual(sync(target, [{ k: 1 }, { k: 2 }], 'k'), { added: 0, removed: 0, written: 0 });
  assert.deepEqual(sync(target, [], 'k'), { added: 0, removed: 2, written: 0 });
  assert.equal(target.length, 0);
  assert.deepEqual(sync(target, null, 'k'), { added: 0, removed: 0, written: 0 });
  assert.throws(() => sync(null, [], 'k'), { name: 'TypeError', message: 'sync: hedef dizi degil' });
});

test('reconcile: memory stays flat, 500 refreshes keep the same objects', () => {
  const target = [];
  const make = (round) => Array.from({ length: 50 }, (_, i) => ({ id: 'd' + i, ping: (i + round) % 7 }));
  sync(target, make(0), 'id');
  const first = target.slice();
  for (let round = 1; round <= 500; round++) sync(target, make(round), 'id');
  assert.equal(target.length, 50);
  target.forEach((r, i) => assert.equal(r, first[i]));
});

test('census: counts the library bookkeeping per element', () => {
  const el = (tag, extra) => Object.assign({ tagName: tag }, extra);
  const doc = { getElementsByTagName: () => [
    el('DIV', { _x_effects: new Set([1, 2]), _x_cleanups: [1], _x_dataStack: [{}] }),
    el('TEMPLATE', { _x_attributeCleanups: { a: [1, 2], b: [3] } }),
    el('SPAN'),
  ] };
  assert.equal(summary(doc), 'alp{el:3,eff:2,cl:1,acl:3,ds:1,tpl:1}');
  assert.equal(summary({ getElementsByTagName: () => { throw new Error('x'); } }), 'alp{el:0,eff:0,cl:0,acl:0,ds:0,tpl:0}');
});
