'use strict';
// The update dialogs and the install overlay: what each "update:state" shows,
// the Install road with its progress and status events, and the failures.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, mount, settle, READY, contract, i18n, escapeHtml } = require('./harness.js');
const { formatBytes } = require('../js/app.js');

test.afterEach(() => contract.assertClean());

async function started(answers) {
  const n = native(Object.assign({}, READY, answers));
  n.env.escapeHtml = escapeHtml;
  const app = mount(n.env);
  await app.init();
  await settle();
  return { n, app };
}
const state = (extra) => Object.assign({ current_version: '1.2.3', notes: null, prompt: true, reason: 'manual',
  status: 'up_to_date', version: null }, extra);

test('each prompted state has its own dialog; unprompted states and automatic results show nothing', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  t.after(() => i18n.setLanguage('tr'));
  const { n, app } = await started({});
  i18n.setLanguage('en');
  for (const s of [state({ prompt: false }), state({ reason: 'auto', status: 'failed' }), state({ reason: 'focus' })]) {
    n.emit('update:state', s);
    assert.equal(app.modal.visible, false, JSON.stringify(s));
  }
  n.emit('update:state', state({ current_version: '<1.2.3>' }));
  assert.equal(app.modal.config.title, 'Talvenor is up to date');
  assert.equal(app.modal.config.body, 'You are using the latest version (&lt;1.2.3&gt;).');
  app.closeModal();
  n.emit('update:state', state({ status: 'failed' }));
  assert.deepEqual([app.modal.config.title, app.modal.config.body], ['Update failed', 'Could not check for updates.']);

  // An available version waits for the open dialog to close.
  n.emit('update:state', state({ reason: 'auto', status: 'available', version: '2.0.0', notes: '**Faster** <b>x</b>' }));
  assert.equal(app.modal.config.kind, 'update_failed');
  app.closeModal();
  t.mock.timers.tick(1);
  const c = app.modal.config;
  assert.equal(c.kind, 'update_available');
  assert.deepEqual([c.title, c.badge], ['Update available', 'Version 2.0.0']);
  assert.ok(c.body.includes('<strong>Faster</strong>') && !c.body.includes('<b>'), c.body);
  assert.deepEqual(c.actions.map((a) => a.label), ['Later', 'Install']);
  app.closeModal();
  n.emit('update:state', state({ reason: 'notification', status: 'available', version: '2.0.0' }));
  assert.equal(app.modal.config.body, 'Talvenor 2.0.0 is ready to download.', 'without notes, the version line');
  t.mock.timers.reset();
});

test('Install opens the overlay, follows the download and the status events, and a failure can be closed', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  t.after(() => i18n.setLanguage('tr'));
  let finish;
  const { n, app } = await started({ install_app_update: () => new Promise((_, reject) => { finish = reject; }) });
  i18n.setLanguage('en');
  n.emit('update:state', state({ status: 'available', version: '2.0.0' }));
  await app.handleModalAction(app.modal.config.actions[1]);
  await settle();
  assert.equal(app.modal.visible, false);
  assert.equal(n.count('install_app_update'), 1);
  const u = app.updateInstall;
  assert.deepEqual([u.visible, u.state, u.downloaded, u.total], [true, 'downloading', 0, 0]);
  assert.equal(app.updateOverlayTitle, 'Downloading…');
  assert.equal(app.updateOverlayAmount, '0 KB');
  n.emit('update-progress', { downloaded: 3 * 1024 * 1024 + 200 * 1024, total: 10 * 1024 * 1024 });
  assert.equal(app.updateOverlayTitle, 'Downloading… 31%');
  assert.equal(app.updateOverlayAmount, '3.2 MB / 10.0 MB (%31)');
  n.emit('update-progress', { downloaded: 5000, total: null });
  assert.equal(app.updatePercent, null, 'no total: no percentage');
  assert.equal(app.updateOverlayAmount, '4 KB');
  n.emit('update-status', 'installing');
  assert.equal(app.updateOverlayTitle, 'Installing…');
  app.closeUpdateOverlay();
  assert.equal(app.updateInstall.visible, true, 'only a failure can be closed');
  await app.installUpdate();
  assert.equal(n.count('install_app_update'), 1, 'one install at a time');

  finish('update_install_failed: signature mismatch');
  await settle();
  assert.deepEqual([app.updateInstall.state, app.updateInstall.message], ['failed', 'The update could not be installed. Try again later.']);
  assert.equal(app.updateOverlayTitle, 'Update failed');
  n.emit('update-status', 'restarting');
  assert.equal(app.updateInstall.state, 'failed', 'a late event does not reopen the attempt');
  app.closeUpdateOverlay();
  assert.equal(app.updateInstall.visible, false);
  t.mock.timers.reset();
});

test('the failure texts follow the error\'s beginning; byte amounts', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  t.after(() => i18n.setLanguage('tr'));
  let error = '';
  const { app } = await started({ install_app_update: () => new Error(error) });
  i18n.setLanguage('en');
  for (const [e, key] of [['no_update_available', 'update.error.noUpdate'], ['update_check_failed: 500', 'update.checkFailedBody'],
    ['updater_init_failed: key', 'update.checkFailedBody'], ['update_install_failed: disk', 'update.failedBody'],
    ['internal_error', 'update.failedBody']]) {
    error = e;
    await app.installUpdate();
    assert.equal(app.updateInstall.message, i18n.t(key), e);
    app.closeUpdateOverlay();
  }
  assert.deepEqual([0, -5, 1, 1023, 1024, 1536, 1024 * 1024, 5.25 * 1024 ** 3, 3 * 1024 ** 4].map(formatBytes),
    ['0 KB', '0 KB', '1 B', '1023 B', '1 KB', '1 KB', '1.0 MB', '5.3 GB', '3072.0 GB']);
  t.mock.timers.reset();
});
