// The toolbar's icons, from the page's own icon set.
(function () {
  'use strict';
  if (typeof window.icon !== 'function') return;
  for (const el of document.querySelectorAll('[data-icon]')) el.innerHTML = window.icon(el.dataset.icon);
})();
