'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const audio = require('../js/settings-audio.js');

const ids = (rows) => rows.map((r) => r.id);

test('audio tab: rows follow the capability and the share switch', () => {
  const all = ['share', 'quality', 'muteLocal', 'playIncoming'];
  assert.deepEqual(ids(audio.rows({}, undefined)), all);
  assert.deepEqual(ids(audio.rows({}, { available: true, reason: null })), all);
  const greyed = audio.rows({}, { available: false, reason: 'os_version' });
  assert.deepEqual(ids(greyed), ['share', 'playIncoming']);
  assert.equal(greyed[0].enabled, false);
  assert.equal(greyed[0].noteKey, 'settings.capAudioNeedsMacos13');
  assert.deepEqual(ids(audio.rows({}, { available: false, reason: 'other' })), ['playIncoming']);
  assert.deepEqual(ids(audio.rows({ audioShareEnabled: false }, null)), ['share', 'playIncoming']);
});

test('audio tab: missing or odd saved values take the defaults', () => {
  assert.deepEqual(audio.normalize({}), {
    audioShareEnabled: true, audioQuality: 'normal', audioMuteLocal: false, audioPlayIncoming: true,
  });
  assert.deepEqual(audio.normalize({ audioShareEnabled: 'no', audioQuality: 'ultra', audioMuteLocal: 'yes',
    audioPlayIncoming: false }), {
    audioShareEnabled: true, audioQuality: 'normal', audioMuteLocal: false, audioPlayIncoming: false,
  });
  const quality = audio.rows({ audioQuality: 'high' }, null)[1];
  assert.deepEqual(quality.options.map((o) => o.value), ['low', 'normal', 'high']);
});
