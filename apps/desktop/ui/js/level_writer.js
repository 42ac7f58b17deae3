// The slider write throttle of the display controls: per key, the first
// movement is written at once, later ones at most once per gap, and the
// last position is always written.
(function (root) {
  'use strict';

  function createLevelWriter(gap, fire, clock, timers) {
    const now = typeof clock === 'function' ? clock : () => Date.now();
    const t = timers || { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h) };
    const slots = new Map();
    function slotOf(key) {
      let s = slots.get(key);
      if (!s) {
        s = { timer: null, pending: null, last: -Infinity };
        slots.set(key, s);
      }
      return s;
    }
    function push(key, level) {
      const s = slotOf(key);
      const at = now();
      if (s.pending === null && at - s.last >= gap) {
        s.last = at;
        fire(key, level);
        return;
      }
      s.pending = level;
      if (s.timer === null) {
        s.timer = t.setTimeout(() => {
          s.timer = null;
          const value = s.pending;
          s.pending = null;
          s.last = now();
          fire(key, value);
        }, Math.max(0, gap - (at - s.last)));
      }
    }
    return { push };
  }

  const api = { createLevelWriter };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  root.TalvenorLevelWriter = api;
})(typeof window !== 'undefined' ? window : globalThis);
