'use strict';
// The command declaration and what the pages get from it: the generated
// command module, and the tests' native side that holds pages to it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const contract = require('./contract.js');

const ROOT = path.join(__dirname, '..', '..', '..', '..');

function generatedApi() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-api-'));
  execFileSync(process.execPath, [path.join(ROOT, 'tools/contract/generate.js'), path.join(ROOT, 'apps/desktop/contract'),
    path.join(dir, 'table.cpp'), path.join(dir, 'api.js'), path.join(dir, 'declared.h')]);
  const table = fs.readFileSync(path.join(dir, 'table.cpp'), 'utf8');
  const header = fs.readFileSync(path.join(dir, 'declared.h'), 'utf8');
  fs.rmSync(dir, { recursive: true, force: true });
  return { api: contract.apiModule(), table, header };
}

test('declaration: every command once, with its way of running, windows and members', () => {
  const names = Object.keys(contract.decl.commands);
  assert.equal(names.length, 117);
  const modes = names.map((n) => contract.decl.commands[n].mode);
  assert.equal(modes.filter((m) => m === 'sync').length + modes.filter((m) => m === 'task').length, 117);
  assert.equal(contract.decl.commands.viewer_send.mode, 'sync', 'page input reaches the host in order');
  assert.ok(contract.decl.commands.get_settings.windows.includes('viewer'));
  assert.ok(!contract.decl.commands.api_request.windows.includes('viewer'), 'a viewer page never reaches the cloud proxy');
  assert.deepEqual(Object.keys(contract.decl.commands.audit_get_filtered.args), ['uuid', 'op?', 'kind?', 'since?']);
});

test('generated module: a method per command, refusing members the command does not declare', async () => {
  const { api, table, header } = generatedApi();
  const calls = [];
  const bound = api.bind((cmd, args) => { calls.push([cmd, args]); return Promise.resolve(null); });
  assert.equal(Object.keys(api.methods).length, 117);
  for (const n of Object.keys(contract.decl.commands)) assert.ok(table.includes(`{"${n}", Mode::`), n);
  // The registrations' header: a member per declared command and no other.
  const members = [...header.matchAll(/^  struct (\w+) \{$/gm)].map((m) => m[1]);
  assert.deepEqual(members, Object.keys(contract.decl.commands).sort());
  assert.ok(header.includes('static constexpr std::array<contract::Arg, 2> args{{{"deviceId", ArgKind::string, false}, ' +
    '{"newName", ArgKind::string, false}}};'), 'rename_device reads its two texts in declared order');
  await bound.auditGet({ uuid: 'd1' });
  await bound.getSettings();
  await bound.moduleInstall({ key: 'vpn' });
  assert.deepEqual(calls, [['audit_get', { uuid: 'd1' }], ['get_settings', {}], ['module_install', { key: 'vpn' }]]);
  await assert.rejects(bound.auditGet({ uuid: 'd1', UUID: 'x' }), /undeclared_argument: audit_get.UUID/);
  await assert.rejects(bound.auditGet({}), /missing_argument: audit_get.uuid/);
  await assert.rejects(bound.auditGet('d1'), /invalid_arguments/);
  assert.equal(calls.length, 3, 'a refused call never leaves the page');
});

test('native side of the tests: answers completed and checked, undeclared reads caught even when swallowed', () => {
  const rows = contract.answer('check_permissions', [{ id: 'files', state: 'denied' }]);
  assert.equal(rows[0].state, 'denied');
  assert.equal(rows[0].requestable, false, 'a member the test left out comes from the declared type');
  assert.equal(rows[0].items, undefined, 'a declared optional member may be absent');
  try { void rows[0].granted; } catch (e) { /* a page that swallows it is still caught */ }
  assert.throws(() => contract.answer('get_pin', { pin: '1', remaining: 3 }), /not declared/);
  assert.throws(() => contract.answer('encoder_selection_report', { status: 'busy', families: [] }), /none of/);
  contract.call('hotkey_window_key', { code: 'KeyA', ctrl: false, alt: false, shift: false, meta: false });
  contract.call('no_such_command', {});
  contract.call('module_install', { key: 'vpn', confirmationTicket: null });
  const found = contract.violations.splice(0);
  assert.equal(found.length, 5);
  assert.match(found[0], /reads check_permissions\[0\]\.granted/);
  assert.match(found[3], /hotkey_window_key arguments.code/);
  assert.match(found[4], /no_such_command, which is not declared/);
  // Objects whose members the cloud decides stay open.
  const sessions = contract.answer('api_request', { data: { sessions: [] }, status: 200 });
  assert.deepEqual(sessions.data.sessions, []);
});


test('tagged variants: a module setting, a remedy or a table cell is read as the variant its tag names', () => {
  const d = contract.answer('module_descriptor', {
    key: 'vpn',
    health: { checks: [{ code: 'helper', ok: false, remedy: { type: 'userAction', page: 'polkit' } }] },
    settings: [{ key: 'port', kind: 'number', min: 1, max: null, section: null, value: 5, enabled: true },
      { key: 'mode', kind: 'select', options: ['a', 'b'], section: null, value: 'a', enabled: true }],
    settingsPlacement: { mode: 'modulesGroup' },
    table: { columns: [], rows: [{ id: 'r', cells: [{ cell: 'badge', code: 'up', tone: 'ok' }] }], emptyCode: 'none' },
  });
  assert.equal(d.health.checks[0].remedy.page, 'polkit');
  assert.equal(d.settings[0].min, 1);
  assert.deepEqual([...d.settings[1].options], ['a', 'b']);
  assert.equal(d.table.rows[0].cells[0].tone, 'ok');
  const misses = [() => d.settings[0].options, () => d.settings[1].min, () => d.settingsPlacement.after,
    () => d.table.rows[0].cells[0].value];
  for (const read of misses) assert.throws(read, /does not declare/);
  contract.violations.splice(0);
  assert.throws(() => contract.answer('module_descriptor', { key: 'vpn', settingsPlacement: { mode: 'side' } }), /none of/);
  assert.throws(() => contract.answer('get_server_status', { tray: { color: null, icon: null, badges: [{ module: 1, code: 'x' }], info: [] } }),
    /badges\[0\]\.module: number 1 is not string/);
  assert.throws(() => contract.answer('encoder_selection_report', { status: 'ready', families: [{ family: 'h264', recommended: null,
    candidates: [{ id: 'x264', status: 'usable', measure: { opened: 'yes' } }] }] }), /none of/);
  contract.violations.splice(0);
});
test('pages: every command reached through the generated module, loaded before the scripts that use it', () => {
  const ui = path.join(ROOT, 'apps/desktop/ui');
  const names = Object.keys(contract.decl.commands);
  const quoted = new RegExp(`['"\`](${names.join('|')})['"\`]`);
  const files = [...fs.readdirSync(path.join(ui, 'js')).filter((f) => f.endsWith('.js')).map((f) => 'js/' + f),
    ...fs.readdirSync(path.join(ui, 'js/viewer')).filter((f) => f.endsWith('.js')).map((f) => 'js/viewer/' + f),
    ...fs.readdirSync(ui).filter((f) => f.endsWith('.html'))].filter((f) => fs.existsSync(path.join(ui, f)));
  const literals = [];
  for (const f of files) {
    fs.readFileSync(path.join(ui, f), 'utf8').split('\n').forEach((line, i) => {
      const m = quoted.exec(line);
      if (m) literals.push(`${f}:${i + 1}: ${m[1]}`);
    });
  }
  assert.deepEqual(literals, [], 'a command named by hand in a page');

  for (const page of fs.readdirSync(ui).filter((f) => f.endsWith('.html'))) {
    const html = fs.readFileSync(path.join(ui, page), 'utf8');
    const scripts = [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
    const users = scripts.filter((s) => fs.existsSync(path.join(ui, s)) &&
      fs.readFileSync(path.join(ui, s), 'utf8').includes('TalvenorApi'));
    const inline = /<script>(?:(?!<\/script>)[\s\S])*TalvenorApi/.test(html);
    if (!users.length && !inline) continue;
    const at = scripts.indexOf('js/api.js');
    assert.ok(at >= 0, `${page} loads /js/api.js`);
    for (const s of users) assert.ok(scripts.indexOf(s) > at, `${page}: ${s} after /js/api.js`);
  }
});
