'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { escapeHtml, sanitizeTipHtml } = require('../js/safe_html.js');
const { renderMarkdown } = require('../js/markdown.js');

test('escape: every markup character, the single quote too, and nothing for null', () => {
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(0), '0');
  assert.equal(escapeHtml(`<a href="x" onclick='y'>&</a>`),
    '&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
});

test('tip sanitizer: allow-list, safe links, balance', () => {
  const cases = [
    ['<script>alert(1)</script>', 'alert(1)'],
    ['a<img src=x onerror=alert(1)>b', 'ab'],
    ['<b onclick="x()" style="color:red">bold</b>', '<b>bold</b>'],
    ['<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['<a href=" DATA:text/html,x">x</a>', '<a>x</a>'],
    ['<a href="https://example.test/?a=1&b=2">x</a>',
      '<a href="https://example.test/?a=1&amp;b=2" rel="noopener noreferrer">x</a>'],
    ["<a href='mailto:x@example.test'>m</a>", '<a href="mailto:x@example.test" rel="noopener noreferrer">m</a>'],
    ['<b>open', '<b>open</b>'],
    ['stray</i> end', 'stray end'],
    ['<span title="a>b">t</span>', '<span>t</span>'],
    ['1 < 2', '1 &lt; 2'],
    ['line<br/>next<BR>', 'line<br>next<br>'],
    ['<b><i>x</b>y', '<b><i>x</i></b>y'],
    ['<STRONG>up</STRONG>', '<strong>up</strong>'],
  ];
  for (const [input, want] of cases) assert.equal(sanitizeTipHtml(input), want, input);
});

test('markdown: headings, paragraphs, lists, inline forms, no unsafe links', () => {
  assert.equal(renderMarkdown(''), '');
  assert.equal(renderMarkdown('# Title'), '<h3>Title</h3>');
  assert.equal(renderMarkdown('###### deep'), '<h6>deep</h6>');
  assert.equal(renderMarkdown('one\r\ntwo'), '<p>one<br>two</p>');
  assert.equal(renderMarkdown('- a\n* b'), '<ul><li>a</li><li>b</li></ul>');
  assert.equal(renderMarkdown('p\n- a\n\nq'), '<p>p</p><ul><li>a</li></ul><p>q</p>');
  assert.equal(renderMarkdown('**b** *i* `c`'), '<p><strong>b</strong> <em>i</em> <code>c</code></p>');
  assert.equal(renderMarkdown('[x](https://e.test/a)'),
    '<p><a href="https://e.test/a" target="_blank" rel="noopener noreferrer">x</a></p>');
  assert.equal(renderMarkdown('[x](javascript:alert(1))'), '<p>[x](javascript:alert(1))</p>');
  assert.equal(renderMarkdown('<img src=x onerror=y>'), '<p>&lt;img src=x onerror=y&gt;</p>');
  assert.equal(renderMarkdown('[a"b](https://e.test/"onmouseover=x)'),
    '<p><a href="https://e.test/&quot;onmouseover=x" target="_blank" rel="noopener noreferrer">a&quot;b</a></p>');
});
