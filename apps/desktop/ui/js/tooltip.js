// The tooltip engine: elements declare tips through data-tip attributes; this
// decides when a tip opens and closes, places it and makes its content safe.
(function (root) {
  'use strict';
  const place = root.computeTipPlacement;
  const sanitize = root.sanitizeTipHtml;
  const ATTRS = ['data-tip', 'data-tip-html', 'data-tip-overflow'];

  function initTooltips(options) {
    const o = Object.assign({
      mode: 'attr', rootSelector: '[data-tip-root]', openDelay: 420, closeDelay: 90,
      interactiveCloseDelay: 220, graceMs: 320, offset: 8, margin: 8, isSuppressed: () => false,
    }, options || {});
    const doc = root.document;
    const useAttr = o.mode === 'attr' || o.mode === 'both';
    const useTitle = o.mode === 'title' || o.mode === 'both';

    const layer = doc.createElement('div');
    layer.className = 'tip';
    layer.setAttribute('role', 'tooltip');
    const body = doc.createElement('div');
    body.className = 'tip-body';
    const arrowEl = doc.createElement('div');
    arrowEl.className = 'tip-arrow';
    layer.append(body, arrowEl);
    const attach = () => doc.body.appendChild(layer);
    if (doc.body) attach(); else doc.addEventListener('DOMContentLoaded', attach, { once: true });

    let openEl = null, pendingEl = null, openTimer = 0, closeTimer = 0, frame = 0;
    let lastDelayedClose = -Infinity, keptTitle = null, lastRect = null;
    let attrWatch = null, docWatch = null;

    const blank = (v) => v === null || v === undefined || String(v).trim() === '';
    function content(el) {
      if (useAttr) {
        const html = el.getAttribute('data-tip-html');
        if (!blank(html)) return { html: sanitize(html) };
        const text = el.getAttribute('data-tip');
        if (!blank(text)) return { text };
        if (el.hasAttribute('data-tip-overflow')) {
          const own = (el.textContent || '').trim();
          const over = el.scrollWidth - el.clientWidth > 1 || el.scrollHeight - el.clientHeight > 1;
          if (over && own) return { text: own };
        }
      }
      if (useTitle) {
        const t = el === openEl && keptTitle !== null ? keptTitle : el.getAttribute('title');
        if (!blank(t)) return { text: t };
      }
      return null;
    }

    function targetOf(node) {
      let el = node && node.nodeType === 1 ? node : node && node.parentElement;
      let found = null;
      for (; el; el = el.parentElement) {
        if (el.hasAttribute('data-tip-off')) return null;
        if (!found && ((useAttr && ATTRS.some((a) => el.hasAttribute(a))) || (useTitle && el.hasAttribute('title')))) {
          found = el;
        }
        if (found && el.matches(o.rootSelector)) return found;
      }
      return null;
    }

    function offScreen(r) {
      return r.bottom <= 0 || r.right <= 0 || r.top >= root.innerHeight || r.left >= root.innerWidth;
    }

    function position() {
      const r = openEl.getBoundingClientRect();
      lastRect = r;
      layer.style.setProperty('max-width', Math.min(320, root.innerWidth - 16) + 'px');
      const p = place({
        anchor: r, tip: { width: layer.offsetWidth, height: layer.offsetHeight },
        viewport: { width: root.innerWidth, height: root.innerHeight },
        preferred: openEl.getAttribute('data-tip-place') || 'top', lock: openEl.hasAttribute('data-tip-lock'),
        offset: o.offset, margin: o.margin,
      });
      layer.style.setProperty('left', p.x + 'px');
      layer.style.setProperty('top', p.y + 'px');
      layer.style.setProperty('--tip-arrow', p.arrow + 'px');
      layer.setAttribute('data-placement', p.placement);
    }

    function fill(c) {
      if (c.html !== undefined) body.innerHTML = c.html;  // sanitised above
      else body.textContent = c.text;
    }

    function follow() {
      frame = root.requestAnimationFrame(() => {
        if (!openEl) return;
        const r = openEl.getBoundingClientRect();
        if (offScreen(r)) { hide(false); return; }
        if (!lastRect || r.left !== lastRect.left || r.top !== lastRect.top || r.width !== lastRect.width ||
            r.height !== lastRect.height) position();
        follow();
      });
    }

    function show(el) {
      clearTimeout(openTimer);
      pendingEl = null;
      if (!el.isConnected || offScreen(el.getBoundingClientRect())) return;
      const c = content(el);
      if (!c) return;
      if (openEl) hide(false);
      openEl = el;
      if (useTitle && el.hasAttribute('title')) {
        keptTitle = el.getAttribute('title');
        el.removeAttribute('title');
      }
      fill(c);
      layer.classList.toggle('tip-interactive', el.hasAttribute('data-tip-interactive'));
      layer.classList.add('tip-measuring');
      position();
      void layer.offsetWidth;
      layer.classList.remove('tip-measuring');
      layer.classList.add('is-open');
      attrWatch = new root.MutationObserver(() => {
        if (!openEl) return;
        const next = content(openEl);
        if (!next) { hide(false); return; }
        fill(next);
        position();
      });
      attrWatch.observe(el, { attributes: true, attributeFilter: ['data-tip', 'data-tip-html', 'title'] });
      // A removed element sends no pointer-out: without this the tip would hang.
      docWatch = new root.MutationObserver(() => { if (openEl && !openEl.isConnected) hide(false); });
      docWatch.observe(doc.documentElement, { childList: true, subtree: true });
      follow();
    }

    function hide(delayed) {
      clearTimeout(openTimer);
      clearTimeout(closeTimer);
      pendingEl = null;
      if (attrWatch) attrWatch.disconnect();
      if (docWatch) docWatch.disconnect();
      attrWatch = docWatch = null;
      if (frame) root.cancelAnimationFrame(frame);
      frame = 0;
      if (openEl && keptTitle !== null && !openEl.hasAttribute('title')) openEl.setAttribute('title', keptTitle);
      keptTitle = null;
      if (openEl && delayed) lastDelayedClose = Date.now();
      openEl = null;
      layer.classList.remove('is-open');
    }

    function scheduleClose() {
      clearTimeout(closeTimer);
      const interactive = openEl && openEl.hasAttribute('data-tip-interactive');
      closeTimer = setTimeout(() => {
        if (interactive && layer.matches(':hover')) return;
        hide(true);
      }, interactive ? o.interactiveCloseDelay : o.closeDelay);
    }

    doc.addEventListener('pointerover', (e) => {
      if (e.pointerType !== 'mouse' || o.isSuppressed()) return;
      if (layer.contains(e.target)) { clearTimeout(closeTimer); return; }
      const el = targetOf(e.target);
      if (!el) return;
      clearTimeout(closeTimer);
      if (el === openEl || el === pendingEl) return;
      const now = Date.now();
      if (openEl || now - lastDelayedClose < o.graceMs || el.hasAttribute('data-tip-instant')) {
        show(el);
        return;
      }
      clearTimeout(openTimer);
      pendingEl = el;
      openTimer = setTimeout(() => { if (pendingEl === el && !o.isSuppressed()) show(el); }, o.openDelay);
    }, true);

    doc.addEventListener('pointerout', (e) => {
      if (e.pointerType !== 'mouse') return;
      if (layer.contains(e.target)) {
        if (!layer.contains(e.relatedTarget) && openEl && !openEl.contains(e.relatedTarget)) scheduleClose();
        return;
      }
      const el = e.target && targetOf(e.target);
      if (!el || (el !== openEl && el !== pendingEl)) return;
      if (e.relatedTarget && el.contains(e.relatedTarget)) return;
      if (el === pendingEl) {
        clearTimeout(openTimer);
        pendingEl = null;
        return;
      }
      if (layer.contains(e.relatedTarget)) return;
      scheduleClose();
    }, true);

    doc.addEventListener('focusin', (e) => {
      if (o.isSuppressed()) return;
      const el = targetOf(e.target);
      if (el && el !== openEl) show(el);
    });
    doc.addEventListener('focusout', (e) => {
      if (openEl && e.target === openEl) hide(false);
      else if (pendingEl && e.target === pendingEl) { clearTimeout(openTimer); pendingEl = null; }
    });
    doc.addEventListener('pointerdown', (e) => {
      if (!openEl && !pendingEl) return;
      if (openEl && openEl.hasAttribute('data-tip-sticky') && openEl.contains(e.target)) return;
      hide(false);
    }, true);
    doc.addEventListener('keydown', (e) => { if (e.key === 'Escape' && (openEl || pendingEl)) hide(false); }, true);
    root.addEventListener('blur', () => hide(false));
    root.addEventListener('resize', () => { if (openEl || pendingEl) hide(false); });

    return { hide: () => hide(false) };
  }

  root.initTooltips = initTooltips;
})(typeof window !== 'undefined' ? window : globalThis);
