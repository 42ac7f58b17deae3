// The system permissions on the main page: the rows the program reports,
// the settings badge, the banner for a missing core permission and the
// first-run wizard that asks for what is missing.
(function (root) {
  'use strict';

  const tierOf = (p) => (p && typeof p.tier === 'string' && p.tier ? p.tier : 'core');
  const missing = (p) => !!p && p.state !== 'granted';

  // The badge: missing rows, without the "listed" ones that are not denied.
  function alertCount(list) {
    return (Array.isArray(list) ? list : []).filter((p) => missing(p) && (tierOf(p) !== 'listed' || p.state === 'denied')).length;
  }
  // The wizard's steps: the missing rows that are not "listed", in list order.
  function wizardSteps(list) {
    return (Array.isArray(list) ? list : []).filter((p) => missing(p) && tierOf(p) !== 'listed').map((p) => p.id);
  }
  // `seen` with every id of the list added, old entries first; null when
  // nothing is new.
  function seenWith(seen, list) {
    const old = Array.isArray(seen) ? seen.slice() : [];
    const add = (Array.isArray(list) ? list : []).map((p) => p.id).filter((id) => !old.includes(id));
    return add.length ? old.concat(add) : null;
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const con = env.console || console;
    let firstListSeen = false;

    return {
      wizardVisible: false,
      wizardSteps: [],
      wizardIndex: 0,
      wizardDone: false,
      permissionBusy: null,

      async checkPermissions() {
        try {
          this.applyPermissionList(await commands.checkPermissions());
        } catch (e) {
          this.permissionsError = this.errorMessage(e);
        }
      },
      applyPermissionList(list) {
        env.listSync.sync(this.permissions, Array.isArray(list) ? list : [], 'id');
        this.permissionsLoaded = true;
        this.permissionsError = '';
        if (!firstListSeen && this.settingsLoaded) {
          firstListSeen = true;
          this.startupWizard();
        }
      },
      // Once, after the first list: the wizard opens for a step not seen yet;
      // otherwise new ids are only marked as seen.
      startupWizard() {
        const seen = this.settings.permissionWizardSeen || [];
        const steps = wizardSteps(this.permissions);
        if (steps.some((id) => !seen.includes(id))) {
          this.openWizard();
          return;
        }
        const next = seenWith(seen, this.permissions);
        if (next) {
          this.settings.permissionWizardSeen = next;
          this.saveSettings();
        }
      },
      permissionAlertCount() { return alertCount(this.permissions); },
      get permissionBannerShown() {
        if (!this.permissionsLoaded || this.wizardVisible) return false;
        if (this.currentPage === 'settings' && this.settingsTab === 'permissions') return false;
        return this.permissions.some((p) => missing(p) && tierOf(p) === 'core');
      },
      openPermissionsTab() {
        this.navigate('settings');
        this.settingsTab = 'permissions';
      },
      permissionStepsNow() { return wizardSteps(this.permissions); },
      openWizard() {
        const steps = wizardSteps(this.permissions);
        if (!steps.length) return;
        this.wizardSteps = steps;
        this.wizardIndex = 0;
        this.wizardDone = false;
        this.wizardVisible = true;
      },
      get wizardRow() {
        const id = this.wizardSteps[this.wizardIndex];
        return this.permissions.find((p) => p.id === id) || (id ? { id, state: 'unknown', requestable: false } : null);
      },
      wizardNext() {
        if (this.wizardIndex + 1 < this.wizardSteps.length) this.wizardIndex += 1;
        else this.wizardDone = true;
      },
      // Finishing and skipping both mark every permission of the list as seen.
      closeWizard() {
        this.wizardVisible = false;
        this.wizardDone = false;
        const next = seenWith(this.settings.permissionWizardSeen, this.permissions);
        if (next) {
          this.settings.permissionWizardSeen = next;
          this.saveSettings();
        }
      },
      // A requestable permission is asked for; the others open the system's
      // settings, and the rows are read again.
      async askPermission(p) {
        if (!p || !p.id || this.permissionBusy) return;
        this.permissionBusy = p.id;
        try {
          if (p.requestable) {
            this.applyPermissionList(await commands.requestPermission({ permission: p.id }));
          } else {
            await commands.openPermissionSettings({ permission: p.id });
            await this.checkPermissions();
          }
        } catch (e) {
          con.warn('[Izin] istenemedi:', p.id, e);
          this.showToast(this.errorMessage(e), 'error');
        } finally {
          this.permissionBusy = null;
        }
      },
      async restartForPermission() {
        try { await commands.restartApp(); } catch (e) { this.showToast(this.errorMessage(e), 'error'); }
      },
      permissionStateKey(p) {
        if (p.state === 'granted') return 'settings.permissionGranted';
        return p.state === 'denied' ? 'settings.permissionRequired' : 'settings.permissionUnknown';
      },
    };
  }

  const api = { create, alertCount, wizardSteps, seenWith };
  root.TalvenorPermissions = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
