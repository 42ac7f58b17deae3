// The file-manager and clipboard tabs of the settings page: each edits its
// whole record and stores it through its own command (the file manager's
// debounced, the clipboard's at once), apart from the main settings save.
(function (root) {
  'use strict';

  const DEFAULT_DIRS = ['node_modules', 'vendor', 'Pods', '.venv', 'venv', '__pycache__'];
  const DELETE_MODES = ['trash', 'permanent', 'device'];
  const SCOPES = ['restricted', 'full'];
  const FM_SAVE_MS = 400;

  const strings = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : null);

  // The record as the tab shows it: a missing or wrong value is its default,
  // a switch is on unless it is exactly false. Unknown members pass through.
  function fmView(raw) {
    const c = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    const search = c.search && typeof c.search === 'object' && !Array.isArray(c.search) ? c.search : {};
    return Object.assign({}, c, {
      enabled: c.enabled !== false,
      allowUpload: c.allowUpload !== false,
      deleteMode: typeof c.deleteMode === 'string' && c.deleteMode ? c.deleteMode : 'trash',
      roots: strings(c.roots) || [],
      // The native side fills the home-based default list; without one the tab shows none.
      denylist: strings(c.denylist) || [],
      accessScope: typeof c.accessScope === 'string' && c.accessScope ? c.accessScope : 'restricted',
      showExternalDisks: c.showExternalDisks !== false,
      search: Object.assign({}, search, {
        excludedDirs: strings(search.excludedDirs) || DEFAULT_DIRS.slice(),
        excludedExtensions: strings(search.excludedExtensions) || [],
      }),
    });
  }

  function clipView(raw) {
    const c = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    const n = parseInt(c.historyLimit, 10);
    return Object.assign({}, c, {
      enabled: c.enabled !== false,
      ownDevicesOnly: c.ownDevicesOnly === true,
      historyEnabled: c.historyEnabled !== false,
      historyLimit: Number.isFinite(n) ? Math.min(50, Math.max(5, n)) : 25,
      shareHistory: c.shareHistory !== false,
      foreignHistoryAccess: c.foreignHistoryAccess === true,
      includeFiles: c.includeFiles !== false,
    });
  }

  // A new entry of a text list, or null when there is nothing new to add.
  function addDir(list, text) {
    const v = String(text || '').trim();
    return v && !list.includes(v) ? list.concat([v]) : null;
  }
  function addExt(list, text) {
    const v = String(text || '').trim().replace(/^\.+/, '').toLowerCase();
    return v && !list.includes(v) ? list.concat([v]) : null;
  }

  function create(env) {
    const invoke = env.invoke;
    // The program's commands, by the declaration's names (generated /js/api.js).
    const commands = env.api || root.TalvenorApi.bind(invoke);
    const con = env.console || console;
    let fmTimer = 0;

    return {
      fmDeleteModes: DELETE_MODES,
      fmScopes: SCOPES,
      fmDirInput: '',
      fmExtInput: '',
      fmViewOf: fmView,
      clipViewOf: clipView,

      async loadFmConfig() {
        try { this.fmConfig = fmView(await commands.fmConfigGet()); } catch (e) { con.warn('[Dosya] ayar okunamadi:', e); }
      },
      async loadClipConfig() {
        try { this.clipConfig = clipView(await commands.clipboardConfigGet()); } catch (e) {
          con.warn('[Pano] ayar okunamadi:', e);
        }
      },

      // ---- file manager
      fmChanged() {
        clearTimeout(fmTimer);
        fmTimer = setTimeout(() => this.fmSave(), FM_SAVE_MS);
      },
      async fmSave() {
        clearTimeout(fmTimer);
        if (!this.fmConfig) return;
        try { await commands.fmConfigSet({ config: this.fmConfig }); } catch (e) { con.warn('[Dosya] ayar kaydedilemedi:', e); }
      },
      fmSet(field, value) {
        if (!this.fmConfig) return;
        this.fmConfig[field] = value;
        this.fmChanged();
      },
      fmSetSearch(field, value) {
        if (!this.fmConfig) return;
        this.fmConfig.search[field] = value;
        this.fmChanged();
      },
      async fmAddFolder(field) {
        if (!this.fmConfig || !this.fmConfig.enabled) return;
        let picked = null;
        try {
          picked = await invoke('plugin:dialog|open',
            { options: { directory: true, multiple: false, title: this.t('settings.fmPickFolder') } });
        } catch (e) { con.warn('[Dosya] klasor secilemedi:', e); }
        if (typeof picked !== 'string' || !picked) return;
        const list = this.fmConfig[field];
        if (!list.includes(picked)) this.fmSet(field, list.concat([picked]));
      },
      fmRemoveAt(field, i) {
        if (!this.fmConfig) return;
        this.fmSet(field, this.fmConfig[field].filter((_, at) => at !== i));
      },
      fmSearchRemoveAt(field, i) {
        if (!this.fmConfig) return;
        this.fmSetSearch(field, this.fmConfig.search[field].filter((_, at) => at !== i));
      },
      fmAddDir() {
        const next = this.fmConfig && addDir(this.fmConfig.search.excludedDirs, this.fmDirInput);
        this.fmDirInput = '';
        if (next) this.fmSetSearch('excludedDirs', next);
      },
      fmAddExt() {
        const next = this.fmConfig && addExt(this.fmConfig.search.excludedExtensions, this.fmExtInput);
        this.fmExtInput = '';
        if (next) this.fmSetSearch('excludedExtensions', next);
      },
      fmConfirmReset() {
        this.showModal({
          type: 'warning', icon: 'rotateCcw', kind: 'fm_reset', title: this.t('modal.fmResetTitle'),
          body: this.t('modal.fmResetConfirm'),
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('modal.reset'), style: 'danger', loading: true, action: async () => {
              clearTimeout(fmTimer);
              try {
                await commands.fmConfigReset();
                await this.loadFmConfig();
              } catch (e) { con.warn('[Dosya] sifirlanamadi:', e); }
              this.closeModal();
            } },
          ],
        });
      },

      // ---- clipboard
      async clipSet(field, value) {
        if (!this.clipConfig) return;
        this.clipConfig[field] = value;
        if (field === 'historyLimit') this.clipConfig.historyLimit = clipView(this.clipConfig).historyLimit;
        try { await commands.clipboardConfigSet({ config: this.clipConfig }); } catch (e) {
          con.warn('[Pano] ayar kaydedilemedi:', e);
        }
      },
    };
  }

  const api = { create, fmView, clipView, addDir, addExt, DEFAULT_DIRS };
  root.TalvenorSettingsFiles = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
