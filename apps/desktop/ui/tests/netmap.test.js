'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');

// Every test's calls and reads are held to the command declaration.
test.afterEach(() => contract.assertClean());
// The page loads the generated command module before its components.
globalThis.TalvenorApi = contract.apiModule();
const nm = require('../js/netmap.js');

test('byte, rate and duration texts', () => {
  const cases = [
    [nm.fmtBytes(-5), '0 B'], [nm.fmtBytes('x'), '0 B'], [nm.fmtBytes(1023), '1023 B'], [nm.fmtBytes(1536), '1.5 KB'],
    [nm.fmtBytes(150 * 1024), '150 KB'], [nm.fmtBytes(5 * 1024 ** 4), '5.0 TB'],
    [nm.fmtRate(0), '0 bps'], [nm.fmtRate(125), '1.0 kbps'], [nm.fmtRate(125e6), '1.0 Gbps'],
    [nm.fmtDuration(42), '42s'], [nm.fmtDuration(61), '1m 1s'], [nm.fmtDuration(3725), '1h 2m'], [nm.fmtDuration(90061), '1d 1h'],
    [nm.fmtDuration(61, { d: 'g', h: 'sa', m: 'dk', s: 'sn' }), '1dk 1sn'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('flow periods are stepped', () => {
  assert.deepEqual([0, 1, 16 * 1024 - 1, 16 * 1024, 256 * 1024, 2 * 1024 * 1024].map(nm.flowSecs), [0, 2.4, 2.4, 1.6, 1.0, 0.7]);
});

test('internet state: live, off when the uplink is known gone, available, off', () => {
  assert.equal(nm.internetState({ internetActive: true, upstream: false }), 'live');
  assert.equal(nm.internetState({ internetAllowed: true, upstream: false }), 'off');
  assert.equal(nm.internetState({ internetAllowed: true, upstream: null }), 'available');
  assert.equal(nm.internetState({}), 'off');
});

const t = (k, p) => (p ? k + JSON.stringify(p) : k);

test('a joined host: nodes, lines, branches and the notes', () => {
  assert.equal(nm.buildNetMap(null, t).show, false);
  assert.equal(nm.buildNetMap({ session: null, guests: [] }, t).show, false);
  const m = nm.buildNetMap({ session: { peerLabel: 'Office', inBps: 20000, outBps: 0, internetAllowed: true, internetActive: false,
    linkLost: false, upstream: null, routes: [{ label: 'LAN', kindCode: 'wifi' }, { label: 'Lab', tip: 'lab net' }] } }, t);
  assert.deepEqual(m.nodes.map((n) => [n.id, n.state, n.linkState, n.flowSecs]),
    [['me', 'ok', 'none', 0], ['peer', 'ok', 'live', 1.6], ['net', 'dim', 'idle', 0]]);
  assert.equal(m.nodes[1].sub, '160 kbps / 0 bps');
  assert.deepEqual(m.branches, [{ id: 'r0', ico: 'wifi', label: 'LAN', tip: 'LAN' }, { id: 'r1', ico: 'ethernet', label: 'Lab', tip: 'lab net' }]);
  assert.equal(m.note, '');

  const lost = nm.buildNetMap({ session: { inBps: 0, outBps: 0, internetActive: true, linkLost: true, routes: [] } }, t);
  assert.equal(lost.lost, true);
  assert.equal(lost.note, 'store.netmap.lost', 'the lost note wins over the no-networks note');
  assert.deepEqual(lost.nodes.map((n) => n.linkState), ['none', 'lost', 'lost']);
  assert.equal(lost.nodes[1].label, 'store.netmap.peer');
  assert.equal(lost.nodes[2].flowSecs, 0);
});

test('a host with guests', () => {
  const m = nm.buildNetMap({ guests: [{ label: 'A', internet: true, internetActive: false, bps: 0, inBps: 0, outBps: 0 },
    { label: 'B', internet: false, internetActive: false, bps: 0 }], shared: [] }, t);
  assert.deepEqual(m.nodes.map((n) => [n.id, n.state, n.linkState]), [['guests', 'ok', 'none'], ['me', 'ok', 'idle'], ['net', 'ok', 'idle']]);
  assert.equal(m.nodes[0].tip, 'A, B');
  assert.equal(m.nodes[2].tip, 'store.netmap.hostShares');
  assert.equal(m.note, 'store.netmap.hostNoNets');
  const flowing = nm.buildNetMap({ guests: [{ label: 'A', internet: true, internetActive: true, bps: 5e6 }], shared: [{ label: 'LAN' }] }, t);
  assert.deepEqual(flowing.nodes.slice(1).map((n) => [n.linkState, n.flowSecs]), [['live', 0.7], ['live', 0.7]]);
  assert.equal(flowing.nodes[2].tip, 'store.netmap.hostFlowing');
  assert.deepEqual(flowing.branches.map((b) => b.id), ['s0']);
});

test('statistics by their type', () => {
  const words = { d: 'd', h: 'h', m: 'm', s: 's' };
  assert.equal(nm.statValue({ type: 'bytes', value: 2048 }, words), '2.0 KB');
  assert.equal(nm.statValue({ type: 'rate', value: 125 }, words), '1.0 kbps');
  assert.equal(nm.statValue({ type: 'duration', value: 65 }, words), '1m 5s');
  assert.equal(nm.statValue({ type: 'count' }, words), 0);
});

test('the address dialog: saved, reassigned and refused', async () => {
  const calls = [];
  let answer = '10.0.0.9';
  const scripted = async (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === 'vpn_device_options') return { assigned: true, current: null, deviceAddress: '192.168.1.9', first: '10.0.0.1',
      last: '10.0.0.254', prefix: '10.0.0.0/24', suggested: ['10.0.0.2'] };
    if (cmd === 'vpn_map_device') {
      if (answer instanceof Error) throw contract.rejected(cmd, 'address_reserved');
      return answer;
    }
    return null;
  };
  const invoke = async (cmd, args) => {
    contract.call(cmd, args);
    return contract.answer(cmd, await scripted(cmd, args));
  };
  const toasts = [];
  const page = Object.assign(nm.component({ invoke }), {
    t: (k, p) => (p ? k + JSON.stringify(p) : k), showToast: (text, kind) => toasts.push([text, kind]),
    storeErrorText: (e) => 'store.err.' + e, storeToastError: (e) => toasts.push(['store.err.' + e, 'error']),
  });
  await page.netmapOpenDevice('02:00:00:00:00:01');
  assert.equal(page.netmapDialog.value, '10.0.0.2', 'prefilled with the first suggestion');
  assert.match(page.netmapDialog.body, /^store\.map\.body\{/);
  page.netmapDialog.value = ' 10.0.0.9 ';
  await page.netmapSave();
  assert.deepEqual(calls[1], ['vpn_map_device', { mac: '02:00:00:00:00:01', address: '10.0.0.9' }]);
  assert.equal(page.netmapDialog, null);
  assert.deepEqual(toasts.pop(), ['store.map.saved', 'success']);

  await page.netmapOpenDevice('02:00:00:00:00:01');
  answer = '10.0.0.3';
  page.netmapDialog.value = '10.0.0.9';
  await page.netmapSave();
  assert.deepEqual(toasts.pop(), ['store.map.savedOther{"address":"10.0.0.3"}', 'success']);

  await page.netmapOpenDevice('02:00:00:00:00:01');
  answer = new Error();
  await page.netmapSave();
  assert.equal(page.netmapDialog.error, 'store.err.address_reserved', 'the dialog stays open with the error');
  page.netmapDialog.value = '  ';
  const before = calls.length;
  await page.netmapSave();
  assert.equal(calls.length, before, 'an empty field sends nothing');
});
