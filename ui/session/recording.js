// Recording, the host's DAW transport strip, the small window and the live preview of the
// user's own share. Recording itself (files, folders, telling the room) is the core's; this
// page asks for it, shows everybody who records, and tells where the files went. Reaches
// the core through QVApp only; every text from the core is written as text. Exposes
// QVRec (the transport position and the small-window switch) to the other scripts.
(() => {
  'use strict';
  const A = window.QVApp;
  const P = window.QVPanels;
  if (!A || !P) return;
  const { invoke, nice, toast, announce, openModal, closeModal } = A;
  const quiet = (cmd, args) => invoke(cmd, args || {}).catch(() => null);
  const $ = (id) => document.getElementById(id);
  const now = () => Date.now();
  const { put, attr, showEl } = window.QVDom;
  const inSession = () => A.view() === 'session';
  const PLAY = A.icon('play'), STOP = A.icon('stop');

  // ---------------------------------------------------------------------------------
  // Recording

  let seen = null;       // peer ids of the others recording in the previous state (null before the first)
  let secs = 0, paused = false, starting = false;
  let reelsDir = '';
  let lastMine = null;
  const STEMS = 'qv.rec.stems', REELS = 'qv.rec.reels';
  const stored = (k) => { try { return localStorage.getItem(k) === '1'; } catch { return false; } };
  const storeBox = (k, on) => { try { localStorage.setItem(k, on ? '1' : '0'); } catch { /* refused */ } };

  function recError(text) {
    put($('rec-err'), text || '');
    showEl($('rec-err'), !!text);
  }
  function drawChip(st) {
    const c = P.recChip(st, secs, paused);
    const chip = $('rec-chip');
    showEl(chip, c.show);
    chip.classList.toggle('mine', c.mine);
    attr(chip, 'disabled', !c.mine);
    put($('rec-text'), c.text);
    attr(chip, 'title', c.title || false);
  }
  function drawMenu(st) {
    const item = $('more-rec');
    put(item, st.my_rec ? 'Stop recording' : 'Record this session');
    const off = !st.my_rec && !P.mayRecord(st);
    attr(item, 'aria-disabled', off ? 'true' : false);
    attr(item, 'title', off ? 'Only the owner, co-hosts and the host can record.' : false);
  }
  function onRecState(st) {
    const n = P.recNotices(seen, st);
    for (const t of n.toasts) toast('warn', t.title, t.body, { ms: 12000 });
    for (const a of n.announce) announce(a.text, a.urgent);
    seen = n.seen;
    if (lastMine !== null && lastMine !== !!st.my_rec) A.requestNeed();
    if (lastMine === false && st.my_rec && !starting && !$('dlg-rec').hidden) {
      // The room confirms this user's recording while the dialog is still open: a start
      // that was answered as not answering went through after all.
      closeModal($('dlg-rec'));
      announce('Recording. Everyone sees REC.', true);
    }
    lastMine = !!st.my_rec;
    if (!st.my_rec) paused = false;
    drawChip(st);
    drawMenu(st);
    if (!$('dlg-rec').hidden && st.rec_note) recError(st.rec_note);
  }

  function openRecord() {
    const st = A.state();
    if (!st) return;
    const block = P.recBlock(st);
    if (block) {
      if (P.mayRecord(st)) toast('warn', block.title, block.body, { ms: 12000 });
      else toast('warn', block.title, block.body);
      return;
    }
    recError('');
    $('rec-picture').checked = true;
    $('rec-stems').checked = stored(STEMS);
    $('rec-reels').checked = stored(REELS);
    openModal($('dlg-rec'), $('rec-go'));
  }
  async function startRecording() {
    if (starting) return;
    starting = true;
    const go = $('rec-go');
    go.disabled = true;
    try {
      const picture = $('rec-picture').checked, stems = $('rec-stems').checked, reels = $('rec-reels').checked;
      const stamp = P.stamp(new Date());
      storeBox(STEMS, stems);
      storeBox(REELS, reels);
      if (!picture && !stems && !reels) { recError('Pick at least one thing to record.'); return; }
      try {
        const r = await invoke('rec_start', { picture, stems, reels, stamp });
        reelsDir = r && r.reels_dir ? String(r.reels_dir) : '';
        secs = 0;
        closeModal($('dlg-rec'));
        announce('Recording. Everyone sees REC.', true);
      } catch (e) {
        recError(nice(e));
      }
    } finally {
      starting = false;
      go.disabled = false;
    }
  }
  function savedNotice(reply) {
    for (const n of P.savedNotices(reply, reelsDir, A.isMac)) {
      const folder = n.folder;
      toast(n.kind, n.title, n.body, n.kind === 'info'
        ? { ms: 15000, act: 'Show in folder', fn: () => { if (folder) quiet('rec_open_folder', { path: folder }); } }
        : {});
    }
  }
  async function stopRecording() {
    try {
      savedNotice(await invoke('rec_stop'));
    } catch (e) {
      toast('bad', 'Could not finish the recording', nice(e));
    }
  }
  function recordAction() {
    A.closeMenus();
    const st = A.state();
    if (st && st.my_rec) stopRecording(); else openRecord();
  }
  let polling = false;
  async function pollStatus() {
    const st = A.state();
    if (polling || !st || !st.my_rec) return;
    polling = true;
    try {
      const r = await invoke('rec_status');
      if (r && r.on) {
        secs = Number(r.secs) || 0;
        paused = !!r.paused;
        if (A.state()) drawChip(A.state());
        if (r.error) {
          toast('warn', 'Recording stopped', String(r.error));
          stopRecording();
        }
      }
    } catch { /* the next second asks again */ } finally {
      polling = false;
    }
  }
  setInterval(pollStatus, 1000);

  $('rec-chip').addEventListener('click', () => { const st = A.state(); if (st && st.my_rec) stopRecording(); });
  $('more-rec').addEventListener('click', recordAction);
  $('rec-go').addEventListener('click', startRecording);
  $('rec-cancel').addEventListener('click', () => closeModal($('dlg-rec')));
  A.listen('rec-saved', (payload) => savedNotice(payload)).catch(() => {});

  // ---------------------------------------------------------------------------------
  // The host's DAW transport

  let sampleAt = null, arrived = 0, spoken = '';
  function position(st) {
    const t = st && st.transport;
    if (!t || !Number(t.bpm)) return null;
    if (t.at_ms !== sampleAt) { sampleAt = t.at_ms; arrived = now(); }
    return P.transportPos(t, arrived, now());
  }
  function drawTransport(st) {
    const strip = $('transport');
    const pos = position(st);
    const viewing = !!st && !st.i_am_host && !!st.screen_on;
    const on = viewing && !!pos && pos.fresh;
    showEl(strip, on);
    if (!on) return;
    const t = st.transport;
    put($('tp-pos'), pos.tag);
    put($('tp-bpm'), P.tempoText(t.bpm));
    put($('tp-sig'), P.signature(t));
    put($('tp-word'), t.playing ? 'Playing' : 'Stopped');
    const ic = t.playing ? 'play' : 'stop';
    if ($('tp-icon').dataset.ic !== ic) { $('tp-icon').dataset.ic = ic; $('tp-icon').innerHTML = t.playing ? PLAY : STOP; }
    showEl($('tp-loop'), !!t.looping);
    strip.classList.toggle('playing', !!t.playing);
    const key = `${pos.bar}|${!!t.playing}`;
    if (key !== spoken) { spoken = key; attr(strip, 'aria-label', P.transportLabel(t, pos)); }
  }
  // Between states the bar counter moves on its own, ten times a second, but only while the
  // host's DAW sends a transport: without one the page has nothing to wake for.
  let transportTick = 0;
  function tickTransport(st) {
    if (transportTick || !st || !st.transport) return;
    transportTick = setInterval(() => {
      const latest = A.state();
      if (inSession() && latest && latest.transport) { drawTransport(latest); return; }
      clearInterval(transportTick);
      transportTick = 0;
    }, 100);
  }

  // ---------------------------------------------------------------------------------
  // The small window

  let mini = false;
  function setMini(want) {
    const on = want === undefined ? !mini : !!want;
    if (on === mini) return;
    if (on) A.setFull(false);
    A.releaseInput();
    mini = on;
    $('v-session').classList.toggle('mini', on);
    put($('mini-title'), (A.meta().title || '') || 'Session');
    showEl($('mini-bar'), on);
    showEl($('mini-back'), on);
    put($('more-mini'), on ? 'Back to full window' : 'Small window on top');
    A.closeMenus();
    quiet('set_mini', { on });
    setTimeout(() => { A.redraw(); A.requestNeed(); }, 120);
    if (on) announce('Small window on top. Back to full window with the button or Esc.');
  }
  $('mini-back').addEventListener('click', () => setMini(false));
  $('mini-bar').addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !window.QVShell || !window.QVShell.window) return;
    e.preventDefault();
    window.QVShell.window.call('start_dragging', {}).catch(() => {});
  });
  $('more-mini').addEventListener('click', () => setMini());
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !mini || e.defaultPrevented) return;
    if (document.querySelector('.modal:not([hidden])') || !$('more-menu').hidden) return;
    setMini(false);
  });
  // Outside the session view there is no small window.
  document.addEventListener('qv:state', () => { if (mini && !inSession()) setMini(false); });

  // ---------------------------------------------------------------------------------
  // The live preview of the own share

  let previewBusy = false;
  async function preview() {
    const st = A.state();
    const box = $('hc-preview-box');
    if (previewBusy || !inSession() || !st || !st.i_am_host || !st.sharing || box.hidden || box.offsetParent === null) return;
    previewBusy = true;
    try {
      const r = await invoke('share_preview');
      const w = r && Number(r.w), h = r && Number(r.h);
      if (!r || typeof r.rgba !== 'string' || !(w > 0) || !(h > 0)) return;
      const bin = atob(r.rgba);
      if (bin.length !== w * h * 4) return;
      const px = new Uint8ClampedArray(bin.length);
      for (let i = 0; i < bin.length; i++) px[i] = bin.charCodeAt(i);
      const c = $('hc-preview');
      if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
      c.getContext('2d').putImageData(new ImageData(px, w, h), 0, 0);
    } catch { /* skipped; the next second asks again */ } finally {
      previewBusy = false;
    }
  }
  setInterval(preview, 1000);

  document.addEventListener('qv:rendered', (e) => {
    const st = e.detail;
    if (!st || !inSession()) return;
    onRecState(st);
    drawTransport(st);
    tickTransport(st);
    showEl($('hc-preview-box'), !!st.i_am_host && !!st.sharing);
  });

  window.QVRec = Object.freeze({
    transport: () => { const st = A.state(); const p = st ? position(st) : null; return p ? { bar: p.bar, beat: p.beat, tag: p.tag, fresh: p.fresh } : null; },
    setMini, miniOn: () => mini, record: recordAction,
  });
})();
