// Keeps the window watchdog from reloading this page: every ping is answered.
window.__TALVENOR__.event.listen('ui:ping', () => window.__TALVENOR__.core.invoke('ui_pong'));
