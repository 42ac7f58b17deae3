// The pairing PIN's countdown as a page shows it. The native side sends the
// seconds left only when the page could not work them out itself (a new PIN,
// a count it would not show by then, the first tick after it listens), so
// the page counts on from the last count it got: one small redraw a second
// while its document is visible, none while hidden or at 0.
(function (root) {
  'use strict';

  // env: doc (its visibility; without one nothing is shown, so nothing is
  // counted), now() in ms, setTimeout/clearTimeout, draw(left, total).
  function create(env) {
    const now = env.now || (() => (root.performance ? root.performance.now() : Date.now()));
    const later = env.setTimeout || ((f, ms) => setTimeout(f, ms));
    const cancel = env.clearTimeout || ((id) => clearTimeout(id));
    let count = 0, total = 0, at = 0, timer = null;

    const shown = () => !!env.doc && env.doc.visibilityState !== 'hidden';
    const left = () => Math.max(0, count - Math.floor((now() - at) / 1000));
    function stop() {
      if (timer !== null) cancel(timer);
      timer = null;
    }
    function draw() {
      stop();
      const l = left();
      env.draw(l, total);
      if (l > 0 && shown()) timer = later(draw, 1000 - ((now() - at) % 1000));
    }

    if (env.doc && typeof env.doc.addEventListener === 'function') {
      env.doc.addEventListener('visibilitychange', () => { if (shown()) draw(); else stop(); });
    }
    return {
      // A count from the native side: `remaining` seconds left of `totalSeconds`, as of now.
      set(remaining, totalSeconds) {
        count = Math.max(0, Math.floor(Number(remaining) || 0));
        total = Number(totalSeconds) || 0;
        at = now();
        draw();
      },
      left,
    };
  }

  const api = { create };
  root.TalvenorPinClock = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
