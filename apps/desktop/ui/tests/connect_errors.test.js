'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { connectErrorCode, connectErrorInfo, connectErrorViewerInfo } = require('../js/connect_errors.js');

test('error code: the snake-case head of a text, never a script message', () => {
  const cases = [
    ['window_open_failed: no display', 'window_open_failed'],
    ['  connection_timeout  ', 'connection_timeout'],
    ['rejected', 'rejected'],
    ['Some Error: x', ''],
    ['not-a-code', ''],
    ['', ''],
    [undefined, ''],
    [null, ''],
    [{ message: 'cancelled' }, 'cancelled'],
    [{ message: 'no_response: late' }, 'no_response'],
    [{ message: 'undefined' }, ''],  // a script error's one word is not one of ours
    [new TypeError('foo'), ''],
    ['some_unknown_code', 'some_unknown_code'],
  ];
  for (const [raw, want] of cases) assert.equal(connectErrorCode(raw), want, JSON.stringify(raw));
});

test('error info: silent cancel, mapped keys, unknown codes', () => {
  assert.deepEqual(connectErrorInfo('cancelled'), { silent: true, code: 'cancelled' });
  assert.deepEqual(connectErrorInfo('max_connections_reached'),
                   { silent: false, key: 'toast.connectionRejected', viewer: 'maxConnections', code: 'max_connections_reached' });
  assert.deepEqual(connectErrorInfo('vpn_denied'), { silent: false, key: 'toast.vpnRejected', viewer: null, code: 'vpn_denied' });
  assert.deepEqual(connectErrorInfo('boom'), { silent: false, key: null, viewer: null, code: 'boom' });
});

test('viewer overlay: the pair of its error, else the generic one with or without the code', () => {
  assert.deepEqual(connectErrorViewerInfo('signaling_error'),
                   { titleKey: 'viewer.error.signaling.title', descKey: 'viewer.error.signaling.desc', params: null });
  assert.deepEqual(connectErrorViewerInfo('window_open_failed: x'),
                   { titleKey: 'viewer.error.generic.title', descKey: 'viewer.error.generic.descCode',
                     params: { code: 'window_open_failed' } });
  assert.deepEqual(connectErrorViewerInfo(new Error('boom')),
                   { titleKey: 'viewer.error.generic.title', descKey: 'viewer.error.generic.desc', params: null });
});
