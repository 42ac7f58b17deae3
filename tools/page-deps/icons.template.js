// The inline icon set and the device and platform helpers built on it.
// Generated at build time: the path data come from the line-icon package.
(function (root) {
  'use strict';
  const PATHS = /*@ICON_PATHS@*/{};

  // Drawn by us for the marks inside small circles.
  const MARKS = {
    bangMark: '<path d="M12 6v7"/><path d="M12 17.5h.01"/>',
    infoMark: '<path d="M12 6.5h.01"/><path d="M12 11v7"/>',
  };
  // Speaker glyphs sit left of centre in their box.
  const SHIFTED = new Set(['volume1']);

  function svg(body, viewBox, width) {
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="' + viewBox + '" fill="none" stroke="currentColor"' +
      ' stroke-width="' + width + '" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      body + '</svg>';
  }

  const icons = {};
  for (const name of Object.keys(PATHS)) {
    icons[name] = svg(PATHS[name], SHIFTED.has(name) ? '-2 0 24 24' : '0 0 24 24', 2);
  }
  for (const name of Object.keys(MARKS)) icons[name] = svg(MARKS[name], '0 0 24 24', 2.75);
  Object.freeze(icons);

  function icon(name) {
    return Object.prototype.hasOwnProperty.call(icons, name) ? icons[name] : '';
  }

  function deviceIcon(type) {
    if (type === 'phone') return 'smartphone';
    if (type === 'tablet') return 'tablet';
    if (type === 'laptop') return 'laptop';
    return 'monitor';
  }

  function resolveDeviceIcon(os, type) {
    if (os === 'macos' || os === 'windows' || os === 'linux') return 'monitor';
    if (os === 'ios' || os === 'android') return 'smartphone';
    const t = String(type || '').toLowerCase();
    if (t === 'mobile') return 'smartphone';
    return 'monitor';
  }

  // Small Windows marks have drawings of their own laid on whole pixels.
  function osBadgeSrc(os, size) {
    if (os === 'ios' || os === 'macos') return 'assets/apple.svg';
    if (os === 'android') return 'assets/android.svg';
    if (os === 'windows') {
      return Number.isInteger(size) && size >= 10 && size <= 15 ? 'assets/windows-' + size + '.svg'
                                                                 : 'assets/windows.svg';
    }
    if (os === 'linux') return 'assets/linux.svg';
    return null;
  }

  function signalStrength(rttMs) {
    if (rttMs === null || rttMs === undefined || typeof rttMs !== 'number' || Number.isNaN(rttMs)) return 0;
    if (rttMs < 150) return 3;
    if (rttMs < 400) return 2;
    return 1;
  }

  const OS_NAMES = { macos: 'macOS', windows: 'Windows', linux: 'Linux', ios: 'iOS', android: 'Android' };
  function formatOsName(os) {
    return Object.prototype.hasOwnProperty.call(OS_NAMES, os) ? OS_NAMES[os] : os;
  }

  const api = { icons, icon, deviceIcon, resolveDeviceIcon, osBadgeSrc, signalStrength, formatOsName };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else Object.assign(root, api);
})(typeof window !== 'undefined' ? window : globalThis);
