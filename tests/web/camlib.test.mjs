// The camera rules (ui/session/camlib.js), run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const C = createRequire(import.meta.url)('../../ui/session/camlib.js');

test('the capture timer skips pictures while the encoder is backed up or the connection is poor', () => {
  const cases = [
    // encoder, queued, level, encodes
    [true, 0, 'good', true],
    [true, 2, 'ok', true],
    [true, 3, 'good', false],
    [true, 0, 'poor', false],
    [true, 0, 'down', false],
    [true, 0, undefined, true],
    [false, 0, 'good', false],
  ];
  for (const [enc, queued, level, want] of cases) assert.equal(C.shouldEncode(enc, queued, level), want, `${enc} ${queued} ${level}`);
});

test('pictures are stamped 66,666 us apart with a keyframe on every multiple of 30', () => {
  assert.deepEqual([0, 1, 29, 30, 31, 60].map(C.isKeyFrame), [true, false, false, true, false, true]);
  assert.equal(C.timestampUs(0), 0);
  assert.equal(C.timestampUs(15), 999990);
  // After a pause the numbering goes on: the first picture may be a delta frame, the next
  // multiple of 30 is a keyframe.
  const sent = [];
  let n = 0;
  for (const level of ['good', 'good', 'poor', 'poor', 'good', ...Array(40).fill('good')]) {
    if (!C.shouldEncode(true, 0, level)) continue;
    sent.push({ n, key: C.isKeyFrame(n) });
    n++;
  }
  assert.equal(sent[2].key, false);
  assert.deepEqual(sent.filter((s) => s.key).map((s) => s.n), [0, 30]);
});

test('only a saved camera that is gone or cannot give the picture falls back to the default camera', () => {
  assert.equal(C.fallsBack('cam-1', 'NotFoundError'), true);
  assert.equal(C.fallsBack('cam-1', 'OverconstrainedError'), true);
  assert.equal(C.fallsBack('cam-1', 'NotAllowedError'), false);
  assert.equal(C.fallsBack('cam-1', 'NotReadableError'), false);
  assert.equal(C.fallsBack('', 'NotFoundError'), false);
});

test("a member's chunks wait for a keyframe before a decoder exists and after one was refused", () => {
  assert.equal(C.chunkAction(null, false), 'drop');
  assert.equal(C.chunkAction(null, true), 'create');
  assert.equal(C.chunkAction({ waitKey: true }, false), 'drop');
  assert.equal(C.chunkAction({ waitKey: true }, true), 'decode');
  assert.equal(C.chunkAction({ waitKey: false }, false), 'decode');
});

test('the camera button: unavailable with its reason, else the shortcut in its title', () => {
  const b = (o) => C.buttonState({ canCapture: true, canTalk: true, on: false, mod: 'Ctrl', ...o });
  assert.deepEqual(b({}), { pressed: false, unavailable: false, reason: '', title: 'Camera on or off (Ctrl+Shift+O)' });
  assert.equal(b({ on: true, mod: 'Cmd' }).title, 'Camera on or off (Cmd+Shift+O)');
  assert.equal(b({ on: true }).pressed, true);
  const listener = b({ canTalk: false });
  assert.equal(listener.unavailable, true);
  assert.equal(listener.title, 'Only people who can talk can turn on a camera. Raise your hand to ask.');
  // A web view that cannot capture or encode says so first: the desktop window in plain
  // words, another web view with what the camera needs.
  const cases = [
    // [desktop, canTalk, reason]
    [true, false, "Sending your camera isn't possible on this computer yet. You still see the others' cameras."],
    [true, true, "Sending your camera isn't possible on this computer yet. You still see the others' cameras."],
    [false, false, 'Camera needs a web view with camera access and an H.264 video encoder.'],
    [undefined, true, 'Camera needs a web view with camera access and an H.264 video encoder.'],
  ];
  for (const [desktop, canTalk, reason] of cases) {
    const got = b({ canCapture: false, canTalk, desktop });
    assert.deepEqual([got.unavailable, got.reason, got.title], [true, reason, reason], `${desktop} ${canTalk}`);
  }
  // Where the camera can run, the desktop flag changes nothing.
  assert.deepEqual(b({ desktop: true }), b({}));
});

test('a failed start is explained by the name of the failure', () => {
  const cases = [
    ['NotAllowedError', false, 'Camera blocked', 'Windows privacy settings block the camera. Turn on "Camera access" and "Let desktop apps access your camera", then try again.', true],
    ['SecurityError', true, 'Camera blocked', 'Allow Quorvel Session in System Settings > Privacy & Security > Camera, then try again.', true],
    ['NotFoundError', false, 'No camera found', 'Connect a camera (or turn on the built-in one), then try again. Some laptops have a camera key or a privacy shutter.', false],
    ['OverconstrainedError', true, 'No camera found', 'Connect a camera (or turn on the built-in one), then try again.', false],
    ['NotReadableError', false, 'Camera is busy', 'Another app is using it - close Zoom, Teams, OBS, the Camera app or a browser tab with the camera, then try again.', true],
    ['AbortError', true, 'Camera is busy', 'Another app is using it - close Zoom, Teams, OBS, the Camera app or a browser tab with the camera, then try again.', false],
    ['TypeError', false, 'Camera not available', 'bad constraint', true],
  ];
  for (const [name, mac, title, body, settings] of cases) {
    assert.deepEqual(C.startFailure(name, 'bad constraint', mac), { title, body, settings }, name);
  }
  assert.equal(C.startFailure('', '', true).body, 'Unknown error');
  assert.equal(C.startFailure(undefined, undefined, false).settings, true);
});

test('tiles: the own camera first, then members by decoder, named from the roster, gated strangers', () => {
  const peers = [{ peer: 5, uid: 50, name: 'Bea' }, { peer: 9, uid: 90, name: '<b>Cy</b>' }];
  const list = C.tiles({ ownOn: true, decoders: [9, 5, 12], peers, hidden: (uid) => uid === 90 });
  assert.deepEqual(list.map((t) => [t.key, t.name, t.gated]), [['own', 'You', false], ['p9', '<b>Cy</b>', true], ['p5', 'Bea', false], ['p12', '', false]]);
  assert.deepEqual(C.tiles({ ownOn: false, decoders: [], peers }), []);
  assert.deepEqual(C.tiles({ ownOn: false, decoders: [5], peers: null }).map((t) => t.name), ['']);
  assert.deepEqual(C.stale([5, 9, 12], [9, 3]), [5, 12]);
  assert.deepEqual(C.stale([5], undefined), [5]);
});

test('the strip grid has two columns and three from seven tiles on', () => {
  assert.deepEqual([0, 1, 6, 7, 20].map(C.columns), [2, 2, 2, 3, 3]);
});

test('a dragged strip stops flush with every edge of the picture', () => {
  const rect = { left: 100, top: 50, width: 800, height: 600 };
  const size = { width: 260, height: 200 };
  const off = { x: 10, y: 5 };
  const cases = [
    [{ x: 400, y: 300 }, { left: 290, top: 245 }],   // inside
    [{ x: 0, y: 0 }, { left: 0, top: 0 }],           // beyond the top-left
    [{ x: 5000, y: 5000 }, { left: 540, top: 400 }], // beyond the bottom-right
    [{ x: 5000, y: 0 }, { left: 540, top: 0 }],
  ];
  for (const [pointer, want] of cases) assert.deepEqual(C.dragTo(pointer, off, rect, size), want);
  // A strip larger than the picture stays at its corner.
  assert.deepEqual(C.dragTo({ x: 500, y: 500 }, off, rect, { width: 900, height: 700 }), { left: 0, top: 0 });
});

test('the stored place reads back, and what does not read as a place is ignored', () => {
  assert.deepEqual(C.readPlace(C.placeText('120px', '48.5px')), { x: 120, y: 48.5 });
  assert.equal(C.placeText('auto', ''), '{"x":0,"y":0}');
  for (const bad of [null, '', 'nope', '[]', '{"x":1}', '{"x":"1","y":2}', '{"x":null,"y":2}', 'null', '7']) {
    assert.equal(C.readPlace(bad), null, String(bad));
  }
});
