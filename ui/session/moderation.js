// Moderation (who may talk, raised hands), the DAW audio card (what the host's DAW sends,
// how it plays here, the plug-in's state and the local DAW volume) and shared application
// sound (who shares what, per-source volume, who may share, and the dialog that starts
// sharing). Drawn from the state on every render of the session view; the plug-in's status
// comes from a poll of its own. Reaches the core through QVApp only; failures of these
// calls are ignored (the next state shows the truth) except where the dialog shows them.
(() => {
  'use strict';
  const A = window.QVApp;
  const P = window.QVPanels;
  if (!A || !P) return;
  const { invoke, esc, nice, toast, openModal, closeModal } = A;
  const quiet = (cmd, args) => invoke(cmd, args || {}).catch(() => null);
  const $ = (id) => document.getElementById(id);
  const { put, attr, showEl, setMarkup } = window.QVDom;
  const SPEAKER = A.icon('speaker'), SPEAKER_OFF = A.icon('speaker-off');

  // ---------------------------------------------------------------------------------
  // Moderation

  let lastQueue = '', lastNote = '';
  function renderModeration(st) {
    const mod = P.isModerator(st);
    const list = P.hands(st);
    showEl($('mod-row'), mod);
    const sw = $('mod-mute-all');
    if (document.activeElement !== sw) sw.checked = !!st.mute_all;
    const queue = mod && list.length > 0;
    showEl($('mod-queue'), queue);
    showEl($('mod-card'), mod);
    if (queue) {
      put($('mod-queue-h'), `Hands (${list.length})`);
      const html = list.map((h, i) => `<li class="hand-row"><span class="num">${i + 1}</span>${A.avHtml(h.name, h.uid, 'small')}<span class="p-name">${esc(h.name)}</span>`
        + `<button type="button" class="btn small" data-grant="${h.uid}" data-allow="true" aria-label="Give word to ${esc(h.name)}">Give word</button>`
        + `<button type="button" class="btn small ghost" data-dismiss="${h.peer}" aria-label="Dismiss ${esc(h.name)}'s hand">Dismiss</button></li>`).join('');
      if (html !== lastQueue) { lastQueue = html; $('mod-hands').innerHTML = html; }
    } else if (lastQueue) {
      lastQueue = '';
      $('mod-hands').innerHTML = '';
    }
    const note = String(st.speak_note || '');
    if (note && note !== lastNote) {  // once; the same note again later is not news
      lastNote = note;
      toast('info', note);
    }
  }
  $('mod-mute-all').addEventListener('change', (e) => quiet('mute_all', { on: e.target.checked }));
  $('mod-lower-all').addEventListener('click', () => quiet('lower_all_hands'));
  $('mod-hands').addEventListener('click', (e) => {
    const b = e.target.closest('[data-dismiss]');
    if (b) quiet('dismiss_hand', { peer: Number(b.dataset.dismiss) });
  });
  // Every word button of the page (the queue here, the people list's) gives or takes the word.
  document.addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('[data-grant]');
    if (!b || b.disabled) return;
    const uid = Number(b.dataset.grant);
    if (uid) quiet('grant_speak', { uid, allow: b.dataset.allow !== 'false' });
  });

  // ---------------------------------------------------------------------------------
  // DAW audio

  let plugin = null;     // the last answer of plugin_status
  let dawDragging = false;
  function renderAudio(st) {
    const c = P.dawCard(st, plugin, A.daw());
    showEl($('daw-chip'), !!c.chip);
    if (c.chip) {
      put($('daw-chip'), c.chip.text);
      attr($('daw-chip'), 'class', `chip ${c.chip.kind === 'idle' ? '' : c.chip.kind}`);
    }
    attr($('daw-dot'), 'class', `dot ${c.dot}`);
    put($('daw-format'), c.format);
    showEl($('daw-format'), !!c.format);
    put($('daw-line'), c.line);
    attr($('daw-line'), 'title', c.lineTitle || false);
    put($('daw-plugin'), c.plugin.text);
    showEl($('daw-plugin'), !!c.plugin.text);
    $('daw-plugin').classList.toggle('note', c.plugin.note);
    put($('daw-notice'), c.pluginNotice);
    showEl($('daw-notice'), !!c.pluginNotice);
    put($('daw-note'), c.note);
    showEl($('daw-note'), !!c.note);
    const r = $('daw-vol');
    r.disabled = c.sliderOff;
    if (!dawDragging && r.value !== String(c.volume)) { r.value = String(c.volume); put($('daw-vol-n'), c.volume); }
    const mute = $('daw-mute');
    attr(mute, 'aria-pressed', c.enabled ? 'false' : 'true');
    const ic = c.enabled ? 'on' : 'off';
    if (mute.dataset.ic !== ic) { mute.dataset.ic = ic; mute.innerHTML = c.enabled ? SPEAKER : SPEAKER_OFF; }
  }
  $('daw-vol').addEventListener('input', (e) => {
    dawDragging = true;
    const v = Number(e.target.value);
    put($('daw-vol-n'), v);
    quiet('settings_set', { settings: { daw_volume: v / 100 } });
  });
  for (const ev of ['change', 'pointerup', 'pointercancel', 'blur']) $('daw-vol').addEventListener(ev, () => { dawDragging = false; });
  $('daw-mute').addEventListener('click', () => {
    const st = A.state();
    if (!st) return;
    quiet('settings_set', { settings: { daw_audio: !(P.parseDaw(st).enabled !== false) } });
  });

  // The plug-in's status: once at start and every 2 s while the lobby or the session shows.
  let pluginMin = null;
  let pluginBusy = false;
  async function pollPlugin() {
    if (pluginBusy) return;
    pluginBusy = true;
    try {
      const r = await invoke('plugin_status', pluginMin ? { min: pluginMin } : {});
      if (r && typeof r === 'object') { plugin = r; A.notePlugin(r); }
    } catch { /* the last answer stays */ } finally {
      pluginBusy = false;
    }
  }
  // The service's plug-in minimum comes with its compatibility record.
  quiet('compat_info').then((c) => { if (c && c.plugin_min) pluginMin = String(c.plugin_min); }).finally(pollPlugin);
  setInterval(() => { const v = A.view(); if (v === 'lobby' || v === 'session') pollPlugin(); }, 2000);

  // ---------------------------------------------------------------------------------
  // Shared sounds

  let pressedInList = false;
  let lastRows = '';
  const soundName = (s) => `${s.name || ''}'s ${s.label || ''}`;
  function soundRow(s, canStop) {
    const vol = s.volume == null ? 1 : Number(s.volume) || 0;
    const pct = Math.round(vol * 100);
    const who = esc(soundName(s));
    return `<div class="snd-row" role="listitem" data-peer="${Number(s.peer)}"><span class="snd-who">${esc(s.name || '')}'s <b>${esc(s.label || '')}</b>${s.playing ? '' : ' <span class="quiet">buffering</span>'}</span>`
      + (canStop ? `<button type="button" class="btn small ghost" data-snd-stop="${Number(s.peer)}" aria-label="Stop ${who}">Stop</button>` : '')
      + `<button type="button" class="icon-btn" data-snd-mute="${Number(s.peer)}" aria-pressed="${s.muted ? 'true' : 'false'}" aria-label="Mute ${who}">${s.muted ? SPEAKER_OFF : SPEAKER}</button>`
      + `<input type="range" min="0" max="200" value="${pct}" data-snd-vol="${Number(s.peer)}" aria-label="${who} volume" aria-valuetext="${pct}%">`
      + `<span class="snd-meter"><i data-meter="${Number(s.peer)}"></i></span></div>`;
  }
  function renderSounds(st) {
    const may = P.maySound(st);
    const mine = P.mySound(st);
    const active = !!(mine && mine.active);
    const rows = P.parseSounds(st);
    const note = String(st.sound_note || '');
    const btn = $('snd-btn');
    showEl(btn, may || active);
    put(btn, active ? 'Stop app audio' : 'Share app audio');
    const item = $('more-sound');
    showEl(item, may || active);
    put(item, active ? 'Stop app audio' : 'Share app audio');
    showEl($('snd-card'), rows.length > 0 || active || !!note);
    showEl($('snd-mine'), active);
    if (active) {
      const t = $('snd-mine-text');
      const html = `You share <b>${esc(mine.label || '')}</b> - ${esc(Math.round(Number(mine.kbps) || 0))} kbit/s`;
      setMarkup(t, html);
      const peaks = Array.isArray(mine.peaks) ? mine.peaks : [];
      $('snd-mine-meter').style.width = `${peaks.length ? Math.max(0, Math.min(1, Number(peaks[0]) || 0)) * 100 : 0}%`;
    }
    const canStop = P.mayStopSounds(st);
    const html = rows.map((s) => soundRow(s, canStop)).join('');
    if (html !== lastRows && !pressedInList) {
      lastRows = html;
      $('snd-rows').innerHTML = html;
    }
    for (const s of rows) {
      const m = $('snd-rows').querySelector(`[data-meter="${Number(s.peer)}"]`);
      if (m) m.style.width = `${Math.round(P.soundMeter(s.level) * 1000) / 10}%`;
    }
    put($('snd-note'), note);
    showEl($('snd-note'), !!note);
    const owner = st.my_role === 'owner';
    showEl($('snd-policy-row'), owner);
    const sel = $('snd-policy');
    if (owner && document.activeElement !== sel) sel.value = ['host', 'musicians', 'everyone'].includes(st.sound_policy) ? st.sound_policy : 'musicians';
  }
  const soundOf = (peer) => {
    const st = A.state();
    return st ? P.parseSounds(st).find((s) => Number(s.peer) === peer) : null;
  };
  $('snd-rows').addEventListener('pointerdown', () => { pressedInList = true; });
  document.addEventListener('pointerup', () => { pressedInList = false; });
  document.addEventListener('pointercancel', () => { pressedInList = false; });
  $('snd-rows').addEventListener('click', (e) => {
    const stop = e.target.closest('[data-snd-stop]');
    if (stop) { quiet('sound_stop_peer', { peer: Number(stop.dataset.sndStop) }); return; }
    const mute = e.target.closest('[data-snd-mute]');
    if (mute) {
      const peer = Number(mute.dataset.sndMute);
      const s = soundOf(peer);
      const vol = s && s.volume != null ? Number(s.volume) : 1;
      quiet('sound_volume', { peer, volume: vol, muted: !(s && s.muted) });
    }
  });
  $('snd-rows').addEventListener('input', (e) => {
    const r = e.target.closest('[data-snd-vol]');
    if (!r) return;
    const peer = Number(r.dataset.sndVol);
    const s = soundOf(peer);
    attr(r, 'aria-valuetext', `${r.value}%`);
    quiet('sound_volume', { peer, volume: Number(r.value) / 100, muted: !!(s && s.muted) });
  });
  $('snd-policy').addEventListener('change', (e) => quiet('sound_policy', { who: e.target.value }));

  // The share dialog.
  let apps = [];
  let mode = 'app';
  function soundError(text) { put($('snd-err'), text || ''); showEl($('snd-err'), !!text); }
  function applyMode() {
    put($('snd-l1-label'), mode === 'computer' ? 'Computer sound level' : 'Level');
    showEl($('snd-ex-row'), mode === 'computer');
  }
  const opt = (value, text, disabled) => { const o = document.createElement('option'); o.value = value; o.textContent = text; o.disabled = !!disabled; return o; };
  async function openSound() {
    A.closeMenus();
    soundError('');
    const sel = $('snd-app');
    sel.replaceChildren(opt('', 'Loading apps...', true));
    $('snd-app2').replaceChildren(opt('', 'None'));
    $('snd-ex').replaceChildren();
    showEl($('snd-two'), false);
    showEl($('snd-add2'), true);
    applyMode();
    openModal($('dlg-sound'), sel);
    try {
      const r = await invoke('sound_apps');
      apps = (Array.isArray(r) ? r : Array.isArray(r && r.apps) ? r.apps : []).filter((a) => a && a.id != null);
    } catch (e) {
      apps = [];
      sel.replaceChildren();
      soundError(nice(e));
      return;
    }
    sel.replaceChildren(...(apps.length ? apps.map((a) => opt(String(a.id), String(a.name || a.id))) : [opt('', 'No apps with a window found', true)]), opt('computer', 'Whole computer'));
    $('snd-app2').replaceChildren(opt('', 'None'), ...apps.map((a) => opt(String(a.id), String(a.name || a.id))));
    $('snd-ex').replaceChildren(...apps.map((a) => opt(String(a.id), String(a.name || a.id))));
    if (mode === 'computer') sel.value = 'computer';
    else if (apps.length) sel.value = String(apps[0].id);
    applyMode();
  }
  $('snd-app').addEventListener('change', (e) => { mode = e.target.value === 'computer' ? 'computer' : 'app'; applyMode(); });
  $('snd-add2').addEventListener('click', () => { showEl($('snd-two'), true); showEl($('snd-add2'), false); $('snd-app2').focus(); });
  $('snd-cancel').addEventListener('click', () => closeModal($('dlg-sound')));
  const nameOf = (sel) => (sel.selectedOptions[0] && sel.value ? sel.selectedOptions[0].textContent : '');
  $('snd-go').addEventListener('click', async () => {
    const go = $('snd-go');
    if (go.disabled) return;
    const app = mode === 'app' ? $('snd-app').value : '';
    const two = !$('snd-two').hidden;
    const spec = {
      mode, app, app_name: app ? nameOf($('snd-app')) : '',
      app2: two ? $('snd-app2').value : '', app2_name: two ? nameOf($('snd-app2')) : '',
      exclude: [...$('snd-ex').selectedOptions].map((o) => o.value),
      level1: Number($('snd-l1').value) / 100, level2: Number($('snd-l2').value) / 100,
    };
    go.disabled = true;
    try {
      await invoke('sound_start', { spec });
      closeModal($('dlg-sound'));
    } catch (e) {
      soundError(nice(e));
    } finally {
      go.disabled = false;
    }
  });
  for (const [id, input] of [['snd-l1', 0], ['snd-l2', 1]]) {
    $(id).addEventListener('input', (e) => {
      const mine = P.mySound(A.state());
      if (mine && mine.active) quiet('sound_level', { input, level: Number(e.target.value) / 100 });
    });
  }
  function shareAction() {
    const mine = P.mySound(A.state());
    if (mine && mine.active) { A.closeMenus(); quiet('sound_stop'); } else openSound();
  }
  $('snd-btn').addEventListener('click', shareAction);
  $('more-sound').addEventListener('click', shareAction);

  document.addEventListener('qv:rendered', (e) => {
    const st = e.detail;
    if (!st || A.view() !== 'session') return;
    renderModeration(st);
    renderAudio(st);
    renderSounds(st);
  });
})();
