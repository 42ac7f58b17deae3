// The dashboard's pairing box: the PIN with its countdown, copy and refresh,
// the pairing QR code drawn from its modules, and clearing the addresses
// blocked for wrong PINs.
(function (root) {
  'use strict';

  function textOf(e) {
    if (e === null || e === undefined) return '';
    if (typeof e === 'string') return e;
    if (typeof e === 'object' && typeof e.code === 'string') return e.code;
    try { return JSON.stringify(e); } catch (x) { return String(e); }
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const con = env.console || console;
    const clocks = root.TalvenorPinClock ||
      (typeof module === 'object' && module.exports ? require('./pin_clock.js') : null);
    let clock = null;

    return {
      pin: { value: '', visible: true, remainingSeconds: 0, totalSeconds: 300, copied: false },
      pinRefreshing: false,
      pairBlocksClearing: false,
      qrModules: [],
      qrSize: 0,
      qrError: '',
      _lastPinSeen: '',
      get pinCountdown() {
        const s = Math.max(0, this.pin.remainingSeconds | 0);
        return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
      },
      // The sidebar bar's fill, cut at the share of the PIN's life left. A
      // clip only repaints the bar: without GPU compositing a transform
      // lays the page out again, and a width would too.
      get pinBarClip() {
        const total = this.pin.totalSeconds;
        const left = total ? Math.max(0, Math.min(1, this.pin.remainingSeconds / total)) : 0;
        return 'inset(0 ' + Math.round((1 - left) * 10000) / 100 + '% 0 0)';
      },
      get qrPath() {
        // Built from the module booleans only, never from outside text.
        let d = '';
        const n = this.qrSize | 0;
        // The matrix comes row by row in one flat list of n * n modules.
        const m = this.qrModules;
        for (let y = 0; y < n; y++) {
          for (let x = 0; x < n; x++) if (m[y * n + x] === true) d += 'M' + x + ' ' + y + 'h1v1h-1z';
        }
        return d;
      },

      async loadQr() {
        try {
          const r = await commands.generateQr();
          this.qrModules = (r && r.modules) || [];
          this.qrSize = (r && r.size) || Math.round(Math.sqrt(this.qrModules.length));
          this.qrError = '';
          this.syncQrModal();
        } catch (e) {
          this.qrError = textOf(e);
          con.warn('[QR] olusturulamadi:', e);
        }
      },
      syncQrModal() {
        const c = this.modal.visible && this.modal.config;
        if (!c || c.kind !== 'qr') return;
        if (!this.server.running) this.closeModal();
      },
      // The seconds left as the native side counted them (an event, or the
      // answer of get_pin or refresh_pin); the page counts on from there.
      applyPinCount(p) {
        if (!clock) {
          const view = this;
          clock = clocks.create({ doc: env.doc, draw: (left, total) => {
            view.pin.remainingSeconds = left;
            view.pin.totalSeconds = total;
          } });
        }
        clock.set(p.remaining_seconds, p.total_seconds);
      },
      copyPin() {
        if (!this.pin.value) return;
        this.copyToClipboard(this.pin.value);
        this.pin.copied = true;
        setTimeout(() => { this.pin.copied = false; }, 2000);
      },
      // ---- pairing PIN and wrong-PIN blocks
      // A new PIN at once; the QR code carries the PIN, so it is drawn anew.
      async refreshPin() {
        if (this.pinRefreshing) return;
        this.pinRefreshing = true;
        try {
          const p = await commands.refreshPin();
          this._lastPinSeen = p.pin;
          this.pin.value = p.pin;
          this.applyPinCount(p);
          this.loadQr();
          this.showToast(this.t('toast.pinRefreshed'), 'success');
        } catch (e) {
          this.showToast(this.errorMessage(e), 'error');
        } finally {
          this.pinRefreshing = false;
        }
      },
      // Lets the addresses blocked for wrong PINs try again, and says which were.
      async clearPairBlocks() {
        if (this.pairBlocksClearing) return;
        this.pairBlocksClearing = true;
        try {
          const list = await commands.clearPairBlocks();
          const ips = Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
          if (ips.length) this.showToast(this.t('settings.clearBlocksDoneTitle', { count: ips.length }), 'success', ips.join(', '));
          else this.showToast(this.t('settings.clearBlocksNoneTitle'), 'info');
        } catch (e) {
          this.showToast(this.errorMessage(e), 'error');
        } finally {
          this.pairBlocksClearing = false;
        }
      },
    };
  }

  const api = { create };
  root.TalvenorPairingView = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
