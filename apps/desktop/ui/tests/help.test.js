'use strict';
// The help page's tickets on the whole page component over a scripted native
// side held to the command declaration: the form's own checks, what a submit
// sends, the conversation and its reply, and the ticket errors' texts.
const test = require('node:test');
const assert = require('node:assert/strict');
const contract = require('./contract.js');
const listSync = require('../js/list_sync.js');
const { escapeHtml } = require('../js/safe_html.js');
const i18n = require('../js/i18n.js');
const { createApp } = require('../js/app.js');
const help = require('../js/help.js');

test.afterEach(() => contract.assertClean());
globalThis.TalvenorApi = contract.apiModule();

const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

function page(answers) {
  const calls = [];
  const env = {
    invoke: contract.invoke(answers, (cmd, args) => calls.push([cmd, args])),
    listen: () => Promise.resolve(() => {}),
    storage: null, listSync, escapeHtml, t: i18n.t, hasText: i18n.has, setLanguage: i18n.setLanguage,
    console: { log() {}, warn() {}, error() {} },
  };
  env.api = contract.bindApi(env.invoke);
  const app = createApp(env);
  const toasts = [];
  app.showToast = (title, type, message) => toasts.push({ title, type, message });
  const of = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  return { app, of, toasts };
}

const BUG = { key: 'bug', label: 'Bug', wants_diag: true, fields: [
  { key: 'subject', label: 'Subject', type: 'text', required: true, max_length: 10 },
  { key: 'contact', label: 'Contact', type: 'email' },
  { key: 'area', label: 'Area', type: 'select', options: [{ value: 'a', label: 'A' }] },
  { key: 'message', label: 'Message', type: 'textarea', required: true },
] };
const QUESTION = { key: 'question', label: 'Question', wants_diag: false, fields: [BUG.fields[0]] };

test('the form checks its fields before anything is sent', () => {
  const cases = [
    [{}, '', { subject: 'help.requiredField', message: 'help.requiredField' }],
    [{ subject: '   ', message: 'm' }, '', { subject: 'help.requiredField' }],
    [{ subject: '0123456789', message: 'm' }, '', {}],
    [{ subject: '01234567890', message: 'm' }, '', { subject: 'help.tooLong' }],
    [{ subject: 'çğüşöıİ', message: 'm' }, '', {}],
    [{ subject: 's', message: 'm', contact: 'nobody' }, '', { contact: 'help.invalidEmail' }],
    [{ subject: 's', message: 'm' }, 'not-an-address', { __email: 'help.invalidEmail' }],
    [{ subject: 's', message: 'm' }, 'ada@example.test', {}],
  ];
  for (const [values, email, want] of cases) {
    const got = help.ticketProblems(BUG, values, email);
    assert.deepEqual(Object.fromEntries(Object.entries(got).map(([k, v]) => [k, v[0]])), want, JSON.stringify(values));
  }
  assert.deepEqual(help.ticketProblems(BUG, { subject: '01234567890', message: 'm' }).subject[1], { max: 10 });
  assert.deepEqual(help.ticketFormData(BUG, { subject: ' s ', area: '', message: 'm\n', other: 'x' }),
    { subject: 's', message: 'm' });
});

test('a new ticket: topics, the preview, the checks, what is sent, and the list after', async () => {
  let listed = [];
  const p = page({
    ticket_categories: { categories: [BUG, QUESTION, { label: 'no key' }] },
    ticket_diag_preview: '===== talvenor.log (kuyruk) =====\nline [GIZLENDI]\n',
    ticket_submit: (a) => { listed = [{ id: 7, summary: a.formData.subject, unread: false, time_key: '__just_now__' }]; return { id: 7 }; },
    ticket_list: () => ({ tickets: listed, unread: 0 }),
  });
  const { app } = p;
  await app.openTicketForm();
  assert.equal(app.helpView, 'form');
  assert.deepEqual(app.ticketCategories.map((c) => c.key), ['bug', 'question'], 'a topic without a key is left out');
  app.pickTicketCategory('bug');
  assert.equal(app.helpView, 'fill');
  assert.equal(app.ticketWantsDiag, true);
  await app.toggleTicketDiag();
  assert.match(app.ticketDiagText, /\[GIZLENDI\]/);

  await app.submitTicket();
  assert.equal(p.of('ticket_submit').length, 0, 'empty required fields send nothing');
  assert.equal(app.ticketFieldError('subject'), i18n.t('help.requiredField'));
  app.ticketInput('subject');
  assert.equal(app.ticketFieldError('subject'), '', 'a field being corrected drops its old problem');
  assert.equal(app.ticketFieldError('message'), i18n.t('help.requiredField'), 'the others keep theirs');

  Object.assign(app.ticketValues, { subject: 'No picture', message: 'Black screen' });
  app.ticketEmail = 'ada@example.test';
  await app.submitTicket();
  assert.deepEqual(p.of('ticket_submit'), [{ categoryKey: 'bug', formData: { subject: 'No picture', message: 'Black screen' },
    includeDiag: true, email: 'ada@example.test' }]);
  assert.equal(app.helpView, 'home');
  assert.deepEqual(app.tickets.map((t) => t.id), [7]);
  assert.equal(p.toasts.at(-1).title, i18n.t('help.created'));

  // A signed-in user sends no address; a topic without diagnostics never attaches them; switched off, neither.
  app.user.loggedIn = true;
  for (const [key, on] of [['question', true], ['bug', false]]) {
    app.pickTicketCategory(key);
    app.ticketIncludeDiag = on;
    app.ticketEmail = 'left@example.test';
    Object.assign(app.ticketValues, { subject: 'S', message: 'M' });
    await app.submitTicket();
    const sent = p.of('ticket_submit').at(-1);
    assert.equal(sent.includeDiag, false, key);
    assert.equal('email' in sent, false, key);
  }
  assert.deepEqual(p.of('ticket_submit').at(-2).formData, { subject: 'S' }, 'only the topic\'s own fields');
});

test('a refused ticket stays in the form with the cloud\'s reason in the user\'s words', async () => {
  for (const [code, key] of [['too_many_requests', 'help.err.too_many_requests'], ['network', 'help.err.network'],
    ['something_new', 'help.err.generic']]) {
    const p = page({ ticket_categories: { categories: [QUESTION] }, ticket_submit: new Error(code) });
    await p.app.openTicketForm();
    p.app.pickTicketCategory('question');
    p.app.ticketValues.subject = 'S';
    await p.app.submitTicket();
    assert.equal(p.app.helpView, 'fill');
    assert.equal(p.app.ticketValues.subject, 'S', 'nothing typed is lost');
    assert.deepEqual(p.toasts.at(-1), { title: i18n.t('help.createFailedTitle'), type: 'error', message: i18n.t(key) });
  }
  const p = page({ ticket_categories: new Error('network') });
  await p.app.openTicketForm();
  assert.equal(p.app.ticketCatsError, i18n.t('help.err.network'));
});

test('the conversation shows the ticket, sends a trimmed reply once, and reads it again', async () => {
  let messages = [{ from: 'user', message: 'Black screen' }, { from: 'support', message: 'Which version?' }];
  let status = 'answered';
  const p = page({
    ticket_list: { tickets: [], unread: 0 },
    ticket_detail: (a) => ({ ticket: { id: a.id, summary: 'No picture', status, messages } }),
    ticket_reply: (a) => (status === 'closed' ? new Error('ticket_closed')
      : (messages = messages.concat([{ from: 'user', message: a.message }]), {})),
  });
  const { app } = p;
  await app.showTicket(9);
  assert.equal(app.currentPage, 'help');
  assert.equal(app.helpView, 'detail');
  assert.equal(app.ticketDetail.summary, 'No picture', 'the answer\'s "ticket" is the ticket');
  assert.equal(app.ticketMessages.length, 2);

  app.ticketReplyText = '   ';
  await app.sendTicketReply();
  assert.equal(p.of('ticket_reply').length, 0, 'a blank reply sends nothing');
  app.ticketReplyText = '  1.4.2 \n';
  await app.sendTicketReply();
  assert.deepEqual(p.of('ticket_reply'), [{ id: 9, message: '1.4.2' }]);
  assert.equal(app.ticketReplyText, '');
  assert.equal(app.ticketMessages.at(-1).message, '1.4.2');

  status = 'closed';
  app.ticketReplyText = 'again';
  await app.sendTicketReply();
  assert.equal(app.ticketReplyText, 'again', 'a refused reply keeps its text');
  assert.equal(p.toasts.at(-1).message, i18n.t('help.err.ticket_closed'));

  app.helpBack();
  await settle();
  assert.equal(app.helpView, 'home');
  assert.equal(app.ticketDetail, null);
  assert.equal(p.of('ticket_list').length > 0, true);
});
