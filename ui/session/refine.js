// QVRefine: the sharp-text refinement tiles of the shared screen. The host sends the
// 64-pixel tiles that stayed still once more as exact PNG pieces; this store keeps each
// piece while its tile has not changed since the picture the piece shows, and forgets
// every tile when a picture is lost, the size or generation changes, or a reset comes.
// Pure apart from the injected image decoder; loaded as a page script (global QVRefine)
// and by node's test runner.
//
// Damage map (from the picture channel): u8 version 1 | u8 flags (bit 0 reset) |
//   u16 generation | u16 columns | u16 rows | one bit per tile, row by row, LSB first.
// Tile message: u8 version 1 | u8 0 | u16 generation | u32 base frame id |
//   u16 picture width | u16 picture height | u8 pieces |
//   per piece: u16 x | u16 y | u8 width | u8 height | u16 length | PNG bytes.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVRefine = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';
  const TILE = 64;
  const MAX_PIECES = 16;   // a 64-pixel tile holds at most 16 pieces
  const MAX_PENDING = 256;
  const PENDING_MS = 3000;

  // Frame ids are 32-bit and wrap: a is at or after b.
  const atOrAfter = (a, b) => ((a - b) >>> 0) < 0x80000000;
  const view = (b) => new DataView(b.buffer, b.byteOffset, b.byteLength);

  function parseDamage(bytes) {
    if (!(bytes instanceof Uint8Array) || bytes.length < 8 || bytes[0] !== 1) return null;
    const dv = view(bytes);
    const cols = dv.getUint16(4, true), rows = dv.getUint16(6, true);
    if (cols < 1 || cols > 1024 || rows < 1 || rows > 1024) return null;
    if (bytes.length !== 8 + Math.ceil((cols * rows) / 8)) return null;
    return { reset: (bytes[1] & 1) === 1, gen: dv.getUint16(2, true), cols, rows, bits: bytes.subarray(8) };
  }

  function parseMessage(bytes) {
    if (!(bytes instanceof Uint8Array) || bytes.length < 13 || bytes[0] !== 1) return null;
    const dv = view(bytes);
    const gen = dv.getUint16(2, true), base = dv.getUint32(4, true);
    const pw = dv.getUint16(8, true), ph = dv.getUint16(10, true);
    const n = bytes[12];
    const pieces = [];
    let at = 13;
    for (let i = 0; i < n; i++) {
      if (at + 8 > bytes.length) return null;
      const x = dv.getUint16(at, true), y = dv.getUint16(at + 2, true);
      const w = bytes[at + 4], h = bytes[at + 5], len = dv.getUint16(at + 6, true);
      at += 8;
      if (at + len > bytes.length) return null;
      if (w < 1 || w > TILE || h < 1 || h > TILE || x + w > pw || y + h > ph) return null;
      if (Math.floor(x / TILE) !== Math.floor((x + w - 1) / TILE)) return null;
      if (Math.floor(y / TILE) !== Math.floor((y + h - 1) / TILE)) return null;
      pieces.push({ x, y, w, h, png: bytes.slice(at, at + len) });
      at += len;
    }
    if (at !== bytes.length) return null;
    return { gen, base, pw, ph, pieces };
  }

  // decode(png bytes) -> Promise of a drawable image; onShown() when pieces became
  // valid outside a picture.
  function create(decode, onShown) {
    let last = null;
    let runStart = 0, gen = 0, pw = 0, ph = 0, cols = 0;
    let damaged = [];
    let shown = [];
    let pending = [];
    let epoch = 0;  // bumped by clear(), so decodes still running are thrown away

    const release = (p) => { if (p.img && typeof p.img.close === 'function') p.img.close(); p.img = null; };
    const releaseAll = (list) => { for (const p of list) release(p); };

    function dropTiles() {
      for (const list of shown) releaseAll(list);
      shown = [];
    }

    function tryPending(now) {
      if (last === null) return false;
      let added = false;
      const keep = [];
      for (const m of pending) {
        if (m.gen === gen && m.pw === pw && m.ph === ph && atOrAfter(m.base, runStart)) {
          if (!atOrAfter(last, m.base)) {
            if (now - m.at < PENDING_MS) keep.push(m); else releaseAll(m.pieces);
            continue;
          }
          for (const p of m.pieces) {
            const t = Math.floor(p.y / TILE) * cols + Math.floor(p.x / TILE);
            if (t >= shown.length || !atOrAfter(m.base, damaged[t])) { release(p); continue; }
            const list = shown[t];
            const same = list.findIndex((q) => q.x === p.x && q.y === p.y);
            if (same >= 0) release(list.splice(same, 1)[0]);
            list.push(p);
            while (list.length > MAX_PIECES) release(list.shift());
            added = true;
          }
        } else if (m.gen !== gen && now - m.at < PENDING_MS && atOrAfter(m.base, last)) {
          keep.push(m);
        } else {
          releaseAll(m.pieces);
        }
      }
      pending = keep;
      return added;
    }

    function onFrame(id, width, height, damage, now = Date.now()) {
      const frame = id >>> 0;
      const m = parseDamage(damage);
      const reset = !m || last === null || frame !== ((last + 1) >>> 0) || m.reset || m.gen !== gen ||
        width !== pw || height !== ph || m.cols !== Math.ceil(width / TILE) || m.rows !== Math.ceil(height / TILE);
      last = frame;
      if (reset) {
        dropTiles();
        runStart = frame;
        gen = m ? m.gen : 0;
        pw = width;
        ph = height;
        cols = Math.ceil(width / TILE);
        const n = cols * Math.ceil(height / TILE);
        damaged = new Array(n).fill(frame);
        shown = Array.from({ length: n }, () => []);
      } else {
        for (let i = 0; i < damaged.length; i++) {
          if (m.bits[i >> 3] & (1 << (i & 7))) {
            damaged[i] = frame;
            releaseAll(shown[i]);
            shown[i] = [];
          }
        }
      }
      tryPending(now);
    }

    async function onMessage(bytes, now = Date.now()) {
      const m = parseMessage(bytes);
      if (!m || !m.pieces.length) return false;
      const mine = epoch;
      const decoded = await Promise.all(m.pieces.map((p) => Promise.resolve()
        .then(() => decode(p.png))
        .then((img) => { p.img = img; p.png = null; return p; }, () => null)));
      m.pieces = decoded.filter(Boolean);
      if (mine !== epoch) { releaseAll(m.pieces); return false; }
      if (!m.pieces.length) return false;
      m.at = now;
      pending.push(m);
      while (pending.length > MAX_PENDING) releaseAll(pending.shift().pieces);
      const added = tryPending(now);
      if (added && onShown) onShown();
      return added;
    }

    function draw(ctx, ox, oy) {
      for (const list of shown) for (const p of list) if (p.img) ctx.drawImage(p.img, ox + p.x, oy + p.y);
    }

    function clear() {
      epoch++;
      dropTiles();
      for (const m of pending) releaseAll(m.pieces);
      pending = [];
      damaged = [];
      last = null;
      runStart = gen = pw = ph = cols = 0;
    }

    const count = () => shown.reduce((n, list) => n + (list.length ? 1 : 0), 0);

    return { onFrame, onMessage, draw, clear, count };
  }

  return Object.freeze({ TILE, create, parseDamage, parseMessage });
});
