// The viewer page's texts come from the shared translation table (js/i18n.js,
// loaded before this script); placeholders in braces.
(function (root, factory) {
  const shared = typeof module === 'object' && module.exports ? require('../i18n.js') : root.TalvenorI18n;
  const api = factory(shared);
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.viewerTexts = api;
})(typeof self !== 'undefined' ? self : this, function (shared) {
  'use strict';

  function t(key, params) { return shared ? shared.t(key, params) : String(key); }
  function setLanguage(lang) { if (shared) shared.setLanguage(lang); }

  return Object.freeze({ t, setLanguage });
});
