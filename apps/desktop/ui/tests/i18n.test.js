'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const i18n = require('../js/i18n.js');

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}|%(\w+)%/g)].map((m) => m[0]).sort();

test('table: every language has the Turkish keys, the same placeholders and no empty text', () => {
  const tr = i18n.table.tr;
  const keys = Object.keys(tr).sort();
  assert.ok(keys.length > 0);
  for (const lang of i18n.LANGS) {
    const texts = i18n.table[lang];
    assert.deepEqual(Object.keys(texts).sort(), keys, lang + ' key set');
    for (const k of keys) {
      assert.equal(typeof texts[k], 'string', lang + ' ' + k);
      assert.ok(texts[k].trim().length > 0, lang + ' ' + k + ' is empty');
      assert.deepEqual(placeholders(texts[k]), placeholders(tr[k]), lang + ' ' + k + ' placeholders');
      const names = placeholders(texts[k]);
      assert.equal(new Set(names).size, names.length, lang + ' ' + k + ' repeats a placeholder');
    }
  }
});

test('table: the texts are translated, not copies of the English or Turkish text', () => {
  // Some words are the same in several languages; a whole column copied is not.
  for (const lang of ['en', 'de', 'es', 'fr']) {
    const keys = Object.keys(i18n.table.tr);
    const same = keys.filter((k) => i18n.table[lang][k] === i18n.table.tr[k]).length;
    assert.ok(same < keys.length * 0.2, lang + ': ' + same + ' texts equal to the Turkish ones');
  }
  for (const lang of ['de', 'es', 'fr']) {
    const keys = Object.keys(i18n.table.en);
    const same = keys.filter((k) => i18n.table[lang][k] === i18n.table.en[k]).length;
    assert.ok(same < keys.length * 0.25, lang + ': ' + same + ' texts equal to the English ones');
  }
});

test('lookup: current language, Turkish fallback, the key itself, first placeholder only', (t) => {
  t.after(() => i18n.setLanguage('tr'));
  i18n.setLanguage('en');
  assert.equal(i18n.t('nav.settings'), 'Settings');
  assert.equal(i18n.t('header.devicesConnected', { count: 3 }), '3 device(s) connected');
  assert.equal(i18n.t('time.minutes', { n: 5 }), '5 min ago');
  assert.equal(i18n.t('time.minutes', { n: '$&' }), '$& min ago', 'a value is inserted literally');
  assert.equal(i18n.t('time.minutes', { other: 1 }), '{n} min ago', 'an unmatched placeholder stays');
  assert.equal(i18n.t('no.such.key'), 'no.such.key');

  i18n.table.en['zz.onlyTr'] = '';
  i18n.table.tr['zz.onlyTr'] = 'Yalnızca Türkçe';
  t.after(() => { delete i18n.table.en['zz.onlyTr']; delete i18n.table.tr['zz.onlyTr']; });
  assert.equal(i18n.t('zz.onlyTr'), 'Yalnızca Türkçe', 'an empty text falls back to Turkish');

  i18n.setLanguage('xx');
  assert.equal(i18n.t('nav.settings'), 'Ayarlar', 'an unknown language shows Turkish');
  i18n.setLanguage('tr');
  assert.equal(i18n.t('time.minutes', { n: 5 }), '5 dk önce');
});

test('time tokens in each language; other texts unchanged', (t) => {
  t.after(() => i18n.setLanguage('tr'));
  const cases = [
    ['de', '__hour__:2', 'vor 2 Std.'],
    ['en', '__online__', 'Connected'],
    ['en', '__just_now__', 'Just now'],
    ['fr', '__day__:3', 'il y a 3 jours'],
    ['es', '__min__:7', 'hace 7 min'],
    ['tr', '__unknown__', 'Bilinmiyor'],
    ['de', '12.03.2026 10:15', '12.03.2026 10:15'],
    ['en', '__online__x', '__online__x'],
  ];
  for (const [lang, token, want] of cases) {
    i18n.setLanguage(lang);
    assert.equal(i18n.translateTime(token), want, lang + ' ' + token);
  }
});

test('language resolution and date locale', () => {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  const withNav = (language, fn) => {
    Object.defineProperty(globalThis, 'navigator', { value: language === undefined ? undefined : { language }, configurable: true });
    try { return fn(); } finally {
      if (saved) Object.defineProperty(globalThis, 'navigator', saved); else delete globalThis.navigator;
    }
  };
  assert.equal(i18n.resolveUiLang('de'), 'de');
  assert.equal(i18n.resolveUiLang('xx'), 'xx', 'a stored code is taken as it is');
  assert.equal(withNav('ja-JP', () => i18n.resolveUiLang('auto')), 'en');
  assert.equal(withNav('tr-TR', () => i18n.resolveUiLang('auto')), 'tr');
  assert.equal(withNav('FR', () => i18n.resolveUiLang('')), 'fr');
  assert.equal(withNav(undefined, () => i18n.resolveUiLang('auto')), 'en');
  assert.deepEqual(['en', 'de', 'es', 'fr', 'tr', 'xx'].map(i18n.dateLocale),
    ['en-US', 'de-DE', 'es-ES', 'fr-FR', 'tr-TR', 'tr-TR']);
});

test('the pages ask only for keys the table has', () => {
  const ui = path.join(__dirname, '..');
  const files = ['index.html', 'viewer.html', 'tray.html',
    ...fs.readdirSync(path.join(ui, 'js')).filter((f) => f.endsWith('.js') && f !== 'i18n.js').map((f) => 'js/' + f),
    ...fs.readdirSync(path.join(ui, 'js/viewer')).map((f) => 'js/viewer/' + f)];
  const src = files.map((f) => fs.readFileSync(path.join(ui, f), 'utf8')).join('\n');
  const used = new Set();
  for (const m of src.matchAll(/\bt\(\s*'([A-Za-z][\w.:-]*)'/g)) used.add(m[1]);
  for (const m of src.matchAll(/(?:labelKey|titleKey|descKey|noteKey|reasonKey|key): '([a-z][\w.]*\.[\w.]+)'/g)) used.add(m[1]);
  // The viewer's error pairs and quality labels are named in tables.
  for (const m of src.matchAll(/'((?:viewer|store|toast|settings|help)\.[\w.:-]+)'/g)) used.add(m[1]);
  // A key that ends in a dot is a prefix completed at run time.
  const missing = [...used].filter((k) => !k.endsWith('.') && !Object.prototype.hasOwnProperty.call(i18n.table.tr, k));
  assert.deepEqual(missing, []);
});
