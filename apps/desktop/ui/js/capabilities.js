// What this machine can do, as the program reports it: the settings rows
// that depend on it (audio sharing, Wake-on-LAN) read the record here.
(function (root) {
  'use strict';

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);

    return {
      caps: null,
      capabilityShown(name) { return !!(this.caps && this.caps[name]); },
      audioRows() {
        const rules = env.settingsAudio || (typeof module === 'object' && module.exports ? require('./settings-audio.js') : null);
        return rules ? rules.rows(this.settings, this.caps && this.caps.audio_share) : [];
      },
      wakeDescription() {
        const w = this.caps && this.caps.wake_on_lan;
        if (!w) return '';
        if (w.ready) return this.t(w.powerOn ? 'settings.wakeOnLan.readyPowerOn' : 'settings.wakeOnLan.ready');
        return this.t('settings.wakeOnLan.' + (w.reason || 'unknown'));
      },
      async refreshWakeRow() {
        const d = env.doc;
        if (!d || d.visibilityState !== 'visible') return;
        if (this.currentPage !== 'settings' || this.settingsTab !== 'network') return;
        try {
          const wake = await commands.wakeCapability();
          this.caps = Object.assign({}, this.caps || {}, { wake_on_lan: wake });
        } catch (e) { /* the row keeps what it showed */ }
      },
    };
  }

  const api = { create };
  root.TalvenorCapabilities = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
