// The rows of the statistics overlay: each rule row's value as text, from the
// host's latest statistics message. Shared with the native viewer.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.hudRows = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // Numeric strings, booleans and null convert; anything not finite is 0.
  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  function field(stats, name) {
    return stats && typeof stats === 'object' ? stats[name] : undefined;
  }

  // The value text of one row, or null when the row is not shown.
  function hudRowValue(row, stats, ctx) {
    const c = ctx || {};
    const n = num(field(stats, row.field));
    switch (row.format) {
      case 'codec':
        return c.codec ? String(c.codec).toUpperCase() : null;
      case 'fixed1':
        return n.toFixed(1);
      case 'kbps':
        return Math.round(n) + ' kbps';
      case 'ms':
        return Math.round(n) + ' ms';
      case 'int':
        return String(Math.round(n) || 0);
      case 'audio':
        if (!c.audioAvailable) return null;
        if (c.audioMuted) return String(c.audioMutedLabel || '');
        return Math.round(num(field(stats, 'audioKbps'))) + ' kbps \u00b7 ' +
          Math.round(num(field(stats, 'audioBufferMs'))) + ' ms';
      default:
        return null;
    }
  }

  // [{label, value}] in the rules' order, rows without a value left out.
  function renderHudRows(rows, stats, ctx) {
    const out = [];
    for (const row of rows || []) {
      const value = hudRowValue(row, stats, ctx);
      if (value !== null) out.push({ label: row.label, value: value });
    }
    return out;
  }

  return Object.freeze({ hudRowValue, renderHudRows });
});
