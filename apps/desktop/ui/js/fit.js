// Fit to host: the window size that shows the remote picture whole on this
// screen, and where the window goes afterwards. Shared with the native viewer,
// which must give the same answers.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.viewerFit = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  // {width, height} for the window content, or null while the picture size is
  // unknown. A picture that fits is never enlarged; a pinned toolbar (extraH)
  // keeps its height and the picture its aspect ratio.
  function fitTarget(sourceW, sourceH, screenW, screenH, extraH) {
    const sw = num(sourceW);
    const sh = num(sourceH);
    if (!(sw > 0) || !(sh > 0)) return null;
    const extra = num(extraH);
    const aw = num(screenW);
    const ah = num(screenH);
    let width = sw;
    let height = sh;
    if (aw > 0 && ah > 0 && (sw > aw || sh + extra > ah)) {
      const scale = Math.min(aw / sw, (ah - extra) / sh);
      width = Math.round(sw * scale);
      height = Math.round(sh * scale);
    }
    return { width: width, height: height + extra };
  }

  function fitAvailable(sourceW, sourceH) {
    return num(sourceW) > 0 && num(sourceH) > 0;
  }

  // The window's new top-left corner: right and bottom edges pulled inside
  // the work area first, then left and top, so a window larger than the area
  // keeps its top-left corner (and the toolbar) reachable.
  function clampToWorkArea(win, area) {
    let x = num(win.x);
    let y = num(win.y);
    const w = num(win.width);
    const h = num(win.height);
    const ax = num(area.x);
    const ay = num(area.y);
    if (x + w > ax + num(area.w)) x = ax + num(area.w) - w;
    if (y + h > ay + num(area.h)) y = ay + num(area.h) - h;
    if (x < ax) x = ax;
    if (y < ay) y = ay;
    return { x: x, y: y };
  }

  function targetText(target) {
    return target.width + 'x' + target.height;
  }

  return Object.freeze({ fitTarget, fitAvailable, clampToWorkArea, targetText });
});
