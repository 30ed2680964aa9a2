// The picture channel's messages (ui/session/picmsg.js), run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const P = createRequire(import.meta.url)('../../ui/session/picmsg.js');

// A type 1 or 2 message from its fields.
function message({ type = 1, key = 1, w = 4, h = 2, frame = 7, crop = [0, 0, 0, 0, 0, 0], damage = [], payload = [] }) {
  const b = new Uint8Array(24 + damage.length + payload.length);
  const dv = new DataView(b.buffer);
  b[0] = type;
  b[1] = key;
  dv.setUint16(2, w, true);
  dv.setUint16(4, h, true);
  dv.setUint16(6, damage.length, true);
  dv.setUint32(8, frame, true);
  crop.forEach((v, i) => dv.setUint16(12 + 2 * i, v, true));
  b.set(damage, 24);
  b.set(payload, 24 + damage.length);
  return b;
}

test('an H.264 chunk with crop and damage map', () => {
  const m = P.parse(message({ frame: 0xfffffffe, crop: [100, 50, 800, 600, 1600, 1200], damage: [1, 0, 9], payload: [0, 0, 0, 1, 0x65] }));
  assert.equal(m.type, 1);
  assert.equal(m.key, true);
  assert.equal(m.frame, 0xfffffffe);
  assert.deepEqual(m.crop, { x: 100, y: 50, w: 800, h: 600, fw: 1600, fh: 1200 });
  assert.deepEqual([...m.damage], [1, 0, 9]);
  assert.deepEqual([...m.payload], [0, 0, 0, 1, 0x65]);
});

test('types: unknown ones are H.264, cameras and tiles keep their own headers', () => {
  assert.equal(P.parse(message({ type: 9, key: 0 })).type, 1);
  assert.equal(P.parse(message({ type: 9, key: 0 })).key, false);
  const cam = new Uint8Array([3, 1, 0, 0, 0, 0, 0, 0, 0x2a, 0, 0, 0, 0xaa]);
  assert.deepEqual({ ...P.parse(cam), payload: [...P.parse(cam).payload] }, { type: 3, key: true, peer: 42, payload: [0xaa] });
  assert.deepEqual([...P.parse(new Uint8Array([4, 0, 0, 0, 0, 0, 0, 0, 1, 2])).payload], [1, 2]);
});

// A type 5 message: a camera picture the core decoded.
function cameraPicture({ key = 0, w = 2, h = 1, peer = 9, payload = [] }) {
  const b = new Uint8Array(12 + payload.length);
  const dv = new DataView(b.buffer);
  b[0] = 5;
  b[1] = key;
  dv.setUint16(2, w, true);
  dv.setUint16(4, h, true);
  dv.setUint32(8, peer, true);
  b.set(payload, 12);
  return b;
}

test('a camera picture decoded by the core carries its size, peer and exactly its RGBA', () => {
  const px = [1, 2, 3, 255, 4, 5, 6, 255];
  const m = P.parse(cameraPicture({ key: 1, payload: [...px, 77] }));
  assert.deepEqual({ ...m, payload: [...m.payload] }, { type: 5, key: true, width: 2, height: 1, peer: 9, payload: px });
  assert.equal(P.parse(cameraPicture({ peer: 0, payload: px })).peer, 0, 'the own camera');
  for (const bad of [
    cameraPicture({ payload: px.slice(0, 7) }),
    cameraPicture({ w: 0, h: 0 }),
    cameraPicture({}).subarray(0, 11),
  ]) assert.equal(P.parse(bad), null);
});

test('a partial crop means the whole area', () => {
  assert.equal(P.parse(message({ crop: [10, 10, 800, 600, 0, 1200] })).crop, null);
});

test('an RGBA picture carries exactly width x height x 4 bytes', () => {
  const px = Array.from({ length: 4 * 2 * 4 }, (_, i) => i);
  const m = P.parse(message({ type: 2, payload: [...px, 99] }));
  assert.equal(m.type, 2);
  assert.deepEqual([...m.payload], px);
});

test('short messages are refused', () => {
  for (const bad of [
    new Uint8Array([1]),
    message({}).subarray(0, 23),
    message({ damage: [1, 2, 3] }).subarray(0, 25),  // the map runs past the end
    message({ type: 2, payload: new Array(31).fill(0) }),
    message({ type: 2, w: 0, h: 0 }),
    new Uint8Array([3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    new Uint8Array([4, 0, 0]),
  ]) assert.equal(P.parse(bad), null);
  assert.equal(P.parse([1, 2, 3]), null);
});

test('placing cropped pictures', () => {
  assert.deepEqual(P.place(400, 300, { x: 100, y: 50, w: 800, h: 600, fw: 1600, fh: 1200 }), { fw: 800, fh: 600, x: 50, y: 25 });
  assert.deepEqual(P.place(400, 300, null), { fw: 400, fh: 300, x: 0, y: 0 });
  // The whole area would be larger than 16,384 pixels: shown as a whole.
  assert.deepEqual(P.place(4000, 300, { x: 0, y: 0, w: 10, h: 10, fw: 60000, fh: 60 }), { fw: 4000, fh: 300, x: 0, y: 0 });
  assert.deepEqual(P.place(1, 1, { x: 0, y: 0, w: 1000, h: 1000, fw: 1000, fh: 1000 }), { fw: 2, fh: 2, x: 0, y: 0 });
});
