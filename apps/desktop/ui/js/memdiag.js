// Census of the markup library's per-element bookkeeping, for the memory line
// the page writes to the log.
(function (root) {
  'use strict';

  function summary(doc) {
    const d = doc || (typeof document !== 'undefined' ? document : null);
    const c = { el: 0, eff: 0, cl: 0, acl: 0, ds: 0, tpl: 0 };
    const size = (v) => (v instanceof Set || v instanceof Map ? v.size : Array.isArray(v) ? v.length
      : v && typeof v === 'object' ? Object.keys(v).length : 0);
    try {
      for (const el of d.getElementsByTagName('*')) {
        c.el++;
        if (el._x_effects) c.eff += size(el._x_effects);
        if (el._x_cleanups) c.cl += size(el._x_cleanups);
        if (el._x_attributeCleanups) {
          for (const list of Object.values(el._x_attributeCleanups)) c.acl += size(list);
        }
        if (el._x_dataStack) c.ds += size(el._x_dataStack);
        if (el.tagName === 'TEMPLATE') c.tpl++;
      }
    } catch (e) {
      // the counts reached so far stand
    }
    return 'alp{el:' + c.el + ',eff:' + c.eff + ',cl:' + c.cl + ',acl:' + c.acl + ',ds:' + c.ds + ',tpl:' + c.tpl + '}';
  }

  const api = { summary };
  root.TalvenorMemDiag = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
