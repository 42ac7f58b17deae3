// Where a tip bubble goes, from rectangles alone: no document, no measuring.
(function (root) {
  'use strict';
  const SIDES = ['top', 'bottom', 'left', 'right'];
  const OPPOSITE = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };
  const CROSS = { top: ['right', 'left'], bottom: ['right', 'left'], left: ['bottom', 'top'], right: ['bottom', 'top'] };

  function clamp(v, margin, extent, size) {
    const hi = extent - size - margin;
    if (hi < margin) return margin;
    return Math.min(Math.max(v, margin), hi);
  }

  function computeTipPlacement(input) {
    const { anchor, tip, viewport } = input;
    const offset = input.offset === undefined ? 8 : input.offset;
    const margin = input.margin === undefined ? 8 : input.margin;
    const inset = input.arrowInset === undefined ? 12 : input.arrowInset;
    const preferred = SIDES.includes(input.preferred) ? input.preferred : 'top';
    const candidates = input.lock ? [preferred] : [preferred, OPPOSITE[preferred], ...CROSS[preferred]];
    const room = (side) => side === 'top' ? anchor.top : side === 'bottom' ? viewport.height - anchor.bottom
      : side === 'left' ? anchor.left : viewport.width - anchor.right;
    const need = (side) => (side === 'top' || side === 'bottom' ? tip.height : tip.width) + offset;
    let placement = candidates.find((s) => room(s) - margin >= need(s));
    if (!placement) {
      placement = candidates[0];
      for (const s of candidates) if (room(s) > room(placement)) placement = s;
    }
    let x, y, arrow;
    if (placement === 'top' || placement === 'bottom') {
      y = placement === 'top' ? anchor.top - tip.height - offset : anchor.bottom + offset;
      y = clamp(y, margin, viewport.height, tip.height);
      x = clamp(anchor.left + (anchor.width - tip.width) / 2, margin, viewport.width, tip.width);
      arrow = tip.width < 2 * inset ? tip.width / 2
        : Math.min(Math.max(anchor.left + anchor.width / 2 - x, inset), tip.width - inset);
    } else {
      x = placement === 'left' ? anchor.left - tip.width - offset : anchor.right + offset;
      x = clamp(x, margin, viewport.width, tip.width);
      y = clamp(anchor.top + (anchor.height - tip.height) / 2, margin, viewport.height, tip.height);
      arrow = tip.height < 2 * inset ? tip.height / 2
        : Math.min(Math.max(anchor.top + anchor.height / 2 - y, inset), tip.height - inset);
    }
    return { x: Math.round(x), y: Math.round(y), placement, arrow: Math.round(arrow), flipped: placement !== preferred };
  }

  const api = { computeTipPlacement };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else Object.assign(root, api);
})(typeof window !== 'undefined' ? window : globalThis);
