// Keyed reconciliation of rendered lists: records keep their objects, so the
// markup library re-renders only what changed instead of every item.
(function (root) {
  'use strict';

  function sync(target, incoming, key) {
    if (!Array.isArray(target)) throw new TypeError('sync: hedef dizi degil');
    const list = Array.isArray(incoming) ? incoming : [];
    const keyOf = typeof key === 'function' ? key : (r) => (r === null || r === undefined ? undefined : r[key]);
    const stats = { added: 0, removed: 0, written: 0 };
    const byKey = new Map();
    for (const r of target) byKey.set(keyOf(r), r);
    for (let i = 0; i < list.length; i++) {
      const rec = list[i];
      let obj = byKey.get(keyOf(rec));
      if (obj !== undefined && obj !== null && typeof obj === 'object') {
        for (const f of Object.keys(rec)) {
          if (!Object.is(obj[f], rec[f])) {
            obj[f] = rec[f];
            stats.written++;
          }
        }
        byKey.delete(keyOf(rec));
      } else {
        obj = rec;
        stats.added++;
      }
      if (target[i] !== obj) {
        const at = target.indexOf(obj, i + 1);
        if (at >= 0) target.splice(at, 1);
        target.splice(i, 0, obj);
      }
    }
    while (target.length > list.length) {
      target.pop();
      stats.removed++;
    }
    return stats;
  }

  const api = { sync };
  root.TalvenorListSync = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
