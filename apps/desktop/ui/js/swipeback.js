// Swipe-back: a horizontal two-finger swipe (any horizontal wheel movement)
// takes a detail panel back one level, the panel following the fingers.
(function (root) {
  'use strict';
  const QUIET_MS = 200, RATIO = 1.5, MIN_PX = 4, AXIS_LOCK_MS = 200, COMMIT_MS = 180, CANCEL_MS = 260;

  function toPixels(delta, mode, pageHeight) {
    if (mode === 1) return delta * 40;
    if (mode === 2) return delta * pageHeight;
    return delta;
  }

  // Whether a wheel event may start a gesture; the facts are gathered by the
  // engine so the rule itself needs no document.
  function mayStart(f) {
    return f.enabled && f.hasPanel && f.inContainer && f.dx < 0 && -f.dx >= MIN_PX &&
      Math.abs(f.dx) > RATIO * Math.abs(f.dy) && f.now - f.lastVertical >= AXIS_LOCK_MS && !f.typing &&
      !f.scrolledSideways;
  }

  function threshold(width) {
    return Math.min(280, Math.max(110, width * 0.3));
  }

  // One lock for every registration: after a commit nothing starts until the
  // wheel stream has been quiet.
  const shared = { lockedUntilQuiet: false, timer: 0 };
  function armLock() {
    shared.lockedUntilQuiet = true;
    clearTimeout(shared.timer);
    shared.timer = setTimeout(() => { shared.lockedUntilQuiet = false; }, QUIET_MS);
  }

  function scrollContainerOf(el, doc) {
    for (let n = el; n && n !== doc.documentElement; n = n.parentElement) {
      const oy = root.getComputedStyle(n).overflowY;
      if (oy === 'auto' || oy === 'scroll') return n;
    }
    return doc.scrollingElement || doc.documentElement;
  }

  function initSwipeBack(reg) {
    const doc = root.document;
    let g = null;  // the active gesture
    let lastVertical = -Infinity;
    let quiet = 0;
    let cleanup = null, cleanupTimer = 0;

    const noop = () => {};
    const onDragStart = reg.onDragStart || noop, onDragEnd = reg.onDragEnd || noop;

    function flushCleanup() {
      if (!cleanup) return;
      clearTimeout(cleanupTimer);
      const c = cleanup;
      cleanup = null;
      c();
    }
    function later(ms, fn) {
      cleanup = fn;
      cleanupTimer = setTimeout(() => { if (cleanup === fn) { cleanup = null; fn(); } }, ms);
    }
    function clearPanel(panel) {
      panel.classList.remove('swipeback-panel', 'swipeback-dragging', 'swipeback-lifted', 'swipeback-commit',
        'swipeback-cancel');
      panel.style.removeProperty('transform');
      panel.style.removeProperty('--swipeback-y');
    }
    function clearStage(stage) {
      if (!stage) return;
      stage.classList.remove('swipeback-stage', 'swipeback-stage-anim');
      stage.style.removeProperty('--swipeback');
      stage.style.removeProperty('min-height');
    }
    function armQuiet(ms) {
      clearTimeout(quiet);
      quiet = setTimeout(onQuiet, ms);
    }
    function onQuiet() {
      if (!g) return;
      if (g.committed) {
        const wait = g.commitEnds - Date.now();
        if (wait > 0) { armQuiet(wait); return; }
        g = null;
        return;
      }
      cancel();
    }

    function begin(panel) {
      flushCleanup();
      const stage = panel.parentElement;
      const container = scrollContainerOf(panel, doc);
      const saved = Math.round(container.scrollTop);
      g = { panel, stage, container, saved, progress: 0, threshold: threshold(panel.offsetWidth),
            committed: false, commitEnds: 0 };
      if (saved > 0) {
        container.scrollTop = 0;
        panel.style.setProperty('--swipeback-y', -saved + 'px');
      }
      const cRect = container.getBoundingClientRect ? container.getBoundingClientRect() : { bottom: root.innerHeight };
      const pad = parseFloat(root.getComputedStyle(container).paddingBottom) || 0;
      const visible = Math.min(cRect.bottom, root.innerHeight) - stage.getBoundingClientRect().top - pad;
      stage.style.setProperty('min-height', Math.max(panel.offsetHeight, visible) + 'px');
      stage.style.setProperty('--swipeback', '0.0000');
      stage.classList.add('swipeback-stage');
      panel.classList.add('swipeback-panel', 'swipeback-dragging');
      onDragStart();
    }

    function abort() {
      const a = g;
      g = null;
      clearTimeout(quiet);
      onDragEnd();
      clearPanel(a.panel);
      clearStage(a.stage);
      if (a.panel.isConnected) a.container.scrollTop = a.saved;
    }

    function commit() {
      const a = g;
      a.committed = true;
      a.commitEnds = Date.now() + COMMIT_MS;
      armLock();
      const w = a.panel.offsetWidth;
      a.stage.classList.add('swipeback-stage-anim');
      a.panel.classList.remove('swipeback-dragging');
      a.panel.classList.add('swipeback-commit');
      a.panel.style.setProperty('transform', 'translate3d(' + (w + 40) + 'px,0,0)');
      a.stage.style.setProperty('--swipeback', '1.0000');
      armQuiet(QUIET_MS);
      later(200, () => {
        reg.onBack();
        onDragEnd();
        clearStage(a.stage);
      });
    }

    function cancel() {
      const a = g;
      g = null;
      if (!a.panel.isConnected) {
        onDragEnd();
        clearStage(a.stage);
        return;
      }
      a.stage.classList.add('swipeback-stage-anim');
      a.panel.classList.remove('swipeback-dragging');
      a.panel.classList.add('swipeback-cancel');
      a.panel.style.setProperty('transform', 'translate3d(0,0,0)');
      a.stage.style.setProperty('--swipeback', '0.0000');
      later(CANCEL_MS + 60, () => {
        onDragEnd();
        clearPanel(a.panel);
        clearStage(a.stage);
        // Someone who scrolled meanwhile keeps their place.
        if (a.container.scrollTop === 0) a.container.scrollTop = a.saved;
      });
    }

    function scrolledSideways(target, stop) {
      for (let n = target; n && n !== stop; n = n.parentElement) if (n.scrollLeft > 0) return true;
      return false;
    }

    root.addEventListener('wheel', (e) => {
      if (g && g.committed) { armQuiet(QUIET_MS); return; }
      const dx = toPixels(e.deltaX, e.deltaMode, root.innerHeight);
      const dy = toPixels(e.deltaY, e.deltaMode, root.innerHeight);
      const now = Date.now();
      if (Math.abs(dy) > Math.abs(dx)) lastVertical = now;
      if (!g) {
        if (shared.lockedUntilQuiet) { armLock(); return; }
        const enabled = !!reg.isEnabled();
        const panel = enabled ? doc.querySelector(reg.panelSelector) : null;
        const container = panel ? scrollContainerOf(panel, doc) : null;
        const active = doc.activeElement;
        const ok = mayStart({
          enabled, hasPanel: !!panel, inContainer: !!container && container.contains(e.target), dx, dy, now,
          lastVertical: Math.abs(dy) > Math.abs(dx) ? now : lastVertical,
          typing: !!active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA'),
          scrolledSideways: !!panel && scrolledSideways(e.target, panel.parentElement),
        });
        if (!ok) return;
        begin(panel);
      } else if (!g.panel.isConnected || !reg.isEnabled()) {
        abort();
        return;
      }
      e.preventDefault();
      g.progress = Math.max(0, g.progress - dx);
      const w = g.panel.offsetWidth || 1;
      const moved = Math.min(g.progress, w);
      g.panel.style.setProperty('transform', 'translate3d(' + moved + 'px,0,0)');
      g.panel.classList.toggle('swipeback-lifted', moved > 2);
      g.stage.style.setProperty('--swipeback', (moved / w).toFixed(4));
      if (g.progress >= g.threshold) commit();
      else armQuiet(QUIET_MS);
    }, { passive: false });
  }

  const api = { initSwipeBack, mayStart, toPixels, threshold };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else Object.assign(root, api);
})(typeof window !== 'undefined' ? window : globalThis);
