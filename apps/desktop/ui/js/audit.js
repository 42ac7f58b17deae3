// The audit log on the pages: a paired device's activity in its detail
// (filtered, searched, its rows that failed the check marked, its history
// cleared) and the log's block on the security tab (the integrity report
// with its warnings, the clearing records, the size, clearing the whole log
// and switching it off).
(function (root) {
  'use strict';

  const DAY_S = 86400;
  const RANGES = { all: 0, day: DAY_S, week: 7 * DAY_S, month: 30 * DAY_S };
  const FM_OPS = [1, 2, 3, 4, 5, 6, 7];
  const PAGE_ROWS = 100;
  const OP_KEYS = { 1: 'activity.op1', 2: 'activity.op2', 3: 'activity.op3', 4: 'activity.op4', 5: 'activity.op5',
    6: 'activity.op6', 7: 'activity.op7' };
  // By the login row's outcome code.
  const LOGIN_KEYS = ['activity.login0', 'activity.login1', 'activity.login2', 'activity.login3', 'activity.login4'];

  // The rows of one device's record, newest first: logins and file actions
  // in one list; a row the integrity check named carries `issue`.
  function activityRows(bucket, issues, uuid) {
    const b = bucket && typeof bucket === 'object' ? bucket : {};
    const bad = new Map();
    for (const i of Array.isArray(issues) ? issues : []) {
      if (i && i.uuid === uuid) bad.set(i.bucket + ':' + i.t, i.detail);
    }
    const rows = [];
    (Array.isArray(b.l) ? b.l : []).forEach((e, n) => {
      rows.push({ key: 'l' + n, kind: 'login', t: e.t, via: e.x === 0 ? 'lan' : 'cloud', outcome: e.a,
        tunnel: typeof e.k === 'number' && (e.k & 2) !== 0, denied: e.a === 4, path: '',
        issue: bad.get('login:' + e.t) || null });
    });
    (Array.isArray(b.f) ? b.f : []).forEach((e, n) => {
      rows.push({ key: 'f' + n, kind: 'fm', t: e.t, op: e.o, path: e.p || '', denied: e.r === 1,
        issue: bad.get('fm:' + e.t) || null });
    });
    rows.sort((x, y) => y.t - x.t);
    return rows;
  }

  // What the filtered read is asked for the filter; null: the whole record.
  function filterArgs(uuid, f, nowSeconds) {
    const args = { uuid };
    const kind = f && (f.kind === 'login' || f.kind === 'fm') ? f.kind : null;
    const op = f && kind !== 'login' && FM_OPS.includes(Number(f.op)) ? Number(f.op) : null;
    const span = f && RANGES[f.range] ? RANGES[f.range] : 0;
    if (op !== null) {
      args.kind = 'fm';
      args.op = op;
    } else if (kind) {
      args.kind = kind;
    }
    if (span) args.since = Math.max(0, Math.floor(nowSeconds) - span);
    return Object.keys(args).length > 1 ? args : null;
  }

  // The integrity report as the security tab shows it: the headline, and
  // each finding as a translation key with its values.
  function integrityView(s) {
    if (!s || typeof s !== 'object') return null;
    const issues = Array.isArray(s.issues) ? s.issues : [];
    const findings = [];
    const warn = (key, params) => findings.push({ key, params, warn: true });
    if (s.key === 'unavailable') warn('settings.auditKeyUnavailable');
    if (s.key === 'key_changed') warn('settings.auditKeyChanged');
    if (s.headerTampered === true) warn('settings.auditHeaderTampered');
    if (s.rolledBack === true) warn('settings.auditRolledBack', { found: s.foundSeq || 0, expected: s.expectedSeq || 0 });
    if (s.fileMissing === true) warn('settings.auditFileMissing');
    if (issues.length) warn('settings.auditIssues', { count: issues.length });
    // Rows from before the key are expected, not a sign of tampering.
    if (s.legacyRows > 0) findings.push({ key: 'settings.auditLegacyRows', params: { count: s.legacyRows }, warn: false });
    const state = s.key === 'unavailable' ? 'unavailable' : s.key === 'key_changed' ? 'keyChanged'
      : findings.some((f) => f.warn) ? 'alert' : 'ok';
    return {
      state, findings, issues,
      // A key kept in a file beside the log: whoever can change that folder
      // can rewrite the log and tag it again.
      keyBesideLog: s.tamperEvidentAgainst === 'no_config_dir_access',
      clears: (Array.isArray(s.clears) ? s.clears : []).slice().sort((a, b) => b.t - a.t),
    };
  }

  function formatKb(kb) {
    const n = Number(kb) || 0;
    if (n < 1024) return n + ' KB';
    return (Math.round((n / 1024) * 10) / 10) + ' MB';
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const con = env.console || console;
    const nowSeconds = () => (typeof env.now === 'function' ? env.now() : Date.now()) / 1000;
    let activityRun = 0;

    return {
      deviceActivity: [],
      deviceActivityLoading: false,
      deviceActivityError: '',
      actFilter: { q: '', kind: 'all', op: 0, range: 'all', issues: false },
      actVisible: PAGE_ROWS,
      actMenuOpen: false,
      auditIntegrity: null,
      auditBusy: false,
      fmOps: FM_OPS,

      // ---- the security tab's block
      async loadAuditStatus() {
        const [config, size, integrity] = await Promise.all([
          commands.auditConfigGet().then((v) => ({ v }), (e) => ({ e })),
          commands.auditFileSize().then((v) => ({ v }), (e) => ({ e })),
          commands.auditIntegrity().then((v) => ({ v }), (e) => ({ e })),
        ]);
        if ('v' in config) {
          this.audit.config = config.v;
          this.audit.enabled = !config.v || config.v.enabled !== false;
        } else con.warn('[Denetim] durum okunamadi:', config.e);
        if ('v' in size) this.audit.sizeKb = Number(size.v) || 0;
        else con.warn('[Denetim] boyut okunamadi:', size.e);
        if ('v' in integrity) {
          this.auditIntegrity = integrityView(integrity.v);
          this.audit.keyState = integrity.v && integrity.v.key ? integrity.v.key : 'ok';
        } else con.warn('[Denetim] butunluk okunamadi:', integrity.e);
      },
      auditSizeText() { return formatKb(this.audit.sizeKb); },
      auditClearText(c) {
        const when = this.formatDate(c.t);
        if (c.what === 'device_removed') {
          const d = this.pairedDevices.find((x) => x.deviceId === c.uuid);
          return this.t('settings.auditClearRecord.device_removed', { date: when, name: d ? d.deviceName : c.uuid });
        }
        return this.t('settings.auditClearRecord.' + (c.what === 'switched_off' ? 'switched_off' : 'cleared'), { date: when });
      },
      // Switching off asks first: from then on nothing is recorded.
      setAuditEnabled(on) {
        if (on === this.audit.enabled) return;
        if (on) {
          this.saveAuditConfig(true);
          return;
        }
        this.showModal({
          type: 'warning', icon: 'shield', kind: 'audit_off', title: this.t('settings.auditOffTitle'),
          body: this.t('settings.auditOffBody'),
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('settings.auditOffBtn'), style: 'danger', loading: true, action: async () => {
              await this.saveAuditConfig(false);
              this.closeModal();
            } },
          ],
        });
      },
      async saveAuditConfig(enabled) {
        const base = this.audit.config && typeof this.audit.config === 'object' ? this.audit.config : {};
        const config = {
          enabled,
          maxFmPerDevice: Number.isInteger(base.maxFmPerDevice) ? base.maxFmPerDevice : 1000,
          maxLoginPerDevice: Number.isInteger(base.maxLoginPerDevice) ? base.maxLoginPerDevice : 300,
          maxFileSizeKb: Number.isInteger(base.maxFileSizeKb) ? base.maxFileSizeKb : 8192,
        };
        try {
          await commands.auditConfigSet({ config });
        } catch (e) {
          this.showToast(this.errorMessage(e), 'error');
        }
        await this.loadAuditStatus();
        // The keyring row of the permissions exists only while the log is on.
        if (typeof this.checkPermissions === 'function') this.checkPermissions();
      },
      confirmAuditFlush() {
        this.showModal({
          type: 'warning', icon: 'trash', kind: 'auditFlush', title: this.t('settings.auditClearConfirmTitle'),
          body: this.t('settings.auditClearConfirmBody'),
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('settings.auditClearBtn'), style: 'danger', loading: true, action: async () => {
              try {
                await commands.auditFlush();
                this.showToast(this.t('settings.auditCleared'), 'success');
              } catch (e) {
                this.showToast(this.errorMessage(e), 'error');
              }
              this.closeModal();
              await this.loadAuditStatus();
            } },
          ],
        });
      },

      // ---- a device's activity
      async loadDeviceActivity() {
        const uuid = this.deviceDetailId;
        if (!uuid) return;
        const run = ++activityRun;
        this.deviceActivityLoading = true;
        try {
          const args = filterArgs(uuid, this.actFilter, nowSeconds());
          const bucket = args ? await commands.auditGetFiltered(args) : await commands.auditGet({ uuid });
          if (!this.auditIntegrity) {
            try { this.auditIntegrity = integrityView(await commands.auditIntegrity()); } catch (e) { /* rows stay unmarked */ }
          }
          if (run !== activityRun || this.deviceDetailId !== uuid) return;
          this.deviceActivity = activityRows(bucket, this.auditIntegrity ? this.auditIntegrity.issues : [], uuid);
          this.deviceActivityError = '';
          this.actVisible = PAGE_ROWS;
        } catch (e) {
          if (run === activityRun) this.deviceActivityError = this.errorMessage(e);
        } finally {
          if (run === activityRun) this.deviceActivityLoading = false;
        }
      },
      setActFilter(field, value) {
        if (!(field in this.actFilter)) return;
        this.actFilter[field] = field === 'op' ? Number(value) || 0 : value;
        if (field === 'kind' && value === 'login') this.actFilter.op = 0;
        // The search and the issues switch work on the rows at hand.
        if (field !== 'q' && field !== 'issues') this.loadDeviceActivity();
      },
      activityShown() {
        const q = String(this.actFilter.q || '').trim().toLowerCase();
        return this.deviceActivity.filter((r) => (!this.actFilter.issues || r.issue)
          && (!q || r.path.toLowerCase().includes(q) || this.activityLabel(r).toLowerCase().includes(q)))
          .slice(0, this.actVisible);
      },
      activityLabel(r) {
        if (r.kind === 'login') {
          const what = this.t(LOGIN_KEYS[r.outcome] || LOGIN_KEYS[3]);
          return what + ' · ' + this.t(r.via === 'lan' ? 'activity.viaLan' : 'activity.viaCloud')
            + (r.tunnel ? ' · ' + this.t('conn.kind.vpn') : '');
        }
        return this.activityOpLabel(r.op);
      },
      activityOpLabel(op) { return OP_KEYS[op] ? this.t(OP_KEYS[op]) : String(op); },
      confirmClearDeviceActivity() {
        const uuid = this.deviceDetailId;
        this.actMenuOpen = false;
        if (!uuid) return;
        this.showModal({
          type: 'warning', icon: 'trash', kind: 'activity_clear', title: this.t('activity.clearTitle'),
          body: this.t('activity.clearBody'),
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('settings.auditClearBtn'), style: 'danger', loading: true, action: async () => {
              try {
                await commands.auditRemove({ uuid });
                this.showToast(this.t('activity.cleared'), 'success');
              } catch (e) {
                this.showToast(this.errorMessage(e), 'error');
              }
              this.closeModal();
              await this.loadDeviceActivity();
            } },
          ],
        });
      },
    };
  }

  const api = { create, activityRows, filterArgs, integrityView, formatKb, FM_OPS };
  root.TalvenorAuditPage = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
