'use strict';
// The screen tab's encoders: each family with its chosen encoder and its
// candidates' verdicts, and a retest that the list follows until the new
// verdicts are in.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, mount, settle, READY, contract, i18n } = require('./harness.js');

test.afterEach(() => contract.assertClean());

const cand = (id, status, extra) => Object.assign({ id, label: id.toUpperCase(), hardware: false, zero_copy: false, status,
  reason: null, measure: null }, extra);
const ready = (at, recommended) => ({ status: 'ready', machine_key: 'k', probed_at_unix: at, families: [
  { family: 'h264', recommended, candidates: [cand('x264', recommended === 'x264' ? 'recommended' : 'usable'),
    cand('vaapi', 'unusable', { hardware: true, reason: 'crashed' })] },
  { family: 'h265', recommended: null, candidates: [cand('x265', 'unusable', { reason: 'budget_collapse' })] }] });

test('families show their chosen encoder; a retest is followed until new verdicts arrive', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const reports = [ready(100, 'x264')];
  const n = native(Object.assign({}, READY, {
    encoder_selection_report: () => (reports.length > 1 ? reports.shift() : reports[0]),
    encoder_selection_retest: null,
  }));
  const app = mount(n.env);
  await app.loadEncoderReport();
  const fams = app.encoderView.families;
  assert.deepEqual(fams.map((f) => [f.family, f.chosenLabel]), [['h264', 'X264'], ['h265', null]]);
  assert.deepEqual(fams[0].candidates.map((c) => app.encoderRowStatus(c)),
    [i18n.t('encoders.status.selected'), i18n.t('encoders.status.unusable') + ' · ' + i18n.t('encoders.reason.crashed')]);
  assert.equal(app.encoderRetesting, false);

  // The thread has not begun when the first report is read; then it probes;
  // then the new verdicts are in.
  reports.splice(0, reports.length, ready(100, 'x264'), { status: 'probing', families: [] }, { status: 'probing', families: [] },
    ready(200, 'x264'));
  await app.retestEncoders();
  await settle();
  assert.equal(n.count('encoder_selection_retest'), 1);
  assert.equal(app.encoderRetesting, true, 'the old report does not end the retest');
  await app.retestEncoders();
  assert.equal(n.count('encoder_selection_retest'), 1, 'no second retest while one runs');
  for (let i = 0; i < 3; i++) {
    t.mock.timers.tick(1000);
    await settle();
  }
  assert.equal(app.encoderRetesting, false);
  assert.equal(app.encoderView.testedAtMs, 200 * 1000);
  const polled = n.count('encoder_selection_report');
  t.mock.timers.tick(5000);
  await settle();
  assert.equal(n.count('encoder_selection_report'), polled, 'no polling once the verdicts are in');
  t.mock.timers.reset();
});

test('a retest whose thread never starts probing stops waiting; a refused retest reads as text', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  let retest = null;
  const n = native(Object.assign({}, READY, { encoder_selection_report: ready(100, 'x264'),
    encoder_selection_retest: () => retest }));
  const app = mount(n.env);
  await app.loadEncoderReport();
  await app.retestEncoders();
  for (let i = 0; i < 8; i++) {
    t.mock.timers.tick(1000);
    await settle();
  }
  assert.equal(app.encoderRetesting, false);
  const polled = n.count('encoder_selection_report');
  assert.ok(polled <= 8, 'a bounded wait: ' + polled);

  retest = new Error('is parcacigi: Resource temporarily unavailable');
  await app.retestEncoders();
  assert.equal(app.toasts.at(-1).type, 'error');
  assert.equal(app.toasts.at(-1).title, i18n.t('errors.generic'), 'no raw native text');
  assert.equal(app.encoderRetesting, false);
  t.mock.timers.tick(3000);
  await settle();
  assert.equal(n.count('encoder_selection_report'), polled);
  t.mock.timers.reset();
});
