// The session view's own buttons for the main actions of a session: taking the host role
// and choosing what to share (the share picker), asking for control or giving it back,
// answering a control request as the host, and leaving or ending the session; with the
// side panel's switch, the faces row that replaces it and the empty stage's level bars.
// The decisions are in host-core.js and hostrule-core.js; this file draws and calls.
(() => {
  'use strict';
  const A = window.QVApp, K = window.QVHostPage, H = window.QVHost;
  if (!A || !K || !H) return;
  const $ = (id) => document.getElementById(id);
  const esc = A.esc;
  const S = () => A.state();
  const P = () => window.QVPrefs || null;
  const quiet = (cmd, args) => A.invoke(cmd, args).catch(() => null);
  const ZV_SCREEN = 'Screen sharing opens once you both add each other as contacts.';
  const ZV_CONTROL = 'Remote control opens once you both add each other as contacts.';
  const LAST = 'qv.lastshare';

  // Builds a modal dialog inside the app root (the modal stack keeps the rest inert).
  function dialog(id, html, cls = '') {
    const el = document.createElement('div');
    el.id = id;
    el.className = 'modal';
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-modal', 'true');
    el.setAttribute('aria-labelledby', `${id}-h`);
    el.hidden = true;
    el.innerHTML = `<div class="dialog ${cls}">${html}</div>`;
    $('app').appendChild(el);
    return el;
  }

  // ---------------------------------------------------------------------------------
  // Host button and taking the host role

  // "taking over": this user asked for the host role, so the picker opens when it comes.
  let takingOver = false;

  async function ensureHosting(retry) {
    const prefs = P();
    return prefs ? prefs.ensurePermissions(false, retry) : true;
  }
  async function takeHost() {
    if (!(await ensureHosting(takeHost))) return;
    takingOver = true;
    A.invoke('host_request').catch((e) => { takingOver = false; A.toast('bad', 'Could not take the host role', A.nice(e)); });
  }

  const takeDlg = dialog('dlg-takeover', '<h2 id="dlg-takeover-h" class="dialog-title">Take over hosting?</h2><p id="to-text"></p>' +
    '<div class="dialog-buttons"><button id="to-cancel" type="button" class="btn">Cancel</button><button id="to-go" type="button" class="btn primary">Take over</button></div>');
  $('to-cancel').addEventListener('click', () => A.closeModal(takeDlg));
  $('to-go').addEventListener('click', () => { A.closeModal(takeDlg); takeHost(); });

  function hostButton() {
    const st = S();
    if (H.mustAsk(st)) {
      if (!st.host_asked) A.invoke('host_ask').catch((e) => A.toast('bad', 'Could not ask to host', A.nice(e)));
      return;
    }
    if (!st) return;
    if (st.i_am_host) {
      if (st.sharing) A.invoke('stop_share').catch((e) => A.toast('bad', 'Could not stop sharing', A.nice(e)));
      else openPicker();
      return;
    }
    if (st.host) {
      const name = st.host_name || 'The host';
      $('to-text').textContent = `${name}'s screen and DAW audio stop for everyone, and yours go out instead. ${name} can take it back.`;
      A.openModal(takeDlg, $('to-cancel'));
      return;
    }
    takeHost();
  }
  $('btn-host').addEventListener('click', hostButton);
  $('empty-share').addEventListener('click', () => openPicker());
  if ($('hc-change')) $('hc-change').addEventListener('click', () => openPicker());

  // The page's "Undo" after someone took the role over asks for it back.
  document.addEventListener('qv:take-over', () => { takingOver = true; });
  // The host role arrived after this user asked for it: the picker opens when nothing is
  // shared yet.
  document.addEventListener('qv:state', (e) => {
    const st = e.detail;
    if (!takingOver || !st || !st.i_am_host) return;
    takingOver = false;
    if (!st.sharing) setTimeout(() => { const now = S(); if (now && now.i_am_host && !now.sharing) openPicker(); }, 150);
  });

  // Why the own share stopped, that it starts again or that it ended: shown each time it
  // changes.
  let lastShareNote = '';
  document.addEventListener('qv:state', (e) => {
    const st = e.detail;
    const note = st && typeof st.share_note === 'string' ? st.share_note : '';
    if (note && note !== lastShareNote) A.toast('warn', 'Screen share', note);
    lastShareNote = note;
  });

  // ---------------------------------------------------------------------------------
  // Share picker

  const pick = dialog('dlg-share', '<h2 id="dlg-share-h" class="dialog-title">Share your screen</h2>' +
    '<p class="caption">Pick the display with your DAW, or a single window. Others see it at once; nobody can control it unless you allow it. Arrow keys pick, Enter shares.</p>' +
    '<div class="share-body"><div id="sh-grid" class="share-grid"></div>' +
    '<figure class="share-preview"><canvas id="sh-preview" width="320" height="180"></canvas><figcaption id="sh-caption" class="caption"></figcaption></figure></div>' +
    '<div class="dialog-buttons"><button id="sh-cancel" type="button" class="btn">Cancel</button><button id="sh-go" type="button" class="btn primary">Share</button></div>',
  'share-dialog');
  const grid = $('sh-grid');
  let list = [];          // the sources shown
  let chosen = '';        // the chosen source's id
  let pickRun = 0;        // bumped by every open and close: late replies of an older run are dropped
  let previewBusy = false;
  let previewTimer = 0;

  const cards = () => [...grid.querySelectorAll('.share-card')];
  const b64bytes = (b64) => { const bin = atob(String(b64 || '')); const u = new Uint8ClampedArray(bin.length); for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i); return u; };
  // A `share_thumb` reply as image data, or null when it is not a picture.
  function thumbImage(t) {
    const w = Number(t && t.w) | 0, h = Number(t && t.h) | 0;
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return null;
    let bytes;
    try { bytes = b64bytes(t.rgba); } catch { return null; }
    if (bytes.length !== w * h * 4) return null;
    return new ImageData(bytes, w, h);
  }
  // Draws `img` into `canvas`, fitted and centred over black.
  function drawFit(canvas, img) {
    const g = canvas.getContext('2d');
    g.fillStyle = '#000';
    g.fillRect(0, 0, canvas.width, canvas.height);
    const tmp = document.createElement('canvas');
    tmp.width = img.width;
    tmp.height = img.height;
    tmp.getContext('2d').putImageData(img, 0, 0);
    const k = Math.min(canvas.width / img.width, canvas.height / img.height);
    const w = img.width * k, h = img.height * k;
    g.drawImage(tmp, (canvas.width - w) / 2, (canvas.height - h) / 2, w, h);
  }

  async function openPicker() {
    const st = S();
    if (st && st.screen_locked) { A.toast('info', ZV_SCREEN); return; }
    if (!(await ensureHosting(openPicker))) return;
    const run = ++pickRun;
    list = [];
    chosen = '';
    grid.innerHTML = '<p class="caption">Looking for screens and windows...</p>';
    $('sh-caption').textContent = '';
    const pc = $('sh-preview');
    pc.getContext('2d').clearRect(0, 0, pc.width, pc.height);
    A.openModal(pick, $('sh-cancel'));
    let reply;
    try {
      reply = await A.invoke('list_monitors');
    } catch (e) {
      if (run === pickRun) grid.innerHTML = `<p class="caption">${esc(A.nice(e))}</p>`;
      return;
    }
    if (run !== pickRun || pick.hidden) return;
    list = K.sources(reply);
    const group = (title, items) => (items.length ? `<h3 class="head">${esc(title)}</h3><div class="share-cards">${items.map((s) =>
      `<button type="button" class="share-card" data-id="${esc(s.id)}" tabindex="-1" aria-pressed="false"><canvas width="320" height="200"></canvas><span class="share-name" dir="auto">${esc(K.cardLabel(s))}</span></button>`).join('')}</div>` : '');
    grid.innerHTML = group('Displays', list.filter((s) => !s.window)) + group('One window', list.filter((s) => s.window)) ||
      '<p class="caption">No screens or windows found.</p>';
    const start = K.startChoice(list, A.store.get(LAST));
    if (start) {
      choose(start);
      // After the dialog's own first focus.
      setTimeout(() => { const c = cardOf(chosen); if (c && !pick.hidden) c.focus(); }, 0);
    }
    fetchThumbs(run);
  }
  const cardOf = (id) => cards().find((c) => c.dataset.id === id) || null;

  function choose(id) {
    const s = list.find((x) => x.id === id);
    if (!s) return;
    chosen = id;
    for (const c of cards()) {
      const on = c.dataset.id === id;
      c.classList.toggle('selected', on);
      c.setAttribute('aria-pressed', String(on));
      c.tabIndex = on ? 0 : -1;
    }
    $('sh-caption').textContent = K.captionFor(s);
    preview();
  }

  // Thumbnails one by one in list order; a missing one stays dark.
  async function fetchThumbs(run) {
    for (const s of [...list]) {
      if (run !== pickRun || pick.hidden) return;
      let t = null;
      try { t = await A.invoke('share_thumb', { id: s.id }); } catch { t = null; }
      if (run !== pickRun || pick.hidden) return;
      const img = thumbImage(t);
      const c = cardOf(s.id);
      if (img && c) { drawFit(c.querySelector('canvas'), img); c.dataset.thumb = '1'; }
    }
  }

  // The live preview of the chosen source, never two at once, again every 1500 ms.
  async function preview() {
    clearTimeout(previewTimer);
    previewTimer = 0;
    if (pick.hidden || !chosen) return;
    if (!previewBusy) {
      previewBusy = true;
      const id = chosen, run = pickRun;
      let t = null;
      try { t = await A.invoke('share_thumb', { id }); } catch { t = null; }
      previewBusy = false;
      if (run !== pickRun || pick.hidden) return;
      const img = thumbImage(t);
      if (img && id === chosen) {
        const pc = $('sh-preview');
        pc.width = img.width;
        pc.height = img.height;
        pc.style.aspectRatio = `${img.width} / ${img.height}`;
        pc.getContext('2d').putImageData(img, 0, 0);
        pc.dataset.source = id;
      }
    }
    if (!pick.hidden && !previewTimer) previewTimer = setTimeout(preview, 1500);
  }

  function closePicker() {
    pickRun++;
    clearTimeout(previewTimer);
    previewTimer = 0;
    A.closeModal(pick);
  }
  function share() {
    if (!chosen) { A.toast('info', 'Pick a screen first'); return; }
    const id = chosen;
    A.store.set(LAST, id);
    closePicker();
    A.invoke('start_share', { monitor: id }).catch((e) => A.toast('bad', 'Could not share the screen', A.nice(e)));
  }
  $('sh-cancel').addEventListener('click', closePicker);
  $('sh-go').addEventListener('click', share);
  grid.addEventListener('click', (e) => { const c = e.target.closest('.share-card'); if (c) choose(c.dataset.id); });
  grid.addEventListener('dblclick', (e) => { const c = e.target.closest('.share-card'); if (c) { choose(c.dataset.id); share(); } });
  grid.addEventListener('keydown', (e) => {
    const all = cards();
    const at = all.findIndex((c) => c.dataset.id === chosen);
    const first = all[0];
    const perRow = first ? Math.max(1, Math.round(grid.clientWidth / first.offsetWidth)) : 1;
    const to = K.gridMove(e.key, Math.max(0, at), all.length, perRow);
    if (to < 0) return;
    e.preventDefault();
    choose(all[to].dataset.id);
    all[to].focus();
  });
  pick.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') return;  // the page's Escape closes the top dialog
    if (e.key === 'Enter' && document.activeElement !== $('sh-cancel')) { e.preventDefault(); e.stopPropagation(); share(); }
  });
  // The modal stack may close the picker (Escape): the preview and thumbnails stop then.
  new MutationObserver(() => { if (pick.hidden) { pickRun++; clearTimeout(previewTimer); previewTimer = 0; } })
    .observe(pick, { attributes: true, attributeFilter: ['hidden'] });

  // The first listing is slow on some machines: ask once in the background.
  quiet('list_monitors');

  // ---------------------------------------------------------------------------------
  // Control: the viewer's button and the host's answer

  $('btn-control').addEventListener('click', () => {
    const st = S();
    if (st && st.i_have_control) { A.announce('Control given back.'); quiet('revoke_control', { reason: 'given_back' }); return; }
    if (!st) return;
    if (st.control_requested) { A.announce('Control request cancelled.'); quiet('cancel_control_request'); return; }
    if (st.control_locked) { A.toast('info', ZV_CONTROL); return; }
    A.invoke('request_control').catch((e) => A.toast('bad', 'Could not ask for control', A.nice(e)));
  });

  const ctlDlg = $('dlg-control');
  async function allow(mouseOnly) {
    const peer = A.controlRequest();
    if (!peer) return;
    const prefs = P();
    const again = () => { if (A.controlRequest() === peer) A.openModal(ctlDlg, $('cr-deny')); };
    if (prefs && !(await prefs.ensurePermissions(true, again))) return;
    if (A.controlRequest() !== peer) return;
    const forSession = $('cr-always').checked;
    A.closeModal(ctlDlg);
    A.invoke('allow_control', { peer, mouseOnly, forSession }).catch((e) => A.toast('bad', 'Could not allow control', A.nice(e)));
  }
  $('cr-allow').addEventListener('click', () => allow(false));
  $('cr-mouse').addEventListener('click', () => allow(true));
  $('cr-deny').addEventListener('click', () => {
    const peer = A.controlRequest();
    A.closeModal(ctlDlg);
    if (peer) quiet('deny_control', { peer });
  });
  // Nothing allows control by accident: Enter on the allow choices does nothing, Enter
  // anywhere else and Escape (the page's key handler) deny.
  ctlDlg.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    e.stopPropagation();
    const t = document.activeElement;
    if (t === $('cr-allow') || t === $('cr-mouse') || t === $('cr-always')) return;
    $('cr-deny').click();
  });

  // ---------------------------------------------------------------------------------
  // Leaving

  const leaveDlg = dialog('dlg-leave', '<h2 id="dlg-leave-h" class="dialog-title">Leave the session?</h2><p id="lv-text"></p>' +
    '<div class="dialog-buttons"><button id="lv-heir" type="button" class="btn ghost" hidden></button><button id="lv-end" type="button" class="btn danger" hidden>End for everyone</button>' +
    '<button id="lv-stay" type="button" class="btn">Stay</button><button id="lv-go" type="button" class="btn primary">Leave</button></div>');
  let heir = null;

  async function leave() {
    A.closeModal(leaveDlg);
    A.expectHostChange();
    await A.leaveNow();
  }
  function leaveButton() {
    const plan = K.leavePlan(S());
    if (!plan.ask) { leave(); return; }
    $('lv-text').textContent = plan.text;
    heir = plan.heir;
    const hb = $('lv-heir');
    hb.hidden = !heir;
    hb.textContent = heir ? `Make ${heir.name} host` : '';
    $('lv-end').hidden = !plan.end;
    A.openModal(leaveDlg, $('lv-stay'));
  }
  $('btn-leave').addEventListener('click', leaveButton);
  $('lv-stay').addEventListener('click', () => A.closeModal(leaveDlg));
  $('lv-go').addEventListener('click', leave);
  $('lv-heir').addEventListener('click', () => {
    if (!heir) return;
    A.expectHostChange();
    quiet('give_host', { peer: heir.peer });
    A.closeModal(leaveDlg);
  });
  $('lv-end').addEventListener('click', async () => {
    const sid = A.meta().sid;
    let r;
    try {
      r = await A.invoke('end_session', { sid });
    } catch (e) {
      A.toast('bad', 'Could not end the session', A.nice(e));
      return;
    }
    if (r && r.opened) A.toast('info', 'Press End session on the page that opened', 'Your Quorvel site is a version that ends sessions there.');
    await leave();
  });

  // ---------------------------------------------------------------------------------
  // Side panel and the faces row

  const panelOff = () => A.store.get('qv.panel.off') === '1';
  const narrow = () => innerWidth < 1120;
  let floatOpen = false;
  const panelShown = () => (narrow() ? floatOpen : !panelOff());

  let lastFaces = null;  // the faces row's markup as last written
  function drawFaces() {
    const row = $('faces');
    if (!row) return;
    const st = S();
    const peers = st && Array.isArray(st.peers) ? st.peers.slice(0, 6) : [];
    const html = peers.map((p) => {
      const talking = (Number(p.level) || 0) > 0.02 && !p.muted;
      const state = p.control ? 'control' : p.muted || p.talk === false ? 'muted' : talking ? 'talking' : 'quiet';
      const word = { control: ' - controlling', muted: ' - muted', talking: ' - talking', quiet: '' }[state];
      return `<span class="face ${state}" title="${esc(`${p.name || ''}${word}`)}">${A.avHtml(p.name, p.uid, 'small')}<i class="face-dot"></i></span>`;
    }).join('');
    if (html !== lastFaces) { lastFaces = html; row.innerHTML = html; }  // every state comes here
  }
  function applyPanel() {
    const v = $('v-session');
    const shown = panelShown();
    v.classList.toggle('rail-hidden', !shown);
    for (const t of document.querySelectorAll('[data-act="rail"]')) {
      const label = shown ? 'Hide side panel' : 'Show side panel';
      t.setAttribute('aria-label', label);
      t.setAttribute('title', label);
      t.setAttribute('aria-expanded', String(shown));
    }
    const faces = $('faces');
    if (faces) faces.hidden = shown;
    const chatBtn = $('btn-chat');
    if (chatBtn) chatBtn.hidden = shown;
    if (!shown) drawFaces();
    chatBadges();
    A.fitDock();
  }
  // The chat (chat.js, loaded later): its unread badges follow the panel, and a panel
  // that shows it marks it seen.
  const chatBadges = () => { if (window.QVChat) window.QVChat.refresh(); };
  // Where the focus goes once the panel shows: the chat's message field, or the People
  // heading with the panel at its top (People lead it).
  const focusShown = (toChat) => {
    if (toChat && window.QVChat) { window.QVChat.setRailTab('chat', true); return; }
    $('g-people').focus({ preventScroll: true });
    $('rail-top').scrollTop = 0;
  };
  // Switches the panel (`on`: true shows, false hides, undefined switches); `toChat` puts
  // the focus on the chat once it shows.
  function togglePanel(on, toChat) {
    if (on !== undefined && !!on === panelShown()) {
      if (panelShown() && toChat) focusShown(true);
      return;
    }
    if (narrow()) {
      floatOpen = !floatOpen;
      applyPanel();
      if (floatOpen) setTimeout(() => { focusShown(toChat); chatBadges(); }, 50);
      else { const t = document.querySelector('[data-act="rail"]'); if (t) t.focus(); }
      return;
    }
    if (panelOff()) A.store.del('qv.panel.off'); else A.store.set('qv.panel.off', '1');
    applyPanel();
    if (!panelOff()) setTimeout(() => focusShown(toChat), 50);
  }
  A.setRailToggle(togglePanel);
  // The bottom bar's chat button (shown while the panel is hidden) opens the panel on the chat.
  if ($('btn-chat')) $('btn-chat').addEventListener('click', () => togglePanel(true, true));
  let resizeQueued = false;
  window.addEventListener('resize', () => {
    if (resizeQueued) return;
    resizeQueued = true;
    requestAnimationFrame(() => { resizeQueued = false; applyPanel(); });
  });
  document.addEventListener('qv:state', () => { if (!panelShown()) drawFaces(); });
  applyPanel();

  // ---------------------------------------------------------------------------------
  // The empty stage's level bars: built once, moving only while the DAW's sound plays here.

  const levels = document.querySelector('#empty-screen .levels');
  if (levels) {
    levels.innerHTML = Array.from({ length: 56 }, () => '<i></i>').join('');
    [...levels.children].forEach((el, i) => {
      const b = K.bar(i);
      el.style.height = `${b.height}px`;
      el.style.animationDuration = `${b.seconds}s`;
      el.style.animationDelay = `-${b.delay}s`;
    });
  }
  document.addEventListener('qv:state', (e) => {
    const st = e.detail;
    if (!st || !levels) return;
    // The DAW reading of this render: its sound plays here.
    const playing = A.daw().plays;
    levels.classList.toggle('playing', playing);
    // After the session view has drawn this state's lines.
    queueMicrotask(() => {
      const desc = $('empty-desc');
      if (playing && !st.screen_on && !st.i_am_host && desc && !desc.textContent.includes('DAW audio')) {
        desc.textContent = `${desc.textContent}${desc.textContent ? ' ' : ''}DAW audio is playing.`;
      }
    });
  });
})();
