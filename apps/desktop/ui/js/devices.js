// The devices page's detail of one paired device (its name, removal and the
// switches this host keeps for it) and the management of the recent
// connections: their permissions dialog, a name of the user's own and their
// removal from the list.
(function (root) {
  'use strict';

  // The detail's tabs; each settings tab edits its part of the device's record.
  const DEVICE_TABS = [
    { id: 'general', labelKey: 'devices.tabGeneral', icon: 'monitor' },
    { id: 'files', labelKey: 'devices.permFm', icon: 'folder' },
    { id: 'clipboard', labelKey: 'devices.permClipboard', icon: 'copy' },
    { id: 'keys', labelKey: 'devices.tabKeys', icon: 'keyRound' },
    { id: 'tunnel', labelKey: 'devices.permVpn', icon: 'shield' },
    { id: 'activity', labelKey: 'devices.tabActivity', icon: 'clock' },
  ];
  const KIND_PERMISSIONS = ['ask', 'allow', 'deny'];
  const GENERAL_MODES = ['sameAccount', 'always', 'never', 'deny'];

  // The device's record as the tabs show it: a switch is on unless it is
  // exactly false; the tunnel's internet and key forwarding, which the
  // program keeps off until chosen, are off unless exactly true; the tunnel
  // asks unless it is one of the three answers.
  function deviceSettingsView(raw) {
    const c = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    return {
      fileManager: c.fileManager !== false,
      vpnInternet: c.vpnInternet === true,
      clipboard: c.clipboard !== false,
      clipboardHistory: c.clipboardHistory !== false,
      vpn: KIND_PERMISSIONS.includes(c.vpn) ? c.vpn : 'ask',
      keyForwarding: c.keyForwarding === true,
    };
  }

  // A recent connection's permissions as the dialog edits them (the
  // tunnel's internet off unless chosen, as the program keeps it).
  function recentPermsView(raw) {
    const p = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    return {
      allowAll: p.allowAll === true,
      general: GENERAL_MODES.includes(p.general) ? p.general : 'sameAccount',
      vpn: KIND_PERMISSIONS.includes(p.vpn) ? p.vpn : 'ask',
      vpnInternet: p.vpnInternet === true,
    };
  }

  // The new name to send, or null when there is nothing to rename.
  function renameTarget(current, typed) {
    const v = String(typed || '').trim();
    return v && v !== current ? v : null;
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const con = env.console || console;
    const esc = env.escapeHtml || ((x) => String(x));

    return {
      deviceTabs: DEVICE_TABS,
      deviceTab: 'general',
      devicePerms: null,
      devicePermsError: '',
      renamingDevice: null,
      renameValue: '',
      generalModes: GENERAL_MODES,
      kindPermissions: KIND_PERMISSIONS,
      permModal: { open: false, talvenorId: null, name: '', allowAll: false, general: 'sameAccount', vpn: 'ask',
        vpnInternet: true, saving: false, error: '' },

      // ---- device detail
      openDeviceDetail(id) {
        if (!id) return;
        this.deviceDetailId = id;
        this.deviceTab = 'general';
        this.renamingDevice = null;
        this.devicePerms = null;
        this.devicePermsError = '';
        this.loadDevicePerms(id);
        if (typeof this.loadDeviceActivity === 'function') this.loadDeviceActivity();
      },
      closeDeviceDetail() {
        this.deviceDetailId = null;
        this.renamingDevice = null;
        this.actMenuOpen = false;
      },
      setDeviceTab(id) {
        if (!DEVICE_TABS.some((t) => t.id === id)) return;
        this.deviceTab = id;
        if (id === 'activity' && typeof this.loadDeviceActivity === 'function') this.loadDeviceActivity();
      },
      async loadDevicePerms(id) {
        try {
          const s = await commands.deviceSettingsGet({ uuid: id });
          // A late answer for a device no longer shown is dropped.
          if (this.deviceDetailId !== id) return;
          this.devicePerms = deviceSettingsView(s);
          this.devicePermsError = '';
        } catch (e) {
          if (this.deviceDetailId === id) this.devicePermsError = this.errorMessage(e);
        }
      },
      // One switch of the device's record: the whole record is stored at once;
      // a refused save puts the switch back.
      async setDevicePerm(field, value) {
        const id = this.deviceDetailId;
        if (!id || !this.devicePerms || !(field in this.devicePerms)) return;
        const before = Object.assign({}, this.devicePerms);
        const next = Object.assign({}, before, { [field]: value });
        if (field === 'vpn' && !KIND_PERMISSIONS.includes(value)) return;
        this.devicePerms = next;
        try {
          await commands.deviceSettingsSet({ uuid: id, config: next });
        } catch (e) {
          if (this.deviceDetailId === id) this.devicePerms = before;
          this.showToast(this.errorMessage(e), 'error');
        }
      },
      devicePermNote(field) {
        const fm = this.fmConfig, clip = this.clipConfig;
        if (field === 'fileManager' && fm && fm.enabled === false) return this.t('devices.permFmHostOff');
        if (field === 'clipboard' && clip && clip.enabled === false) return this.t('devices.permClipboardHostOff');
        if (field === 'clipboardHistory') {
          if (this.devicePerms && !this.devicePerms.clipboard) return this.t('devices.permClipHistNeedsClipboard');
          if (clip && clip.historyEnabled === false) return this.t('devices.permClipHistOff');
          if (clip && clip.shareHistory === false) return this.t('devices.permClipHistShareOff');
        }
        return '';
      },
      startRenameDevice() {
        const d = this.deviceDetail;
        if (!d) return;
        this.renamingDevice = d.deviceId;
        this.renameValue = d.deviceName || '';
        if (env.doc) {
          setTimeout(() => {
            const input = env.doc.querySelector('[data-device-rename-input]');
            if (input) { input.focus(); input.select(); }
          }, 0);
        }
      },
      cancelRenameDevice() {
        this.renamingDevice = null;
        this.renameValue = '';
      },
      async saveRenameDevice() {
        const d = this.deviceDetail;
        if (!d || this.renamingDevice !== d.deviceId) return;
        const name = renameTarget(d.deviceName, this.renameValue);
        this.renamingDevice = null;
        if (!name) return;
        try {
          const renamed = await commands.renameDevice({ deviceId: d.deviceId, newName: name });
          if (renamed !== true) {
            this.showToast(this.t('devices.renameFailed'), 'error');
            return;
          }
          // The command emits nothing: the page keeps its own copy.
          const entry = this.pairedDevices.find((x) => x.deviceId === d.deviceId);
          if (entry) entry.deviceName = name;
          this.showToast(this.t('devices.renamed'), 'success');
        } catch (e) {
          this.showToast(this.t('devices.renameFailed'), 'error', this.errorMessage(e));
        }
      },
      confirmRemoveDevice() {
        const d = this.deviceDetail;
        if (!d) return;
        this.showModal({
          type: 'warning', icon: 'trash', kind: 'device_remove', title: this.t('devices.removeTitle'),
          body: this.t('devices.removeBody', { name: esc(d.deviceName || d.deviceId) }),
          checkboxLabel: d.cloudLinked ? this.t('devices.removeAll') : null,
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('devices.remove'), style: 'danger', loading: true,
              action: () => this.removeDevice(d.deviceId, d.cloudLinked && this.modalCheckbox === true) },
          ],
        });
      },
      async removeDevice(id, removeAll) {
        try {
          await commands.removeDevice({ deviceId: id, removeAll: removeAll === true });
          this.closeModal();
          if (this.deviceDetailId === id) this.closeDeviceDetail();
          this.showToast(this.t('devices.removed'), 'success');
        } catch (e) {
          this.closeModal();
          this.showToast(this.t('devices.removeFailed'), 'error', this.errorMessage(e));
        }
        await this.refreshDeviceList();
      },

      // ---- recent connections
      openRecentPermissions(r) {
        if (!r || !r.talvenorId) return;
        const p = recentPermsView(r.permissions);
        this.permModal = Object.assign({ open: true, talvenorId: r.talvenorId, name: r.customName || r.deviceName || r.talvenorId,
          saving: false, error: '' }, p);
      },
      closeRecentPermissions() {
        this.permModal = Object.assign({}, this.permModal, { open: false, saving: false, error: '' });
      },
      async saveRecentPermissions() {
        const m = this.permModal;
        if (!m.open || !m.talvenorId || m.saving) return;
        const permissions = recentPermsView(m);
        this.permModal.saving = true;
        try {
          // False only means nothing changed; the list follows the event.
          await commands.setRecentPermissions({ talvenorId: m.talvenorId, permissions });
          this.closeRecentPermissions();
          await this.loadRecentConnections();
        } catch (e) {
          this.permModal.saving = false;
          this.permModal.error = this.errorMessage(e);
        }
      },
      promptRenameRecent(r) {
        if (!r || !r.talvenorId) return;
        const shown = r.customName || r.deviceName || r.talvenorId;
        this.showModal({
          type: 'info', icon: 'pencil', kind: 'recent_rename', title: this.t('conn.rename.title'),
          body: this.t('conn.rename.body', { name: esc(shown) }), textInput: true,
          textInputPlaceholder: this.t('conn.renamePrompt'), autoFocus: true,
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('conn.action.rename'), style: 'primary', loading: true,
              action: () => this.renameRecent(r.talvenorId, this.modalTextValue) },
          ],
        });
        // The field starts with the name in use, ready to edit.
        this.modalTextValue = r.customName || '';
      },
      // An empty name gives the device its own name back.
      async renameRecent(id, typed) {
        const name = String(typed || '').trim();
        try {
          const renamed = await commands.renameRecentConnection({ talvenorId: id, newName: name });
          this.closeModal();
          if (renamed !== true) this.showToast(this.t('devices.renameFailed'), 'error');
        } catch (e) {
          this.closeModal();
          this.showToast(this.t('devices.renameFailed'), 'error', this.errorMessage(e));
        }
        await this.loadRecentConnections();
      },
      confirmRemoveRecent(r) {
        if (!r || !r.talvenorId) return;
        this.showModal({
          type: 'warning', icon: 'trash', kind: 'recent_remove', title: this.t('conn.removeConfirm.title'),
          body: this.t('conn.removeConfirm.body', { name: esc(r.customName || r.deviceName || r.talvenorId) }),
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('conn.action.remove'), style: 'danger', loading: true, action: async () => {
              try {
                await commands.removeRecentConnection({ talvenorId: r.talvenorId });
              } catch (e) {
                this.showToast(this.errorMessage(e), 'error');
              }
              this.closeModal();
              await this.loadRecentConnections();
            } },
          ],
        });
      },

      // ---- cloud synchronisation of the paired devices
      async cloudSyncNow() {
        if (this.cloudSync.busy) return;
        this.cloudSync.busy = true;
        try {
          await commands.cloudSyncNow();
        } catch (e) {
          con.warn('[Esitleme] baslatilamadi:', e);
          this.showToast(this.errorMessage(e), 'error');
        }
        // The status event ends the busy state; a quiet sync still ends it.
        setTimeout(() => { this.cloudSync.busy = false; }, 6000);
      },
      cloudSyncText() {
        const at = this.cloudSync.lastSyncAt;
        if (!at) return this.t('devices.syncNever');
        const mins = Math.floor(Math.max(0, this.now - at) / 60000);
        if (mins < 1) return this.t('devices.syncJustNow');
        if (mins < 60) return this.t('devices.syncMinAgo', { n: mins });
        if (mins < 1440) return this.t('devices.syncHoursAgo', { n: Math.floor(mins / 60) });
        return this.t('devices.syncDaysAgo', { n: Math.floor(mins / 1440) });
      },
    };
  }

  const api = { create, deviceSettingsView, recentPermsView, renameTarget, DEVICE_TABS, GENERAL_MODES, KIND_PERMISSIONS };
  root.TalvenorDevicesPage = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
