// The refinement tile store (ui/session/refine.js), run by node's own test runner. Images are
// stand-ins whose decoding is immediate (or fails for the bytes [0]); time is passed in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const R = createRequire(import.meta.url)('../../ui/session/refine.js');

// A damage map for a w x h picture with the given tiles set.
function damage(w, h, tiles = [], { gen = 0, reset = false } = {}) {
  const cols = Math.ceil(w / 64), rows = Math.ceil(h / 64);
  const b = new Uint8Array(8 + Math.ceil((cols * rows) / 8));
  const dv = new DataView(b.buffer);
  b[0] = 1;
  b[1] = reset ? 1 : 0;
  dv.setUint16(2, gen, true);
  dv.setUint16(4, cols, true);
  dv.setUint16(6, rows, true);
  for (const t of tiles) b[8 + (t >> 3)] |= 1 << (t & 7);
  return b;
}

// A tile message; pieces are [x, y, w, h, png bytes].
function tiles(base, w, h, pieces, gen = 0) {
  const parts = pieces.map(([x, y, pw, ph, png = [1]]) => {
    const p = new Uint8Array(8 + png.length);
    const dv = new DataView(p.buffer);
    dv.setUint16(0, x, true);
    dv.setUint16(2, y, true);
    p[4] = pw;
    p[5] = ph;
    dv.setUint16(6, png.length, true);
    p.set(png, 8);
    return p;
  });
  const b = new Uint8Array(13 + parts.reduce((n, p) => n + p.length, 0));
  const dv = new DataView(b.buffer);
  b[0] = 1;
  dv.setUint16(2, gen, true);
  dv.setUint32(4, base, true);
  dv.setUint16(8, w, true);
  dv.setUint16(10, h, true);
  b[12] = pieces.length;
  let at = 13;
  for (const p of parts) { b.set(p, at); at += p.length; }
  return b;
}

function store() {
  const closed = [];
  let shown = 0;
  const decode = async (png) => {
    if (png.length === 1 && png[0] === 0) throw new Error('bad png');
    return { png: [...png], close() { closed.push(this); } };
  };
  const s = R.create(decode, () => { shown++; });
  return { s, closed, shownCalls: () => shown };
}

// What draw() paints: [x, y] per piece.
function drawn(s) {
  const out = [];
  s.draw({ drawImage: (img, x, y) => out.push([x, y]) }, 0, 0);
  return out;
}

test('parsers refuse malformed maps and messages', () => {
  assert.ok(R.parseDamage(damage(128, 64)));
  assert.equal(R.parseDamage(damage(128, 64).subarray(0, 8)), null);
  const v2 = damage(128, 64);
  v2[0] = 2;
  assert.equal(R.parseDamage(v2), null);
  assert.equal(R.parseDamage(null), null);
  assert.ok(R.parseMessage(tiles(1, 128, 128, [[64, 0, 64, 64]])));
  assert.equal(R.parseMessage(tiles(1, 128, 128, [[48, 0, 32, 32]])), null, 'crosses a tile boundary');
  assert.equal(R.parseMessage(tiles(1, 128, 128, [[0, 100, 8, 40]])), null, 'crosses down');
  assert.equal(R.parseMessage(tiles(1, 100, 100, [[96, 0, 8, 8]])), null, 'outside the picture');
  assert.equal(R.parseMessage(tiles(1, 128, 128, [[0, 0, 0, 8]])), null, 'empty piece');
  const extra = new Uint8Array([...tiles(1, 128, 128, [[0, 0, 8, 8]]), 0]);
  assert.equal(R.parseMessage(extra), null, 'bytes after the pieces');
  assert.equal(R.parseMessage(tiles(1, 128, 128, [[0, 0, 8, 8]]).subarray(0, 20)), null, 'cut short');
});

test('pieces stay until their tile changes; a stale base is refused', async () => {
  const { s } = store();
  s.onFrame(9, 128, 64, damage(128, 64), 0);
  s.onFrame(10, 128, 64, damage(128, 64, [1]), 0);  // tile 1 changed in picture 10
  assert.equal(await s.onMessage(tiles(9, 128, 64, [[64, 0, 8, 8], [0, 0, 8, 8]]), 0), true);
  assert.deepEqual(drawn(s), [[0, 0]]);  // tile 0 accepted base 9, tile 1 refused it
  assert.equal(await s.onMessage(tiles(10, 128, 64, [[64, 0, 8, 8]]), 0), true);
  assert.deepEqual(drawn(s), [[0, 0], [64, 0]]);
  s.onFrame(11, 128, 64, damage(128, 64, [0]), 0);
  assert.deepEqual(drawn(s), [[64, 0]]);
  assert.equal(s.count(), 1);
});

test('a gap, a new size, a new generation, a reset flag or a bad map drops every tile', async () => {
  for (const [id, w, map] of [
    [12, 128, damage(128, 64)],                      // frame 11 lost
    [11, 192, damage(192, 64)],                      // new size
    [11, 128, damage(128, 64, [], { gen: 1 })],     // new generation
    [11, 128, damage(128, 64, [], { reset: true })],
    [11, 128, new Uint8Array([1, 0])],
  ]) {
    const { s, closed } = store();
    s.onFrame(10, 128, 64, damage(128, 64), 0);
    await s.onMessage(tiles(10, 128, 64, [[0, 0, 8, 8]]), 0);
    assert.equal(s.count(), 1);
    s.onFrame(id, w, 64, map, 0);
    assert.equal(s.count(), 0);
    assert.equal(closed.length, 1, 'the dropped image is released');
    // Tiles for a picture before the gap are dropped.
    assert.equal(await s.onMessage(tiles(10, w, 64, [[0, 0, 8, 8]]), 0), false);
  }
});

test('a message before its picture waits up to 3 s', async () => {
  const { s, shownCalls } = store();
  s.onFrame(1, 64, 64, damage(64, 64), 0);
  assert.equal(await s.onMessage(tiles(2, 64, 64, [[0, 0, 4, 4]]), 1000), false);
  s.onFrame(2, 64, 64, damage(64, 64), 3999);
  assert.equal(s.count(), 1);
  assert.equal(shownCalls(), 0);  // applied with the picture, which draws them itself
  const late = store();
  late.s.onFrame(1, 64, 64, damage(64, 64), 0);
  await late.s.onMessage(tiles(3, 64, 64, [[0, 0, 4, 4]]), 0);
  late.s.onFrame(2, 64, 64, damage(64, 64), 3000);  // still not its picture, and 3 s old
  late.s.onFrame(3, 64, 64, damage(64, 64), 3001);
  assert.equal(late.s.count(), 0);
});

test('frame ids wrap and continue the run', async () => {
  const { s } = store();
  s.onFrame(0xffffffff, 64, 64, damage(64, 64), 0);
  await s.onMessage(tiles(0xffffffff, 64, 64, [[0, 0, 4, 4]]), 0);
  s.onFrame(0, 64, 64, damage(64, 64), 0);
  assert.equal(s.count(), 1);
});

test('a message of the next generation waits for its reset', async () => {
  const { s } = store();
  s.onFrame(5, 64, 64, damage(64, 64, [], { gen: 6 }), 0);
  await s.onMessage(tiles(6, 64, 64, [[0, 0, 4, 4]], 7), 0);
  assert.equal(s.count(), 0);
  s.onFrame(6, 64, 64, damage(64, 64, [], { gen: 7 }), 100);
  assert.equal(s.count(), 1);
});

test('same place replaces, at most 16 pieces a tile, failed images are dropped alone', async () => {
  const { s, closed } = store();
  s.onFrame(1, 64, 64, damage(64, 64), 0);
  await s.onMessage(tiles(1, 64, 64, [[0, 0, 4, 4, [5]]]), 0);
  await s.onMessage(tiles(1, 64, 64, [[0, 0, 4, 4, [6]], [8, 0, 4, 4, [0]]]), 0);
  assert.deepEqual(drawn(s), [[0, 0]]);
  assert.equal(closed.length, 1);
  const many = [];
  for (let i = 0; i < 18; i++) many.push([(i % 8) * 8, Math.floor(i / 8) * 8, 8, 8]);
  await s.onMessage(tiles(1, 64, 64, many), 0);
  assert.equal(drawn(s).length, 16);
  assert.deepEqual(drawn(s)[0], [16, 0]);  // the oldest went
});

test('pieces that become valid after decoding call onShown; clear forgets everything', async () => {
  const { s, shownCalls, closed } = store();
  s.onFrame(1, 64, 64, damage(64, 64), 0);
  await s.onMessage(tiles(1, 64, 64, [[0, 0, 4, 4]]), 0);
  assert.equal(shownCalls(), 1);
  const inFlight = s.onMessage(tiles(1, 64, 64, [[8, 8, 4, 4]]), 0);
  s.clear();
  assert.equal(await inFlight, false);
  assert.equal(s.count(), 0);
  assert.equal(closed.length, 2);
  assert.equal(await s.onMessage(tiles(1, 64, 64, [[0, 0, 4, 4]]), 0), false, 'nothing before the first picture');
});
