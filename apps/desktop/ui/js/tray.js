// The status pop-up's page: this device's id and state, the pairing PIN with
// its countdown and QR code, connecting by id, the first paired devices, the
// displays' sliders, and the card that covers it all while the program is
// blocked. The pure rules are exported for tests.
(function (root) {
  'use strict';

  const ID_FORM = /^\d{3}-\d{3}-\d{3}$/;
  const MAX_DEVICES = 5;
  const FINDER = 7;

  // Digits only, at most nine, grouped by three.
  function formatConnectId(text) {
    const digits = String(text || '').replace(/\D/g, '').slice(0, 9);
    const groups = [digits.slice(0, 3), digits.slice(3, 6), digits.slice(6, 9)].filter((g) => g);
    return groups.join('-');
  }
  const isCompleteId = (text) => ID_FORM.test(text);

  function badgeState(running, signaling) {
    if (running && signaling) return { key: 'header.online', cls: 'badge-online' };
    if (running) return { key: 'header.localOnly', cls: 'badge-local' };
    if (signaling) return { key: 'header.remoteOnly', cls: 'badge-remote' };
    return { key: 'header.offline', cls: 'badge-offline' };
  }

  function countdown(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  // Inside one of the three 7 × 7 corner squares (the bottom right has none).
  function inFinder(row, col, size) {
    const top = row < FINDER, left = col < FINDER;
    const right = col >= size - FINDER, bottom = row >= size - FINDER;
    return (top && left) || (top && right) || (bottom && left);
  }

  function drawQr(canvas, qr, colours) {
    const ctx = canvas.getContext && canvas.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!qr || !qr.size || !Array.isArray(qr.modules)) return;
    const cell = canvas.width / qr.size;
    for (let r = 0; r < qr.size; r++) {
      for (let c = 0; c < qr.size; c++) {
        if (!qr.modules[r * qr.size + c]) continue;
        ctx.fillStyle = inFinder(r, c, qr.size) ? colours.finder : colours.cell;
        ctx.fillRect(c * cell, r * cell, Math.ceil(cell), Math.ceil(cell));
      }
    }
  }

  function start(env) {
    const doc = env.doc;
    const $ = (id) => doc.getElementById(id);
    const t = (k) => root.t(k);
    const state = {
      pin: '', pinVisible: false, hover: false, online: false, qr: null,
      running: false, signaling: false, blocked: null, devices: [], viewers: [], theme: 'system', lastHeight: 0,
      // The id this pop-up last asked to connect to, while its host's answer may still come.
      pendingConnect: null, note: null,
    };
    const el = {
      panel: $('panel'), id: $('deviceId'), badge: $('badge'), badgeText: $('badgeText'), pin: $('pin'),
      timer: $('timer'), timerText: $('timerText'), ring: $('ring'), offlineHint: $('offlineHint'), qr: $('qr'),
      qrLarge: $('qrLarge'), qrLargeBox: $('qrLargeBox'), qrLargeCanvas: $('qrLargeCanvas'), qrClose: $('qrClose'),
      input: $('connectInput'), connect: $('connectButton'), note: $('connectNote'), devices: $('devices'),
      viewers: $('viewers'), viewerList: $('viewerList'), displays: $('displays'),
      openApp: $('openApp'), quit: $('quit'), block: $('blockCard'), blockIcon: $('blockIcon'),
      blockTitle: $('blockTitle'), blockMessage: $('blockMessage'), blockQuit: $('blockQuit'),
    };
    // The program's commands, by the declaration's names (generated /js/api.js).
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const icon = (name) => (typeof root.icon === 'function' ? root.icon(name) : '');

    // ---- Theme and texts ----
    const dark = () => (state.theme === 'system' ? !!(env.matchDark && env.matchDark()) : state.theme !== 'light');
    function applySettings(s) {
      if (!s || typeof s !== 'object') return;
      const i18n = root.TalvenorI18n;
      i18n.setLanguage(i18n.resolveUiLang(typeof s.language === 'string' ? s.language : 'tr'));
      state.theme = typeof s.theme === 'string' ? s.theme : 'system';
      doc.documentElement.setAttribute('data-theme', dark() ? 'dark' : 'light');
      if (typeof s.accent === 'string') doc.documentElement.setAttribute('data-accent', s.accent);
      doc.documentElement.setAttribute('lang', i18n.language());
      state.pinVisible = s.pinVisible === true;
      translate();
    }
    function translate() {
      for (const n of doc.querySelectorAll('[data-t]')) n.textContent = t(n.dataset.t);
      for (const n of doc.querySelectorAll('[data-t-placeholder]')) n.placeholder = t(n.dataset.tPlaceholder);
      for (const n of doc.querySelectorAll('[data-icon]')) n.innerHTML = icon(n.dataset.icon);
      el.qr.title = t('tray.qrHint');
      drawBadge();
      drawPin();
      drawBlock();
      drawDevices();
      drawViewers();
      drawNote();
      if (displays) displays.refresh();
    }
    const loadSettings = () => commands.getSettings().then(applySettings).catch(() => {});

    // ---- Header ----
    function drawBadge() {
      const b = badgeState(state.running, state.signaling);
      el.badge.className = 'tray-badge ' + b.cls;
      el.badgeText.textContent = t(b.key);
    }
    function applyStatus(s) {
      if (!s || typeof s !== 'object') return;
      if (typeof s.running === 'boolean') state.running = s.running;
      if (typeof s.signaling_connected === 'boolean') state.signaling = s.signaling_connected;
      drawBadge();
      setOnline(typeof s.local_ip === 'string' && s.local_ip !== '');
    }
    // Nine digits read in groups, as the connect field takes them.
    function setId(id) {
      const s = typeof id === 'string' ? id : '';
      el.id.textContent = !s ? '000-000-000' : /^\d{9}$/.test(s) ? formatConnectId(s) : s;
    }
    const copy = (text) => Promise.resolve(env.clipboard && env.clipboard.writeText(text)).catch(() => {});

    // ---- Blocking card ----
    function drawBlock() {
      const s = state.blocked;
      const on = !!(s && s.blocked);
      el.block.hidden = !on;
      if (!on) return;
      const update = s.reason === 'update';
      el.block.dataset.reason = update ? 'update' : 'maintenance';
      el.blockIcon.innerHTML = icon(update ? 'download' : 'wrench');
      el.blockTitle.textContent = t(update ? 'app.updateTitle' : 'app.maintenanceTitle');
      el.blockMessage.textContent = t(update ? 'app.updateMessage' : 'app.maintenanceMessage');
    }
    function applyAppState(s) {
      state.blocked = s && typeof s === 'object' ? s : null;
      drawBlock();
    }
    const snapshot = () => commands.getServerStatus().then(applyStatus).catch(() => {})
      .then(() => commands.getAppState()).then(applyAppState).catch(() => {});

    // ---- PIN, QR ----
    // Only what changed is written, so a second of the countdown touches one
    // text and the ring, not the PIN row.
    const write = (node, text) => { if (node.textContent !== text) node.textContent = text; };
    function drawPin() {
      write(el.pin, state.pinVisible || state.hover ? state.pin : '••••••');
    }
    const RING = 2 * Math.PI * 8;
    let ringOffset = null;
    function drawCount(left, total) {
      write(el.timerText, countdown(left));
      const warn = left <= 30;
      if (el.timer.classList.contains('warning') !== warn) el.timer.classList.toggle('warning', warn);
      const offset = String(RING * (1 - (total > 0 ? Math.min(1, left / total) : 0)));
      if (ringOffset === null) el.ring.style.strokeDasharray = String(RING);
      if (offset !== ringOffset) el.ring.style.strokeDashoffset = ringOffset = offset;
    }
    // The native side sends a count only when this page could not work it
    // out; between them the page counts on by itself while it is shown.
    const clocks = root.TalvenorPinClock || (typeof module === 'object' && module.exports ? require('./pin_clock.js') : null);
    const clock = clocks.create({ doc, draw: drawCount });
    function applyPin(p) {
      if (!p || typeof p !== 'object') return;
      const changed = typeof p.pin === 'string' && p.pin !== state.pin;
      if (typeof p.pin === 'string') state.pin = p.pin;
      clock.set(p.remaining_seconds, p.total_seconds);
      drawPin();
      if (changed) loadQr();
    }
    function qrColours() {
      const css = root.getComputedStyle ? root.getComputedStyle(doc.documentElement) : null;
      const read = (name, fallback) => (css && css.getPropertyValue(name).trim()) || fallback;
      return { cell: read('--text-primary', '#e4e4e7'), finder: read('--accent', '#22c55e') };
    }
    function drawQrs() {
      drawQr(el.qr, state.qr, qrColours());
      if (!el.qrLarge.hidden) drawQr(el.qrLargeCanvas, state.qr, qrColours());
    }
    function loadQr() {
      return commands.generateQr().then((qr) => { state.qr = qr; drawQrs(); }).catch(() => {});
    }
    function setOnline(online) {
      const was = state.online;
      state.online = online;
      el.qr.classList.toggle('dimmed', !online);
      el.qr.title = online ? t('tray.qrHint') : '';
      el.offlineHint.hidden = online;
      if (!online) closeLarge();
      if (online !== was) loadQr();
    }
    function openLarge() {
      if (!state.online) return;
      el.qrLarge.hidden = false;
      drawQr(el.qrLargeCanvas, state.qr, qrColours());
    }
    function closeLarge() { el.qrLarge.hidden = true; }

    // ---- Connect ----
    function onInput() {
      if (state.note && state.note.error) setNote(null);
      const formatted = formatConnectId(el.input.value);
      if (el.input.value !== formatted) el.input.value = formatted;
      el.connect.disabled = !isCompleteId(formatted);
    }
    // The line under the field: the attempt, or why it failed, in the
    // user's language (the console alone would leave the user guessing).
    function drawNote() {
      const n = state.note;
      el.note.hidden = !n;
      if (!n) return;
      el.note.classList.toggle('error', !!n.error);
      el.note.textContent = n.error ? errorText(n.error) : t('header.connecting');
    }
    function setNote(note) {
      state.note = note;
      drawNote();
    }
    const errorText = (e) => (root.TalvenorErrorText ? root.TalvenorErrorText.errorMessage(e) : t('errors.generic'));
    let pendingTimer = null;
    function connect() {
      const id = el.input.value;
      if (!isCompleteId(id)) return;
      setNote({ error: null });
      state.pendingConnect = id;
      clearTimeout(pendingTimer);
      commands.openViewerWindow({ targetId: id, targetName: id }).then(() => {
        el.input.value = '';
        el.connect.disabled = true;
        // A web viewer connects by itself: its host's refusal still comes here.
        pendingTimer = setTimeout(() => { state.pendingConnect = null; setNote(null); }, 20000);
      }).catch((e) => {
        console.warn('connect failed', e);
        state.pendingConnect = null;
        const info = root.connectErrorInfo ? root.connectErrorInfo(e) : { silent: false };
        setNote(info.silent ? null : { error: e });
      });
    }
    const sameDevice = (a, b) => String(a || '').replace(/[\s-]/g, '') === String(b || '').replace(/[\s-]/g, '');
    function onConnectAnswer(p, accepted) {
      if (!p || !state.pendingConnect || !sameDevice(p.targetId, state.pendingConnect)) return;
      state.pendingConnect = null;
      clearTimeout(pendingTimer);
      setNote(accepted ? null : { error: p.error || 'rejected' });
    }

    // ---- Viewers of this device ----
    function drawViewers() {
      const list = state.viewers;
      el.viewers.hidden = !list.length;
      el.viewerList.replaceChildren();
      for (const v of list) {
        const li = doc.createElement('li');
        li.className = 'tray-device';
        li.dataset.viewer = v.device_id;
        const dot = doc.createElement('span');
        dot.className = 'tray-dot online';
        const name = doc.createElement('span');
        name.className = 'tray-device-name';
        name.textContent = typeof v.device_name === 'string' && v.device_name ? v.device_name : v.device_id;
        const kick = doc.createElement('button');
        kick.type = 'button';
        kick.className = 'tray-button tray-kick';
        kick.textContent = t('conn.action.kick');
        kick.addEventListener('click', () => {
          kick.disabled = true;
          commands.kickActiveDevice({ deviceId: v.device_id }).catch((e) => console.warn('kick failed', e))
            .then(loadViewers);
        });
        li.append(dot, name, kick);
        el.viewerList.append(li);
      }
    }
    const loadViewers = () => commands.getConnectedDevices()
      .then((list) => { state.viewers = Array.isArray(list) ? list.filter((v) => v && v.device_id) : []; drawViewers(); })
      .catch(() => {});

    // ---- Devices ----
    function drawDevices() {
      const list = state.devices.slice(0, MAX_DEVICES);
      el.devices.replaceChildren();
      if (!list.length) {
        const li = doc.createElement('li');
        li.className = 'tray-empty';
        li.textContent = t('tray.noDevices');
        el.devices.append(li);
        return;
      }
      for (const d of list) {
        const li = doc.createElement('li');
        li.className = 'tray-device';
        const dot = doc.createElement('span');
        dot.className = 'tray-dot ' + (d && d.online ? 'online' : 'offline');
        const name = doc.createElement('span');
        name.className = 'tray-device-name';
        name.textContent = d && typeof d.device_name === 'string' ? d.device_name : '';
        li.append(dot, name);
        const os = d && typeof d.os === 'string' ? d.os.toLowerCase() : '';
        const src = typeof root.osBadgeSrc === 'function' ? root.osBadgeSrc(os, 14) : null;
        if (src) {
          const img = doc.createElement('img');
          img.className = 'tray-os' + (os === 'ios' || os === 'macos' ? ' tray-os-apple' : '');
          img.src = src;
          img.alt = '';
          li.append(img);
        }
        el.devices.append(li);
      }
    }
    const loadDevices = () => commands.getPairedDevices()
      .then((list) => { state.devices = Array.isArray(list) ? list : []; drawDevices(); }).catch(() => {});

    // ---- Size report ----
    let sizeTimer = null;
    function reportSize() {
      const h = Math.ceil(el.panel.getBoundingClientRect().height);
      if (h === 0 || Math.abs(h - state.lastHeight) < 2) return;
      state.lastHeight = h;
      commands.trayPopupResize({ height: h }).catch(() => {});
    }
    function sizeChanged() {
      clearTimeout(sizeTimer);
      sizeTimer = setTimeout(reportSize, 30);
    }

    // ---- Start ----
    el.id.addEventListener('click', () => copy(el.id.textContent));
    el.pin.addEventListener('click', () => { if (state.pin) copy(state.pin); });
    el.pin.addEventListener('mouseenter', () => { state.hover = true; drawPin(); });
    el.pin.addEventListener('mouseleave', () => { state.hover = false; drawPin(); });
    el.qr.addEventListener('click', openLarge);
    el.qrClose.addEventListener('click', closeLarge);
    el.qrLarge.addEventListener('click', (e) => { if (!el.qrLargeBox.contains(e.target)) closeLarge(); });
    doc.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') closeLarge();
    });
    el.input.addEventListener('input', onInput);
    el.input.addEventListener('keydown', (e) => { if (e.key === 'Enter') connect(); });
    el.connect.addEventListener('click', connect);
    el.openApp.addEventListener('click', () => commands.showMainWindow().catch(() => {}));
    const quit = () => commands.quitApp().catch(() => {});
    el.quit.addEventListener('click', quit);
    el.blockQuit.addEventListener('click', quit);

    let displays = null;
    const ready = loadSettings().then(() => {
      const on = (name, fn) => Promise.resolve(env.listen(name, (e) => fn(e ? e.payload : undefined))).catch(() => {});
      on('pin_changed', applyPin);
      on('status_changed', applyStatus);
      on('network_changed', () => snapshot());
      for (const name of ['device_connected', 'device_disconnected', 'paired_devices_changed']) on(name, loadDevices);
      for (const name of ['device_connected', 'device_disconnected', 'connection_kinds_changed']) on(name, loadViewers);
      on('viewer:deviceInfo', (p) => onConnectAnswer(p, true));
      on('viewer:rejected', (p) => onConnectAnswer(p, false));
      on('tray_popup_shown', () => { loadDevices(); loadViewers(); snapshot(); });
      on('talvenor_id_changed', (p) => { setId(p && p.talvenor_id); loadQr(); });
      on('app_state:changed', applyAppState);
      on('settings_changed', (s) => { applySettings(s); loadDevices(); });
      displays = root.TalvenorDisplayControls.mountTrayDisplays(el.displays, {
        api: commands, listen: env.listen, t: root.t,
      });
      return snapshot();
    }).then(() => commands.getTalvenorId().then(setId).catch(() => setId(null)))
      .then(() => loadDevices())
      .then(() => loadViewers())
      .then(() => loadQr());

    const mq = env.matchDark ? env.matchDarkQuery && env.matchDarkQuery() : null;
    if (mq && typeof mq.addEventListener === 'function') mq.addEventListener('change', () => { loadSettings(); loadDevices(); });
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') { loadSettings(); snapshot(); }
    });
    commands.isDebug().then((debug) => {
      if (debug === false) doc.addEventListener('contextmenu', (e) => e.preventDefault());
    }).catch(() => {});
    if (root.ResizeObserver) new root.ResizeObserver(sizeChanged).observe(el.panel);
    setTimeout(reportSize, 0);
    setInterval(() => {
      const cb = env.callbackCount ? env.callbackCount() : -1;
      commands.uiLog({ message: '[BellekT] cb=' + cb + ' dom=' + doc.getElementsByTagName('*').length }).catch(() => {});
    }, 10 * 60 * 1000);
    return { ready, state };
  }

  const api = { formatConnectId, isCompleteId, badgeState, countdown, inFinder, start };
  root.TalvenorTray = api;
  if (typeof module === 'object' && module.exports) module.exports = api;

  const tv = root.__TALVENOR__;
  if (tv && root.document) {
    const boot = () => {
      const query = root.matchMedia ? root.matchMedia('(prefers-color-scheme: dark)') : null;
      root.__trayPage = start({
        doc: root.document,
        invoke: (cmd, args) => tv.core.invoke(cmd, args),
        listen: (name, cb) => tv.event.listen(name, cb),
        clipboard: root.navigator && root.navigator.clipboard,
        matchDark: () => !!(query && query.matches),
        matchDarkQuery: () => query,
        callbackCount: () => (typeof tv.core.callbackCount === 'function' ? tv.core.callbackCount() : -1),
      });
    };
    if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', boot);
    else boot();
  }
})(typeof window !== 'undefined' ? window : globalThis);
