// Display controls of the pages: the controls block and the calibration
// sliders of a module's detail, and the displays section of the status
// pop-up. A dragged slider stays under the finger while fresh values
// arrive; writes go through the level writer.
//
// Hooks (window.TalvenorDisplayControls):
//   mountControls(el, ctx) -> { update(descriptor), dispose() }
//     ctx: { api, t, moduleKey, busy(), canInstall(), onInstall(), toast(kind, text) }
//   mountCalibration(el, ctx) -> { update(descriptor, settingKey), dispose() }
//     ctx: { api, t, moduleKey }
//   mountTrayDisplays(el, ctx) -> { refresh(), dispose() }
//     ctx: { api, listen(event, fn) -> unlisten, t }
// The pure rules (viewModels, calibrationWrite, DragRecord) are exported for tests.
(function (root) {
  'use strict';

  const SEP = '\u001f';
  const writerApi = root.TalvenorLevelWriter || (typeof require === 'function' ? require('./level_writer.js') : null);

  // English texts for keys the translation table does not hold yet.
  const FALLBACK = {
    'store.controls.inactiveTitle': 'Monitor Control is not enabled',
    'store.controls.inactive': 'Once enabled, connected external displays are listed here.',
    'store.controls.emptyTitle': 'No external display connected',
    'store.controls.empty': 'Connect a display over DisplayPort or HDMI to control it here.',
    'store.controls.external': 'External display',
    'store.controls.connected': 'Connected',
    'store.controls.status.noResponse': 'Not responding',
    'store.controls.status.asleep': 'Asleep',
    'store.controls.status.reading': 'Reading',
    'store.controls.noResponseHint': 'The display does not answer DDC/CI. Check that DDC/CI is on in its menu.',
    'store.controls.brightness': 'Brightness',
    'store.controls.volume': 'Volume',
    'store.controls.muted': 'Muted',
    'store.controls.muteTip': 'Mute',
    'store.controls.unmuteTip': 'Unmute',
    'store.controls.fmt.resolution': '{w} × {h}',
    'store.controls.fmt.response': '{n} ms',
    'store.controls.fmt.ceiling': '{n}%',
    'store.controls.info.link': 'Connection',
    'store.controls.info.resolution': 'Resolution',
    'store.controls.info.response': 'Response',
    'store.controls.info.ceiling': 'Ceiling',
    'store.controls.link.displayport': 'DisplayPort',
    'store.controls.link.hdmi': 'HDMI',
    'store.controls.link.usbc': 'USB-C',
    'store.controls.link.dvi': 'DVI',
    'store.controls.link.vga': 'VGA',
    'store.controls.link.other': 'Other',
    'store.actionInstall': 'Enable',
    'tray.displays': 'Displays',
    'tray.displayBuiltin': 'Built-in Display',
    'tray.displayExternal': 'External',
    'tray.muteTip': 'Mute',
    'tray.unmuteTip': 'Unmute',
  };

  function fill(text, params) {
    if (!params) return text;
    return text.replace(/\{(\w+)\}/g, (m, k) => (params[k] === undefined ? m : String(params[k])));
  }

  // The page's translation, else the English fallback; null when neither has it.
  function tr(t, key, params) {
    const got = typeof t === 'function' ? t(key, params) : key;
    if (got !== key && got !== undefined && got !== null) return got;
    if (FALLBACK[key] !== undefined) return fill(FALLBACK[key], params);
    return null;
  }
  function trOr(t, key, params) {
    const v = tr(t, key, params);
    return v === null ? key : v;
  }

  // ---- drag record

  function DragRecord() {
    this.key = null;
    this.value = null;
    this.released = true;
  }
  DragRecord.prototype.press = function (key, value) {
    this.key = key;
    this.value = value;
    this.released = false;
  };
  DragRecord.prototype.move = function (key, value) {
    if (this.key !== key) this.press(key, value);
    this.value = value;
  };
  DragRecord.prototype.release = function () {
    this.released = true;
  };
  // A fresh descriptor takes over once the pointer is up.
  DragRecord.prototype.applyDescriptor = function () {
    if (this.key !== null && this.released) {
      this.key = null;
      this.value = null;
    }
  };
  DragRecord.prototype.shown = function (key, fallback) {
    return this.key === key ? this.value : fallback;
  };

  // ---- view models

  function cellValue(cell, t) {
    const v = cell.value;
    switch (cell.code) {
      case 'resolution': return trOr(t, 'store.controls.fmt.resolution', { w: v && v.w, h: v && v.h });
      case 'response': return trOr(t, 'store.controls.fmt.response', { n: v });
      case 'ceiling': return trOr(t, 'store.controls.fmt.ceiling', { n: v });
      case 'link': return trOr(t, 'store.controls.link.' + v);
      default: return v === null || v === undefined ? '' : String(v);
    }
  }

  function controlsModel(descriptor, drag, t) {
    const controls = descriptor ? descriptor.controls : null;
    if (!controls) {
      const actions = (descriptor && descriptor.actions) || [];
      return {
        kind: 'inactive',
        title: trOr(t, 'store.controls.inactiveTitle'),
        text: trOr(t, 'store.controls.inactive'),
        install: actions.includes('install'),
      };
    }
    const rows = controls.rows || [];
    if (!rows.length) {
      return { kind: 'empty', title: trOr(t, 'store.controls.emptyTitle'), text: trOr(t, 'store.controls.empty') };
    }
    return {
      kind: 'rows',
      rows: rows.map((r) => {
        const status = r.status || null;
        const known = status === 'noResponse' || status === 'asleep' || status === 'reading';
        return {
          id: r.id,
          title: r.label || trOr(t, 'store.controls.external'),
          subtitle: trOr(t, 'store.controls.external'),
          status,
          pill: known ? trOr(t, 'store.controls.status.' + status) : trOr(t, 'store.controls.connected'),
          warn: status === 'noResponse',
          dimmed: status === 'noResponse',
          disabled: status === 'asleep',
          hint: status === 'noResponse' ? trOr(t, 'store.controls.noResponseHint') : null,
          cells: (r.info || []).map((c) => ({ code: c.code, label: trOr(t, 'store.controls.info.' + c.code), value: cellValue(c, t) })),
          sliders: (r.sliders || []).map((s) => {
            const key = r.id + SEP + s.code;
            const value = drag.shown(key, Math.round((s.level || 0) * 100));
            const mutable = typeof s.muted === 'boolean';
            return {
              key,
              code: s.code,
              label: trOr(t, 'store.controls.' + s.code),
              value,
              muteButton: mutable ? { muted: s.muted, tip: trOr(t, s.muted ? 'store.controls.unmuteTip' : 'store.controls.muteTip') } : null,
              mutedText: mutable && s.muted ? trOr(t, 'store.controls.muted') : null,
            };
          }),
        };
      }),
    };
  }

  function settingOf(descriptor, settingKey) {
    return ((descriptor && descriptor.settings) || []).find((s) => s.key === settingKey) || null;
  }

  function calibrationModel(descriptor, settingKey, drag, t) {
    const s = settingOf(descriptor, settingKey);
    if (!s) return null;
    const kind = s.kind || {};
    const max = kind.max;
    const key = descriptor.key;
    const rows = s.rows || [];
    if (!rows.length) {
      const tail = s.rowsEmpty ? '.' + s.rowsEmpty : '';
      const title = tr(t, 'store.setEmptyTitle.' + key + '.' + settingKey + tail);
      if (title === null) return { rows: [], empty: null };
      return {
        rows: [],
        empty: {
          title,
          text: tr(t, 'store.setEmpty.' + key + '.' + settingKey + tail),
          art: tr(t, 'store.setEmptyArt.' + key + '.' + settingKey + tail),
        },
      };
    }
    return {
      rows: rows.map((r) => {
        const dragKey = settingKey + SEP + r.id;
        const level = typeof r.level === 'number' ? r.level : max;
        const value = drag.shown(dragKey, level);
        const parts = [];
        if (r.status) {
          const st = tr(t, 'store.controls.status.' + r.status);
          if (st) parts.push(st);
        }
        const subKey = 'store.setRowSub.' + key + '.' + settingKey + (value === max ? '.default' : '.set');
        const sub = tr(t, subKey, { n: value });
        if (sub) parts.push(sub);
        return {
          id: r.id,
          key: dragKey,
          external: r.kindCode === 'external',
          name: r.label || r.id,
          line: parts.join(' · '),
          min: kind.min,
          max,
          step: kind.step,
          unit: kind.unit || '',
          value,
          disabled: r.status === 'asleep',
        };
      }),
      empty: null,
    };
  }

  // The object to store when a calibration row moves to `value`.
  function calibrationWrite(current, rowId, value, max) {
    const out = current && typeof current === 'object' && !Array.isArray(current) ? Object.assign({}, current) : {};
    if (value === max) delete out[rowId];
    else out[rowId] = value;
    return out;
  }

  function trayModel(list, t) {
    return (Array.isArray(list) ? list : []).map((m) => {
      const controls = m.controls || {};
      const title = m.builtin ? trOr(t, 'tray.displayBuiltin') : m.name || trOr(t, 'tray.displayExternal');
      const lines = [];
      for (const code of ['brightness', 'volume']) {
        if (typeof controls[code] !== 'number') continue;
        const mutable = code === 'volume' && typeof m.muted === 'boolean';
        lines.push({
          code,
          key: m.id + SEP + code,
          value: Math.round(controls[code] * 100),
          muteButton: mutable ? { muted: m.muted, tip: trOr(t, m.muted ? 'tray.unmuteTip' : 'tray.muteTip') } : null,
        });
      }
      return { id: m.id, title, tag: !m.builtin && m.name ? trOr(t, 'tray.displayExternal') : null, lines, muted: m.muted };
    });
  }

  // ---- DOM

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  function pointerRelease(target, onRelease) {
    const w = typeof window !== 'undefined' ? window : null;
    if (!w) return () => {};
    w.addEventListener('pointerup', onRelease, true);
    w.addEventListener('pointercancel', onRelease, true);
    return () => {
      w.removeEventListener('pointerup', onRelease, true);
      w.removeEventListener('pointercancel', onRelease, true);
    };
  }

  function rangeInput(min, max, step, value) {
    const input = el('input', 'dc-range');
    input.type = 'range';
    input.min = String(min);
    input.max = String(max);
    input.step = String(step);
    input.value = String(value);
    return input;
  }

  function mountControls(container, ctx) {
    const drag = new DragRecord();
    let lastError = -Infinity;
    const writer = writerApi.createLevelWriter(80, (key, level) => {
      const [row, code] = key.split(SEP);
      ctx.api.moduleControlSet({ key: ctx.moduleKey, row, code, level }).catch((e) => {
        const now = Date.now();
        if (now - lastError < 2000) return;
        lastError = now;
        const code_ = e && e.code ? e.code : String(e);
        const text = tr(ctx.t, 'store.err.' + code_) || code_;
        if (ctx.toast) ctx.toast('error', text);
      });
    });
    const unlisten = pointerRelease(container, () => drag.release());
    const cards = new Map();
    let shape = null;

    function sliderLine(s, rowDisabled) {
      const line = el('div', 'dc-line');
      line.dataset.key = s.key;
      const icon = el(s.muteButton ? 'button' : 'span', 'dc-icon');
      icon.dataset.icon = s.code;
      if (s.muteButton) {
        icon.type = 'button';
        icon.addEventListener('click', () => ctx.api.toggleMute().catch(() => {}));
      }
      const label = el('span', 'dc-label');
      const input = rangeInput(0, 100, 1, s.value);
      const pct = el('span', 'dc-value');
      input.addEventListener('pointerdown', () => drag.press(s.key, Number(input.value)));
      input.addEventListener('input', () => {
        const v = Number(input.value);
        drag.move(s.key, v);
        pct.textContent = v + '%';
        writer.push(s.key, v / 100);
      });
      input.addEventListener('change', () => drag.release());
      line.append(icon, label, input, pct);
      return line;
    }

    function paintLine(line, s, disabled) {
      const [icon, label, input, pct] = line.children;
      label.textContent = s.mutedText ? s.label + ' · ' + s.mutedText : s.label;
      line.classList.toggle('dc-muted', Boolean(s.mutedText));
      if (s.muteButton) icon.title = s.muteButton.tip;
      if (drag.key !== s.key) input.value = String(s.value);
      input.disabled = Boolean(disabled);
      pct.textContent = (drag.key === s.key ? drag.value : s.value) + '%';
    }

    function update(descriptor) {
      drag.applyDescriptor();
      const model = controlsModel(descriptor, drag, ctx.t);
      if (model.kind !== 'rows') {
        shape = model.kind;
        cards.clear();
        container.replaceChildren();
        const box = el('div', 'dc-empty');
        box.append(el('div', 'dc-empty-title', model.title), el('div', 'dc-empty-text', model.text));
        if (model.install) {
          const b = el('button', 'btn btn-primary', trOr(ctx.t, 'store.actionInstall'));
          b.type = 'button';
          b.disabled = Boolean((ctx.busy && ctx.busy()) || (ctx.canInstall && !ctx.canInstall()));
          b.addEventListener('click', () => ctx.onInstall && ctx.onInstall());
          box.append(b);
        }
        container.append(box);
        return;
      }
      if (shape !== 'rows') {
        container.replaceChildren();
        shape = 'rows';
      }
      const seen = new Set();
      let at = 0;
      for (const r of model.rows) {
        seen.add(r.id);
        let card = cards.get(r.id);
        if (!card) {
          card = el('div', 'dc-card');
          card.dataset.row = r.id;
          const head = el('div', 'dc-head');
          head.append(el('div', 'dc-title'), el('div', 'dc-sub'), el('span', 'dc-pill'));
          card.append(head, el('div', 'dc-cells'), el('div', 'dc-hint'), el('div', 'dc-sliders'));
          cards.set(r.id, card);
        }
        // Moved only when out of place: a re-inserted slider loses its drag.
        if (container.children[at] !== card) container.insertBefore(card, container.children[at] || null);
        at++;
        const [head, cellsBox, hint, slidersBox] = card.children;
        head.children[0].textContent = r.title;
        head.children[1].textContent = r.subtitle;
        head.children[2].textContent = r.pill;
        head.children[2].classList.toggle('dc-warn', r.warn);
        card.classList.toggle('dc-dim', r.dimmed || r.disabled);
        cellsBox.replaceChildren(
          ...r.cells.map((c) => {
            const cell = el('div', 'dc-cell');
            cell.dataset.code = c.code;
            cell.append(el('span', 'dc-cell-label', c.label), el('span', 'dc-cell-value', c.value));
            return cell;
          }),
        );
        hint.textContent = r.hint || '';
        hint.hidden = !r.hint;
        const lines = new Map([...slidersBox.children].map((n) => [n.dataset.key, n]));
        const keep = [];
        for (const s of r.sliders) {
          let line = lines.get(s.key);
          const wantsButton = Boolean(s.muteButton);
          if (line && (line.children[0].tagName === 'BUTTON') !== wantsButton) line = null;
          if (!line) line = sliderLine(s, r.disabled);
          paintLine(line, s, r.disabled);
          keep.push(line);
        }
        keep.forEach((line, i) => {
          if (slidersBox.children[i] !== line) slidersBox.insertBefore(line, slidersBox.children[i] || null);
        });
        while (slidersBox.children.length > keep.length) slidersBox.lastChild.remove();
      }
      for (const [id, card] of cards) {
        if (!seen.has(id)) {
          card.remove();
          cards.delete(id);
        }
      }
    }
    return { update, dispose: unlisten, drag };
  }

  function mountCalibration(container, ctx) {
    const drag = new DragRecord();
    let latest = null;
    let settingKey = null;
    const writer = writerApi.createLevelWriter(120, (key, value) => {
      const [setting, rowId] = key.split(SEP);
      const s = settingOf(latest, setting);
      const max = s && s.kind ? s.kind.max : 100;
      const next = calibrationWrite(s ? s.value : null, rowId, value, max);
      ctx.api.moduleSettingSet({ key: ctx.moduleKey, settingKey: setting, value: next }).catch(() => {});
    });
    const unlisten = pointerRelease(container, () => drag.release());

    function update(descriptor, key) {
      latest = descriptor;
      settingKey = key;
      drag.applyDescriptor();
      const model = calibrationModel(descriptor, settingKey, drag, ctx.t);
      const rowsNow = new Map([...container.querySelectorAll('.dc-cal-row')].map((n) => [n.dataset.key, n]));
      const keep = [];
      if (model && model.rows.length) {
        for (const r of model.rows) {
          let row = rowsNow.get(r.key);
          if (!row) {
            row = el('div', 'dc-cal-row');
            row.dataset.key = r.key;
            const art = el('span', 'dc-cal-art');
            const name = el('div', 'dc-cal-name');
            const line = el('div', 'dc-cal-line');
            const input = rangeInput(r.min, r.max, r.step, r.value);
            const value = el('span', 'dc-value');
            input.addEventListener('pointerdown', () => drag.press(r.key, Number(input.value)));
            input.addEventListener('input', () => {
              const v = Number(input.value);
              drag.move(r.key, v);
              value.textContent = v + (row.dataset.unit || '');
              writer.push(r.key, v);
            });
            input.addEventListener('change', () => drag.release());
            row.append(art, name, line, input, value);
          }
          const [art, name, line, input, value] = row.children;
          row.dataset.unit = r.unit;
          art.hidden = !r.external;
          name.textContent = r.name;
          line.textContent = r.line;
          if (drag.key !== r.key) input.value = String(r.value);
          input.disabled = r.disabled;
          row.classList.toggle('dc-dim', r.disabled);
          value.textContent = r.value + r.unit;
          keep.push(row);
        }
        container.querySelectorAll('.dc-empty').forEach((n) => n.remove());
        keep.forEach((row, i) => {
          if (container.children[i] !== row) container.insertBefore(row, container.children[i] || null);
        });
        while (container.children.length > keep.length) container.lastChild.remove();
      } else if (model && model.empty) {
        const box = el('div', 'dc-empty');
        box.dataset.art = model.empty.art || '';
        box.append(el('div', 'dc-empty-title', model.empty.title), el('div', 'dc-empty-text', model.empty.text || ''));
        container.replaceChildren(box);
      } else {
        container.replaceChildren();
      }
    }
    return { update, dispose: unlisten, drag };
  }

  function mountTrayDisplays(container, ctx) {
    const mark = { set: false, released: true };
    let list = [];
    const writer = writerApi.createLevelWriter(80, (key, level) => {
      const [id, control] = key.split(SEP);
      ctx.api.traySetControl({ id, control, level }).catch((e) => console.warn('display control failed', e));
    });
    const release = () => {
      mark.released = true;
    };
    const unlisten = pointerRelease(container, release);

    function draw() {
      const model = trayModel(list, ctx.t);
      container.replaceChildren();
      container.hidden = model.length === 0;
      if (!model.length) return;
      container.append(el('div', 'tray-section-title', trOr(ctx.t, 'tray.displays')));
      model.forEach((m, index) => {
        const block = el('div', 'tray-display');
        block.dataset.id = m.id;
        const head = el('div', 'tray-display-head');
        head.append(el('span', 'tray-display-title', m.title));
        if (m.tag) head.append(el('span', 'tray-display-tag', m.tag));
        block.append(head);
        for (const line of m.lines) {
          const row = el('div', 'tray-display-line');
          row.dataset.key = line.key;
          const icon = el(line.muteButton ? 'button' : 'span', 'tray-display-icon');
          icon.dataset.icon = line.code;
          if (line.muteButton) {
            icon.type = 'button';
            icon.title = line.muteButton.tip;
            row.classList.toggle('tray-muted', line.muteButton.muted);
            icon.addEventListener('click', () =>
              ctx.api.toggleMute().catch((e) => console.warn('mute failed', e)),
            );
          }
          const input = rangeInput(0, 100, 1, line.value);
          const pct = el('span', 'tray-display-value', line.value + '%');
          input.addEventListener('pointerdown', () => {
            mark.set = true;
            mark.released = false;
          });
          input.addEventListener('input', () => {
            const v = Number(input.value);
            pct.textContent = v + '%';
            const monitor = list[index];
            monitor.controls[line.code] = v / 100;
            if (line.code === 'volume' && monitor.muted === true) {
              monitor.muted = false;
              row.classList.remove('tray-muted');
            }
            mark.set = true;
            writer.push(line.key, v / 100);
          });
          input.addEventListener('change', release);
          row.append(icon, input, pct);
          block.append(row);
        }
        container.append(block);
      });
    }

    async function refresh() {
      try {
        const got = await ctx.api.trayMonitors();
        list = Array.isArray(got) ? got : [];
      } catch (e) {
        list = [];
      }
      draw();
    }

    const offs = [];
    if (ctx.listen) {
      offs.push(ctx.listen('tray_popup_shown', () => refresh()));
      offs.push(
        ctx.listen('monitors:changed', () => {
          if (mark.set && !mark.released) return;
          mark.set = false;
          refresh();
        }),
      );
    }
    refresh();
    return {
      refresh,
      dispose() {
        unlisten();
        for (const off of offs) if (typeof off === 'function') off();
      },
      mark,
    };
  }

  const api = {
    SEP,
    DragRecord,
    controlsModel,
    calibrationModel,
    calibrationWrite,
    trayModel,
    cellValue,
    mountControls,
    mountCalibration,
    mountTrayDisplays,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  root.TalvenorDisplayControls = api;
})(typeof window !== 'undefined' ? window : globalThis);
