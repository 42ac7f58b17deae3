// The application configuration the cloud sends, as the pages read it: the
// account's overrides first, then the configuration; its addresses and the
// ranges of the screen settings; whether the Modules page is offered.
(function (root) {
  'use strict';

  function storeUiEnabledValue(v) {
    return v === 'true' || v === '1' || v === 1 || v === true;
  }

  function create() {
    return {
      _lastConfig: null,
      privacyUrl: '', termsUrl: '', helpUrl: '', downloadUrl: '',
      qualityMin: 5, qualityMax: 100, qualityDefault: 60, fpsMin: 5, fpsMax: 120, fpsDefault: 60,
      get storeUiEnabled() {
        return storeUiEnabledValue(this.effectiveConfig('store_ui_desktop'));
      },
      effectiveConfig(key) {
        const o = this.user && this.user.config_overrides;
        if (o && !Array.isArray(o) && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, key)) return o[key];
        if (this._lastConfig && Object.prototype.hasOwnProperty.call(this._lastConfig, key)) return this._lastConfig[key];
        return undefined;
      },
      applyAppConfigUi(config) {
        if (!config) return;
        this._lastConfig = config;
        for (const [k, src] of [['privacyUrl', 'privacy_url'], ['termsUrl', 'terms_url'], ['helpUrl', 'help_url'],
          ['downloadUrl', 'download_url']]) {
          if (typeof config[src] === 'string') this[k] = config[src];
        }
      },
    };
  }

  const api = { create, storeUiEnabledValue };
  root.TalvenorConfig = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
