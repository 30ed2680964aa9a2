// QVBannerPlace: the size and place of the remote-control banner window. The banner grows
// and shrinks about its horizontal centre, keeping its top edge, and a banner the user
// drops in the middle band of a screen goes back up to its top.
// Pure functions; loaded as a page script (global QVBannerPlace) and by node's test runner.
// Units: logical pixels.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVBannerPlace = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';
  const MODES = Object.freeze({
    full: Object.freeze({ width: 420, height: 52, widest: 560 }),
    compact: Object.freeze({ width: 236, height: 44, widest: 320 }),
  });

  // How much larger than the window's own scale the page draws its text.
  function textScale(devicePixelRatio, scaleFactor) {
    if (!(scaleFactor > 0) || !(devicePixelRatio > 0)) return 1;
    return Math.max(1, Math.round((devicePixelRatio / scaleFactor) * 100) / 100);
  }

  // The mode's width plus what the title line overflows by, at most the mode's widest.
  function wantedWidth(mode, overflow) {
    const m = MODES[mode] || MODES.full;
    return Math.min(m.width + Math.max(0, overflow || 0), m.widest);
  }

  // The window's new size and place: centred where it was, top edge kept.
  function resized(mode, overflow, scale, pos, size) {
    const m = MODES[mode] || MODES.full;
    const w = Math.round(wantedWidth(mode, overflow) * scale);
    const h = Math.round(m.height * scale);
    return { w, h, x: Math.round(pos.x + (size.width - w) / 2), y: pos.y };
  }

  // The top edge after the user dropped the banner at `y`: 10 below the monitor's top when
  // it lies strictly inside the middle half of the monitor's height, else where it is.
  function snappedTop(y, monitor) {
    if (!monitor || !(monitor.height > 0)) return y;
    const from = y - monitor.y;
    return from > monitor.height / 4 && from < (monitor.height * 3) / 4 ? monitor.y + 10 : y;
  }

  return Object.freeze({ MODES, textScale, wantedWidth, resized, snappedTop });
});
