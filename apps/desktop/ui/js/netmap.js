// The tunnel module's network map and statistics formatting: pure decisions
// (no DOM), which the Modules page draws; and the page's small component part
// with the device-address dialog.
(function (root) {
  'use strict';

  function num(n) { return typeof n === 'number' && isFinite(n) && n > 0 ? n : 0; }

  function scaled(value, units, step) {
    let v = value;
    let i = 0;
    while (v >= step && i < units.length - 1) { v /= step; i += 1; }
    const text = i > 0 && v < 100 ? v.toFixed(1) : String(Math.round(v));
    return text + ' ' + units[i];
  }

  function fmtBytes(n) { return scaled(num(n), ['B', 'KB', 'MB', 'GB', 'TB'], 1024); }
  function fmtRate(bps) { return scaled(num(bps) * 8, ['bps', 'kbps', 'Mbps', 'Gbps'], 1000); }

  function fmtDuration(seconds, words) {
    const w = words || { d: 'd', h: 'h', m: 'm', s: 's' };
    let s = Math.floor(num(seconds));
    const d = Math.floor(s / 86400); s -= d * 86400;
    const h = Math.floor(s / 3600); s -= h * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    if (d) return d + w.d + ' ' + h + w.h;
    if (h) return h + w.h + ' ' + m + w.m;
    if (m) return m + w.m + ' ' + s + w.s;
    return s + w.s;
  }

  // Stepped, so that a new sample every second does not restart the animation.
  function flowSecs(bps) {
    const v = num(bps);
    if (!v) return 0;
    if (v < 16 * 1024) return 2.4;
    if (v < 256 * 1024) return 1.6;
    if (v < 2 * 1024 * 1024) return 1.0;
    return 0.7;
  }

  function internetState(session) {
    if (!session) return 'off';
    if (session.internetActive) return 'live';
    if (session.upstream === false) return 'off';
    if (session.internetAllowed) return 'available';
    return 'off';
  }

  function branch(prefix, entry, i) {
    return { id: prefix + i, ico: entry && entry.kindCode === 'wifi' ? 'wifi' : 'ethernet',
      label: (entry && entry.label) || '', tip: (entry && (entry.tip || entry.label)) || '' };
  }

  function node(id, ico, label, sub, state, linkState, flow, tip) {
    return { id, ico, label, sub, state, linkState, flowSecs: flow, tip };
  }

  function buildNetMap(map, translate) {
    const t = typeof translate === 'function' ? translate : (k) => k;
    const empty = { show: false, nodes: [], branches: [], note: '', lost: false };
    if (!map) return empty;
    const session = map.session || null;
    const guests = Array.isArray(map.guests) ? map.guests : [];
    if (!session && !guests.length) return empty;
    if (session) {
      const lost = !!session.linkLost;
      const moving = num(session.inBps) + num(session.outBps);
      const down = fmtRate(session.inBps), up = fmtRate(session.outBps);
      const inet = internetState(session);
      const routes = Array.isArray(session.routes) ? session.routes : [];
      const nodes = [
        node('me', 'laptop', t('store.netmap.you'), '', lost ? 'warn' : 'ok', 'none', 0, t('store.netmap.youTip')),
        node('peer', 'laptop', session.peerLabel || t('store.netmap.peer'), down + ' / ' + up, lost ? 'warn' : 'ok',
          lost ? 'lost' : (moving > 0 ? 'live' : 'idle'), flowSecs(moving),
          t('store.netmap.peerTip', { down, up })),
        node('net', 'globe', t('store.netmap.internet'), '',
          inet === 'live' ? 'ok' : (inet === 'available' ? 'dim' : 'off'),
          inet === 'live' ? (lost ? 'lost' : 'live') : (inet === 'available' ? 'idle' : 'off'),
          inet === 'live' && !lost ? flowSecs(moving) : 0, t('store.netmap.internetTip.' + inet)),
      ];
      let note = routes.length ? '' : t('store.netmap.noSharedNets');
      if (lost) note = t('store.netmap.lost');
      return { show: true, nodes, branches: routes.map((r, i) => branch('r', r, i)), note, lost };
    }
    const sum = (key) => guests.reduce((acc, g) => acc + num(g[key]), 0);
    const total = sum('bps');
    const down = fmtRate(sum('inBps')), up = fmtRate(sum('outBps'));
    const anyInternet = guests.some((g) => g.internet);
    const anyActive = guests.some((g) => g.internetActive);
    const shared = Array.isArray(map.shared) ? map.shared : [];
    const nodes = [
      node('guests', 'laptop', t('store.netmap.guests'), t('store.netmap.guestCount', { count: guests.length }), 'ok', 'none', 0,
        guests.map((g) => g.label).join(', ')),
      node('me', 'laptop', t('store.netmap.you'), down + ' / ' + up, 'ok', total > 0 ? 'live' : 'idle', flowSecs(total),
        t('store.netmap.peerTip', { down, up })),
      node('net', 'globe', t('store.netmap.internet'), '', anyInternet ? 'ok' : 'dim',
        anyActive ? 'live' : (anyInternet ? 'idle' : 'off'), anyActive ? flowSecs(total) : 0,
        t(anyActive ? 'store.netmap.hostFlowing' : (anyInternet ? 'store.netmap.hostShares' : 'store.netmap.hostKeeps'))),
    ];
    return { show: true, nodes, branches: shared.map((s, i) => branch('s', s, i)),
      note: shared.length ? '' : t('store.netmap.hostNoNets'), lost: false };
  }

  function statValue(stat, words) {
    if (!stat) return 0;
    const v = stat.value === undefined || stat.value === null ? 0 : stat.value;
    if (stat.type === 'bytes') return fmtBytes(v);
    if (stat.type === 'rate') return fmtRate(v);
    if (stat.type === 'duration') return fmtDuration(v, words);
    return v;
  }

  // The part of the main page's component that draws the map and runs the dialog.
  function component(env) {
    const invoke = env.invoke;
    // The program's commands, by the declaration's names (generated /js/api.js).
    const commands = env.api || root.TalvenorApi.bind(invoke);
    return {
      netmapDialog: null,
      netmap() {
        const m = this.storeDetail && this.storeDetail.module;
        return buildNetMap(m && m.map, (k, p) => this.t(k, p));
      },
      storeStatValue(stat) {
        return statValue(stat, { d: this.t('store.unit.d'), h: this.t('store.unit.h'), m: this.t('store.unit.m'), s: this.t('store.unit.s') });
      },
      async netmapOpenDevice(mac) {
        let o;
        try {
          o = await commands.vpnDeviceOptions({ mac });
        } catch (e) {
          this.storeToastError(e);
          return;
        }
        const fill = { device: o.deviceAddress, prefix: o.prefix, first: o.first, last: o.last };
        this.netmapDialog = { mac, options: o, title: this.t('store.map.title'),
          body: this.t(o.assigned ? 'store.map.body' : 'store.map.bodyDirect', fill),
          value: o.current || (o.suggested && o.suggested[0]) || '', error: '', busy: false };
      },
      netmapCloseDialog() { this.netmapDialog = null; },
      async netmapSave() {
        const d = this.netmapDialog;
        if (!d || d.busy) return;
        const wanted = String(d.value || '').trim();
        if (!wanted) return;
        d.busy = true;
        try {
          const given = await commands.vpnMapDevice({ mac: d.mac, address: wanted });
          this.netmapDialog = null;
          this.showToast(given === wanted ? this.t('store.map.saved') : this.t('store.map.savedOther', { address: given }), 'success');
        } catch (e) {
          d.error = this.storeErrorText(e);
          d.busy = false;
        }
      },
      async netmapClear() {
        const d = this.netmapDialog;
        if (!d || d.busy) return;
        d.busy = true;
        try {
          await commands.vpnUnmapDevice({ mac: d.mac });
          this.netmapDialog = null;
          this.showToast(this.t('store.map.cleared'), 'success');
        } catch (e) {
          d.error = this.storeErrorText(e);
          d.busy = false;
        }
      },
    };
  }

  const api = { fmtBytes, fmtRate, fmtDuration, flowSecs, internetState, buildNetMap, statValue, component };
  root.NetMap = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
