// The Markdown subset of dialog bodies (release notes): headings, bulleted
// lists, paragraphs, strong, emphasis, code and web links. Everything else
// stays text.
(function (root) {
  'use strict';
  const escapeHtml = (root.escapeHtml) ||
    (typeof require === 'function' ? require('./safe_html.js').escapeHtml : null);

  function inline(escaped) {
    return escaped
      .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
      .replace(/\*([^*\n]+)\*/g, '<em>$1</em>')
      .replace(/`([^`]+)`/g, '<code>$1</code>')
      .replace(/\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g,
        '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>');
  }

  function renderMarkdown(text) {
    if (text === null || text === undefined || text === '') return '';
    const lines = String(text).replace(/\r\n/g, '\n').split('\n').map((l) => l.replace(/\s+$/, ''));
    let out = '';
    let para = null;
    let inList = false;
    const closePara = () => {
      if (para !== null) out += '<p>' + para.join('<br>') + '</p>';
      para = null;
    };
    const closeList = () => {
      if (inList) out += '</ul>';
      inList = false;
    };
    for (const line of lines) {
      let m;
      if ((m = /^(#{1,6})\s+(.+)$/.exec(line))) {
        closePara();
        closeList();
        const level = Math.min(6, m[1].length + 2);
        out += '<h' + level + '>' + inline(escapeHtml(m[2])) + '</h' + level + '>';
      } else if ((m = /^\s*[-*]\s+(.+)$/.exec(line))) {
        closePara();
        if (!inList) out += '<ul>';
        inList = true;
        out += '<li>' + inline(escapeHtml(m[1])) + '</li>';
      } else if (line.trim() === '') {
        closePara();
        closeList();
      } else {
        closeList();
        if (para === null) para = [];
        para.push(inline(escapeHtml(line)));
      }
    }
    closePara();
    closeList();
    return out;
  }

  const api = { renderMarkdown };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else Object.assign(root, api);
})(typeof window !== 'undefined' ? window : globalThis);
