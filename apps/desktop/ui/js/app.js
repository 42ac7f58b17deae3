// The main page's component: the whole page state in one record, the start-up
// order, the first snapshot of the native side, the event wiring, the dialog
// and the toasts, and the section pieces as far as the shell hosts them.
(function (root) {
  'use strict';

  const PAGES = [
    { id: 'dashboard', labelKey: 'nav.dashboard', icon: 'home' },
    { id: 'connections', labelKey: 'nav.connections', icon: 'link' },
    { id: 'devices', labelKey: 'nav.devices', icon: 'smartphone' },
    { id: 'store', labelKey: 'nav.store', icon: 'store' },
    { id: 'settings', labelKey: 'nav.settings', icon: 'settings' },
    { id: 'account', labelKey: 'nav.account', icon: 'user' },
  ];
  const PAGE_IDS = new Set([...PAGES.map((p) => p.id), 'help']);
  const SETTINGS_TABS = [
    { id: 'general', labelKey: 'settings.general', icon: 'settings' },
    { id: 'network', labelKey: 'settings.network', icon: 'globe' },
    { id: 'security', labelKey: 'settings.security', icon: 'shield' },
    { id: 'screen', labelKey: 'settings.screen', icon: 'monitorCog' },
    { id: 'audio', labelKey: 'settings.audio', icon: 'volume2' },
    { id: 'fileManager', labelKey: 'settings.fileManager', icon: 'folder' },
    { id: 'clipboard', labelKey: 'settings.clipboard', icon: 'copy' },
    { id: 'permissions', labelKey: 'settings.permissions', icon: 'lockKeyhole' },
    { id: 'theme', labelKey: 'settings.appearance', icon: 'palette' },
  ];
  const ACCENTS = ['green', 'blue', 'purple', 'rose', 'amber', 'navy', 'orange', 'teal'];
  const TRUE_DEFAULTS = ['autoUpdateCheck', 'preferWiredIce', 'allowPairing', 'viewerHighPerformanceGpu',
    'viewerAdaptiveFps', 'audioShareEnabled', 'audioPlayIncoming', 'trayIncludeOutgoing'];
  const FALSE_DEFAULTS = ['forceJpeg', 'accurateColors', 'audioMuteLocal'];
  const TEXT_DEFAULTS = { viewerEngine: 'native', transportMode: 'auto', encoderFpsStrategy: 'lowest',
    encoderCapMode: 'adaptive', encoderCropStrategy: 'perCrop', audioQuality: 'normal' };
  const COPIED = ['deviceName', 'autoStart', 'language', 'wsPort', 'udpPort', 'discoveryEnabled', 'pinDuration',
    'pinVisible', 'bruteForceLimit', 'defaultQuality', 'defaultFps'];
  const ONLINE_RECHECK_MS = 15000;

  function defaultSettings() {
    return {
      deviceName: 'Talvenor', autoStart: true, language: 'auto', autoUpdateCheck: true, wsPort: 8765,
      udpPort: 8766, discoveryEnabled: true, preferWiredIce: true, allowPairing: true, pinDuration: 300,
      pinVisible: true, bruteForceLimit: 5, defaultQuality: 100, defaultFps: 144, forceJpeg: false,
      accurateColors: false, viewerEngine: 'native', viewerHighPerformanceGpu: true, viewerAdaptiveFps: true,
      transportMode: 'auto', encoderFpsStrategy: 'lowest', encoderCapMode: 'adaptive', encoderCapCount: 2,
      encoderCropStrategy: 'perCrop', audioShareEnabled: true, audioQuality: 'normal', audioPlayIncoming: true,
      audioMuteLocal: false, trayIncludeOutgoing: true, permissionWizardSeen: [],
    };
  }

  // The page's record of a settings answer, with the defaults for what is missing.
  function settingsFromAnswer(s) {
    const out = defaultSettings();
    const a = s && typeof s === 'object' ? s : {};
    for (const k of COPIED) if (a[k] !== undefined) out[k] = a[k];
    for (const k of TRUE_DEFAULTS) out[k] = a[k] !== false;
    for (const k of FALSE_DEFAULTS) out[k] = a[k] === true;
    for (const [k, d] of Object.entries(TEXT_DEFAULTS)) out[k] = a[k] ? a[k] : d;
    const cap = parseInt(a.encoderCapCount, 10);
    out.encoderCapCount = Number.isFinite(cap) && cap !== 0 ? cap : 2;
    out.permissionWizardSeen = Array.isArray(a.permissionWizardSeen) ? a.permissionWizardSeen : [];
    return out;
  }

  // Reads a number field: the fallback for no number or 0.
  function intOr(v, fallback) {
    const n = parseInt(v, 10);
    return Number.isFinite(n) && n !== 0 ? n : fallback;
  }
  function portOf(v, fallback) { return Math.min(65535, Math.max(1024, intOr(v, fallback))); }

  // What a save sends: every member the settings command takes, in its order,
  // with the page's fallbacks and the port range.
  function settingsPayload(s, theme, accent) {
    const w = s || {};
    return {
      deviceName: w.deviceName, autoStart: w.autoStart, language: w.language,
      autoUpdateCheck: w.autoUpdateCheck !== false,
      wsPort: portOf(w.wsPort, 8765), udpPort: portOf(w.udpPort, 8766),
      discoveryEnabled: w.discoveryEnabled, preferWiredIce: w.preferWiredIce, allowPairing: w.allowPairing,
      pinDuration: intOr(w.pinDuration, 300), pinVisible: w.pinVisible, bruteForceLimit: intOr(w.bruteForceLimit, 5),
      defaultQuality: intOr(w.defaultQuality, 100), defaultFps: intOr(w.defaultFps, 144),
      forceJpeg: w.forceJpeg === true, accurateColors: w.accurateColors === true,
      viewerEngine: w.viewerEngine || 'native',
      viewerHighPerformanceGpu: w.viewerHighPerformanceGpu !== false, viewerAdaptiveFps: w.viewerAdaptiveFps !== false,
      transportMode: w.transportMode || 'auto', encoderFpsStrategy: w.encoderFpsStrategy || 'lowest',
      encoderCapMode: w.encoderCapMode || 'adaptive', encoderCapCount: intOr(w.encoderCapCount, 2),
      encoderCropStrategy: w.encoderCropStrategy || 'perCrop',
      audioShareEnabled: w.audioShareEnabled !== false, audioQuality: w.audioQuality || 'normal',
      audioPlayIncoming: w.audioPlayIncoming !== false, audioMuteLocal: w.audioMuteLocal === true,
      theme, accent, trayIncludeOutgoing: w.trayIncludeOutgoing !== false,
      permissionWizardSeen: Array.isArray(w.permissionWizardSeen) ? w.permissionWizardSeen : [],
    };
  }

  // Byte amounts of the update download: one decimal from MB on, "0 KB" for nothing.
  function formatBytes(n) {
    const v = Number(n);
    if (!Number.isFinite(v) || v <= 0) return '0 KB';
    const units = ['B', 'KB', 'MB', 'GB'];
    let x = v;
    let i = 0;
    while (x >= 1024 && i < units.length - 1) {
      x /= 1024;
      i++;
    }
    return (i >= 2 ? x.toFixed(1) : String(Math.floor(x))) + ' ' + units[i];
  }

  function userInitials(name) {
    const n = String(name || '').trim();
    if (!n) return '?';
    const parts = n.split(/\s+/).filter(Boolean);
    if (parts.length >= 2) return (parts[0][0] + parts[1][0]).toUpperCase();
    return parts[0][0].toUpperCase();
  }

  // A product id of nine digits reads in groups of three (100-000-001);
  // typed back in that form it still reaches the registered id.
  function displayId(id) {
    const s = typeof id === 'string' ? id : '';
    return /^\d{9}$/.test(s) ? s.slice(0, 3) + '-' + s.slice(3, 6) + '-' + s.slice(6) : s;
  }

  function errorText(e) {
    if (e === null || e === undefined) return '';
    if (typeof e === 'string') return e;
    if (typeof e === 'object' && typeof e.code === 'string') return e.code;
    try { return JSON.stringify(e); } catch (x) { return String(e); }
  }

  // Ids as events name them and as a person typed them compare without the
  // display dashes; the native side alone decides which id is meant.
  const sameDevice = (a, b) => String(a || '').replace(/[\s-]/g, '') === String(b || '').replace(/[\s-]/g, '');
  // How long the header waits for the host's answer once a web viewer opened:
  // the viewer's own connect gives up after 15 s.
  const CONNECT_SETTLE_MS = 20000;

  function createApp(env) {
    const invoke = env.invoke;
    // The program's commands, by the declaration's names (generated /js/api.js).
    const cmd = env.api || root.TalvenorApi.bind(invoke);
    const inNode = typeof module === 'object' && module.exports;
    const errorTexts = env.errorTexts || (inNode ? require('./error_text.js') : null);
    const connectErrorInfo = env.connectErrorInfo || (inNode ? require('./connect_errors.js').connectErrorInfo : null);
    const listSync = env.listSync;
    const con = env.console || console;
    const storage = env.storage;
    const t0 = typeof env.now === 'function' ? env.now() : Date.now();
    let saveTimer = 0;
    let onlinePoll = 0;
    let batteryTimer = 0;
    let attemptCounter = 0;
    let connectTimer = 0;
    let updateAttempt = 0;
    const esc = (x) => (env.escapeHtml ? env.escapeHtml(x) : String(x));

    const app = {
      // shell
      currentPage: 'dashboard',
      pages: PAGES,
      toasts: [],
      toastIdCounter: 0,
      modal: { visible: false, config: null },
      modalTextValue: '',
      modalCheckbox: false,
      modalConfirmValue: '',
      modalError: '',
      modalLoading: false,
      now: t0,
      nowInterval: null,
      _permissionPoll: null,
      _wakePoll: null,
      device: { uuid: '', name: '', os: '', osVersion: '', hostname: '', ip: '', popSecret: null, wsPort: 8765 },
      server: { running: false, connectedCount: 0, signalingConnected: false, localIp: null },
      _lang: 'tr',
      _avatarAddress: null,
      // appearance and settings
      theme: 'dark',
      accent: 'green',
      _systemDark: true,
      accentColors: ACCENTS,
      settingsTab: 'general',
      settingsTabs: SETTINGS_TABS,
      settings: defaultSettings(),
      settingsLoaded: false,
      settingsError: '',
      fmConfig: null,
      clipConfig: null,
      appVersion: '',
      updateChecking: false,
      pendingUpdate: null,
      updateInstall: { visible: false, state: 'downloading', downloaded: 0, total: 0, message: '' },
      permissionsLoaded: false,
      permissions: [],
      permissionsError: '',
      // connections
      activeConnections: [],
      activeError: '',
      onlineDevices: [],
      connSortMode: 'lastConnected',
      connFilterMode: 'all',
      lastCheckOnlineAt: 0,
      checkOnlineInterval: null,
      connectId: '',
      connecting: false,
      connectStage: null,
      connectTarget: null,
      // account
      user: { loggedIn: false, id: null, name: '', email: '', avatarUrl: null, has_password: false,
        has_totp: false, has_google: false, has_apple: false },
      talvenorId: null,
      twoFactor: null,
      accountView: 'login',
      loginEmail: '',
      loginPassword: '',
      loginLoading: false,
      loginError: '',
      forgotSent: false,
      deleteAccountPassword: '',
      activeSessions: [],
      appBlocked: false, appBlockReason: null, appBlockMessage: '', appUpdateCurrent: '', appUpdateRequired: '',
      appBlockUpdating: false, appBlockError: '',
      // devices and pairing
      idCopied: false,
      pairedDevices: [],
      pairedError: '',
      pairedBattery: {},
      cloudSync: { enabled: false, lastSyncAt: null, busy: false },
      deviceDetailId: null,
      swipeReveal: false,
      renamingDevice: null,
      actMenuOpen: false,
      audit: { enabled: true, config: null, sizeKb: 0, keyState: 'ok' },
      recentConnections: [],
      recentError: '',
      vpnTargets: [],
      vpnBlocked: [],

      // ---- computed
      get visiblePages() {
        return this.pages.filter((p) => p.id !== 'store' || this.storeUiEnabled);
      },
      get resolvedTheme() {
        if (this.theme === 'system') return this._systemDark ? 'dark' : 'light';
        return this.theme === 'light' ? 'light' : 'dark';
      },
      get logoSrc() {
        const accent = ACCENTS.includes(this.accent) ? this.accent : 'green';
        return 'assets/icons/logo-' + accent + '-' + this.resolvedTheme + '.svg';
      },
      get brandSrc() {
        return this.resolvedTheme === 'light' ? 'assets/talvenor-text-light.svg' : 'assets/talvenor-text-dark.svg';
      },
      get userInitials() { return userInitials(this.user.name); },
      get talvenorIdShown() { return displayId(this.talvenorId); },
      get onlineDeviceCount() { return this.pairedDevices.filter((d) => d.online === true).length; },
      get settingsAlerts() {
        return { permissions: this.permissionAlertCount() };
      },
      get settingsAlertTotal() {
        return Object.values(this.settingsAlerts).reduce((a, b) => a + b, 0);
      },
      get deviceDetail() {
        return this.pairedDevices.find((d) => d.deviceId === this.deviceDetailId) || null;
      },
      get statusPill() {
        const r = this.server.running, s = this.server.signalingConnected;
        if (r && s) return { style: 'online', icon: 'checkCircle', key: 'header.online' };
        if (r) return { style: 'local', icon: 'checkCircle', key: 'header.localOnly' };
        if (s) return { style: 'remote', icon: 'checkCircle', key: 'header.remoteOnly' };
        return { style: 'offline', icon: 'circle', key: 'header.offline' };
      },
      // ---- translations and icons
      // Reading _lang ties every binding that translates to the language.
      t(key, params) { void this._lang; return env.t ? env.t(key, params) : key; },
      tt(token) { void this._lang; return env.translateTime ? env.translateTime(token) : token; },
      get dateLocale() { return env.dateLocale ? env.dateLocale(this._lang) : 'tr-TR'; },
      formatDate(value) {
        if (value === null || value === undefined || value === '') return '';
        const d = new Date(typeof value === 'number' && value < 1e12 ? value * 1000 : value);
        if (Number.isNaN(d.getTime())) return String(value);
        return d.toLocaleString(this.dateLocale, { dateStyle: 'medium', timeStyle: 'short' });
      },
      icon(name) { return env.icon ? env.icon(name) : ''; },
      deviceTypeIcon(type) { return env.deviceIcon ? env.deviceIcon(type) : 'monitor'; },
      formatOsName(os) { return env.formatOsName ? env.formatOsName(os) : os; },
      getOsBadgeSrc(os, size) { return env.osBadgeSrc ? env.osBadgeSrc(os, size) : null; },

      // The permissions (their count is on the sidebar's badge) are polled
      // every 5 s and the clock of the "minutes ago" texts runs only while the
      // page is visible, the Wake-on-LAN row only while the network tab shows
      // it: a hidden window wakes for none of them. Shown again, each is read
      // at once.
      syncPolls() {
        const d = env.doc;
        const shown = !d || d.visibilityState === 'visible';
        if (shown && !this.nowInterval) {
          this.now = Date.now();
          this.nowInterval = setInterval(() => { this.now = Date.now(); }, 30000);
        } else if (!shown && this.nowInterval) {
          clearInterval(this.nowInterval);
          this.nowInterval = null;
        }
        const settings = shown && this.currentPage === 'settings';
        const perms = shown;
        const wake = settings && this.settingsTab === 'network';
        if (perms && !this._permissionPoll) {
          this.checkPermissions();
          this._permissionPoll = setInterval(() => this.checkPermissions(), 5000);
        } else if (!perms && this._permissionPoll) {
          clearInterval(this._permissionPoll);
          this._permissionPoll = null;
        }
        if (wake && !this._wakePoll) {
          this._wakePoll = setInterval(() => this.refreshWakeRow(), 5000);
        } else if (!wake && this._wakePoll) {
          clearInterval(this._wakePoll);
          this._wakePoll = null;
        }
      },

      // ---- start-up
      async init() {
        root.__talvenorApp = this;
        this.applyTheme();
        this.writeAccent();
        this.watchSystemDark();
        await this.loadRecentConnections();
        await this.loadActiveConnections();
        this.loadConnPreferences();
        this.$watch('currentPage', (page, old) => {
          const polled = (p) => p === 'connections' || p === 'devices';
          if (polled(page)) this.startConnectionsPolling();
          else if (polled(old)) this.stopConnectionsPolling();
          this.scrollTop();
          this.refreshWakeRow();
        });
        this.$watch('user.loggedIn', (on) => {
          if (on) this.loadSessions();
          else this.activeSessions.splice(0);
          this.loadQr();
        });
        this.listenNativeEvents();
        await this.loadFromNative();
        await this.checkPermissions();
        setTimeout(() => {
          this.logMemoryDiag();
          setInterval(() => this.logMemoryDiag(), 600000);
        }, 60000);
        this.$watch('settingsTab', () => { this.refreshWakeRow(); this.syncPolls(); });
        this.$watch('currentPage', () => this.syncPolls());
        if (env.doc) env.doc.addEventListener('visibilitychange', () => this.syncPolls());
        this.syncPolls();
        try {
          this.appVersion = (await env.appVersion()) || '';
        } catch (e) {
          this.appVersion = '';
        }
        root._appRef = this;
        root._modalEnter = () => this.modalEnter();
        root._isModalVisible = () => this.modal.visible;
        root._openUrl = (u) => this.openUrl(u);
        this.$watch('settings', () => this.settingsChanged());
        for (const f of ['accountView', 'deviceDetailId', 'storeDetailKey', 'helpView']) {
          this.$watch(f, () => this.scrollTop());
        }
        await this.coreBootstrap();
      },

      watchSystemDark() {
        const mq = env.matchDark ? env.matchDark() : null;
        if (!mq) return;
        this._systemDark = !!mq.matches;
        const onChange = (e) => {
          this._systemDark = !!e.matches;
          if (this.theme === 'system') this.applyTheme();
        };
        if (typeof mq.addEventListener === 'function') mq.addEventListener('change', onChange);
      },

      applyTheme() {
        if (env.doc) env.doc.documentElement.setAttribute('data-theme', this.resolvedTheme);
      },
      writeAccent() {
        if (env.doc) env.doc.documentElement.setAttribute('data-accent', this.accent);
      },

      async coreBootstrap() {
        const legacy = storage && storage.getItem('talvenor_auth_token');
        if (legacy) {
          // Not awaited: the program may ask the person about the account
          // first, and the page starts meanwhile.
          try {
            cmd.authAdoptToken({ token: legacy }).catch(() => { /* one-time hand-over */ });
          } catch (e) { /* one-time hand-over */ }
          storage.removeItem('talvenor_auth_token');
          storage.removeItem('talvenor_auth_user');
        }
        try {
          const snap = await cmd.coreSnapshot();
          if (snap && snap.config) this.applyAppConfigUi(snap.config);
          if (snap && snap.app_state) this.applyAppState(snap.app_state);
          if (snap && snap.talvenor_id) this.talvenorId = snap.talvenor_id;
          if (snap && snap.capabilities) this.caps = snap.capabilities;
          this.loadEncoderReport();
        } catch (e) {
          con.warn('[Core] snapshot hatasi:', e);
        }
        try { await cmd.sessionResync(); } catch (e) {
          con.warn('[Core] oturum yeniden yayini basarisiz:', e);
        }
        try { await cmd.updateResync(); } catch (e) {
          con.warn('[Core] guncelleme durumu yeniden yayini basarisiz:', e);
        }
        try {
          const st = await cmd.ticketState();
          this.ticketUnread = (st && st.unread) || 0;
        } catch (e) { /* the badge stays */ }
      },

      async loadFromNative() {
        try {
          const info = await cmd.getDeviceInfo();
          this.device.uuid = info.id || '';
          this.device.name = info.name || '';
          this.device.os = info.os || '';
          this.device.ip = info.ip || '';
          // The claim secret stays native: the registration attaches it itself.
          if (storage && info.id) storage.setItem('talvenor_device_uuid', info.id);
        } catch (e) {
          con.warn('[Init] cihaz bilgisi alinamadi:', e);
        }
        const steps = [
          async () => {
            const sys = await cmd.getSystemInfo();
            this.device.hostname = sys.hostname || '';
            this.device.osVersion = sys.os_version || '';
            if (storage && sys.hostname) storage.setItem('talvenor_device_name', sys.hostname);
          },
          async () => {
            const s = await cmd.getSettings();
            this.settings = settingsFromAnswer(s);
            this._savedSettings = JSON.parse(JSON.stringify(this.settings));
            this.settingsLoaded = true;
            if (s.theme) this.theme = s.theme;
            if (s.accent) this.accent = s.accent;
            this.applyLanguage();
            this.applyTheme();
            this.writeAccent();
            this.pin.visible = this.settings.pinVisible !== false;
          },
          async () => {
            await this.loadFmConfig();
            await this.loadClipConfig();
          },
          async () => {
            const p = await cmd.getPin();
            this.pin.value = p.pin || '';
            this.applyPinCount({ remaining_seconds: p.remaining_seconds || 0, total_seconds: p.total_seconds || 300 });
          },
          async () => {
            const list = await cmd.getPairedDevices();
            this.pairedError = '';
            listSync.sync(this.pairedDevices, (Array.isArray(list) ? list : []).map((d) => this.mapPairedDevice(d)),
              'deviceId');
          },
          async () => this.applyServerStatus(await cmd.getServerStatus()),
          async () => this.loadQr(),
        ];
        // The device list and the rest stand alone: one command that is not
        // there yet must not leave the settings, the PIN or the status unloaded.
        for (const step of steps) {
          try {
            await step();
          } catch (e) {
            con.warn('[Init] yukleme adimi basarisiz:', e);
            if (step === steps[4]) this.pairedError = errorText(e);
          }
        }
      },

      applyServerStatus(st) {
        if (!st) return;
        this.server.running = !!st.running;
        this.server.connectedCount = st.connected_count || 0;
        if (Object.prototype.hasOwnProperty.call(st, 'signaling_connected')) {
          this.server.signalingConnected = !!st.signaling_connected;
        }
        this.server.localIp = st.local_ip || null;
        if (st.ws_port) this.device.wsPort = st.ws_port;
        this.vpnTargets = Array.isArray(st.vpn_targets) ? st.vpn_targets : [];
        this.vpnBlocked = Array.isArray(st.vpn_blocked) ? st.vpn_blocked : [];
      },

      // Each event is subscribed alone: one refused subscription must not
      // leave the page deaf to the rest.
      listenNativeEvents() {
        const on = (name, fn) => {
          try {
            Promise.resolve(env.listen(name, (e) => fn(e ? e.payload : undefined))).catch((err) => {
              con.error('Event listener hatasi:', name, err);
            });
          } catch (err) {
            con.error('Event listener hatasi:', name, err);
          }
        };
        on('pin_changed', (p) => {
          if (!p) return;
          this.applyPinCount(p);
          if (p.pin !== this._lastPinSeen) {
            this._lastPinSeen = p.pin;
            this.pin.value = p.pin;
            this.loadQr();
          }
        });
        on('talvenor_id_changed', (p) => { this.talvenorId = (p && p.talvenor_id) || null; });
        on('network_changed', (p) => {
          const ip = p && p.ip;
          con.log('[Network] ag durumu degisti:', p && p.available ? 'bagli' : 'yok', 'ip:', ip);
          if (ip && ip !== this.device.ip) {
            this.device.ip = ip;
            this.loadQr();
          }
        });
        on('session:changed', (p) => {
          if (!p) return;
          this.applySession(p.logged_in ? p.user : null, p.reason, p.two_factor || null);
        });
        on('config:changed', (p) => this.applyAppConfigUi(p ? p.config : null));
        on('app_state:changed', (p) => this.applyAppState(p));
        on('module:changed', (p) => this.onModuleChanged(p));
        on('monitors:changed', () => this.storeRefreshControls());
        if (env.doc) {
          env.doc.addEventListener('pointerup', () => this.storeDragRelease());
          env.doc.addEventListener('pointercancel', () => this.storeDragRelease());
          env.doc.addEventListener('keydown', (e) => this.hotkeyWindowKey(e));
        }
        on('store:catalog_changed', () => {
          if (this.storeItems !== null || this.currentPage === 'store') this.loadStoreCatalog(false);
        });
        this.storeRetryStart();
        on('paired_devices_changed', () => this.refreshDeviceList());
        on('cloud_sync_status', (p) => this.applyCloudSyncStatus(p));
        Promise.resolve().then(() => cmd.getCloudSyncStatus())
          .then((s) => this.applyCloudSyncStatus(s), () => {});
        on('device_renamed', (p) => {
          if (p && p.name) {
            this.device.name = p.name;
            this.settings.deviceName = p.name;
          }
        });
        on('cloud_review_needed', (p) => this.maybeShowCloudReview(p));
        on('navigate_to', (p) => { if (p) this.navigate(p); });
        on('navigate', (p) => { if (p) this.navigate(p); });
        on('store:open_item', (p) => this.openStoreItemFromRemote(p));
        on('ticket:badge', (p) => { this.ticketUnread = (p && p.unread) || 0; });
        on('language:changed', () => this.refreshDeviceList());
        on('ticket:replied', (p) => this.onTicketReplied(p));
        on('ticket:open', (p) => this.showTicket(p && p.ticket_id));
        on('update:state', (p) => this.applyUpdateState(p));
        on('menu_new_connection', () => {
          this.navigate('dashboard');
          setTimeout(() => {
            const input = env.doc && env.doc.getElementById('connect-input');
            if (input) input.focus();
          }, 100);
        });
        on('status_changed', (p) => {
          this.applyServerStatus(p);
          this.syncQrModal();
        });
        on('connection_kinds_changed', () => this.loadActiveConnections());
        on('device_connected', async () => {
          await this.refreshDeviceList();
          this.loadActiveConnections();
        });
        on('device_disconnected', async () => {
          await this.refreshDeviceList();
          this.loadActiveConnections();
        });
        on('deep-link://new-url', (p) => this.handleDeepLink(p));
        on('recent_connections_changed', () => this.loadRecentConnections());
        on('signaling:presence', (p) => this.onPresence(p));
        on('signaling:connectStatus', (p) => {
          if (!p || !p.state || !this.connecting) return;
          if (p.targetId && !sameDevice(p.targetId, this.connectTarget)) return;
          this.connectStage = p.state;
        });
        on('viewer:deviceInfo', (p) => this.onConnectAnswer(p, true));
        on('viewer:rejected', (p) => this.onConnectAnswer(p, false));
        on('connection_request', (p) => this.onConnectionRequest(p));
        on('connection_request_done', (p) => this.onConnectionRequestDone(p));
        Promise.resolve().then(() => invoke('plugin:deep-link|get_current')).then((urls) => {
          if (Array.isArray(urls) && urls.length) this.handleDeepLink(urls);
        }, () => {});
      },

      onPresence(p) {
        if (!p || !p.deviceId) return;
        if (p.deviceType !== 'desktop') {
          this.scheduleOnlineBatteryRefresh();
          return;
        }
        if (p.deviceId === this.talvenorId) return;
        if (p.online === true) {
          const entry = { deviceId: p.deviceId, deviceName: p.deviceName || p.deviceId, deviceType: p.deviceType,
            os: p.os || null, talvenorId: p.talvenorId || p.deviceId, battery: null };
          const at = this.onlineDevices.findIndex((d) => d.deviceId === p.deviceId);
          if (at >= 0) this.onlineDevices.splice(at, 1, entry); else this.onlineDevices.push(entry);
          this.scheduleOnlineBatteryRefresh();
        } else {
          const at = this.onlineDevices.findIndex((d) => d.deviceId === p.deviceId);
          if (at >= 0) this.onlineDevices.splice(at, 1);
        }
        const recent = this.recentConnections.find((r) => r.talvenorId === p.deviceId);
        if (recent) recent.online = !!p.online;
      },

      // An access prompt: Enter does nothing here, so a person typing when it
      // pops up cannot let a peer in by accident; the prompt carries the
      // requester so that only its own time-out closes it.
      onConnectionRequest(p) {
        if (!p || !p.fromId) return;
        Promise.resolve().then(() => cmd.showMainWindow()).catch(() => {});
        const name = p.fromName || p.fromId;
        const vpn = Array.isArray(p.kinds) && p.kinds.includes('vpn');
        const esc = env.escapeHtml;
        const answer = (accepted) => () => {
          Promise.resolve().then(() => cmd.respondConnectionRequest({ fromId: p.fromId, accepted }))
            .catch((e) => con.warn('[Baglanti] yanit gonderilemedi:', e));
        };
        this.showModal({
          type: 'info', kind: 'connection_request', fromId: p.fromId, icon: vpn ? 'shield' : 'link',
          title: this.t(vpn ? 'connection.requestVpnTitle' : 'connection.requestTitle'),
          body: this.t(vpn ? 'connection.requestVpnMessage' : 'connection.requestMessage', { name: esc(name) }),
          enterDisabled: true,
          actions: [
            { label: this.t('connection.reject'), style: 'secondary', action: answer(false) },
            { label: this.t('connection.accept'), style: 'primary', action: answer(true) },
          ],
        });
      },

      onConnectionRequestDone(p) {
        const c = this.modal.visible && this.modal.config;
        if (!c || c.kind !== 'connection_request') return;
        const from = p && (p.fromId || p.from);
        if (from && from !== c.fromId) return;
        this.closeModal();
      },

      onTicketReplied(p) {
        const id = p && p.ticket_id;
        if (this.currentPage === 'help' && this.helpView === 'detail' && id && this.ticketDetailId === id) {
          this.loadTicketDetail();
          return;
        }
        if (this.currentPage === 'help') this.loadTickets();
        this.showToast(this.t('help.replyToast'), 'info', id ? this.t('help.replyToastMsg', { id }) : null,
          id ? () => this.showTicket(id) : null);
      },

      // ---- navigation
      navigate(pageId) {
        if (!PAGE_IDS.has(pageId)) return;
        this.currentPage = pageId;
        if (pageId === 'account' && !this.user.loggedIn) {
          this.accountView = 'login';
          this.forgotSent = false;
        } else if (pageId === 'devices') {
          this.deviceDetailId = null;
          this.refreshOnlineStatusIfNeeded();
        } else if (pageId === 'settings') {
          this.loadAuditStatus();
        } else if (pageId === 'store') {
          this.closeStoreDetail();
          this.loadStoreCatalog();
        } else if (pageId === 'help') {
          this.helpView = 'home';
          this.ticketDetail = null;
          this.ticketDetailId = null;
          this.loadTickets();
        }
      },

      scrollTop() {
        const run = () => {
          const body = env.doc && env.doc.querySelector('.content-body');
          if (body) body.scrollTo({ top: 0, behavior: 'instant' });
        };
        if (typeof this.$nextTick === 'function') this.$nextTick(run); else run();
      },

      // ---- dialog
      showModal(config) {
        let c = config;
        if (c && c.markdown && c.body && env.renderMarkdown) c = Object.assign({}, c, { body: env.renderMarkdown(c.body) });
        this.modalCheckbox = false;
        // A credential typed into a dialog never shows up in the next one.
        this.modalConfirmValue = '';
        this.deleteAccountPassword = '';
        this.modalError = '';
        this.modal = { visible: true, config: c };
        if (c && c.autoFocus) {
          setTimeout(() => {
            const input = env.doc && env.doc.querySelector('.modal-card input, .modal-card textarea');
            if (input) input.focus();
          }, 50);
        }
      },

      closeModal() {
        this.modal = { visible: false, config: null };
        this.modalLoading = false;
        this.modalTextValue = '';
        this.modalConfirmValue = '';
        this.modalError = '';
        this.modalCheckbox = false;
        if (this.pendingUpdate) setTimeout(() => this.maybeShowPendingUpdate(), 0);
      },

      modalEnter() {
        const c = this.modal.visible && this.modal.config;
        if (!c || this.modalLoading || c.enterDisabled) return;
        const actions = c.actions || [];
        const b = actions[c.enterAction !== undefined ? c.enterAction : actions.length - 1];
        if (b) this.handleModalAction(b);
      },

      async handleModalAction(b) {
        if (this.modalLoading || !b) return;
        if (typeof b.disabled === 'function' && b.disabled()) return;
        if (b.action === 'close') {
          this.closeModal();
          return;
        }
        if (typeof b.action !== 'function') return;
        if (b.loading) {
          this.modalLoading = true;
          try { await b.action(); } catch (e) { con.warn('[Modal] eylem basarisiz:', e); }
          finally { this.modalLoading = false; }
          return;
        }
        b.action();
        if (b.autoClose !== false) this.closeModal();
      },

      modalButtonDisabled(b) {
        return this.modalLoading || (typeof b.disabled === 'function' && !!b.disabled());
      },

      // ---- toasts
      showToast(title, type, message, onClick) {
        const kind = type || 'info';
        const id = ++this.toastIdCounter;
        this.toasts.push({ id, title, message: message === undefined ? null : message, type: kind,
          onClick: typeof onClick === 'function' ? onClick : null });
        if (this.toasts.length > 3) this.toasts.shift();
        const ms = kind === 'error' ? 5000 : kind === 'warning' ? 4000 : 3000;
        setTimeout(() => this.removeToast(id), ms);
      },
      removeToast(id) {
        const at = this.toasts.findIndex((x) => x.id === id);
        if (at >= 0) this.toasts.splice(at, 1);
      },
      clickToast(toast) {
        if (!toast.onClick) return;
        toast.onClick();
        this.removeToast(toast.id);
      },
      toastIcon(type) {
        return this.icon(type === 'error' ? 'x' : type === 'warning' ? 'refreshCw' : 'check');
      },

      // ---- window
      async closeWindow() { try { await env.currentWindow().close(); } catch (e) { /* ignored */ } },
      async minimizeWindow() { try { await env.currentWindow().minimize(); } catch (e) { /* ignored */ } },
      async maximizeWindow() {
        try {
          const w = env.currentWindow();
          if (await w.isMaximized()) await w.unmaximize(); else await w.maximize();
        } catch (e) { /* ignored */ }
      },

      // ---- utilities
      async openUrl(url) {
        if (!url) return;
        try { await cmd.openUrl({ url }); } catch (e) { con.warn('[openUrl] acilamadi:', url, e); }
      },
      async copyToClipboard(text) {
        try {
          if (env.clipboard && env.clipboard.writeText) {
            await env.clipboard.writeText(text);
            return;
          }
        } catch (e) { /* falls back below */ }
        const d = env.doc;
        if (!d) return;
        const area = d.createElement('textarea');
        area.value = text;
        area.setAttribute('readonly', '');
        area.className = 'offscreen-copy';
        d.body.appendChild(area);
        area.select();
        try { d.execCommand('copy'); } catch (e) { /* nothing more to try */ }
        area.remove();
      },
      batteryChipHtml(b) {
        if (!b || b.percent === undefined || b.percent === null) return '';
        const pct = Math.min(100, Math.max(0, Number(b.percent) || 0));
        const state = b.charging ? 'charging' : pct <= 20 ? 'low' : 'normal';
        const w = Math.max(1, (15 * pct) / 100).toFixed(2);
        return '<span class="battery-chip battery-' + state + '"><svg viewBox="0 0 22 10" aria-hidden="true">' +
          '<rect x="0.5" y="0.5" width="18" height="9" rx="2" fill="none" stroke="currentColor" stroke-width="1"/>' +
          '<rect x="20" y="3" width="1.5" height="4" rx="0.5" fill="currentColor"/>' +
          '<rect x="2" y="2" width="' + w + '" height="6" rx="1" fill="currentColor"/></svg>' +
          (b.charging ? this.icon('zap') : '') + '<span class="battery-pct">%' + Math.round(pct) + '</span></span>';
      },

      // ---- settings (the shell saves through one debounced call, with only
      // what changed, and never before the real settings were read)
      applyLanguage() {
        const lang = env.resolveUiLang ? env.resolveUiLang(this.settings.language) : 'tr';
        if (env.setLanguage) env.setLanguage(lang);
        this._lang = lang;
        // Upper-casing and hyphenation follow the document's language: a
        // Turkish "lang" would dot the capital I of English and French labels.
        if (env.doc) env.doc.documentElement.setAttribute('lang', lang);
      },
      settingsChanged() {
        this.pin.visible = this.settings.pinVisible !== false;
        this.applyLanguage();
        if (!this.settingsLoaded) return;
        // Loading or resetting the working copy is not a change of the user's.
        if (JSON.stringify(this.settings) === JSON.stringify(this._savedSettings)) return;
        clearTimeout(saveTimer);
        saveTimer = setTimeout(() => this.saveSettings(), 500);
      },
      async saveSettings() {
        if (!this.settingsLoaded) return;
        clearTimeout(saveTimer);
        const payload = settingsPayload(this.settings, this.theme, this.accent);
        try {
          const restart = await cmd.saveAppSettings({ newSettings: payload });
          this._savedSettings = JSON.parse(JSON.stringify(this.settings));
          if (restart === true) this.showRestartPrompt();
        } catch (e) {
          con.warn('Ayar kaydetme hatasi:', e);
        }
      },
      showRestartPrompt() {
        this.showModal({
          type: 'warning', icon: 'refreshCw', title: this.t('modal.restartRequired'), body: this.t('modal.restartRequiredDesc'),
          actions: [
            { label: this.t('modal.later'), style: 'secondary', action: 'close' },
            { label: this.t('modal.restart'), style: 'primary', action: async () => {
              try { await cmd.restartApp(); } catch (e) { con.warn('[Ayarlar] yeniden baslatilamadi:', e); }
            } },
          ],
        });
      },
      setTheme(theme) {
        this.theme = theme;
        this.applyTheme();
        this.saveSettings();
      },
      setAccent(accent) {
        this.accent = accent;
        this.writeAccent();
        this.saveSettings();
      },
      pinDurationOptions() {
        const opts = [[60, '1min'], [180, '3min'], [300, '5min'], [600, '10min']].map(([value, k]) => ({ value, label: this.t('settings.' + k) }));
        const cur = parseInt(this.settings.pinDuration, 10);
        if (Number.isFinite(cur) && cur > 0 && !opts.some((o) => o.value === cur)) opts.push({ value: cur, label: cur + ' s' });
        return opts;
      },
      async checkForUpdates() {
        if (this.updateChecking) return;
        this.updateChecking = true;
        try { await cmd.updateCheck(); } catch (e) { con.warn('[Guncelleme] denetlenemedi:', e); }
        this.updateChecking = false;
      },
      confirmResetSettings() {
        this.showModal({
          type: 'warning', icon: 'refreshCw', title: this.t('modal.resetSettings'), body: this.t('modal.resetSettingsConfirm'),
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('modal.reset'), style: 'danger', loading: true, action: async () => {
              try {
                const s = await cmd.resetSettings();
                this.settingsLoaded = false;
                const next = settingsFromAnswer(s);
                // The sliders stand at what the configuration allows, not at the document's defaults.
                next.defaultQuality = intOr(this.effectiveConfig('screen_share_quality_max'), 100);
                next.defaultFps = intOr(this.effectiveConfig('screen_share_fps_max'), 120);
                this.settings = next;
                this._savedSettings = JSON.parse(JSON.stringify(next));
                this.applyLanguage();
                if (s && s.theme) this.theme = s.theme;
                if (s && s.accent) this.accent = s.accent;
                this.applyTheme();
                this.writeAccent();
                if (s && s.fileManager && typeof s.fileManager === 'object') this.fmConfig = this.fmViewOf(s.fileManager);
                if (s && s.clipboard && typeof s.clipboard === 'object') this.clipConfig = this.clipViewOf(s.clipboard);
                this.closeModal();
                this.settingsLoaded = true;
                await this.saveSettings();
                this.showToast(this.t('toast.settingsReset'), 'success');
              } catch (e) {
                con.warn('Sifirlama hatasi:', e);
                this.closeModal();
              }
            } },
          ],
        });
      },
      // ---- application updates: the three dialogs and the install overlay
      applyUpdateState(s) {
        if (!s || !s.prompt) return;
        if (s.status === 'available') {
          this.pendingUpdate = { version: s.version, notes: s.notes };
          this.maybeShowPendingUpdate();
        } else if (s.status === 'up_to_date' && s.reason === 'manual') {
          this.showModal({ type: 'info', icon: 'checkCircle', kind: 'update_up_to_date', title: this.t('update.upToDateTitle'),
            body: this.t('update.upToDateBody', { version: esc(s.current_version || '') }),
            actions: [{ label: this.t('common.ok'), style: 'primary', action: 'close' }] });
        } else if (s.status === 'failed' && s.reason === 'manual') {
          this.showModal({ type: 'warning', icon: 'download', kind: 'update_failed', title: this.t('update.failedTitle'),
            body: this.t('update.checkFailedBody'),
            actions: [{ label: this.t('common.ok'), style: 'primary', action: 'close' }] });
        }
      },
      maybeShowPendingUpdate() {
        if (!this.pendingUpdate || this.modal.visible || this.updateInstall.visible) return;
        const u = this.pendingUpdate;
        this.pendingUpdate = null;
        const version = String(u.version || '');
        const notes = typeof u.notes === 'string' && u.notes.trim() ? u.notes : '';
        this.showModal({ type: 'info', icon: 'download', kind: 'update_available', title: this.t('update.availableTitle'),
          badge: this.t('update.versionBadge', { version }),
          body: notes || esc(this.t('update.availableBody', { version })), markdown: !!notes,
          actions: [{ label: this.t('update.later'), style: 'secondary', action: 'close' },
            { label: this.t('update.install'), style: 'primary', action: () => this.installUpdate() }] });
      },
      // The overlay stays until the program restarts; only a failure can be closed.
      async installUpdate() {
        if (this.updateInstall.visible && this.updateInstall.state !== 'failed') return;
        this.updateInstall = { visible: true, state: 'downloading', downloaded: 0, total: 0, message: '' };
        const n = ++updateAttempt;
        const mine = (fn) => (e) => { if (n === updateAttempt && this.updateInstall.state !== 'failed') fn(e ? e.payload : undefined); };
        const subscribe = (name, fn) => Promise.resolve().then(() => env.listen(name, mine(fn))).catch(() => null);
        const unlisten = await Promise.all([
          subscribe('update-progress', (p) => {
            const num = (v) => (Number.isFinite(v) && v > 0 ? v : 0);
            this.updateInstall.downloaded = num(p && p.downloaded);
            this.updateInstall.total = num(p && p.total);
          }),
          subscribe('update-status', (p) => {
            if (p === 'downloading' || p === 'installing' || p === 'restarting') this.updateInstall.state = p;
          }),
        ]);
        try {
          await cmd.installAppUpdate();
        } catch (e) {
          const text = errorText(e);
          const key = text.startsWith('no_update_available') ? 'update.error.noUpdate'
            : text.startsWith('update_check_failed') || text.startsWith('updater_init_failed') ? 'update.checkFailedBody'
              : 'update.failedBody';
          if (n === updateAttempt) Object.assign(this.updateInstall, { state: 'failed', message: this.t(key) });
          for (const off of unlisten) if (typeof off === 'function') off();
        }
      },
      closeUpdateOverlay() {
        if (this.updateInstall.state !== 'failed') return;
        this.updateInstall = { visible: false, state: 'downloading', downloaded: 0, total: 0, message: '' };
      },
      get updatePercent() {
        const u = this.updateInstall;
        return u.total > 0 ? Math.min(100, Math.floor((u.downloaded * 100) / u.total)) : null;
      },
      get updateOverlayTitle() {
        const key = 'update.status.' + this.updateInstall.state;
        const pct = this.updatePercent;
        if (pct !== null) return this.t(key, { percent: pct });
        return this.t(key).replace(/\s*%?\{percent\}\s*%?/, '');
      },
      get updateOverlayAmount() {
        const u = this.updateInstall;
        if (u.state !== 'downloading') return '';
        const pct = this.updatePercent;
        return pct === null ? formatBytes(u.downloaded) : formatBytes(u.downloaded) + ' / ' + formatBytes(u.total) + ' (%' + pct + ')';
      },
      hotkeyWindowKey(e) {
        if (!this.caps || !this.caps.hotkeys_from_window) return;
        if ([16, 17, 18, 91, 92].includes(e.keyCode)) return;
        if (typeof this.storeHotkeyRecording === 'function' && this.storeHotkeyRecording()) e.preventDefault();
        Promise.resolve().then(() => cmd.hotkeyWindowKey({ code: e.keyCode, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey })).catch(() => {});
      },

      // ---- account
      applySession(user, reason, twoFactor) {
        if (user) {
          this.user.loggedIn = true;
          this.user.id = user.id === undefined ? null : user.id;
          this.user.name = user.name || [user.firstname, user.lastname].filter(Boolean).join(' ') || '';
          this.user.email = user.email || '';
          // The program hands the picture over as a data URL once it has it;
          // an answer without it keeps the picture of the same address.
          const address = typeof user.avatar === 'string' ? user.avatar : null;
          const picture = typeof user.avatar_data === 'string' && user.avatar_data.startsWith('data:image/');
          if (picture) this.user.avatarUrl = user.avatar_data;
          else if (address !== this._avatarAddress) this.user.avatarUrl = null;
          this._avatarAddress = address;
          for (const k of ['has_password', 'has_totp', 'has_google', 'has_apple']) this.user[k] = !!user[k];
          this.user.config_overrides = user.config_overrides || null;
          this.twoFactor = twoFactor;
        } else {
          this._avatarAddress = null;
          Object.assign(this.user, { loggedIn: false, id: null, name: '', email: '', avatarUrl: null,
            has_password: false, has_totp: false, has_google: false, has_apple: false, config_overrides: null });
          this.twoFactor = null;
        }
        if (reason === 'kicked') this.showToast(this.t('auth.sessionRevoked'), 'warning');
      },
      applyAppState(s) {
        if (!s || typeof s !== 'object') return;
        this.appBlocked = s.blocked === true;
        this.appBlockReason = this.appBlocked && s.reason ? s.reason : null;
        this.appBlockMessage = !this.appBlocked ? ''
          : this.t(s.reason === 'maintenance' ? 'app.maintenanceMessage' : 'app.updateMessage');
        if (this.appBlocked && s.reason === 'update') {
          this.appUpdateCurrent = typeof s.current === 'string' ? s.current : '';
          this.appUpdateRequired = typeof s.required === 'string' ? s.required : '';
        }
      },
      get appBlockTitle() {
        return this.t(this.appBlockReason === 'maintenance' ? 'app.maintenanceTitle' : 'app.updateTitle');
      },
      async appBlockUpdate() {
        if (this.appBlockUpdating) return;
        this.appBlockUpdating = true;
        this.appBlockError = '';
        try {
          // The new program takes over when the update installs.
          await cmd.installAppUpdate();
        } catch (e) {
          this.appBlockError = this.errorMessage(e);
        } finally {
          this.appBlockUpdating = false;
        }
      },
      async loadSessions() {
        try {
          const r = await cmd.apiRequest({ method: 'GET', path: '/auth/sessions' });
          // The proxy answers the cloud's status and body; the body carries its own "data".
          const body = r && r.status === 200 ? r.data : null;
          const d = body && typeof body === 'object' && 'data' in body ? body.data : body;
          const list = Array.isArray(d) ? d : (d && Array.isArray(d.sessions) ? d.sessions : []);
          listSync.sync(this.activeSessions, list, 'id');
          cmd.uiLog({ message: '[Oturum] aktif oturum: ' + this.activeSessions.length }).catch(() => {});
        } catch (e) {
          con.warn('[Oturum] oturumlar alinamadi:', e);
        }
      },
      async logout() {
        try { await cmd.authLogout(); } catch (e) { this.showToast(this.errorMessage(e), 'error'); }
      },
      handleDeepLink(urls) {
        const url = Array.isArray(urls) ? urls[0] : urls;
        if (typeof url !== 'string') return;
        let parsed;
        try { parsed = new URL(url); } catch (e) { return; }
        const token = parsed.searchParams.get('token');
        if (!/^talvenor:$/.test(parsed.protocol) || !/auth|login|callback/.test(parsed.host + parsed.pathname) || !token) {
          return;
        }
        Promise.resolve().then(() => cmd.showMainWindow()).catch(() => {});
        // Signed in only when the program adopted it: the person may have said no.
        Promise.resolve().then(() => cmd.authAdoptToken({ token }))
          .then((adopted) => { if (adopted === true) this.showToast(this.t('auth.loginSuccess'), 'success'); },
            (e) => con.warn('[Auth] baglanti:', e));
      },

      // ---- devices, pairing, connections
      mapPairedDevice(d) {
        return {
          deviceId: d.device_id, deviceName: d.device_name, deviceType: d.device_type, os: d.os || null,
          online: d.online === true, lastSeen: d.last_seen, pingMs: d.ping_ms, ip: d.ip, pairedAt: d.paired_at,
          lastConnectedAt: d.last_connected_at, connectionCount: d.connection_count, pending: !!d.pending,
          cloudLinked: !!d.cloud_linked, ownDevice: !!d.own_device, talvenorId: d.talvenor_id || null,
          battery: this.pairedBattery[d.device_id] || null,
        };
      },
      async refreshDeviceList() {
        try {
          const list = await cmd.getPairedDevices();
          listSync.sync(this.pairedDevices, (Array.isArray(list) ? list : []).map((d) => this.mapPairedDevice(d)),
            'deviceId');
          this.pairedError = '';
        } catch (e) {
          this.pairedError = errorText(e);
        }
      },
      copyId() {
        if (!this.talvenorId) return;
        this.copyToClipboard(displayId(this.talvenorId));
        this.idCopied = true;
        setTimeout(() => { this.idCopied = false; }, 2000);
      },
      applyCloudSyncStatus(s) {
        if (!s || typeof s !== 'object') return;
        this.cloudSync.enabled = !!s.enabled;
        this.cloudSync.lastSyncAt = s.lastSyncAt === undefined ? null : s.lastSyncAt;
        this.cloudSync.busy = false;
      },
      maybeShowCloudReview(p) {
        if (!p || !p.accountId || !(p.count >= 1) || !storage) return;
        const key = 'tvr_cloud_review_seen_' + p.accountId;
        if (storage.getItem(key)) return;
        storage.setItem(key, '1');
        this.showModal({ type: 'info', icon: 'cloud', title: this.t('cloudReview.title'),
          body: this.t('cloudReview.body', { count: Number(p.count) | 0 }),
          actions: [{ label: this.t('modal.later'), style: 'secondary', action: 'close' },
            { label: this.t('nav.devices'), style: 'primary', action: () => this.navigate('devices') }] });
      },
      async loadRecentConnections() {
        try {
          const list = await cmd.getRecentConnections();
          const known = new Map(this.recentConnections.map((r) => [r.talvenorId, r]));
          const mapped = (Array.isArray(list) ? list : []).map((r) => {
            const k = known.get(r.talvenorId);
            return Object.assign({}, r, { online: k ? k.online : null, battery: k ? k.battery : null });
          });
          listSync.sync(this.recentConnections, mapped, 'talvenorId');
          this.recentError = '';
        } catch (e) {
          this.recentConnections.splice(0);
          this.recentError = errorText(e);
        }
      },
      async loadActiveConnections() {
        try {
          const list = await cmd.getConnectedDevices();
          const mapped = (Array.isArray(list) ? list : []).map((c) => {
            const paired = this.pairedDevices.find((d) => d.deviceId === c.device_id);
            return {
              deviceId: c.device_id, deviceName: c.device_name, generation: c.generation, isP2p: !!c.is_p2p,
              connectedAt: c.connected_at, os: c.os || (paired && paired.os) || null,
              deviceType: c.device_type || (paired && paired.deviceType) || 'desktop',
              kinds: Array.isArray(c.kinds) && c.kinds.length ? c.kinds : ['general'],
            };
          });
          listSync.sync(this.activeConnections, mapped, 'deviceId');
          this.activeError = '';
        } catch (e) {
          this.activeConnections.splice(0);
          this.activeError = errorText(e);
        }
      },
      // Ends a viewer's whole connection after the user confirms it.
      confirmKick(c) {
        if (!c || !c.deviceId) return;
        const esc = env.escapeHtml || ((x) => x);
        this.showModal({
          type: 'warning', icon: 'x', title: this.t('conn.kickConfirm.title'),
          body: this.t('conn.kickConfirm.body', { name: esc(c.deviceName || c.deviceId) }),
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('conn.action.kick'), style: 'danger', action: () => this.kickDevice(c.deviceId) },
          ],
        });
      },
      async kickDevice(id) {
        try {
          await cmd.kickActiveDevice({ deviceId: id });
        } catch (e) {
          this.showToast(this.errorMessage(e), 'error');
        }
        this.loadActiveConnections();
      },
      // Takes the tunnel away from a viewer; its screen session stays.
      async cutVpn(c) {
        if (!c || !c.deviceId) return;
        try {
          await cmd.cutVpnChannel({ deviceId: c.deviceId });
          this.showToast(this.t('toast.vpnCut'), 'success');
        } catch (e) {
          this.showToast(this.errorMessage(e), 'error');
        }
      },
      loadConnPreferences() {
        if (!storage) return;
        const sort = storage.getItem('talvenor_conn_sort_v2');
        const filter = storage.getItem('talvenor_conn_filter_v2');
        if (sort) this.connSortMode = sort;
        if (filter) this.connFilterMode = filter;
      },
      async checkOnline() {
        this.lastCheckOnlineAt = Date.now();
        const queries = this.pairedDevices.map((d) => d.talvenorId).filter(Boolean).slice(0, 50);
        if (!queries.length) return;
        try { await cmd.checkOnline({ queries }); } catch (e) { /* presence stays as it was */ }
      },
      refreshOnlineStatusIfNeeded() {
        if (Date.now() - this.lastCheckOnlineAt >= ONLINE_RECHECK_MS) this.checkOnline();
      },
      scheduleOnlineBatteryRefresh() {
        clearTimeout(batteryTimer);
        batteryTimer = setTimeout(() => this.checkOnline(), 1500);
      },
      startConnectionsPolling() {
        this.stopConnectionsPolling();
        this.refreshOnlineStatusIfNeeded();
        onlinePoll = setInterval(() => this.checkOnline(), 60000);
        this.checkOnlineInterval = onlinePoll;
      },
      stopConnectionsPolling() {
        clearInterval(onlinePoll);
        onlinePoll = 0;
        this.checkOnlineInterval = null;
      },
      // Opens the viewer of a device (the header's field, or a device of the
      // Connections page): the header shows the attempt until the host
      // answered, and a failure in the user's language.
      async connectToDevice(id, name) {
        const target = String(id !== undefined ? id : this.connectId || '').trim();
        if (!target || this.connecting) return;
        const n = ++attemptCounter;
        this.connecting = true;
        this.connectStage = null;
        this.connectTarget = target;
        // Without the connection service no host can answer: said at once,
        // not by a viewer window that waits for nothing.
        if (!this.server.signalingConnected) {
          this.finishConnect(n, 'signaling_not_connected');
          return;
        }
        try {
          await cmd.openViewerWindow({ targetId: target, targetName: String(name || target) });
          // A web viewer window connects on its own: the host's answer comes as an event.
          if (attemptCounter === n && this.connecting) connectTimer = setTimeout(() => this.finishConnect(n, null), CONNECT_SETTLE_MS);
        } catch (e) {
          this.finishConnect(n, e);
        }
      },
      // Ends attempt `n` once: a failure shows its text, a cancel nothing.
      finishConnect(n, error) {
        if (n !== attemptCounter || !this.connecting) return;
        clearTimeout(connectTimer);
        this.connecting = false;
        this.connectStage = null;
        this.connectTarget = null;
        if (error === null || error === undefined) {
          this.connectId = '';
          return;
        }
        const info = connectErrorInfo ? connectErrorInfo(error) : { silent: false };
        if (info.silent) return;
        this.showToast(this.t('toast.connectionFailed'), 'error', this.errorMessage(error));
      },
      cancelConnect() {
        const target = this.connectTarget;
        if (!this.connecting || !target) return;
        this.finishConnect(attemptCounter, null);
        Promise.resolve().then(() => cmd.closeViewerWindow({ targetId: target })).catch(() => {});
        Promise.resolve().then(() => cmd.closeViewerSession({ targetId: target })).catch(() => {});
      },
      onConnectAnswer(p, accepted) {
        if (!p || !this.connecting || !sameDevice(p.targetId, this.connectTarget)) return;
        this.finishConnect(attemptCounter, accepted ? null : (p.error || 'rejected'));
      },
      get connectStageText() {
        const keys = { delivered: 'header.requestSent', awaitingApproval: 'header.awaitingApproval',
          autoAccepted: 'header.autoAccepted' };
        return keys[this.connectStage] ? this.t(keys[this.connectStage]) : '';
      },
      errorMessage(e) {
        void this._lang;
        return errorTexts ? errorTexts.errorMessage(e, { t: env.t, has: env.hasText, connectErrorInfo })
          : errorText(e);
      },

      // A tunnel-only session with the host; no viewer window opens.
      async joinVpn(id, name) {
        if (!id || this.connecting) return;
        this.connecting = true;
        try {
          await cmd.joinVpnNetwork({ targetId: id });
          this.showToast(this.t('toast.vpnJoined', { name: name || id }), 'success');
        } catch (e) {
          this.showToast(this.t('toast.connectionFailed'), 'error', this.errorMessage(e));
        } finally {
          this.connecting = false;
        }
      },
      async leaveVpn(id) {
        try {
          await cmd.closeViewerSession({ targetId: id });
        } catch (e) {
          // Nothing to undo: the session is gone or going.
        }
        this.showToast(this.t('toast.vpnLeft'), 'success');
      },

      // ---- memory diagnostics
      logMemoryDiag() {
        try {
          const cb = env.callbackCount ? env.callbackCount() : -1;
          const dom = env.doc ? env.doc.getElementsByTagName('*').length : 0;
          const win = Object.keys(root).length;
          const census = root.TalvenorMemDiag ? root.TalvenorMemDiag.summary() : '';
          const big = [];
          for (const k of Object.keys(this)) {
            const v = this[k];
            const n = Array.isArray(v) ? v.length : v instanceof Map || v instanceof Set ? v.size
              : v && typeof v === 'object' ? Object.keys(v).length : 0;
            if (n > 20) big.push(k + '=' + n);
          }
          const line = '[Bellek] cb=' + cb + ' dom=' + dom + ' win=' + win + ' ' + census + ' ' + big.join(' ');
          Promise.resolve(cmd.uiLog({ message: line.trim() })).catch(() => {});
        } catch (e) { /* diagnostics never disturb the page */ }
      },
    };
    // The configuration, the capabilities, the encoder list, the pairing
    // box, the Modules page, the file-manager and clipboard tabs, the device
    // detail, the audit log, the permissions, the account forms, the second
    // sign-in step and the help page keep their state and methods in scripts
    // of their own; their getters stay getters.
    const own = (name, file) => env[name] || (typeof module === 'object' && module.exports ? require(file) : null);
    for (const part of [own('configRules', './config.js'), own('capabilities', './capabilities.js'),
      own('encoders', './encoders.js'), own('pairingView', './pairing_view.js'),
      own('storePage', './store.js'), own('settingsFiles', './settings-files.js'),
      own('devicesPage', './devices.js'), own('auditPage', './audit.js'), own('permissionsPage', './permissions.js'),
      own('authForms', './auth.js'), own('twoFactorStep', './two_factor.js'), own('helpPage', './help.js')]) {
      if (part) Object.defineProperties(app, Object.getOwnPropertyDescriptors(part.create(env)));
    }
    return app;
  }

  // Keyboard shortcuts, in the capture phase.
  function shortcutAction(e, isMac, typing, modalVisible) {
    if (e.key === 'Enter' && modalVisible) return 'modal';
    const mod = isMac ? e.metaKey : e.ctrlKey;
    if (!mod) return null;
    if (e.key === 'w' || e.key === 'W') return 'close';
    if (typing) return null;
    if ((e.key === 'c' || e.key === 'C') && e.shiftKey) return 'copyPin';
    const pages = { ',': 'settings', 1: 'dashboard', 2: 'connections', 3: 'devices', 4: 'settings', 5: 'account' };
    if (!e.shiftKey && Object.prototype.hasOwnProperty.call(pages, e.key)) return 'navigate:' + pages[e.key];
    return null;
  }

  // Whether a mouse-down starts a window drag.
  function startsDrag(target, button) {
    if (!target || typeof target.closest !== 'function') return false;
    if (target.closest('button, input, textarea, select, a, [data-no-drag]')) return false;
    if (button !== 0) return false;
    return !!target.closest('[data-drag]');
  }

  const api = { createApp, settingsFromAnswer, settingsPayload, userInitials, shortcutAction, formatBytes,
    startsDrag, displayId, PAGES, SETTINGS_TABS };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
    return;
  }
  root.TalvenorApp = api;

  const tv = root.__TALVENOR__;
  const doc = root.document;
  const env = {
    invoke: (cmd, args) => (tv ? tv.core.invoke(cmd, args) : Promise.reject('no_bridge')),
    listen: (name, cb) => (tv ? tv.event.listen(name, cb) : Promise.reject('no_bridge')),
    appVersion: () => (tv ? tv.app.getVersion() : Promise.reject('no_bridge')),
    currentWindow: () => tv.window.getCurrentWindow(),
    callbackCount: () => (tv && tv.core.callbackCount ? tv.core.callbackCount() : -1),
    storage: root.localStorage,
    matchDark: () => (root.matchMedia ? root.matchMedia('(prefers-color-scheme: dark)') : null),
    clipboard: root.navigator && root.navigator.clipboard,
    doc,
    listSync: root.TalvenorListSync,
    t: (k, p) => (root.TalvenorI18n ? root.TalvenorI18n.t(k, p) : k),
    hasText: (k) => !!root.TalvenorI18n && root.TalvenorI18n.has(k),
    connectErrorInfo: root.connectErrorInfo,
    errorTexts: root.TalvenorErrorText,
    translateTime: (v) => (root.TalvenorI18n ? root.TalvenorI18n.translateTime(v) : v),
    dateLocale: (l) => (root.TalvenorI18n ? root.TalvenorI18n.dateLocale(l) : 'tr-TR'),
    setLanguage: (l) => root.TalvenorI18n && root.TalvenorI18n.setLanguage(l),
    resolveUiLang: (v) => (root.TalvenorI18n ? root.TalvenorI18n.resolveUiLang(v) : 'tr'),
    icon: root.icon, deviceIcon: root.deviceIcon, formatOsName: root.formatOsName, osBadgeSrc: root.osBadgeSrc,
    escapeHtml: root.escapeHtml, renderMarkdown: root.renderMarkdown,
    configRules: root.TalvenorConfig,
    capabilities: root.TalvenorCapabilities,
    encoders: root.TalvenorEncoders,
    pairingView: root.TalvenorPairingView,
    storePage: root.TalvenorStorePage,
    settingsFiles: root.TalvenorSettingsFiles,
    devicesPage: root.TalvenorDevicesPage,
    auditPage: root.TalvenorAuditPage,
    permissionsPage: root.TalvenorPermissions,
    authForms: root.TalvenorAuth,
    twoFactorStep: root.TalvenorTwoFactor,
    helpPage: root.TalvenorHelpPage,
    settingsAudio: root.TalvenorSettingsAudio,
  };

  doc.addEventListener('alpine:init', () => {
    root.Alpine.data('app', () => createApp(env));
  });

  root.addEventListener('keydown', (e) => {
    const a = root._appRef;
    if (!a) return;
    const active = doc.activeElement;
    const typing = !!active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA');
    const isMac = doc.documentElement.getAttribute('data-os') === 'mac';
    const what = shortcutAction(e, isMac, typing, !!(root._isModalVisible && root._isModalVisible()));
    if (!what) return;
    e.preventDefault();
    if (what === 'modal') {
      e.stopPropagation();
      root._modalEnter();
    } else if (what === 'close') {
      a.closeWindow();
    } else if (what === 'copyPin') {
      a.copyPin();
    } else {
      a.navigate(what.slice('navigate:'.length));
    }
  }, true);

  doc.addEventListener('mousedown', (e) => {
    if (!startsDrag(e.target, e.button)) return;
    tv.window.getCurrentWindow().startDragging().catch((err) => console.warn('[Pencere] surukleme:', err));
  });

  const modalOpen = () => !!(root._isModalVisible && root._isModalVisible());
  const swipe = (panelSelector, cond, back, flag) => root.initSwipeBack({
    panelSelector,
    isEnabled: () => !!root._appRef && !modalOpen() && cond(root._appRef),
    onBack: () => root._appRef[back](),
    onDragStart: () => { root._appRef[flag] = true; },
    onDragEnd: () => { if (root._appRef) root._appRef[flag] = false; },
  });
  swipe('.device-detail-page', (a) => a.currentPage === 'devices' && !!a.deviceDetailId, 'closeDeviceDetail', 'swipeReveal');
  swipe('.store-detail-page', (a) => a.currentPage === 'store' && !!a.storeDetailKey, 'closeStoreDetail', 'storeSwipeReveal');
  swipe('.help-page-fill', (a) => a.currentPage === 'help' && a.helpView === 'fill', 'helpBack', 'helpFillReveal');
  swipe('.help-page-form', (a) => a.currentPage === 'help' && a.helpView === 'form', 'helpBack', 'helpSwipeReveal');
  swipe('.help-page-detail', (a) => a.currentPage === 'help' && a.helpView === 'detail', 'helpBack', 'helpSwipeReveal');

  root.__tooltips = root.initTooltips({
    mode: 'attr',
    isSuppressed: () => !!doc.querySelector('.swipeback-dragging'),
  });
})(typeof window !== 'undefined' ? window : globalThis);
