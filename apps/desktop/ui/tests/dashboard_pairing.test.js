'use strict';
// The dashboard's pairing box renews the PIN; the security tab lifts the
// wrong-PIN blocks and says which addresses were blocked.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, mount, settle, READY, contract, i18n } = require('./harness.js');

test.afterEach(() => contract.assertClean());

test('a new PIN replaces the shown one and redraws the QR code; a failure reads as text', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  let refresh = { pin: '654321', remaining_seconds: 300, total_seconds: 300 };
  const n = native(Object.assign({}, READY, { refresh_pin: () => refresh, generate_qr: { modules: [true], size: 1 } }));
  const app = mount(n.env);
  await app.init();
  await settle();
  const qrBefore = n.count('generate_qr');
  const first = app.refreshPin();
  await app.refreshPin();  // a second press while the first runs sends nothing
  await first;
  await settle();
  assert.equal(n.count('refresh_pin'), 1);
  assert.equal(app.pin.value, '654321');
  assert.equal(app.pin.remainingSeconds, 300);
  assert.equal(n.count('generate_qr'), qrBefore + 1, 'the QR code carries the PIN');
  assert.equal(app.toasts.at(-1).title, i18n.t('toast.pinRefreshed'));
  // The event that follows with the same PIN moves the countdown only.
  n.emit('pin_changed', { pin: '654321', remaining_seconds: 299, total_seconds: 300 });
  await settle();
  assert.equal(n.count('generate_qr'), qrBefore + 1);

  refresh = new Error('server_not_running');
  contract.rejection('refresh_pin', 'server_not_running');
  await app.refreshPin();
  assert.equal(app.pin.value, '654321', 'the PIN in force stays shown');
  assert.equal(app.toasts.at(-1).type, 'error');
  assert.equal(app.toasts.at(-1).title, i18n.t('errors.server_not_running'));
  t.mock.timers.reset();
});

test('the sidebar bar is cut at the share of the PIN left, from each countdown event', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const n = native(Object.assign({}, READY));
  const app = mount(n.env);
  await app.init();
  await settle();
  const cases = [
    [300, 300, 'inset(0 0% 0 0)'],
    [299, 300, 'inset(0 0.33% 0 0)'],
    [100, 300, 'inset(0 66.67% 0 0)'],
    [0, 300, 'inset(0 100% 0 0)'],
    [400, 300, 'inset(0 0% 0 0)'],  // a clock ahead never overfills
    [10, 0, 'inset(0 100% 0 0)'],   // no life given: nothing to show
  ];
  for (const [remaining, total, clip] of cases) {
    n.emit('pin_changed', { pin: app.pin.value, remaining_seconds: remaining, total_seconds: total });
    await settle();
    assert.equal(app.pinBarClip, clip, `${remaining} of ${total} s`);
  }
  t.mock.timers.reset();
});

test('clearing the pairing blocks names the blocked addresses, or says there were none', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  t.after(() => i18n.setLanguage('tr'));
  let answer = ['10.0.0.7', 'fe80::1'];
  const n = native(Object.assign({}, READY, { clear_pair_blocks: () => answer }));
  const app = mount(n.env);
  await app.init();
  await settle();
  i18n.setLanguage('en');
  await app.clearPairBlocks();
  assert.deepEqual(n.calls.filter((c) => c[0] === 'clear_pair_blocks'), [['clear_pair_blocks', {}]]);
  assert.deepEqual([app.toasts.at(-1).title, app.toasts.at(-1).message], ['2 block(s) cleared', '10.0.0.7, fe80::1']);
  answer = [];
  await app.clearPairBlocks();
  assert.deepEqual([app.toasts.at(-1).title, app.toasts.at(-1).message], ['No blocked devices', null]);
  answer = new Error('server_not_running');
  await app.clearPairBlocks();
  assert.equal(app.toasts.at(-1).type, 'error');
  assert.equal(app.pairBlocksClearing, false);
  t.mock.timers.reset();
});
