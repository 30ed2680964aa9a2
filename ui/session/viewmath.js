// QVView: the geometry of the shared-screen views. One layout function places the frame
// canvas inside the shared-screen element for a view record, and the same layout maps a
// pointer back into the shared area, so a remote click lands where it is seen.
// Pure functions; loaded as a page script (global QVView) and by node's test runner.
//
// Units: element = the shared-screen element in CSS pixels; video = the frame canvas in
// pixels; source positions are 0..1 across the whole frame.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVView = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

  function defaults() {
    return { mode: 'fit', zoom: 1, panX: 0, panY: 0, region: null, follow: false };
  }

  // The part of the frame a view shows, in video pixels.
  function sourceRect(vw, vh, view) {
    const r = view && view.mode === 'region' ? view.region : null;
    if (r) {
      const rx = num(r.x, 0), ry = num(r.y, 0);
      return {
        sx: clamp(rx, 0, 1) * vw,
        sy: clamp(ry, 0, 1) * vh,
        sw: Math.max(1, clamp(num(r.w, 1), 0, 1 - rx) * vw),
        sh: Math.max(1, clamp(num(r.h, 1), 0, 1 - ry) * vh),
      };
    }
    return { sx: 0, sy: 0, sw: vw, sh: vh };
  }

  // Source rectangle, destination rectangle (may extend past the element) and scale.
  function layout(elW, elH, vw, vh, view, dpr) {
    const v = view || defaults();
    const ratio = num(dpr, 1) > 0 ? num(dpr, 1) : 1;
    const { sx, sy, sw, sh } = sourceRect(vw, vh, v);
    const panX = num(v.panX, 0), panY = num(v.panY, 0);
    let scale, dx, dy;
    if (v.mode === 'fill') {
      scale = Math.max(elW / sw, elH / sh);
      const dw = sw * scale, dh = sh * scale;
      const ox = Math.max(0, (dw - elW) / 2), oy = Math.max(0, (dh - elH) / 2);
      dx = (elW - dw) / 2 - clamp(panX, -ox, ox);
      dy = (elH - dh) / 2 - clamp(panY, -oy, oy);
    } else if (v.mode === 'actual') {
      scale = clamp(num(v.zoom, 1), 0.25, 4) / ratio;
      const dw = sw * scale, dh = sh * scale;
      dx = dw <= elW ? (elW - dw) / 2 : -clamp(panX, 0, dw - elW);
      dy = dh <= elH ? (elH - dh) / 2 : -clamp(panY, 0, dh - elH);
    } else {
      scale = Math.min(elW / sw, elH / sh);
      dx = (elW - sw * scale) / 2;
      dy = (elH - sh * scale) / 2;
    }
    return { sx, sy, sw, sh, dx, dy, dw: sw * scale, dh: sh * scale, scale };
  }

  // An element point to a position of the shared area, or null off the drawn picture.
  function toSource(px, py, L, vw, vh) {
    if (!L || !(L.dw > 0) || !(L.dh > 0)) return null;
    if (px < L.dx || py < L.dy || px > L.dx + L.dw || py > L.dy + L.dh) return null;
    const u = L.sx + ((px - L.dx) / L.dw) * L.sw;
    const v = L.sy + ((py - L.dy) / L.dh) * L.sh;
    return { x: clamp(u / vw, 0, 1), y: clamp(v / vh, 0, 1) };
  }

  // A position of the shared area (0..1) to an element point; the inverse of toSource.
  function fromSource(nx, ny, L, vw, vh) {
    return { x: L.dx + ((nx * vw - L.sx) / L.sw) * L.dw, y: L.dy + ((ny * vh - L.sy) / L.sh) * L.dh };
  }

  // Zooms "actual" by factor around (px, py), which keeps its place.
  function zoomAt(view, factor, px, py, elW, elH, vw, vh, dpr) {
    const ratio = num(dpr, 1) > 0 ? num(dpr, 1) : 1;
    const cur = view || defaults();
    const p = toSource(px, py, layout(elW, elH, vw, vh, cur, ratio), vw, vh) || { x: 0.5, y: 0.5 };
    const z = clamp(num(cur.zoom, 1) * factor, 0.25, 4);
    const next = { ...cur, mode: 'actual', zoom: z };
    const s = sourceRect(vw, vh, next);
    next.panX = ((p.x * vw - s.sx) * z) / ratio - px;
    next.panY = ((p.y * vh - s.sy) * z) / ratio - py;
    return next;
  }

  function preset(name, vw, vh, daw) {
    if (name === 'daw') return daw ? { x: daw.x, y: daw.y, w: daw.w, h: daw.h } : null;
    if (name === 'square') {
      const side = Math.min(vw, vh) / vw;
      return { x: (1 - side) / 2, y: 0, w: side, h: 1 };
    }
    if (name === '16:9') {
      const h = Math.min(1, (vw * 9) / 16 / vh);
      const w = h < 1 ? 1 : (vh * 16) / 9 / vw;
      return { x: (1 - w) / 2, y: (1 - h) / 2, w, h };
    }
    return null;
  }

  // The stream size in pixels that the view really shows.
  function neededSize(elW, elH, vw, vh, view, dpr) {
    const k = (num(dpr, 1) > 0 ? num(dpr, 1) : 1) * layout(elW, elH, vw, vh, view, dpr).scale;
    return { w: Math.ceil(vw * Math.min(1, k)), h: Math.ceil(vh * Math.min(1, k)) };
  }

  function panBy(view, L, ddx, ddy) {
    if (view.mode === 'fill') return { ...view, panX: num(view.panX, 0) + ddx, panY: num(view.panY, 0) + ddy };
    if (view.mode === 'actual') return { ...view, panX: -L.dx + ddx, panY: -L.dy + ddy };
    return { ...view };
  }

  function centerOn(view, L, nx, ny, elW, elH, vw, vh) {
    const px = ((nx * vw - L.sx) / L.sw) * L.dw;
    const py = ((ny * vh - L.sy) / L.sh) * L.dh;
    if (view.mode === 'fill') return { ...view, panX: px - L.dw / 2, panY: py - L.dh / 2 };
    if (view.mode === 'actual') return { ...view, panX: px - elW / 2, panY: py - elH / 2 };
    return { ...view };
  }

  // The visible part of the drawn picture, normalised to the whole frame.
  function visibleRect(L, elW, elH, vw, vh) {
    const fx0 = Math.max(0, -L.dx) / L.dw, fx1 = Math.min(L.dw, elW - L.dx) / L.dw;
    const fy0 = Math.max(0, -L.dy) / L.dh, fy1 = Math.min(L.dh, elH - L.dy) / L.dh;
    return {
      x: (L.sx + fx0 * L.sw) / vw,
      y: (L.sy + fy0 * L.sh) / vh,
      w: ((fx1 - fx0) * L.sw) / vw,
      h: ((fy1 - fy0) * L.sh) / vh,
    };
  }

  return Object.freeze({
    defaults, sourceRect, layout, toSource, fromSource, zoomAt, preset, neededSize, panBy, centerOn, visibleRect,
  });
});
