// Whether a key goes to the host as a key press or as typed text, decided at
// once while the key event is handled; and which held-key repeats are sent as
// text directly. Shared with the native viewer.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.keyRule = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // key: {name, ctrl, alt, meta, altGr, viewerOs}; specialKeys: the rules' list.
  function sendsAsKey(key, specialKeys) {
    if (key.meta) return true;
    if (key.ctrl && !key.altGr) return true;
    // On a macOS viewer Option with a key types a character.
    if (key.alt && !key.altGr && key.viewerOs !== 'macos') return true;
    return Array.isArray(specialKeys) && specialKeys.indexOf(key.name) !== -1;
  }

  // The text a repeat sends directly: one code point above U+0020 other than
  // U+007F; otherwise null and the repeat is left to the text input path.
  function repeatedText(character) {
    if (typeof character !== 'string') return null;
    const points = Array.from(character);
    if (points.length !== 1) return null;
    const cp = points[0].codePointAt(0);
    if (cp <= 0x20 || cp === 0x7f) return null;
    return points[0];
  }

  return Object.freeze({ sendsAsKey, repeatedText });
});
