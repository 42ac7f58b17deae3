// The x-partial directive: mounts a copy of a shared template where it is
// used, with the state of that place.
(function (root) {
  'use strict';

  function mountPartial(el, id, doc, Alpine) {
    const tpl = doc.getElementById(id);
    if (!tpl || !tpl.content) throw new Error('x-partial: sablon yok: ' + id);
    const copy = tpl.content.cloneNode(true);
    const nodes = Array.from(copy.children);
    el.appendChild(copy);
    if (Alpine && typeof Alpine.initTree === 'function') {
      for (const n of nodes) Alpine.initTree(n);
    }
    return nodes;
  }

  root.TalvenorPartial = { mountPartial };
  if (typeof document !== 'undefined') {
    document.addEventListener('alpine:init', () => {
      root.Alpine.directive('partial', (el, { expression }) => {
        // The library walks the appended copy itself, with this element's scope.
        mountPartial(el, expression, document, null);
      });
    });
  }
  if (typeof module === 'object' && module.exports) module.exports = { mountPartial };
})(typeof window !== 'undefined' ? window : globalThis);
