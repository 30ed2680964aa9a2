// The view math of the shared screen (ui/session/viewmath.js), run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const V = createRequire(import.meta.url)('../../ui/session/viewmath.js');
const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} is not ${b}`);
const view = (over) => ({ ...V.defaults(), ...over });

test('fit letterboxes, maps the corners and refuses the bars', () => {
  const L = V.layout(1000, 1000, 1600, 900, V.defaults(), 1);
  assert.deepEqual([L.dx, L.dy, L.dw, L.dh], [0, 218.75, 1000, 562.5]);
  assert.equal(V.toSource(500, 100, L, 1600, 900), null);  // on the letterbox bar
  assert.deepEqual(V.toSource(1000, 781.25, L, 1600, 900), { x: 1, y: 1 });
  assert.deepEqual(V.toSource(0, 218.75, L, 1600, 900), { x: 0, y: 0 });
  const p = V.fromSource(0.25, 0.5, L, 1600, 900);
  assert.deepEqual(V.toSource(p.x, p.y, L, 1600, 900), { x: 0.25, y: 0.5 });
});

test('actual size at zoom 1 draws one frame pixel per device pixel, and pans inside the picture', () => {
  const L = V.layout(800, 600, 1920, 1080, view({ mode: 'actual', panX: 5000, panY: -3 }), 2);
  assert.equal(L.scale, 0.5);
  assert.equal(L.dw * 2, 1920);
  assert.equal(L.dx, -(960 - 800));  // the pan is held inside the picture
  assert.equal(L.dy, 30);  // the picture fits down: centred
  assert.equal(V.layout(800, 600, 1920, 1080, view({ mode: 'actual', zoom: 100 }), 1).scale, 4);
});

test('fill covers the element and pans from the centre within the overflow', () => {
  const L = V.layout(1000, 1000, 1600, 900, view({ mode: 'fill', panX: 50 }), 1);
  near(L.dh, 1000);
  near(L.dw, 1777.7777777777778);
  near(L.dx, (1000 - L.dw) / 2 - 50);
  const far = V.layout(1000, 1000, 1600, 900, view({ mode: 'fill', panX: 1e6 }), 1);
  near(far.dx, 1000 - far.dw);
});

test('region shows its part of the frame and maps back into the whole', () => {
  const v = view({ mode: 'region', region: { x: 0.5, y: 0.5, w: 0.9, h: 0.25 } });
  assert.deepEqual(V.sourceRect(1000, 800, v), { sx: 500, sy: 400, sw: 500, sh: 200 });
  const L = V.layout(500, 200, 1000, 800, v, 1);
  assert.deepEqual(V.toSource(250, 100, L, 1000, 800), { x: 0.75, y: 0.625 });
  assert.deepEqual(V.visibleRect(L, 500, 200, 1000, 800), { x: 0.5, y: 0.5, w: 0.5, h: 0.25 });
});

test('zooming keeps the point under the pointer in place', () => {
  const start = V.layout(800, 600, 1600, 1200, V.defaults(), 1);
  const before = V.toSource(300, 200, start, 1600, 1200);
  const z = V.zoomAt(V.defaults(), 2, 300, 200, 800, 600, 1600, 1200, 1);
  assert.equal(z.mode, 'actual');
  near(z.zoom, 2 * 1);
  const after = V.toSource(300, 200, V.layout(800, 600, 1600, 1200, z, 1), 1600, 1200);
  near(after.x, before.x);
  near(after.y, before.y);
  assert.equal(V.zoomAt(view({ zoom: 3 }), 10, 0, 0, 800, 600, 1600, 1200, 1).zoom, 4);
});

test('presets', () => {
  assert.deepEqual(V.preset('square', 1600, 900), { x: (1 - 900 / 1600) / 2, y: 0, w: 900 / 1600, h: 1 });
  assert.deepEqual(V.preset('16:9', 1600, 1200), { x: 0, y: 0.125, w: 1, h: 0.75 });
  const wide = V.preset('16:9', 2560, 1080);
  near(wide.w, (1080 * 16) / 9 / 2560);
  assert.equal(wide.h, 1);
  assert.deepEqual(V.preset('daw', 1, 1, { x: 0.1, y: 0.2, w: 0.3, h: 0.4 }), { x: 0.1, y: 0.2, w: 0.3, h: 0.4 });
  assert.equal(V.preset('daw', 1, 1, null), null);
  assert.equal(V.preset('other', 1, 1), null);
});

test('needed size follows the drawn scale, never above the stream', () => {
  assert.deepEqual(V.neededSize(960, 540, 1920, 1080, V.defaults(), 1), { w: 960, h: 540 });
  assert.deepEqual(V.neededSize(960, 540, 1920, 1080, V.defaults(), 2), { w: 1920, h: 1080 });
  assert.deepEqual(V.neededSize(4000, 4000, 1920, 1080, V.defaults(), 1), { w: 1920, h: 1080 });
});

test('panBy and centerOn', () => {
  const fill = view({ mode: 'fill' });
  const L = V.layout(1000, 1000, 1600, 900, fill, 1);
  assert.deepEqual(V.panBy(fill, L, 10, -4), { ...fill, panX: 10, panY: -4 });
  const act = view({ mode: 'actual' });
  const La = V.layout(800, 600, 1920, 1080, act, 1);
  assert.deepEqual(V.panBy(act, La, 7, 9), { ...act, panX: -La.dx + 7, panY: -La.dy + 9 });
  assert.deepEqual(V.panBy(V.defaults(), L, 5, 5), V.defaults());
  // Centring a point puts it in the middle of the element.
  const c = V.centerOn(fill, L, 0.6, 0.5, 1000, 1000, 1600, 900);
  const Lc = V.layout(1000, 1000, 1600, 900, c, 1);
  const mid = V.toSource(500, 500, Lc, 1600, 900);
  near(mid.x, 0.6);
  const ca = V.centerOn(act, La, 0.75, 0.75, 800, 600, 1920, 1080);
  const Lca = V.layout(800, 600, 1920, 1080, ca, 1);
  near(V.toSource(400, 300, Lca, 1920, 1080).x, 0.75);
});

test('the visible part of an actual-size picture', () => {
  const L = V.layout(960, 540, 1920, 1080, view({ mode: 'actual', panX: 960, panY: 0 }), 1);
  assert.deepEqual(V.visibleRect(L, 960, 540, 1920, 1080), { x: 0.5, y: 0, w: 0.5, h: 0.5 });
});
