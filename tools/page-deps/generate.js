#!/usr/bin/env node
// Build step: the page files that come from npm packages.
//   generate.js <pages dir> <output dir>
// Writes <output dir>/js/icons.js (our icon module with the line-icon set's
// path data filled in) and <output dir>/js/alpine.min.js (the reactive markup
// library as published). Both packages are pinned in <pages dir>/package.json.
'use strict';
const fs = require('fs');
const path = require('path');

// Our icon names and the package's names for them.
const ICONS = {
  wifi: 'wifi', wifiOff: 'wifi-off', ethernet: 'ethernet-port', laptop: 'laptop', tag: 'tag', store: 'store',
  home: 'house', link: 'link', monitor: 'monitor', smartphone: 'smartphone', tablet: 'tablet',
  settings: 'settings', user: 'user', copy: 'copy', externalLink: 'external-link', helpCircle: 'circle-help',
  messageCircle: 'message-circle', check: 'check', arrowDownLeft: 'arrow-down-left',
  arrowUpRight: 'arrow-up-right', eye: 'eye', eyeOff: 'eye-off', refreshCw: 'refresh-cw', cloud: 'cloud',
  chevronRight: 'chevron-right', x: 'x', maximize: 'maximize', qrCode: 'qr-code', apple: 'apple',
  barChart: 'chart-bar', search: 'search', checkCircle: 'circle-check', circle: 'circle', globe: 'globe',
  shield: 'shield', triangleAlert: 'triangle-alert', upload: 'upload', monitorCog: 'monitor-cog',
  volume2: 'volume-2', palette: 'palette', sun: 'sun', moon: 'moon', sunDim: 'sun-dim',
  sunMedium: 'sun-medium', volume1: 'volume-1', volumeX: 'volume-x', rotateCcw: 'rotate-ccw', bell: 'bell',
  keyRound: 'key-round', folderOpen: 'folder-open', pointer: 'pointer', lockKeyhole: 'lock-keyhole',
  clock: 'clock', wrench: 'wrench', download: 'download', trash: 'trash', folder: 'folder', plus: 'plus',
  folderPlus: 'folder-plus', file: 'file', logOut: 'log-out', pencil: 'pencil', zap: 'zap',
  moreVertical: 'ellipsis-vertical', powerOff: 'power-off', rocket: 'rocket', cable: 'cable', gauge: 'gauge',
  power: 'power', monitorOff: 'monitor-off',
};

function attrText(value) {
  return String(value).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

function inner(nodes) {
  return nodes.map(([tag, attrs]) => {
    const list = Object.entries(attrs).filter(([k]) => k !== 'key')
      .map(([k, v]) => `${k}="${attrText(v)}"`).join(' ');
    return `<${tag} ${list}/>`;
  }).join('');
}

function main() {
  const [pagesDir, outDir] = process.argv.slice(2);
  if (!pagesDir || !outDir) {
    console.error('usage: generate.js <pages dir> <output dir>');
    process.exit(2);
  }
  const modules = path.join(pagesDir, 'node_modules');
  const nodesFile = path.join(modules, 'lucide-static', 'icon-nodes.json');
  const alpineFile = path.join(modules, 'alpinejs', 'dist', 'cdn.min.js');
  for (const f of [nodesFile, alpineFile]) {
    if (!fs.existsSync(f)) {
      console.error(`generate.js: ${f} is missing; run scripts/install-deps (npm ci in ${pagesDir})`);
      process.exit(1);
    }
  }
  const nodes = JSON.parse(fs.readFileSync(nodesFile, 'utf8'));
  const paths = {};
  for (const [name, source] of Object.entries(ICONS)) {
    if (!nodes[source]) {
      console.error(`generate.js: the icon set has no "${source}"`);
      process.exit(1);
    }
    paths[name] = inner(nodes[source]);
  }
  const template = fs.readFileSync(path.join(__dirname, 'icons.template.js'), 'utf8');
  const marker = '/*@ICON_PATHS@*/{}';
  if (!template.includes(marker)) {
    console.error('generate.js: the icon template lost its marker');
    process.exit(1);
  }
  const icons = template.replace(marker, JSON.stringify(paths, null, 1));
  fs.mkdirSync(path.join(outDir, 'js'), { recursive: true });
  writeIfChanged(path.join(outDir, 'js', 'icons.js'), icons);
  writeIfChanged(path.join(outDir, 'js', 'alpine.min.js'), fs.readFileSync(alpineFile, 'utf8'));
}

// Unchanged outputs keep their times, so the table is not rebuilt for nothing.
function writeIfChanged(file, text) {
  if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return;
  fs.writeFileSync(file + '.tmp', text);
  fs.renameSync(file + '.tmp', file);
}

main();
