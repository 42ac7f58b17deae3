// Keeps the window watchdog from reloading this page: every ping is answered,
// and one answer goes out at load so a reloaded page starts with a fresh count.
(function () {
  'use strict';
  const tv = window.__TALVENOR__;
  if (!tv) return;
  const api = window.TalvenorApi.bind(tv.core.invoke);
  const pong = () => api.uiPong().catch(() => {});
  tv.event.listen('ui:ping', pong);
  pong();
})();
