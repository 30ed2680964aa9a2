// QVCamLib: the rules of the cameras and their strip that need no page: when the own
// camera encodes a picture and which are keyframes, what happens to a member's chunk,
// the camera button's state, the explanation of a failed start, the tiles, and where the
// dragged strip lands and how its place is stored. Pure functions; loaded as a page
// script (global QVCamLib) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVCamLib = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  // What the own camera asks for and what it sends.
  const CODEC = 'avc1.42E01F';  // H.264 Constrained Baseline, level 3.1
  const CAPTURE = Object.freeze({ width: 640, height: 360, frameRate: 15 });
  const ENCODE = Object.freeze({
    codec: CODEC, width: 320, height: 180, bitrate: 250000, framerate: 15, latencyMode: 'realtime',
    avc: Object.freeze({ format: 'annexb' }),
  });
  const FRAME_MS = 66;            // the capture timer's period (about 15 pictures a second)
  const FRAME_US = 66666;         // the timestamp step of one picture
  const KEY_EVERY = 30;           // one keyframe every 2 s
  const MAX_QUEUED = 2;           // pictures waiting in the encoder before one is skipped
  const PAUSE_LEVELS = ['poor', 'down'];

  // Why the camera cannot run: in the desktop window, whose web view (WebKitGTK) offers no
  // camera devices and no H.264 encoder, and in any other web view that lacks either.
  const NO_WEBVIEW = "Sending your camera isn't possible on this computer yet. You still see the others' cameras.";
  const NO_ENCODER = 'Camera needs a web view with camera access and an H.264 video encoder.';
  const NO_TALK = 'Only people who can talk can turn on a camera. Raise your hand to ask.';

  // Whether the capture timer encodes a picture now: an encoder exists, at most 2 pictures
  // wait in it, and the connection is not graded poor or down (cameras give way first).
  function shouldEncode(hasEncoder, queued, level) {
    return !!hasEncoder && !(Number(queued) > MAX_QUEUED) && !PAUSE_LEVELS.includes(level);
  }
  const isKeyFrame = (n) => n % KEY_EVERY === 0;
  const timestampUs = (n) => n * FRAME_US;

  // A saved camera that is gone or cannot give the picture asked for: the default camera
  // is asked instead. Other failures end the start.
  const FALLBACK_ERRORS = ['NotFoundError', 'OverconstrainedError', 'DevicesNotFoundError', 'ConstraintNotSatisfiedError'];
  const fallsBack = (savedId, errorName) => !!savedId && FALLBACK_ERRORS.includes(errorName);

  // What to do with one camera chunk of a member: 'drop' it, 'create' a decoder for it
  // (the member's first keyframe) or 'decode' it.
  function chunkAction(decoder, key) {
    if (!decoder) return key ? 'create' : 'drop';
    if (decoder.waitKey && !key) return 'drop';
    return 'decode';
  }

  // The camera button: always shown, pressed while the own camera is on, unavailable with
  // its reason when the web view cannot capture or encode or the user may not talk.
  // `desktop`: the page runs in the desktop window's own web view.
  function buttonState({ canCapture, canTalk, on, mod, desktop }) {
    const reason = !canCapture ? (desktop ? NO_WEBVIEW : NO_ENCODER) : !canTalk ? NO_TALK : '';
    return { pressed: !!on, unavailable: !!reason, reason, title: reason || `Camera on or off (${mod}+Shift+O)` };
  }

  // The toast of a start that failed, from the failure's name: title, text and whether
  // it carries the "Open Settings" action.
  function startFailure(name, message, isMac) {
    const n = String(name || '');
    if (/NotAllowed|Security|Permission/i.test(n)) {
      return {
        title: 'Camera blocked',
        body: isMac ? 'Allow Quorvel Session in System Settings > Privacy & Security > Camera, then try again.'
          : 'Windows privacy settings block the camera. Turn on "Camera access" and "Let desktop apps access your camera", then try again.',
        settings: true,
      };
    }
    if (/NotFound|Overconstrained|DevicesNotFound|NoVideoInput|ConstraintNotSatisfied/i.test(n)) {
      return {
        title: 'No camera found',
        body: 'Connect a camera (or turn on the built-in one), then try again.' + (isMac ? '' : ' Some laptops have a camera key or a privacy shutter.'),
        settings: false,
      };
    }
    if (/NotReadable|TrackStart|Abort/i.test(n)) {
      return {
        title: 'Camera is busy',
        body: 'Another app is using it - close Zoom, Teams, OBS, the Camera app or a browser tab with the camera, then try again.',
        settings: !isMac,
      };
    }
    return { title: 'Camera not available', body: String(message || '') || 'Unknown error', settings: !isMac };
  }

  // The tiles in order: the own camera first ("You") while it is on, then one per member
  // with a decoder, named by that member (a member the roster no longer names keeps an
  // empty name), hidden behind "Show video" when the gate hides that member.
  function tiles({ ownOn, decoders, peers, hidden }) {
    const out = ownOn ? [{ key: 'own', own: true, name: 'You', peer: 0, uid: 0, gated: false }] : [];
    const list = Array.isArray(peers) ? peers : [];
    for (const peer of decoders) {
      const p = list.find((x) => x && x.peer === peer);
      const uid = p ? p.uid : 0;
      out.push({ key: `p${peer}`, own: false, name: p ? String(p.name || '') : '', peer, uid, gated: !!(hidden && p && hidden(uid)) });
    }
    return out;
  }
  // Peers of decoders that are no longer among the cameras.
  const stale = (decoderPeers, cameras) => decoderPeers.filter((p) => !(Array.isArray(cameras) && cameras.includes(p)));

  // The strip's grid: two columns, three from seven tiles on (and the wider strip).
  const columns = (n) => (n >= 7 ? 3 : 2);

  // Where a drag puts the strip: the pointer less the element's corner and the pointer's
  // offset inside the strip, clamped so the whole strip stays inside the element.
  function dragTo(pointer, offset, rect, size) {
    const maxX = Math.max(0, rect.width - size.width), maxY = Math.max(0, rect.height - size.height);
    const clampTo = (v, hi) => Math.min(hi, Math.max(0, v));
    return {
      left: clampTo(pointer.x - rect.left - offset.x, maxX),
      top: clampTo(pointer.y - rect.top - offset.y, maxY),
    };
  }
  // A stored place, or null when there is none or it does not read as one.
  function readPlace(text) {
    if (typeof text !== 'string' || !text) return null;
    let v;
    try { v = JSON.parse(text); } catch { return null; }
    if (!v || typeof v !== 'object' || !Number.isFinite(v.x) || !Number.isFinite(v.y)) return null;
    return { x: v.x, y: v.y };
  }
  // The stored form of a place from the strip's left and top (CSS lengths or numbers); a
  // value that does not read as a number is stored as 0.
  function placeText(left, top) {
    const num = (v) => { const n = parseFloat(v); return Number.isFinite(n) ? n : 0; };
    return JSON.stringify({ x: num(left), y: num(top) });
  }

  return Object.freeze({
    CODEC, CAPTURE, ENCODE, FRAME_MS, FRAME_US, KEY_EVERY, NO_WEBVIEW, NO_ENCODER, NO_TALK,
    shouldEncode, isKeyFrame, timestampUs, fallsBack, chunkAction, buttonState, startFailure,
    tiles, stale, columns, dragTo, readPlace, placeText,
  });
});
