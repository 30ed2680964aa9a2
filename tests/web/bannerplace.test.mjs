// The banner window's size and place (ui/session/bannerplace.js), run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const B = createRequire(import.meta.url)('../../ui/session/bannerplace.js');

test('the text scale is the page ratio over the window scale, never below 1', () => {
  for (const [dpr, sf, want] of [[2, 2, 1], [2, 1, 2], [1.25, 1, 1.25], [1, 2, 1], [1.333, 1, 1.33], [2, 0, 1], [2, undefined, 1]])
    assert.equal(B.textScale(dpr, sf), want, `${dpr}/${sf}`);
});

test('the width grows by the title overflow up to the widest banner', () => {
  assert.equal(B.wantedWidth('full', 0), 420);
  assert.equal(B.wantedWidth('full', 37), 457);
  assert.equal(B.wantedWidth('full', 500), 560);
  assert.equal(B.wantedWidth('compact', -5), 236);
  assert.equal(B.wantedWidth('compact', 200), 320);
});

test('a resize keeps the horizontal centre and the top edge', () => {
  const r = B.resized('compact', 0, 1, { x: 100, y: 10 }, { width: 420, height: 52 });
  assert.deepEqual(r, { w: 236, h: 44, x: 192, y: 10 });
  assert.equal(r.x + r.w / 2, 100 + 420 / 2);
  assert.deepEqual(B.resized('full', 0, 1.5, { x: 192, y: 10 }, { width: 236, height: 44 }), { w: 630, h: 78, x: -5, y: 10 });
});

test('a banner dropped in the middle half of its screen snaps to the top', () => {
  const mon = { x: 0, y: 100, width: 1920, height: 1000 };
  for (const [y, want] of [[350, 350], [351, 110], [600, 110], [849, 110], [850, 850], [120, 120], [1000, 1000]])
    assert.equal(B.snappedTop(y, mon), want, `y ${y}`);
  assert.equal(B.snappedTop(600, null), 600);
});
