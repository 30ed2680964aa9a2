// Cameras: the user's own camera (captured and encoded here with the web view's camera
// access and video encoder, each encoded chunk handed to the core with send_camera; in the
// desktop window, whose web view has neither, captured and encoded by the core, which
// shows the own picture on the picture channel), the members' camera chunks from the
// picture channel (one decoder per member, drawn into a canvas, or pictures the core
// decoded when the page cannot), the tiles in the camera strip over the shared screen,
// the camera button, and dragging the strip with its remembered place. Reaches the core
// through QVApp and the shell's raw calls; every name from the core is written as text.
(() => {
  'use strict';
  const A = window.QVApp;
  const L = window.QVCamLib;
  const shell = window.QVShell;
  if (!A || !L || !shell) return;
  const $ = (id) => document.getElementById(id);
  const { attr, showEl } = window.QVDom;
  const strip = $('cams'), grid = $('cams-grid'), grip = $('cams-grip'), btn = $('btn-camera');
  if (!strip || !grid || !grip || !btn) return;
  const quiet = (cmd, args) => A.invoke(cmd, args || {}).catch(() => null);
  const HIDDEN_KEY = 'qv.cams.hidden', PLACE_KEY = 'qv.cams.pos';

  // The desktop shell's web view aborts its page process when its video encoder is
  // touched and has no H.264 encoder: there the core captures and encodes the camera.
  const systemWebView = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv);
  const coreCamera = systemWebView;
  const hasApis = !systemWebView && !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia) &&
    typeof window.VideoEncoder === 'function' && typeof window.VideoFrame === 'function';
  let canCapture = hasApis || coreCamera;  // until the encoder says it cannot do the picture asked for
  const hasDecoder = typeof window.VideoDecoder === 'function' && typeof window.EncodedVideoChunk === 'function';
  let canDecode = false;  // until the decoder says it takes the members' pictures

  // ---------------------------------------------------------------------------------
  // The own camera

  const own = {
    on: false, starting: false, stream: null, video: null, encoder: null, timer: 0, n: 0, canvas: null, ctx: null,
    core: false, preview: null, sawMine: false,  // the core's camera: its picture canvas, and whether the state said so
  };

  function sendChunk(chunk) {
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    shell.rawInvoke('send_camera', bytes, { 'x-key': chunk.type === 'key' ? '1' : '0', 'x-w': '320', 'x-h': '180' }).catch(() => {});
  }

  function tick() {
    const enc = own.encoder;
    const st = A.state();
    const level = st && st.quality ? st.quality.level : '';
    if (!L.shouldEncode(enc && enc.state === 'configured', enc && enc.encodeQueueSize, level)) return;
    if (!own.video || own.video.readyState < 2) return;  // no picture yet
    own.ctx.drawImage(own.video, 0, 0, L.ENCODE.width, L.ENCODE.height);
    const frame = new VideoFrame(own.canvas, { timestamp: L.timestampUs(own.n) });
    try {
      enc.encode(frame, { keyFrame: L.isKeyFrame(own.n) });
    } finally {
      frame.close();
    }
    own.n++;
  }

  async function openStream(savedId) {
    const want = (id) => ({ video: id ? { ...L.CAPTURE, deviceId: { exact: id } } : { ...L.CAPTURE }, audio: false });
    try {
      return await navigator.mediaDevices.getUserMedia(want(savedId));
    } catch (e) {
      if (!L.fallsBack(savedId, e && e.name)) throw e;
      return navigator.mediaDevices.getUserMedia(want(''));
    }
  }

  function failed(e) {
    const f = L.startFailure(e && e.name, e && e.message, A.isMac);
    A.toast('warn', f.title, f.body, f.settings ? { act: 'Open Settings', fn: () => quiet('open_permission_settings', { kind: 'camera' }) } : {});
  }

  // The core's camera: it answers a failed start with "<name>: <message>".
  async function startCore(settings) {
    try {
      await A.invoke('camera_start', { camera: settings && typeof settings.camera === 'string' ? settings.camera : '' });
    } catch (e) {
      own.starting = false;
      const text = String(e && e.message !== undefined ? e.message : e);
      const m = /^(\w*Error): ([\s\S]*)$/.exec(text);
      if (m) failed({ name: m[1], message: m[2] });
      else A.toast('info', 'Camera not available', text);
      return;
    }
    if (A.view() !== 'session') {  // left while the camera opened
      own.starting = false;
      quiet('camera_stop');
      return;
    }
    own.core = true;
    own.sawMine = false;
    own.preview = document.createElement('canvas');
    own.preview.className = 'cam-pic mirror';
    own.on = true;
    own.starting = false;
    render();
  }

  async function start() {
    if (own.on || own.starting) return;
    own.starting = true;
    const settings = await quiet('settings_get');
    if (coreCamera) { await startCore(settings); return; }
    let stream;
    try {
      stream = await openStream(settings && typeof settings.camera === 'string' ? settings.camera : '');
    } catch (e) {
      own.starting = false;
      failed(e);
      return;
    }
    if (A.view() !== 'session') {  // left while the system was asked
      own.starting = false;
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    own.stream = stream;
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.autoplay = true;
    video.srcObject = stream;
    video.play().catch(() => {});
    own.video = video;
    own.canvas = document.createElement('canvas');
    own.canvas.width = L.ENCODE.width;
    own.canvas.height = L.ENCODE.height;
    own.ctx = own.canvas.getContext('2d', { alpha: false });
    try {
      own.encoder = new VideoEncoder({ output: sendChunk, error: () => stop() });
      own.encoder.configure({ ...L.ENCODE });
    } catch (e) {
      own.starting = false;
      stop();
      failed(e);
      return;
    }
    own.n = 0;
    own.timer = setInterval(tick, L.FRAME_MS);
    own.on = true;
    own.starting = false;
    render();
  }

  function stop() {
    const was = own.on || !!own.stream;
    if (own.core) {
      own.core = false;
      own.preview = null;
      own.on = false;
      quiet('camera_stop');
      render();
      return;
    }
    clearInterval(own.timer);
    own.timer = 0;
    if (own.encoder) { try { own.encoder.close(); } catch { /* already closed */ } }
    own.encoder = null;
    if (own.stream) for (const t of own.stream.getTracks()) t.stop();
    own.stream = null;
    if (own.video) own.video.srcObject = null;
    own.video = null;
    const preview = tileEls.get('own');
    if (preview) for (const v of preview.querySelectorAll('video')) v.srcObject = null;
    own.on = false;
    if (was) quiet('camera_off');
    render();
  }

  // ---------------------------------------------------------------------------------
  // The members' cameras

  const decoders = new Map();  // peer -> {canvas, ctx, dec, waitKey}

  function dropDecoder(peer) {
    const d = decoders.get(peer);
    if (!d) return;
    decoders.delete(peer);
    if (d.dec && d.dec.state !== 'closed') { try { d.dec.close(); } catch { /* already closed */ } }
  }

  function makeDecoder(peer) {
    const canvas = document.createElement('canvas');
    canvas.className = 'cam-pic';
    const d = { canvas, ctx: canvas.getContext('2d', { alpha: false }), dec: null, waitKey: true };
    d.dec = new VideoDecoder({
      output: (frame) => {
        if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
          canvas.width = frame.displayWidth;
          canvas.height = frame.displayHeight;
        }
        d.ctx.drawImage(frame, 0, 0);
        frame.close();
        canvas.dataset.frames = String((Number(canvas.dataset.frames) || 0) + 1);
      },
      error: () => { if (decoders.get(peer) === d) { dropDecoder(peer); render(); } },
    });
    d.dec.configure({ codec: L.CODEC, optimizeForLatency: true });
    return d;
  }

  // A camera picture the core decoded (type 5): the own camera's (peer 0) or a member's,
  // drawn into that member's canvas at its own size.
  function draw(canvas, ctx, m) {
    if (canvas.width !== m.width || canvas.height !== m.height) {
      canvas.width = m.width;
      canvas.height = m.height;
    }
    ctx.putImageData(new ImageData(new Uint8ClampedArray(m.payload.buffer, m.payload.byteOffset, m.payload.byteLength), m.width, m.height), 0, 0);
    canvas.dataset.frames = String((Number(canvas.dataset.frames) || 0) + 1);
  }
  function onPicture(m) {
    if (m.peer === 0) {
      if (own.core && own.preview) draw(own.preview, own.preview.getContext('2d'), m);
      return;
    }
    let d = decoders.get(m.peer);
    if (!d) {
      const canvas = document.createElement('canvas');
      canvas.className = 'cam-pic';
      d = { canvas, ctx: canvas.getContext('2d', { alpha: false }), dec: null, waitKey: false };
      decoders.set(m.peer, d);
      const st = A.state();
      if (st && Array.isArray(st.cameras) && st.cameras.includes(m.peer)) render();
    }
    draw(d.canvas, d.ctx, m);
  }

  // One camera chunk of a member (a parsed picture channel message of type 3), or a
  // picture the core decoded (type 5).
  function onChunk(m) {
    if (m && m.type === 5 && m.payload) { onPicture(m); return; }
    if (!canDecode || !m || !m.payload) return;
    let d = decoders.get(m.peer);
    const act = L.chunkAction(d, m.key);
    if (act === 'drop') return;
    if (act === 'create') {
      try {
        d = makeDecoder(m.peer);
      } catch {
        return;
      }
      decoders.set(m.peer, d);
      const st = A.state();
      if (st && Array.isArray(st.cameras) && st.cameras.includes(m.peer)) render();
    }
    try {
      d.dec.decode(new EncodedVideoChunk({ type: m.key ? 'key' : 'delta', timestamp: Math.round(performance.now() * 1000), data: m.payload }));
      d.waitKey = false;
    } catch {
      d.waitKey = true;  // refused: wait for the next keyframe
    }
  }

  // ---------------------------------------------------------------------------------
  // Tiles and the strip

  let gate = null;  // {hidden(uid), open(uid)} of a room that hides strangers' cameras
  const tileEls = new Map();  // key -> element
  const camsHidden = () => A.store.get(HIDDEN_KEY) === '1';

  function tileEl(t) {
    let el = tileEls.get(t.key);
    const sig = `${t.name}|${t.uid}|${t.gated ? 1 : 0}`;
    if (el && el.dataset.sig === sig) return el;
    if (!el) {
      el = document.createElement('div');
      el.className = 'cam-tile';
      el.dataset.tile = t.own ? 'own' : String(t.peer);
      tileEls.set(t.key, el);
    }
    el.dataset.sig = sig;
    el.replaceChildren();
    if (t.own) {
      if (own.core && own.preview) {
        el.appendChild(own.preview);
      } else if (own.stream) {
        const v = document.createElement('video');
        v.className = 'cam-pic mirror';
        v.muted = true;
        v.playsInline = true;
        v.autoplay = true;
        v.srcObject = own.stream;
        el.appendChild(v);
        v.play().catch(() => {});
      }
    } else if (t.gated) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn small cam-show';
      b.textContent = 'Show video';
      b.title = 'Their camera is on. It stays hidden until you choose to see it.';
      b.addEventListener('click', () => { if (gate && gate.open) gate.open(t.uid); render(); });
      el.appendChild(b);
    } else {
      const d = decoders.get(t.peer);
      if (d) el.appendChild(d.canvas);
    }
    const name = document.createElement('div');
    name.className = 'cam-name';
    if (!t.own) {
      const av = document.createElement('span');
      av.innerHTML = A.avHtml(t.name, t.uid, 'small');
      if (av.firstElementChild) name.appendChild(av.firstElementChild);
    }
    const label = document.createElement('span');
    label.textContent = t.name;
    name.appendChild(label);
    el.appendChild(name);
    return el;
  }

  function render() {
    const st = A.state();
    const cameras = st && Array.isArray(st.cameras) ? st.cameras : [];
    for (const peer of L.stale([...decoders.keys()], cameras)) dropDecoder(peer);
    const list = L.tiles({
      ownOn: own.on, decoders: [...decoders.keys()], peers: st && st.peers,
      hidden: gate && gate.hidden ? (uid) => !!gate.hidden(uid) : null,
    });
    const keep = new Set(list.map((t) => t.key));
    for (const [k, el] of tileEls) if (!keep.has(k)) { el.remove(); tileEls.delete(k); }
    const els = list.map(tileEl);
    els.forEach((el, i) => { if (grid.children[i] !== el) grid.insertBefore(el, grid.children[i] || null); });
    const cols = L.columns(list.length);
    strip.classList.toggle('many', cols === 3);
    grid.style.setProperty('--cam-cols', String(cols));
    const show = !camsHidden() && list.length > 0 && A.view() === 'session';
    showEl(strip, show);
    strip.dataset.tiles = String(list.length);
    renderButton(st);
  }

  function renderButton(st) {
    const b = L.buttonState({ canCapture, canTalk: !!(st && st.can_talk), on: own.on, mod: A.MOD, desktop: systemWebView });
    // Every state comes here: an unchanged button is not written to.
    const want = { 'aria-pressed': b.pressed ? 'true' : 'false', 'aria-disabled': b.unavailable ? 'true' : 'false',
      title: b.title, 'aria-label': b.pressed ? 'Camera on' : 'Camera off' };
    for (const [name, value] of Object.entries(want)) attr(btn, name, value);
  }

  btn.addEventListener('click', () => {
    const b = L.buttonState({ canCapture, canTalk: !!(A.state() && A.state().can_talk), on: own.on, mod: A.MOD, desktop: systemWebView });
    if (b.unavailable) { A.toast('info', 'Camera not available', b.reason); return; }
    if (own.on) stop(); else start();
  });
  // "Before you join" asked for the camera: started once the join went through, where a
  // camera can be sent at all.
  document.addEventListener('qv:want-camera', () => { if (canCapture && !own.on) start(); });

  // Dragging the strip by its grip; its place is kept across sessions and restarts.
  const screenEl = strip.parentElement;
  function place(x, y) {
    strip.style.left = `${x}px`;
    strip.style.top = `${y}px`;
    strip.style.right = 'auto';
    strip.style.bottom = 'auto';
  }
  const stored = L.readPlace(A.store.get(PLACE_KEY));
  if (stored) place(stored.x, stored.y);
  let drag = null;
  grip.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    const r = strip.getBoundingClientRect();
    drag = { id: e.pointerId, offset: { x: e.clientX - r.left, y: e.clientY - r.top }, rect: screenEl.getBoundingClientRect() };
    grip.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  grip.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const at = L.dragTo({ x: e.clientX, y: e.clientY }, drag.offset, drag.rect, { width: strip.offsetWidth, height: strip.offsetHeight });
    place(at.left, at.top);
  });
  const endDrag = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    A.store.set(PLACE_KEY, L.placeText(strip.style.left, strip.style.top));
  };
  grip.addEventListener('pointerup', endDrag);
  grip.addEventListener('pointercancel', endDrag);

  // Renders on every change of the cameras, of the preference and of the session.
  let lastCams = '';
  document.addEventListener('qv:state', (e) => {
    const st = e.detail || {};
    if (own.on && (st.status === 'stopped' || A.view() !== 'session')) stop();
    // The core's camera ended by itself (unplugged): the state no longer names it.
    if (own.core && own.on) {
      if (st.my_camera) own.sawMine = true;
      else if (own.sawMine) stop();
    }
    const sig = `${JSON.stringify(st.cameras || [])}|${st.can_talk ? 1 : 0}|${A.view()}`;
    if (sig !== lastCams) { lastCams = sig; render(); } else renderButton(st);
  });
  const showSwitch = $('set-show_cams');
  if (showSwitch) showSwitch.addEventListener('change', () => setTimeout(render, 0));

  // The encoder's word on the exact picture the camera sends.
  if (hasApis && typeof VideoEncoder.isConfigSupported === 'function') {
    VideoEncoder.isConfigSupported({ ...L.ENCODE }).then((r) => { canCapture = !!(r && r.supported); render(); }, () => { canCapture = false; render(); });
  }
  if (hasDecoder && typeof VideoDecoder.isConfigSupported === 'function') {
    VideoDecoder.isConfigSupported({ codec: L.CODEC, optimizeForLatency: true }).then((r) => { canDecode = !!(r && r.supported); }, () => { canDecode = false; });
  }

  window.QVCams = Object.freeze({
    onChunk, render, stop, on: () => own.on,
    setGate: (g) => { gate = g && typeof g === 'object' ? g : null; render(); },
  });
  render();
})();
