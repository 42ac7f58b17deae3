// What the user reads for an error a command answered, in the pages'
// language: the connect texts for the connect codes, the errors table for
// every other code, the general text for anything unknown; never the code.
(function (root) {
  'use strict';

  function textOf(e) {
    if (e === null || e === undefined) return '';
    if (typeof e === 'string') return e;
    if (typeof e === 'object' && typeof e.code === 'string') return e.code;
    if (typeof e === 'object' && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The snake-case head before any colon ("window_open_failed: …" gives
  // "window_open_failed"), else the empty text.
  function errorCodeOf(e) {
    const head = textOf(e).split(':')[0].trim();
    return /^[a-z][a-z0-9_]*$/.test(head) ? head : '';
  }

  // Outside a page (node) the connect table is a module of its own.
  function connectMap() {
    if (typeof module === 'object' && module.exports) return require('./connect_errors.js').connectErrorInfo;
    return null;
  }

  // deps: {t, has, connectErrorInfo}; the loaded scripts when left out.
  function errorMessage(e, deps) {
    const d = deps || {};
    const i18n = root.TalvenorI18n;
    const t = d.t || (i18n ? i18n.t : (k) => k);
    const has = d.has || (i18n ? i18n.has : () => false);
    const info = d.connectErrorInfo || root.connectErrorInfo || connectMap();
    const code = errorCodeOf(e);
    if (!code) return t('errors.generic');
    const connect = info ? info(code) : null;
    if (connect && connect.key && has(connect.key)) return t(connect.key);
    if (has('errors.' + code)) return t('errors.' + code);
    return t('errors.generic');
  }

  const api = { errorCodeOf, errorMessage };
  root.TalvenorErrorText = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
