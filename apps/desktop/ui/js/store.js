// The Modules page: the catalog list, one module in detail, its actions with
// the identity confirmation, its settings and the removal dialog. Every rule
// lives on the native side; the page draws what the commands answer and what
// "module:changed" announces.
(function (root) {
  'use strict';

  const BADGES = [
    [(i) => i.module && i.module.supported === false, 'store.stateUnsupported', 'neutral'],
    [(i) => !!i.updateRequired, 'store.stateUpdateRequired', 'warning'],
    [(i) => state(i) === 'installed', 'store.stateInstalled', 'success'],
    [(i) => state(i) === 'needsRepair', 'store.stateNeedsRepair', 'danger'],
    [(i) => state(i) === 'installing', 'store.stateInstalling', 'accent'],
    [(i) => state(i) === 'repairing', 'store.stateRepairing', 'accent'],
    [(i) => state(i) === 'removing', 'store.stateRemoving', 'accent'],
    [(i) => state(i) === 'notInstalled', 'store.stateNotInstalled', 'neutral'],
  ];
  const ACTIONS = {
    install: { key: 'store.actionInstall', style: 'btn-primary' },
    repair: { key: 'store.actionRepair', style: 'btn-primary' },
    reset: { key: 'store.actionReset', style: 'btn-secondary btn-tone-warning' },
    remove: { key: 'store.actionRemove', style: 'btn-secondary btn-tone-danger' },
  };
  const LIVE_BLOCKS = ['map', 'stats', 'controls'];

  function state(item) { return item && item.module ? item.module.installState : undefined; }

  // {key, tone} of an item's badge, or null: the first rule that applies.
  function badge(item) {
    if (!item) return null;
    for (const [when, key, tone] of BADGES) if (when(item)) return { key, tone };
    return null;
  }

  function errorCode(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e === 'object' && typeof e.code === 'string') return e.code;
    return '';
  }

  // The key of an error's text: its own when the table has one, else the generic one.
  function errorKey(e, has) {
    const code = errorCode(e);
    return code && has('store.err.' + code) ? 'store.err.' + code : 'store.err.generic';
  }

  // The tab whose blocks show: the one named, else the first; none without tabs.
  function activeTab(descriptor, code) {
    const tabs = descriptor && Array.isArray(descriptor.tabs) ? descriptor.tabs : [];
    if (!tabs.length) return null;
    return tabs.find((t) => t.code === code) || tabs[0];
  }

  function blockShown(descriptor, code, block) {
    const tab = activeTab(descriptor, code);
    if (!tab) return true;
    return Array.isArray(tab.content) && tab.content.includes(block);
  }

  // The settings in groups by section, in order of first appearance.
  function settingGroups(descriptor) {
    const list = descriptor && Array.isArray(descriptor.settings) ? descriptor.settings : [];
    const groups = [];
    for (const s of list) {
      const section = s.section || '';
      let g = groups.find((x) => x.section === section);
      if (!g) groups.push((g = { section, settings: [] }));
      g.settings.push(s);
    }
    return groups;
  }

  // What a share-list write sends: all ids when the master goes off, the list
  // without or with one row when a row is toggled.
  function switchListValue(setting, rowId, on) {
    const rows = Array.isArray(setting.rows) ? setting.rows : [];
    const ids = rows.map((r) => r.id);
    if (rowId === undefined) return on ? true : ids;
    const base = Array.isArray(setting.value) ? setting.value.slice() : ids;
    const without = base.filter((id) => id !== rowId);
    return on ? without.concat([rowId]) : without;
  }

  // The hotkey value object without one row's custom keys.
  function hotkeyWithout(value, rowId) {
    const out = {};
    for (const [k, v] of Object.entries(value && typeof value === 'object' && !Array.isArray(value) ? value : {})) {
      if (k !== rowId) out[k] = v;
    }
    return out;
  }

  function descriptorTabs(descriptor) {
    return descriptor && Array.isArray(descriptor.tabs) ? descriptor.tabs : [];
  }

  // The page's state and methods, mixed into the main page's component.
  function create(env) {
    const invoke = env.invoke;
    // The program's commands, by the declaration's names (generated /js/api.js).
    const commands = env.api || root.TalvenorApi.bind(invoke);
    // The header's actions, each started by its own command.
    const START = {
      install: (key, ticket) => commands.moduleInstall({ key, confirmationTicket: ticket }),
      repair: (key, ticket) => commands.moduleRepair({ key, confirmationTicket: ticket }),
      reset: (key, ticket) => commands.moduleReset({ key, confirmationTicket: ticket }),
      remove: (key) => commands.moduleRemove({ key }),
    };
    const listSync = env.listSync;
    const con = env.console || console;
    let liveTimer = 0;
    let retryTimer = 0;
    // "module:changed" events seen per key. An answer computed before an event
    // can reach the page after it; such an answer is older than the event and
    // must not overwrite it.
    const eventsSeen = new Map();
    const seen = (key) => eventsSeen.get(key) || 0;
    // The mounted display controls: {el, handle} for the controls block, and
    // one per calibration setting. Kept outside the reactive state: they own
    // their DOM and their drag records.
    let controlsMount = null;
    const calibrationMounts = new Map();
    const displayControls = () => env.displayControls || root.TalvenorDisplayControls || null;
    function disposeMounts() {
      if (controlsMount) controlsMount.handle.dispose();
      controlsMount = null;
      for (const m of calibrationMounts.values()) m.handle.dispose();
      calibrationMounts.clear();
    }

    // The tunnel module's map, statistics formatting and address dialog.
    const netmapPart = root.NetMap ? root.NetMap.component(env) : {};
    return {
      ...netmapPart,
      storeItems: null,
      storeOffline: false,
      storeError: null,
      storeHasMore: false,
      storePage: 1,
      storeLoading: false,
      storeDetailKey: null,
      storeDetail: null,
      storeDetailLoading: false,
      storeBusy: false,
      // The action last started without a confirmation ({key, action}): the
      // program may still ask for one when it runs.
      storeUnconfirmed: null,
      storeRechecking: false,
      storeSwipeReveal: false,
      storeTab: null,
      storeDrag: null,
      storeLoadedOnce: false,

      storeHas(key) { return this.t(key) !== key; },
      storeBadge(item) { return badge(item); },
      storeErrorText(e) { return this.t(errorKey(e, (k) => this.storeHas(k))); },
      storeToastError(e) { this.showToast(this.storeErrorText(e), 'error'); },
      storeActionInfo(a) { return ACTIONS[a] || { key: null, style: 'btn-secondary' }; },
      storeActionLabel(a) { return ACTIONS[a] ? this.t(ACTIONS[a].key) : a; },
      storeInitial(item) { return String((item && (item.name || item.key)) || '?').charAt(0).toUpperCase(); },
      storeTabs() { return descriptorTabs(this.storeDetail && this.storeDetail.module); },
      storeTabLabel(code) { return this.storeHas('store.tab.' + code) ? this.t('store.tab.' + code) : code; },
      storeBlock(block) { return !!this.storeDetail && blockShown(this.storeDetail.module, this.storeTab, block); },
      storeSettingGroups() { return settingGroups(this.storeDetail && this.storeDetail.module); },
      storeModuleKey() { return this.storeDetail && this.storeDetail.module ? this.storeDetail.module.key : this.storeDetailKey; },
      storeText(key, fallback) { return this.storeHas(key) ? this.t(key) : fallback; },
      storeSectionTitle(section) {
        const key = 'store.setSection.' + this.storeModuleKey() + '.' + section;
        return section && this.storeHas(key) ? this.t(key) : this.t('store.groupSettings');
      },
      storeSettingLabel(s) { return this.storeText('store.set.' + this.storeModuleKey() + '.' + s.key, s.key); },
      storeSettingDesc(s) {
        const base = 'store.setDesc.' + this.storeModuleKey() + '.' + s.key;
        if (typeof s.value === 'string' && this.storeHas(base + '.' + s.value)) return this.t(base + '.' + s.value);
        return this.storeHas(base) ? this.t(base) : '';
      },
      storeOptionLabel(s, o) { return this.storeText('store.setOpt.' + this.storeModuleKey() + '.' + s.key + '.' + o, o); },
      storeRowName(s, id) { return this.storeText('store.setRow.' + this.storeModuleKey() + '.' + s.key + '.' + id, id); },
      storeCheckLabel(c) { return this.storeText('store.check.' + c.code, c.code); },
      storeKunyeLabel(k) { return this.storeText('store.kunye.' + k.code, k.code); },
      storeChecks() {
        const h = this.storeDetail && this.storeDetail.module && this.storeDetail.module.health;
        return h && Array.isArray(h.checks) ? h.checks : [];
      },
      storeDetailDescription() {
        const d = this.storeDetail;
        if (!d || !d.summary || !d.description || !env.renderMarkdown) return '';
        return env.renderMarkdown(d.description);
      },
      storeHotkeyRecording() {
        const m = this.storeDetail && this.storeDetail.module;
        for (const s of (m && m.settings) || []) {
          if (s.kind === 'hotkeyList' && (s.rows || []).some((r) => r.status === 'recording')) return true;
        }
        return false;
      },

      // ---- list
      async loadStoreCatalog(force) {
        if (this.storeItems === null) this.storeLoading = true;
        try {
          const r = await commands.storeCatalog({ page: 1, force: !!force });
          const items = r && Array.isArray(r.items) ? r.items : [];
          if (this.storeItems === null) this.storeItems = items;
          else listSync.sync(this.storeItems, items, 'key');
          this.storeOffline = !!(r && r.contentUnavailable);
          this.storeHasMore = !!(r && r.hasMore);
          this.storePage = 1;
          this.storeError = null;
        } catch (e) {
          // A stale list is better than none.
          if (this.storeItems === null) this.storeError = errorCode(e) || 'catalog_unavailable';
        } finally {
          this.storeLoading = false;
          this.storeLoadedOnce = true;
        }
      },
      async loadMoreStore() {
        const next = this.storePage + 1;
        try {
          const r = await commands.storeCatalog({ page: next, force: false });
          const items = r && Array.isArray(r.items) ? r.items : [];
          const have = new Set((this.storeItems || []).map((i) => i.key));
          if (this.storeItems === null) this.storeItems = [];
          for (const it of items) if (!have.has(it.key)) this.storeItems.push(it);
          this.storeHasMore = !!(r && r.hasMore);
          this.storePage = next;
        } catch (e) {
          this.storeHasMore = false;
        }
      },

      // ---- detail
      async openStoreItem(key) {
        if (!key) return;
        this.storeDetailKey = key;
        this.storeDetail = null;
        this.storeDetailLoading = true;
        try {
          const d = await commands.storeItemDetail({ key, force: false });
          if (this.storeDetailKey !== key) return;
          this.storeDetail = d;
          const tabs = descriptorTabs(d && d.module);
          this.storeTab = tabs.length ? tabs[0].code : null;
          this.storeLiveStart();
        } catch (e) {
          if (this.storeDetailKey === key) this.closeStoreDetail();
          this.storeToastError(e);
          if (errorCode(e) === 'store_item_not_found') this.loadStoreCatalog(true);
        } finally {
          this.storeDetailLoading = false;
        }
      },
      closeStoreDetail() {
        if (this.storeHotkeyRecording()) this.storeRecordCancel();
        this.storeLiveStop();
        disposeMounts();
        this.storeDetailKey = null;
        this.storeDetail = null;
        this.storeTab = null;
      },
      selectStoreTab(code) {
        if (code === this.storeTab) return;
        if (this.storeHotkeyRecording()) this.storeRecordCancel();
        this.storeTab = code;
        const m = this.storeDetail && this.storeDetail.module;
        if (m && m.table && m.table.rowAction && !m.table.loading && this.storeBlock('table')) this.storeRefreshTable();
      },
      storeRefreshTable() {
        Promise.resolve().then(() => commands.vpnRefreshDevices()).catch((e) => this.storeToastError(e));
      },

      // A descriptor from any answer or event: the open detail and the list item follow it.
      onModuleChanged(d) {
        if (d && typeof d === 'object' && d.key) eventsSeen.set(d.key, seen(d.key) + 1);
        this.applyModuleChanged(d);
      },
      // An answer to a call made when `before` events of its key had been seen.
      applyModuleAnswer(d, before) {
        if (d && typeof d === 'object' && d.key && seen(d.key) !== before) return;
        this.applyModuleChanged(d);
      },
      applyModuleChanged(d) {
        if (!d || typeof d !== 'object' || !d.key) return;
        const open = this.storeDetail;
        if (open && this.storeDetailKey === d.key) {
          const before = open.module ? open.module.lastError : null;
          open.module = d;
          if (this.storeDrag && this.storeDrag.released) this.storeDrag = null;
          const tabs = descriptorTabs(d);
          if (tabs.length && !tabs.some((t) => t.code === this.storeTab)) this.storeTab = tabs[0].code;
          if (!tabs.length) this.storeTab = null;
          if (d.lastError && JSON.stringify(d.lastError) !== JSON.stringify(before)) {
            const pending = this.storeUnconfirmed;
            // The program demanded the confirmation the catalog waived (it
            // checked the item against its copy on disk): ask the person.
            if (pending && pending.key === d.key && errorCode(d.lastError) === 'confirmation_required') {
              this.storeUnconfirmed = null;
              this.storeConfirmAndStart(pending.action);
            } else this.storeToastError(d.lastError);
          }
        }
        if (Array.isArray(this.storeItems)) {
          const item = this.storeItems.find((i) => i.key === d.key);
          if (item) item.module = d;
        }
      },
      async storeReadDescriptor() {
        const key = this.storeDetailKey;
        if (!key) return;
        try {
          const before = seen(key);
          const d = await commands.moduleDescriptor({ key });
          if (this.storeDetailKey === key) this.applyModuleAnswer(d, before);
        } catch (e) { /* the next tick asks again */ }
      },
      storeLiveStart() {
        this.storeLiveStop();
        liveTimer = setInterval(() => {
          if (!this.storeDetailKey || !this.storeDetail) return;
          if (LIVE_BLOCKS.some((b) => this.storeBlock(b))) this.storeReadDescriptor();
        }, 1000);
      },
      storeLiveStop() {
        clearInterval(liveTimer);
        liveTimer = 0;
      },
      storeRefreshControls() {
        const m = this.storeDetail && this.storeDetail.module;
        if (!m || !descriptorTabs(m).some((t) => Array.isArray(t.content) && t.content.includes('controls'))) return;
        this.storeReadDescriptor();
      },
      storeDragRelease() { if (this.storeDrag) this.storeDrag = null; },

      // ---- display controls: mounted into `el` on first use (again when the
      // block was drawn anew), then given every descriptor.
      storeControls(el, descriptor) {
        const dc = displayControls();
        if (!el || !dc || !descriptor) return;
        if (!controlsMount || controlsMount.el !== el) {
          if (controlsMount) controlsMount.handle.dispose();
          controlsMount = { el, handle: dc.mountControls(el, {
            api: commands,
            t: (k, p) => this.t(k, p),
            moduleKey: descriptor.key,
            busy: () => this.storeBusy,
            canInstall: () => !(this.storeDetail && this.storeDetail.updateRequired),
            onInstall: () => this.storeRunAction('install'),
            toast: (kind, text) => this.showToast(text, kind),
          }) };
        }
        controlsMount.handle.update(descriptor);
      },
      storeCalibration(el, settingKey, descriptor) {
        const dc = displayControls();
        if (!el || !dc || !descriptor || !settingKey) return;
        let m = calibrationMounts.get(settingKey);
        if (!m || m.el !== el) {
          if (m) m.handle.dispose();
          m = { el, handle: dc.mountCalibration(el, { api: commands, t: (k, p) => this.t(k, p), moduleKey: descriptor.key }) };
          calibrationMounts.set(settingKey, m);
        }
        m.handle.update(descriptor, settingKey);
      },
      storeRetryStart() {
        clearInterval(retryTimer);
        retryTimer = setInterval(() => this.storeRetryTick(), 10000);
      },
      async storeRetryTick() {
        if (this.currentPage !== 'store') return;
        const detailOff = !!(this.storeDetail && this.storeDetail.contentUnavailable);
        if (!(this.storeOffline || this.storeError || detailOff)) return;
        await this.loadStoreCatalog(true);
        if (!detailOff) return;
        const key = this.storeDetailKey;
        try {
          const d = await commands.storeItemDetail({ key, force: true });
          if (this.storeDetailKey === key && d && !d.contentUnavailable) this.storeDetail = d;
        } catch (e) { /* the next tick asks again */ }
      },
      async openStoreItemFromRemote(key) {
        this.navigate('store');
        await this.loadStoreCatalog(false);
        if (typeof key === 'string' && key && (this.storeItems || []).some((i) => i.key === key)) this.openStoreItem(key);
      },

      // ---- actions
      storeActionDisabled(a) {
        return this.storeBusy || (a === 'install' && !!(this.storeDetail && this.storeDetail.updateRequired));
      },
      async storeRunAction(a) {
        if (this.storeActionDisabled(a) || !this.storeDetail) return;
        if (a === 'remove') return this.storeAskRemove();
        if (!Object.prototype.hasOwnProperty.call(START, a)) return;
        if (this.storeDetail.requires_confirmation === false) return this.storeStart(a, null);
        return this.storeConfirmAndStart(a);
      },
      // The identity confirmation, then the action with its ticket.
      async storeConfirmAndStart(a) {
        this.storeBusy = true;
        try {
          const r = await commands.authConfirm({ purpose: 'store_activate' });
          if (r && r.ticket) {
            this.storeBusy = false;
            await this.storeStart(a, r.ticket);
            return;
          }
          this.storeToastError('confirmation_required');
        } catch (e) {
          const code = errorCode(e);
          const methods = e && Array.isArray(e.methods) ? e.methods : [];
          if (code === 'confirmation_required' && methods.includes('password')) this.storeAskCredential(a, 'password');
          else if (code === 'confirmation_required' && methods.includes('totp')) this.storeAskCredential(a, 'totp');
          else if (code === 'confirmation_method_required') {
            this.showModal({ type: 'warning', icon: 'shield', title: this.t('store.noMethodTitle'),
              body: this.t('store.noMethodBody'), actions: [{ label: this.t('common.ok'), style: 'primary', action: 'close' }] });
          } else this.storeToastError(e);
        } finally {
          this.storeBusy = false;
        }
      },
      storeAskCredential(action, method) {
        const password = method === 'password';
        this.showModal({
          type: 'info', icon: 'shield', kind: 'store_confirm', title: this.t('store.confirmTitle'),
          body: this.t(password ? 'store.confirmPasswordBody' : 'store.confirmTotpBody'),
          confirmInput: method, autoFocus: true,
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('store.confirmContinue'), style: 'primary', loading: true, action: async () => {
              const value = String(this.modalConfirmValue || '').trim();
              if (!value) return;
              const args = password ? { purpose: 'store_activate', password: value }
                : { purpose: 'store_activate', totpCode: value };
              try {
                const r = await commands.authConfirm(args);
                if (!r || !r.ticket) throw { code: 'confirmation_required' };
                this.closeModal();
                await this.storeStart(action, r.ticket);
              } catch (e) {
                this.modalError = this.storeErrorText(e);
                this.modalConfirmValue = '';
              }
            } },
          ],
        });
      },
      // `action`: the header action (install, repair, reset, remove) being started.
      async storeStart(action, ticket) {
        const key = this.storeDetailKey;
        if (!key || !Object.prototype.hasOwnProperty.call(START, action)) return;
        this.storeBusy = true;
        this.storeUnconfirmed = !ticket && action !== 'remove' ? { key, action } : null;
        let confirm = false;
        try {
          let before = seen(key);
          this.applyModuleAnswer(await START[action](key, ticket), before);
          // An operation that ended at once already announced its outcome,
          // which the first answer must not overwrite.
          before = seen(key);
          this.applyModuleAnswer(await commands.moduleDescriptor({ key }), before);
        } catch (e) {
          if (action === 'remove' && errorCode(e) === 'removal_blocked') this.storeAskForceRemove(e.blockers);
          // The program asks for the confirmation after all (the item it
          // checked against was only the copy on disk): ask the person.
          else if (!ticket && action !== 'remove' && errorCode(e) === 'confirmation_required') confirm = true;
          else this.storeToastError(e);
        } finally {
          this.storeBusy = false;
        }
        if (confirm) await this.storeConfirmAndStart(action);
      },
      async storeAskRemove() {
        const key = this.storeDetailKey;
        let warnings = [];
        try {
          const r = await commands.moduleRemovalReadiness({ key });
          warnings = r && Array.isArray(r.warnings) ? r.warnings : [];
        } catch (e) { /* the dialog goes on without warnings */ }
        const esc = env.escapeHtml || ((s) => s);
        const lines = warnings.map((w) => 'store.warn.' + w).filter((k) => this.storeHas(k)).map((k) => this.t(k));
        const body = [this.t('store.removeBody')].concat(lines).map((l) => '<p>' + esc(l) + '</p>').join('');
        this.showModal({
          type: 'danger', icon: 'trash', kind: 'store_remove', title: this.t('store.removeTitle'), body, html: true,
          warnings: lines,
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('store.actionRemove'), style: 'danger', action: () => { this.storeStart('remove', null); } },
          ],
        });
      },

      // ---- settings
      async storeSetSetting(s, value) {
        if (!s || s.enabled === false) return;
        try {
          this.applyModuleChanged(await commands.moduleSettingSet({ key: this.storeModuleKey(), settingKey: s.key, value }));
        } catch (e) {
          this.storeToastError(e);
        }
      },
      storeSetSwitchList(s, rowId, on) { return this.storeSetSetting(s, switchListValue(s, rowId, on)); },
      storeSettingNow(key) {
        const m = this.storeDetail && this.storeDetail.module;
        return ((m && m.settings) || []).find((x) => x.key === key) || null;
      },
      storeHotkeyRow(settingKey, rowId) {
        const s = this.storeSettingNow(settingKey);
        return s && Array.isArray(s.rows) ? s.rows.find((r) => r.id === rowId) || null : null;
      },
      storeHotkeyCustom(settingKey, rowId) {
        const s = this.storeSettingNow(settingKey);
        return !!(s && s.value && typeof s.value === 'object' && Object.prototype.hasOwnProperty.call(s.value, rowId));
      },
      storeHotkeyUndo(settingKey, rowId) {
        const s = this.storeSettingNow(settingKey);
        if (s) this.storeSetSetting(s, hotkeyWithout(s.value, rowId));
      },
      storeHotkeyConflictTip(settingKey, row) {
        const key = 'store.hotkey.conflictTip.' + row.note;
        return this.storeHas(key) ? this.t(key, { name: this.storeRowName({ key: settingKey }, row.noteRef || '') }) : '';
      },
      async storeModuleAction(code) {
        try {
          this.applyModuleChanged(await commands.moduleAction({ key: this.storeModuleKey(), code }));
        } catch (e) {
          this.storeToastError(e);
        }
      },
      storeRecordStart(rowId) { return this.storeModuleAction('record:' + rowId); },
      storeRecordCancel() { return this.storeModuleAction('record:cancel'); },
      storeHotkeyResetAll(s) {
        this.showModal({ type: 'warning', icon: 'rotateCcw', title: this.t('store.hotkey.resetTitle'),
          body: this.t('store.hotkey.resetConfirm'),
          actions: [{ label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('store.hotkey.reset'), style: 'danger', action: () => { this.storeSetSetting(s, {}); } }] });
      },
      storeResetSettings() {
        if (this.storeBusy) return;
        const key = this.storeModuleKey();
        this.showModal({ type: 'warning', icon: 'rotateCcw', kind: 'store_reset', title: this.t('store.resetSettings'),
          body: this.t('store.resetSettingsConfirm'),
          actions: [{ label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('store.resetSettingsAction'), style: 'danger', loading: true, action: async () => {
              try {
                this.applyModuleChanged(await commands.moduleSettingsReset({ key }));
                this.closeModal();
                this.showToast(this.t('store.resetSettingsDone'), 'success');
              } catch (e) {
                this.closeModal();
                this.storeToastError(e);
              }
            } }] });
      },
      storeOpenPermission(page) {
        Promise.resolve().then(() => commands.openPermissionSettings({ permission: page }))
          .catch((e) => con.warn('[Magaza] izin sayfasi acilamadi:', e));
      },

      // ---- module health and forced removal
      // The requirements are checked again, after the person fixed one.
      async storeRecheck() {
        const key = this.storeModuleKey();
        if (!key || this.storeRechecking) return;
        this.storeRechecking = true;
        try {
          const list = await commands.moduleHealthRefresh({ key });
          for (const d of Array.isArray(list) ? list : []) this.applyModuleChanged(d);
        } catch (e) {
          this.storeToastError(e);
        } finally {
          this.storeRechecking = false;
        }
      },
      // A removal the installer holds back: its reasons, and removal despite them.
      storeAskForceRemove(blockers) {
        const key = this.storeDetailKey;
        if (!key) return;
        const esc = env.escapeHtml || ((x) => x);
        const lines = (Array.isArray(blockers) ? blockers : []).filter((b) => typeof b === 'string')
          .map((b) => (this.storeHas('store.blocker.' + b) ? this.t('store.blocker.' + b) : b));
        const body = [this.t('store.err.removal_blocked')].concat(lines).concat([this.t('store.forceRemoveBody')])
          .map((l) => '<p>' + esc(l) + '</p>').join('');
        this.showModal({
          type: 'danger', icon: 'trash', kind: 'store_force_remove', title: this.t('store.forceRemoveTitle'), body,
          blockers: lines,
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('store.forceRemoveAction'), style: 'danger', action: () => { this.storeForceRemove(key); } },
          ],
        });
      },
      async storeForceRemove(key) {
        if (this.storeBusy || this.storeDetailKey !== key) return;
        this.storeBusy = true;
        try {
          this.applyModuleChanged(await commands.moduleForceRemove({ key }));
          this.applyModuleChanged(await commands.moduleDescriptor({ key }));
        } catch (e) {
          this.storeToastError(e);
        } finally {
          this.storeBusy = false;
        }
      },
    };
  }

  const api = { create, badge, errorKey, activeTab, blockShown, settingGroups, switchListValue, hotkeyWithout };
  root.TalvenorStorePage = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
