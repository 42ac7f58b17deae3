// The audio tab of the settings page: its four keys with their defaults, the
// share row's state from the "audio_share" capability, and which rows show.
(function (root) {
  'use strict';

  const QUALITIES = ['low', 'normal', 'high'];

  // The four keys as the page holds them; anything but false counts as true
  // for the two switches that default on.
  function normalize(saved) {
    const s = saved && typeof saved === 'object' ? saved : {};
    return {
      audioShareEnabled: s.audioShareEnabled !== false,
      audioQuality: QUALITIES.includes(s.audioQuality) ? s.audioQuality : 'normal',
      audioMuteLocal: s.audioMuteLocal === true,
      audioPlayIncoming: s.audioPlayIncoming !== false,
    };
  }

  // {show, enabled, reasonKey} of the share row; before the first snapshot
  // the capability counts as available.
  function shareRow(capability) {
    if (!capability || typeof capability !== 'object' || capability.available === true) {
      return { show: true, enabled: true, reasonKey: null };
    }
    if (capability.reason === 'os_version') {
      return { show: true, enabled: false, reasonKey: 'settings.capAudioNeedsMacos13' };
    }
    return { show: false, enabled: false, reasonKey: null };
  }

  // The rows in order, each {id, key, labelKey, descKey, kind}, for these
  // settings and this capability (the snapshot's capabilities.audio_share).
  function rows(settings, capability) {
    const s = normalize(settings);
    const share = shareRow(capability);
    const out = [];
    if (share.show) {
      out.push({ id: 'share', key: 'audioShareEnabled', labelKey: 'settings.audioShare', descKey: 'settings.audioShareDesc',
        kind: 'toggle', enabled: share.enabled, noteKey: share.reasonKey });
    }
    if (share.show && share.enabled && s.audioShareEnabled) {
      out.push({ id: 'quality', key: 'audioQuality', labelKey: 'settings.audioQuality', descKey: 'settings.audioQualityDesc',
        kind: 'select', enabled: true, noteKey: null,
        options: QUALITIES.map((q) => ({ value: q, labelKey: 'settings.audioQuality.' + q })) });
      out.push({ id: 'muteLocal', key: 'audioMuteLocal', labelKey: 'settings.audioMuteLocal',
        descKey: 'settings.audioMuteLocalDesc', kind: 'toggle', enabled: true, noteKey: null });
    }
    out.push({ id: 'playIncoming', key: 'audioPlayIncoming', labelKey: 'settings.audioPlayIncoming',
      descKey: 'settings.audioPlayIncomingDesc', kind: 'toggle', enabled: true, noteKey: null });
    return out;
  }

  const api = { QUALITIES, normalize, shareRow, rows };
  root.TalvenorSettingsAudio = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
