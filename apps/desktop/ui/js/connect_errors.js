// What a failed connection shows: the main window's toast key and the
// viewer's error pair for each code the connect commands give.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else {
    root.connectErrors = api;
    root.connectErrorCode = api.connectErrorCode;
    root.connectErrorInfo = api.connectErrorInfo;
    root.connectErrorViewerInfo = api.connectErrorViewerInfo;
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const SILENT = 'cancelled';

  // code -> [toast key, viewer error name or null]
  const MAP = Object.freeze({
    session_exists: ['toast.vpnSessionExists', null],
    vpn_session_active: ['toast.vpnActiveElsewhere', null],
    signaling_not_connected: ['toast.signalingDown', 'signaling'],
    signaling_error: ['toast.signalingDown', 'signaling'],
    channel_error: ['toast.connectionChannel', 'channel'],
    session_not_found_after_connect: ['toast.connectionChannel', 'channel'],
    no_response: ['toast.noResponse', 'noResponse'],
    connection_timeout: ['toast.connectionTimeout', 'connectionTimeout'],
    window_open_failed: ['toast.windowOpenFailed', null],
    vpn_not_installed: ['toast.vpnNotInstalled', null],
    vpn_helper_outdated: ['toast.vpnHelperOutdated', null],
    vpn_helper_broken: ['toast.vpnHelperBroken', null],
    vpn_helper_busy: ['toast.vpnHelperBusy', null],
    vpn_peer_outdated: ['toast.vpnPeerOutdated', null],
    rejected: ['toast.connectionRejected', 'rejected'],
    host_outdated: ['toast.hostOutdated', 'hostOutdated'],
    max_connections_reached: ['toast.connectionRejected', 'maxConnections'],
    vpn_not_available: ['toast.vpnNotAvailable', null],
    vpn_peer_not_installed: ['toast.vpnPeerNotInstalled', null],
    vpn_peer_needs_repair: ['toast.vpnPeerNeedsRepair', null],
    vpn_peer_busy: ['toast.vpnPeerBusy', null],
    vpn_not_ready: ['toast.vpnNotReadyRemote', null],
    vpn_denied: ['toast.vpnRejected', null],
    device_offline: ['toast.deviceOffline', 'deviceOffline'],
    target_max_connections_reached: ['toast.targetFull', 'maxConnections'],
  });

  function known(code) { return Object.prototype.hasOwnProperty.call(MAP, code); }

  // The code of an error: the text before the first colon, trimmed, when it
  // is a lower-case snake-case word. A script error's message never passes
  // for a code unless it is one of ours.
  function connectErrorCode(raw) {
    const isObject = raw !== null && typeof raw === 'object';
    let text;
    if (isObject && raw.message !== undefined && raw.message !== null) text = String(raw.message);
    else if (raw === undefined || raw === null) text = '';
    else text = String(raw);
    const colon = text.indexOf(':');
    const head = (colon >= 0 ? text.slice(0, colon) : text).trim();
    if (!/^[a-z0-9_]+$/.test(head)) return '';
    if (isObject && head !== SILENT && !known(head)) return '';
    return head;
  }

  function connectErrorInfo(raw) {
    const code = connectErrorCode(raw);
    if (code === SILENT) return { silent: true, code: code };
    if (known(code)) return { silent: false, key: MAP[code][0], viewer: MAP[code][1], code: code };
    return { silent: false, key: null, viewer: null, code: code };
  }

  // {titleKey, descKey, params} of the viewer's error overlay.
  function connectErrorViewerInfo(raw) {
    const info = connectErrorInfo(raw);
    if (info.viewer) {
      return {
        titleKey: 'viewer.error.' + info.viewer + '.title',
        descKey: 'viewer.error.' + info.viewer + '.desc',
        params: null,
      };
    }
    if (info.code) {
      return { titleKey: 'viewer.error.generic.title', descKey: 'viewer.error.generic.descCode', params: { code: info.code } };
    }
    return { titleKey: 'viewer.error.generic.title', descKey: 'viewer.error.generic.desc', params: null };
  }

  return Object.freeze({ connectErrorCode, connectErrorInfo, connectErrorViewerInfo, SILENT_CODE: SILENT });
});
