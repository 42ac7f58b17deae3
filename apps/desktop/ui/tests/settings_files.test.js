'use strict';
// The file-manager and clipboard tabs: how a stored record reads, what the
// list editors add, the file manager's one debounced save of the whole
// record, its reset, and the clipboard's clamp.
const test = require('node:test');
const assert = require('node:assert/strict');
const files = require('../js/settings-files.js');
const contract = require('./contract.js');

// Every test's calls and reads are held to the command declaration.
test.afterEach(() => contract.assertClean());
// The page loads the generated command module before its components.
globalThis.TalvenorApi = contract.apiModule();

function tab(answers) {
  const calls = [];
  const env = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      contract.call(cmd, args);
      const a = typeof answers[cmd] === 'function' ? answers[cmd](args) : answers[cmd];
      try {
        return Promise.resolve(contract.answer(cmd, a === undefined ? null : a));
      } catch (e) {
        return Promise.reject(e.message);
      }
    },
    console: { warn() {} },
  };
  const host = Object.assign({ fmConfig: null, clipConfig: null, t: (k) => k, modal: null,
    showModal(c) { this.modal = c; }, closeModal() { this.modal = null; } }, files.create(env));
  return { host, calls, of: (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]) };
}

test('reading: defaults for what is missing or wrong, switches on unless false, unknown members kept', () => {
  const v = files.fmView({ enabled: 0, roots: 'x', denylist: ['/a', 3], search: { excludedExtensions: ['log'] }, extra: 1 });
  assert.equal(v.enabled, true);
  assert.equal(v.allowUpload, true);
  assert.deepEqual(v.roots, []);
  assert.deepEqual(v.denylist, ['/a']);
  assert.equal(v.deleteMode, 'trash');
  assert.equal(v.accessScope, 'restricted');
  assert.deepEqual(v.search.excludedDirs, files.DEFAULT_DIRS);
  assert.deepEqual(v.search.excludedExtensions, ['log']);
  assert.equal(v.extra, 1);
  assert.equal(files.fmView({ enabled: false, showExternalDisks: false }).showExternalDisks, false);

  const c = files.clipView({ enabled: false, historyLimit: 1000, includeImages: false });
  assert.deepEqual([c.enabled, c.historyLimit, c.ownDevicesOnly, c.shareHistory, c.includeImages], [false, 50, false, true, false]);
  assert.equal(files.clipView({ historyLimit: 0 }).historyLimit, 5);
  assert.equal(files.clipView(null).historyLimit, 25);
});

test('list editors: trimmed, no doubles, extensions without dots in lower case', () => {
  const cases = [
    [files.addDir, ['vendor'], '  build ', ['vendor', 'build']],
    [files.addDir, ['vendor'], 'vendor', null],
    [files.addDir, [], '   ', null],
    [files.addExt, ['log'], ' ..TMP ', ['log', 'tmp']],
    [files.addExt, ['log'], '.LOG', null],
    [files.addExt, [], '...', null],
  ];
  for (const [fn, list, text, want] of cases) assert.deepEqual(fn(list, text), want, fn.name + ' ' + JSON.stringify(text));
});

test('the file manager saves its whole record once, 400 ms after the last change; a reset reloads it', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const stored = { enabled: true, roots: ['/srv'], deleteMode: 'trash', search: {} };
  const p = tab({ fm_config_get: () => stored, 'plugin:dialog|open': '/data', fm_config_reset: null });
  await p.host.loadFmConfig();
  p.host.fmSet('deleteMode', 'permanent');
  t.mock.timers.tick(300);
  p.host.fmSet('allowUpload', false);
  p.host.fmExtInput = '.CSV';
  p.host.fmAddExt();
  await p.host.fmAddFolder('roots');
  await p.host.fmAddFolder('roots');
  t.mock.timers.tick(399);
  assert.deepEqual(p.of('fm_config_set'), []);
  t.mock.timers.tick(1);
  await Promise.resolve();
  const saved = p.of('fm_config_set');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].config.deleteMode, 'permanent');
  assert.equal(saved[0].config.allowUpload, false);
  assert.deepEqual(saved[0].config.roots, ['/srv', '/data'], 'a picked folder is added once');
  assert.deepEqual(saved[0].config.search.excludedExtensions, ['csv']);
  assert.equal(p.host.fmExtInput, '');

  p.host.fmSet('deleteMode', 'device');
  p.host.fmConfirmReset();
  await p.host.modal.actions[1].action();
  t.mock.timers.tick(1000);
  assert.equal(p.of('fm_config_set').length, 1, 'the reset drops a save still waiting');
  assert.equal(p.of('fm_config_reset').length, 1);
  assert.equal(p.host.fmConfig.deleteMode, 'trash', 'reloaded through fm_config_get');
});

test('the clipboard stores each change at once, with the limit clamped', async () => {
  const p = tab({ clipboard_config_get: { enabled: true, historyLimit: 25 } });
  await p.host.loadClipConfig();
  await p.host.clipSet('historyLimit', '900');
  await p.host.clipSet('ownDevicesOnly', true);
  const sent = p.of('clipboard_config_set');
  assert.equal(sent.length, 2);
  assert.equal(sent[0].config.historyLimit, 50);
  assert.equal(sent[1].config.ownDevicesOnly, true);
});
