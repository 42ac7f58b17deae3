// The page's one escape function and the sanitizer for tip markup. Neither
// touches the document, so both also run outside a browser.
(function (root) {
  'use strict';

  // The single quote is escaped too, so the text is safe in either kind of
  // attribute quotes.
  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  const ALLOWED = new Set(['b', 'strong', 'i', 'em', 'u', 's', 'code', 'small', 'br', 'span', 'p', 'a']);
  const SAFE_HREF = /^(https?:\/\/|mailto:)/i;

  // A tag: "<" or "</", a name, an attribute part that may hold quoted
  // strings with ">" inside, ">".
  const TAG = /<(\/?)([A-Za-z][A-Za-z0-9]*)((?:[^>"']|"[^"]*"|'[^']*')*)>/g;
  const ATTR = /([^\s=/"'>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g;

  function decodeEntities(text) {
    return text.replace(/&(amp|lt|gt|quot|#39|#x27);/g, (m, e) =>
      ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", '#x27': "'" })[e]);
  }

  function hrefOf(attrs) {
    let href = null;
    ATTR.lastIndex = 0;
    for (let m; (m = ATTR.exec(attrs));) {
      if (m[1].toLowerCase() !== 'href') continue;
      const raw = m[2] !== undefined ? m[2] : m[3] !== undefined ? m[3] : m[4] !== undefined ? m[4] : '';
      href = decodeEntities(raw).trim();
    }
    return href !== null && SAFE_HREF.test(href) ? href : null;
  }

  function sanitizeTipHtml(input) {
    const text = input === null || input === undefined ? '' : String(input);
    const open = [];
    let out = '';
    let last = 0;
    TAG.lastIndex = 0;
    for (let m; (m = TAG.exec(text));) {
      out += escapeHtml(text.slice(last, m.index));
      last = TAG.lastIndex;
      const closing = m[1] === '/';
      const name = m[2].toLowerCase();
      if (!ALLOWED.has(name)) continue;
      if (name === 'br') {
        if (!closing) out += '<br>';
        continue;
      }
      if (closing) {
        const at = open.lastIndexOf(name);
        if (at < 0) continue;
        while (open.length > at) out += '</' + open.pop() + '>';
        continue;
      }
      if (name === 'a') {
        const href = hrefOf(m[3]);
        out += href !== null ? '<a href="' + escapeHtml(href) + '" rel="noopener noreferrer">' : '<a>';
      } else {
        out += '<' + name + '>';
      }
      open.push(name);
    }
    out += escapeHtml(text.slice(last));
    while (open.length) out += '</' + open.pop() + '>';
    return out;
  }

  const api = { escapeHtml, sanitizeTipHtml };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else Object.assign(root, api);
})(typeof window !== 'undefined' ? window : globalThis);
