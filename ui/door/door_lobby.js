// The door lobby in the main window: a navigation item in the lobby's side bar and the
// pane with its three tabs (Ready, My door, Doors that fit me), the entrance form, the
// card form, the incoming-knock dialog, the session receipt, and QVConfirm, the small
// in-page confirm dialog that other scripts share. It reaches the service only through
// the page command door_api, the page only through QVApp, and the lobby's logic through
// QVDoor; its own elements have ids beginning "od-". Every text a member typed is written
// escaped or as text; pictures of members show only as data: images.
//
// The pure pieces (timer periods, the knock queue, the Ready answer, small texts) need no
// document and are loaded by node's test runner too.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else m.start(root);
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const SITE = 'quorvel.app';
  const PROBE_MS = 5 * 60 * 1000;
  const KNOCKS_MS = 6000;
  const DOORS_MS = 20000;
  const MY_KNOCK_MS = 4000;
  const KNOCK_WAIT_MIN = 5;

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const list = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (v == null ? '' : String(v));
  const clamp = (v, lo, hi, dflt) => {
    const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
    return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : dflt;
  };

  // ---------------------------------------------------------------------------------
  // Pure pieces

  // The door's heartbeat period: its "heartbeat_every" clamped to 10..60 s (30 missing).
  const heartbeatMs = (door) => 1000 * clamp(isObj(door) ? door.heartbeat_every : null, 10, 60, 30);
  // Ready's poll period: the record's "poll_every" clamped to 2..15 s (4 missing).
  const readyPollMs = (ready) => 1000 * clamp(isObj(ready) ? ready.poll_every : null, 2, 15, 4);

  // The first character of a name, upper case, or "?".
  const initial = (name) => {
    const t = [...str(name).trim()];
    return t.length ? t[0].toUpperCase() : '?';
  };
  // Only pictures carried inline are shown; any other address is never loaded.
  const safePicture = (url) => (typeof url === 'string' && url.startsWith('data:image/') ? url : '');

  const mmss = (ms) => {
    const s = Math.max(0, Math.floor(ms / 1000));
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  };

  // The knocks that still wait at `nowMs`; a knock whose answer time has passed is dropped.
  function liveKnocks(knocks, nowMs) {
    return list(knocks).filter((k) => {
      if (!isObj(k) || k.id == null) return false;
      const t = Date.parse(str(k.expires_at));
      return !Number.isFinite(t) || t > nowMs;
    });
  }

  // The Ready record after an answer: a wait that turns "off" counts as "expired".
  function nextReady(prev, rec) {
    if (!isObj(rec)) return null;
    if (rec.state === 'off' && isObj(prev) && prev.state === 'waiting') return { ...rec, state: 'expired' };
    return rec;
  }

  const doorsOpenLine = (n) => {
    const c = Math.max(0, Math.floor(Number(n)) || 0);
    if (!c) return '';
    return c === 1 ? '1 zozi vovi fits you right now.' : `${c >= 9 ? '9+' : c} zozi vovis fit you right now.`;
  };

  // The notice when Ready connects: who, and up to two roles and two genres.
  function partnerNotice(partner) {
    const p = isObj(partner) ? partner : {};
    const who = str(p.name || p.handle) || 'someone new';
    const roles = list(p.roles).slice(0, 2).map(str).join(', ');
    const genres = list(p.genres).slice(0, 2).map(str).join(', ');
    const parts = [roles, genres].filter(Boolean).join(' - ');
    return { title: `You're with ${who}`, body: parts || 'Say hi - your camera is off until you turn it on.' };
  }

  // A basis-point share as a percent text: two decimals only when needed.
  const percentText = (bp) => {
    const n = Number(bp);
    if (!Number.isFinite(n)) return '-';
    const p = n / 100;
    return `${Number.isInteger(p) ? p : p.toFixed(2)}%`;
  };

  const hoursLine = (h) => {
    const n = clamp(h, 1, 8, 3);
    return `Closes by itself after ${n} hour${n === 1 ? '' : 's'}, or if this app is offline for 2 minutes.`;
  };

  const firstName = (name) => str(name).trim().split(/\s+/)[0] || 'them';

  // ---------------------------------------------------------------------------------
  // The page

  function start(root) {
    const A = root.QVApp;
    const D = root.QVDoor;
    if (!A || !D || !root.QVShell || !root.QVDialog) return;
    const document = root.document;
    const { attr, setMarkup } = root.QVDom;
    const { invoke, esc, nice, toast, openModal, closeModal } = A;
    const $ = (id) => document.getElementById(id);
    const now = () => Date.now();
    const api = (op, args) => invoke('door_api', args === undefined ? { op } : { op, args });
    const code = (r) => (isObj(r) && isObj(r.body) && typeof r.body.error === 'string' ? r.body.error : '');
    const st = (r) => (isObj(r) ? Number(r.status) : 0);
    const wordsOf = (r) => D.words(st(r), isObj(r) ? r.body : null);
    const store = A.store;
    const key = (k) => A.acctKey(k);

    // --- QVConfirm --------------------------------------------------------------------

    // Made for each question and removed once answered; a second question answers the
    // first with false.
    let cfOpen = null;  // {el, resolve}
    function finishConfirm(yes) {
      const c = cfOpen;
      if (!c) return;
      cfOpen = null;
      closeModal(c.el);
      c.el.remove();
      c.resolve(yes);
    }
    root.QVConfirm = (title, body, label) => new Promise((resolve) => {
      finishConfirm(false);
      const el = document.createElement('div');
      el.id = 'od-confirm';
      el.className = 'modal';
      el.setAttribute('role', 'alertdialog');
      el.setAttribute('aria-modal', 'true');
      el.setAttribute('aria-labelledby', 'od-confirm-h');
      el.innerHTML = `<div class="dialog"><h2 id="od-confirm-h" class="dialog-title">${esc(title)}</h2><p id="od-confirm-b">${esc(body)}</p>` +
        '<div class="dialog-buttons"><button id="od-confirm-no" type="button" class="btn" data-od="no">Cancel</button>' +
        `<button id="od-confirm-yes" type="button" class="btn primary" data-od="yes">${esc(str(label) || 'OK')}</button></div></div>`;
      el.addEventListener('click', (e) => {
        if (e.target === el || e.target.closest('#od-confirm-no')) finishConfirm(false);
        else if (e.target.closest('#od-confirm-yes')) finishConfirm(true);
      });
      el.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); e.preventDefault(); finishConfirm(false); } });
      ($('app') || document.body).appendChild(el);
      cfOpen = { el, resolve };
      openModal(el, el.querySelector('#od-confirm-yes'));
    });

    // --- State ------------------------------------------------------------------------

    const S = {
      enabled: false, checkedAt: 0, profile: null, choices: null, searchRead: false,
      door: null, knocks: [], tab: 'ready', sub: '', open: false,
      ready: null, readyErr: '', readyAt: 0, readyEdit: false,
      doors: [], tiers: null, total: 0, relax: [], readyWaiting: 0, listErr: '', searchStart: 0, revealShown: 0, loaded: false,
      myKnock: null, shownKnock: null, confirmSkip: '', fading: '',
      ticks: { adult: false, rules: false }, entLangs: null, entDaws: null, entErr: '', rulesNote: '',
      form: null, formErr: '', busy: false, langKept: false,
      search: { seeking: [], anyLanguage: true, sameDaw: false, genres: [], onlyGenres: false, mode: '', bpm: '' },
      receiptSid: '', receipt: null, receiptErr: '', split: null,
      tempo: null,
    };
    const T = { hb: 0, knocks: 0, ready: 0, doors: 0, reveal: 0, myKnock: 0, countdown: 0 };
    const stop = (k) => { clearTimeout(T[k]); clearInterval(T[k]); T[k] = 0; };

    const choices = (k) => D.choiceList(S.choices, k);
    // A list of choices the service sent none for says so, with a way to ask again, rather
    // than leave an empty field.
    const chipsOr = (kind, html) => html || `<p class="caption warn-line">The list of ${kind} did not come from ${esc(SITE)}. <button type="button" class="link" data-od="choices-again">Load it again</button></p>`;
    const idOf = (c) => str(c.id || c.slug || c.code);
    const nameOf = (k, id) => D.slugName(S.choices, k, id);
    const profile = () => (isObj(S.profile) ? S.profile : {});

    // --- Elements ---------------------------------------------------------------------

    const nav = document.querySelector('#v-lobby .lb-nav');
    const sep = document.createElement('div');
    sep.id = 'od-nav-sep';
    sep.className = 'od-nav-sep';
    sep.hidden = true;
    const item = document.createElement('button');
    item.id = 'od-nav';
    item.type = 'button';
    item.className = 'nav-item od-nav';
    item.hidden = true;
    item.innerHTML = '<span>Zozi Vovi</span><span class="od-nav-marks"><span id="od-dot" class="od-dot" hidden><span class="sr">Your door is open</span></span>' +
      '<span id="od-badge" class="count"></span></span>';
    if (nav) { nav.appendChild(sep); nav.appendChild(item); }

    const pane = document.createElement('div');
    pane.id = 'od-pane';
    pane.className = 'od-pane';
    pane.hidden = true;
    pane.innerHTML = '<header class="od-head"><div class="od-title-row"><h2 id="od-title" class="title2"></h2><span id="od-adult" class="caption"></span></div>' +
      '<div id="od-tabs" class="pp-tabs od-tabs" role="tablist"></div></header>' +
      '<div class="od-grid"><div id="od-body" class="od-body"></div><aside id="od-side" class="od-side"></aside></div>';
    const lists = $('lb-lists');
    if (lists && lists.parentNode) lists.parentNode.insertBefore(pane, lists.nextSibling);

    const kd = root.QVDialog.modal(document, 'od-knock', 'od-knock-h',
      '<div class="dialog od-knock"><h2 id="od-knock-h" class="dialog-title">Someone knocked <span id="od-knock-left" class="caption num"></span></h2>' +
      '<div id="od-knock-body"></div><div class="dialog-buttons">' +
      '<button type="button" class="btn ghost" data-kn="skip" title="Never see each other in Zozi Vovi again">Skip</button>' +
      '<button type="button" class="btn ghost" data-kn="report">Report</button>' +
      '<button type="button" class="btn" data-kn="decline">Decline</button>' +
      '<button type="button" class="btn primary" data-kn="accept">Accept and join</button></div><p id="od-knock-more" class="caption"></p></div>');

    // --- Drawing helpers --------------------------------------------------------------

    function avatar(f, cls) {
      const pic = safePicture(f.avatar);
      return `<span class="av${cls ? ` ${cls}` : ''}">${pic ? `<img src="${esc(pic)}" alt="">` : esc(initial(f.name))}</span>`;
    }
    const chip = (group, id, label, on, extra = '') =>
      `<button type="button" class="od-chip${on ? ' on' : ''}" aria-pressed="${on}" data-chip="${esc(group)}" data-v="${esc(id)}"${extra}>${esc(label)}</button>`;
    const radio = (name, value, label, on) =>
      `<label class="od-radio"><input type="radio" name="${esc(name)}" data-radio="${esc(name)}" value="${esc(value)}"${on ? ' checked' : ''}> ${esc(label)}</label>`;
    const options = (items, sel, blank) => (blank ? `<option value="">${esc(blank)}</option>` : '') +
      items.map(([v, l]) => `<option value="${esc(v)}"${v === sel ? ' selected' : ''}>${esc(l)}</option>`).join('');
    const lastLine = () => {
      const last = store.json('qv.od.last', null);
      if (!isObj(last) || typeof last.sid !== 'string' || !last.sid) return '';
      return `<p class="caption od-last">Your last Zozi Vovi session: <button type="button" class="link" data-od="receipt" data-sid="${esc(last.sid)}">see the receipt</button></p>`;
    };

    function facts(item) { return D.cardFacts(item, profile(), S.choices); }

    function cardPreview(f) {
      const lines = [];
      lines.push(`<div class="od-card-who">${avatar(f, 'large')}<div><b class="od-name">${esc(f.name)}</b>${f.handle ? ` <span class="caption">@${esc(f.handle)}</span>` : ''}${f.verified ? ' <span class="chip good">Verified</span>' : ''}</div></div>`);
      lines.push(`<p>${esc(f.role)}${f.seeking ? ` looking for ${esc(f.seeking)}` : ''}${f.mode ? ` · ${esc(f.mode)}` : ''}</p>`);
      if (f.note) lines.push(`<p class="od-note">"${esc(f.note)}"</p>`);
      const fact = (k, v) => (v ? `<div class="od-fact"><span class="caption">${esc(k)}</span> <span>${esc(v)}</span></div>` : '');
      lines.push(fact('In common', (f.common.length ? f.common : f.languages).join(', ')));
      lines.push(fact('DAW', [f.daws.join(', '), f.dawNote].filter(Boolean).join(' - ')));
      lines.push(fact('Genre', [f.genres.join(', '), f.genreNote].filter(Boolean).join(' - ')));
      lines.push(fact('BPM', f.tempo));
      lines.push(fact('Time', f.zone));
      return lines.join('');
    }

    // --- Navigation item and pane -----------------------------------------------------

    function drawNav() {
      item.hidden = sep.hidden = !S.enabled;
      const lit = !!S.door || (isObj(S.ready) && S.ready.state === 'waiting');
      $('od-dot').hidden = !lit;
      const n = S.knocks.length;
      $('od-badge').textContent = n ? String(n) : '';
      item.setAttribute('aria-current', S.open ? 'page' : 'false');
      if (!S.open) item.removeAttribute('aria-current');
    }

    // The lobby marks its own current item whenever it redraws; while the pane shows,
    // its item wins.
    const markCurrent = () => {
      if (!S.open) return;
      for (const b of document.querySelectorAll('#v-lobby .nav-item')) {
        attr(b, 'aria-current', b === item ? 'page' : false);
      }
    };
    if (nav) new MutationObserver(markCurrent).observe(nav, { subtree: true, attributes: true, attributeFilter: ['aria-current'] });
    function openPane(tab, sub) {
      if (!S.enabled) return;
      S.open = true;
      if (tab) S.tab = tab;
      if (sub !== undefined) S.sub = sub;
      markCurrent();
      if (lists) lists.hidden = true;
      pane.hidden = false;
      if (!S.profile) probe(true);
      if (S.tab === 'doors' && !S.sub) newSearch();
      draw();
    }
    function closePane() {
      if (!S.open) return;
      S.open = false;
      pane.hidden = true;
      if (lists) lists.hidden = false;
      stop('doors');
      stop('reveal');
      drawNav();
      A.reloadSessions(true);
    }

    item.addEventListener('click', () => openPane());
    document.addEventListener('click', (e) => {
      const other = e.target.closest && e.target.closest('#v-lobby .nav-item, #lb-new');
      if (other && other !== item) closePane();
    });

    // --- Availability -----------------------------------------------------------------

    async function probe(force) {
      if (!force && now() - S.checkedAt < PROBE_MS) return;
      S.checkedAt = now();
      let r;
      try { r = await api('profile', { choices: true }); } catch { return; }
      if (D.featureOff(st(r), r.body)) {
        S.enabled = false;
        closePane();
        drawNav();
        return;
      }
      if (st(r) === 200 && isObj(r.body)) {
        const p = isObj(r.body.profile) ? r.body.profile : r.body;
        S.profile = p;
        S.choices = isObj(r.body.choices) ? r.body.choices : isObj(p.choices) ? p.choices : S.choices;
        if (!S.searchRead) {
          S.searchRead = true;
          const saved = store.json(key('qv.od.search'), null);
          if (isObj(saved)) for (const k of ['anyLanguage', 'sameDaw', 'onlyGenres']) if (typeof saved[k] === 'boolean') S.search[k] = saved[k];
        }
        S.enabled = true;
        drawNav();
        loadDoor();
        draw();
        return;
      }
      if (st(r) === 403 || st(r) === 429) { S.enabled = true; drawNav(); }
    }
    const recheck = (r) => { if (code(r) === 'not_eligible') probe(true); };

    // --- Own door ---------------------------------------------------------------------

    async function loadDoor() {
      let r;
      try { r = await api('door'); } catch { return; }
      if (st(r) === 200 && isObj(r.body)) applyDoor(r.body.door, r.body.knocks);
    }

    function applyDoor(door, knocks) {
      const was = S.door;
      S.door = isObj(door) && door.state === 'open' ? door : null;
      if (knocks !== undefined) S.knocks = liveKnocks(knocks, now());
      if (!S.door) S.knocks = [];
      if (S.door && !(isObj(S.ready) && S.ready.state === 'waiting') && !S.sub) S.tab = 'door';
      if (was && !S.door) toast('info', 'Your door is closed', 'It ran out of time, a knock was accepted, or this app was offline for 2 minutes.');
      armDoorTimers();
      drawKnock();
      drawNav();
      draw();
    }

    function armDoorTimers() {
      stop('hb');
      stop('knocks');
      if (!S.door) return;
      T.hb = setTimeout(heartbeat, heartbeatMs(S.door));
      T.knocks = setTimeout(pollKnocks, KNOCKS_MS);
    }
    async function heartbeat() {
      T.hb = 0;
      let r = null;
      try { r = await api('heartbeat'); } catch { /* re-armed below */ }
      if (r && st(r) === 200 && isObj(r.body)) { applyDoor(r.body.door, r.body.knocks); return; }
      if (S.door && !T.hb) T.hb = setTimeout(heartbeat, heartbeatMs(S.door));
    }
    async function pollKnocks() {
      T.knocks = 0;
      try {
        const r = await api('knocks');
        if (S.door && st(r) === 200 && isObj(r.body)) {
          S.knocks = liveKnocks(r.body.knocks, now());
          drawKnock();
          drawNav();
          if (S.open && S.tab === 'door') draw();
        }
      } catch { /* next round */ }
      if (S.door && !T.knocks) T.knocks = setTimeout(pollKnocks, KNOCKS_MS);
    }

    async function openDoor(ready) {
      const f = S.form;
      const problem = D.cardProblem(f);
      if (problem) { S.formErr = problem; draw(); return; }
      store.set(key('qv.od.card'), JSON.stringify(D.formSnapshot(f)));
      if (ready) { pressReady(); return; }
      S.busy = true;
      S.formErr = '';
      draw();
      let r;
      const wasOpen = !!S.door;
      try { r = await api('door_open', D.cardBody(f)); } catch (e) {
        S.busy = false;
        S.formErr = nice(e);
        draw();
        // A failure can be an answer that came too late: the service may have opened the
        // door after all. Read it again, so an open door is never shown as closed.
        if (!wasOpen) {
          await loadDoor();
          if (S.door) { S.formErr = ''; S.sub = ''; S.tab = 'door'; draw(); }
        }
        return;
      }
      S.busy = false;
      if (st(r) === 200 || st(r) === 201) {
        S.sub = '';
        stopReady(false);
        const opened = isObj(r.body) && r.body.opened;
        applyDoor(isObj(r.body) ? r.body.door : null, isObj(r.body) ? r.body.knocks : []);
        S.tab = 'door';
        toast('ok', opened ? 'Your door is open' : 'Your card is updated', 'People it fits can knock now. Keep Quorvel Session running.');
        draw();
        return;
      }
      S.formErr = wordsOf(r);
      recheck(r);
      draw();
    }
    async function closeDoor() {
      try { await api('door_close'); } catch { /* closed here either way */ }
      S.door = null;
      S.knocks = [];
      armDoorTimers();
      drawKnock();
      drawNav();
      draw();
    }

    // --- Card form --------------------------------------------------------------------

    function formDefaults() {
      const p = profile();
      const roles = list(p.roles).map(str);
      const base = {
        my_role: roles[0] || '', seeking: [], mode: 'write', genres: list(p.genres).map(str).slice(0, 3), onlyGenres: false,
        languages: list(p.languages).map(str), anyLanguage: true, daws: list(p.daws).map(str), sameDaw: false,
        bpm: Number.isFinite(S.tempo) ? String(Math.round(S.tempo)) : '', key: '', note: '', hours: '3',
      };
      if (S.door && isObj(S.door.card)) {
        const c = S.door.card;
        return {
          ...base, my_role: str(c.my_role) || base.my_role, seeking: list(c.seeking).map(str), mode: str(c.mode) || 'write',
          genres: list(c.genres).map(str), languages: list(c.languages).length ? list(c.languages).map(str) : base.languages,
          daws: list(c.daws).map(str), bpm: c.bpm != null ? str(c.bpm) : base.bpm, key: str(c.key), note: str(c.note),
          hours: c.hours != null ? str(c.hours) : '3',
          anyLanguage: !(isObj(c.locks) && c.locks.languages), sameDaw: !!(isObj(c.locks) && c.locks.daws), onlyGenres: !!(isObj(c.locks) && c.locks.genres),
        };
      }
      return { ...base, ...D.formRestore(store.json(key('qv.od.card'), null), p) };
    }
    const form = () => { if (!S.form) S.form = formDefaults(); return S.form; };

    function cardFormHtml(forReady) {
      const f = form();
      const roles = choices('roles').map((c) => [idOf(c), str(c.name || c.label || idOf(c))]);
      const myRoles = list(profile().roles).map((r) => [str(r), nameOf('roles', r)]);
      const modes = choices('modes').length ? choices('modes').filter((c) => idOf(c) !== 'feedback').map((c) => [idOf(c), D.modeLabel(S.choices, idOf(c))])
        : Object.entries(D.MODE_LABEL);
      const title = forReady ? 'Your card for Ready' : S.door ? 'Edit your card' : 'Open your door';
      let h = `<h3 class="title3">${esc(title)}</h3><div class="od-form">`;
      h += `<label class="field"><span>I am</span><select data-f="my_role">${options(myRoles.length ? myRoles : roles, f.my_role, 'Pick who you are')}</select></label>`;
      h += `<div class="field"><span>Looking for (up to 3)</span><div class="od-chips">${chipsOr('roles', roles.map(([id, l]) => chip('seeking', id, l, f.seeking.includes(id))).join(''))}</div></div>`;
      h += `<label class="field"><span>Mode</span><select data-f="mode">${options(modes, f.mode === 'feedback' ? 'mix' : f.mode || 'write')}</select></label>`;
      h += `<div class="field"><span>Genres (up to 3)</span><div class="od-chips">${chipsOr('genres', choices('genres').map((c) => chip('genres', idOf(c), str(c.name || idOf(c)), f.genres.includes(idOf(c)))).join(''))}</div>
        <div class="od-radios">${radio('onlyGenres', '1', 'Only these', f.onlyGenres)}${radio('onlyGenres', '0', 'Any genre is fine', !f.onlyGenres)}</div></div>`;
      const myLangs = list(profile().languages).map(str);
      h += `<div class="field"><span>Languages</span><div class="od-radios">${radio('anyLanguage', '1', 'Any language is fine', f.anyLanguage)}${radio('anyLanguage', '0', 'Only these languages', !f.anyLanguage)}</div>`;
      if (!f.anyLanguage) h += `<div class="od-chips">${myLangs.map((l) => chip('languages', l, D.langName(S.choices, l), f.languages.includes(l))).join('')}</div>`;
      if (S.langKept) h += '<p class="caption warn-line">Keep at least one language, or choose Any language is fine.</p>';
      h += '</div>';
      const myDaws = list(profile().daws).map(str);
      h += `<div class="field"><span>DAW</span><div class="od-radios">${radio('sameDaw', '0', 'Any DAW is fine', !f.sameDaw)}${radio('sameDaw', '1', 'Only these DAWs', f.sameDaw)}</div>`;
      if (f.sameDaw) {
        h += `<div class="od-chips">${(myDaws.length ? myDaws : choices('daws').map(idOf)).map((d) => chip('daws', d, nameOf('daws', d), f.daws.includes(d))).join('')}</div>`;
        if (!f.daws.length) h += '<p class="caption">Tick a DAW to keep only these.</p>';
      }
      h += '</div>';
      h += `<div class="od-row"><label class="field"><span>BPM</span><input data-f="bpm" id="od-f-bpm" inputmode="numeric" maxlength="3" value="${esc(f.bpm)}"></label>`;
      const keys = choices('keys').map((c) => [idOf(c), str(c.name || idOf(c))]);
      h += `<label class="field"><span>Key</span>${keys.length ? `<select data-f="key">${options(keys, f.key, 'Any')}</select>` : `<input data-f="key" id="od-f-key" maxlength="12" value="${esc(f.key)}">`}</label></div>`;
      if (Number.isFinite(S.tempo)) h += '<p class="caption">BPM comes from your DAW.</p>';
      h += `<label class="field"><span>Note <span id="od-note-n" class="caption num">${[...str(f.note)].length}/80</span></span><input data-f="note" id="od-f-note" maxlength="80" value="${esc(f.note)}"></label>`;
      if (!forReady) {
        h += `<label class="field"><span>Open for</span><select data-f="hours">${options(['1', '2', '3', '4', '6', '8'].map((x) => [x, `${x} hour${x === '1' ? '' : 's'}`]), str(f.hours))}</select></label>`;
        h += `<p class="caption">${esc(hoursLine(f.hours))}</p>`;
      }
      h += '</div>';
      if (S.formErr) h += `<p class="caption warn-line" role="alert">${esc(S.formErr)}</p>`;
      h += '<div class="od-acts">';
      if (forReady) h += '<button type="button" class="btn" data-od="edit-cancel">Back</button><button type="button" class="btn primary" data-od="ready">Ready</button>';
      else {
        if (S.door) h += '<button type="button" class="btn" data-od="edit-cancel">Cancel</button>';
        h += `<button type="button" class="btn primary" data-od="open-door"${S.busy ? ' disabled' : ''}>${S.busy ? 'Saving...' : S.door ? 'Save card' : 'Open my door'}</button>`;
      }
      h += `</div>${lastLine()}`;
      return h;
    }

    const cardSide = () => `<h3 class="head">Your card</h3><div class="card od-preview">${cardPreview(ownCardFacts())}</div><p class="caption">Only people your card fits see it. Your email, location and who you skipped are never shown.</p>`;
    const showsCardForm = () => S.open && S.sub !== 'receipt' && S.tab === 'door' && (!S.door || S.sub === 'form') && S.profile && D.entrance(S.profile).ok;

    function ownCardFacts() {
      const f = form();
      const p = profile();
      const card = D.cardBody(f);
      return facts({ member: { name: p.name, handle: p.handle, avatar: p.avatar, roles: p.roles, verified: p.verified }, card });
    }

    // --- Ready ------------------------------------------------------------------------

    async function pressReady() {
      const f = form();
      const problem = D.cardProblem(f);
      if (problem) { S.readyErr = problem; draw(); return; }
      store.set(key('qv.od.card'), JSON.stringify(D.formSnapshot(f)));
      S.readyErr = '';
      S.readyEdit = false;
      S.sub = '';
      S.tab = 'ready';
      let r;
      try { r = await api('ready_on', D.readyBody(f)); } catch (e) { S.readyErr = nice(e); draw(); return; }
      if (st(r) === 200) {
        S.door = null;
        S.knocks = [];
        armDoorTimers();
        drawKnock();
        S.readyAt = now();
      }
      applyReady(r);
    }

    function applyReady(r) {
      stop('ready');
      if (st(r) !== 200 || !isObj(r.body)) {
        S.readyErr = wordsOf(r);
        S.ready = null;
        recheck(r);
        drawNav();
        draw();
        return;
      }
      S.readyErr = '';
      S.ready = nextReady(S.ready, r.body.ready);
      const rec = S.ready;
      if (rec && rec.state === 'connected' && rec.session) {
        chime();
        const n = partnerNotice(rec.partner);
        toast('ok', n.title, n.body, { ms: 7000 });
        const sid = isObj(rec.session) ? str(rec.session.sid) : str(rec.session);
        const title = isObj(rec.session) ? str(rec.session.title) : '';
        S.ready = null;
        enterRoom(sid, title, true);
      } else if (rec && rec.state === 'waiting') {
        T.ready = setTimeout(pollReady, readyPollMs(rec));
      }
      drawNav();
      draw();
    }
    async function pollReady() {
      T.ready = 0;
      try { applyReady(await api('ready')); } catch { if (S.ready && S.ready.state === 'waiting') T.ready = setTimeout(pollReady, readyPollMs(S.ready)); }
    }
    function stopReady(tell) {
      const waiting = isObj(S.ready) && S.ready.state === 'waiting';
      stop('ready');
      S.ready = null;
      if (tell && waiting) api('ready_off').catch(() => {});
      drawNav();
    }

    function readyHtml() {
      const r = S.ready;
      const f = form();
      let h = '';
      if (S.readyEdit) return cardFormHtml(true);
      if (r && r.state === 'waiting') {
        h += `<h3 class="title3">Looking for someone <span class="num" id="od-ready-clock">${mmss(now() - S.readyAt)}</span></h3>`;
        h += `<p>${esc(D.readyLine(r))}. When someone fits, you are connected at once - keep Quorvel Session running.</p>`;
        h += "<p class=\"caption\">Neither of you sees the other's name or photo until you are connected. You join with your camera off - turn it on when you want. Their camera stays hidden until you tap Show video.</p>";
        const open = doorsOpenLine(r.doors_open);
        if (open) h += `<p>${esc(open)} Its owner chooses who comes in. <button type="button" class="link" data-od="tab" data-tab="doors">See doors that fit me</button></p>`;
        h += `<div class="od-acts"><button type="button" class="btn" data-od="ready-stop">Stop</button></div><p class="caption">${esc(D.roundsLine(r.rounds_left))}</p>`;
        return h;
      }
      h += '<h3 class="title3">Press Ready, meet someone who fits</h3><p>We connect you with someone whose card fits yours both ways - role, language, DAW and genre - and who pressed Ready too.</p>';
      if (r && ['ended', 'paused', 'expired'].includes(r.state)) h += `<p class="caption warn-line">${esc(D.readyLine(r))}</p>`;
      const langs = f.anyLanguage ? 'Any language' : f.languages.map((l) => D.langName(S.choices, l)).join(', ');
      h += `<div class="card od-short"><p><b>${esc(nameOf('roles', f.my_role) || 'Pick who you are')}</b> looking for ${esc(f.seeking.map((x) => nameOf('roles', x)).join(', ') || '...')}</p>
        <p class="caption">${esc(D.modeLabel(S.choices, f.mode))} · ${esc(langs)} · ${esc(f.genres.map((x) => nameOf('genres', x)).join(', ') || 'Any genre')}</p>
        <button type="button" class="link" data-od="ready-edit">Edit the whole card</button></div>`;
      if (S.readyErr) h += `<p class="caption warn-line" role="alert">${esc(S.readyErr)}</p>`;
      h += `<div class="od-acts"><button type="button" class="btn primary" data-od="ready">Ready</button></div>
        <p class="caption">${S.door ? 'Pressing Ready closes your zozi vovi.' : 'Up to 30 people an hour.'}</p>${lastLine()}`;
      return h;
    }
    const readySide = () => `<h3 class="head">How Ready works</h3><ul class="od-list">${[
      'Exact matches first. While you wait, the search widens a step every 10 seconds.',
      "Next ends the session and finds someone else. You two aren't connected again for 24 hours.",
      'Skip is for good: you never meet in Zozi Vovi again.',
      'Several quick Nexts in a row pause Ready for 10 minutes.',
      'You join with your camera off. Their camera shows only when you tap Show video.',
      'Screen sharing and control open only once you both add each other as contacts.',
    ].map((t) => `<li>${esc(t)}</li>`).join('')}</ul>`;

    // --- Doors that fit me ------------------------------------------------------------

    const elapsedS = () => (now() - S.searchStart) / 1000;
    function newSearch() {
      S.searchStart = now();
      S.revealShown = D.revealed(0).length;
      S.confirmSkip = '';
      loadDoors();
      stop('reveal');
      T.reveal = setInterval(() => {
        if (!S.open || S.tab !== 'doors' || S.sub) { stop('reveal'); return; }
        const n = D.revealed(elapsedS()).length;
        if (n !== S.revealShown) { S.revealShown = n; draw(); return; }
        const w = $('od-widen');
        if (w) w.textContent = D.widenLine(S.doors, elapsedS());
      }, 1000);
    }
    function searchQuery() {
      const q = D.doorsQuery({ ...S.search, my_role: form().my_role });
      return q;
    }
    async function loadDoors() {
      stop('doors');
      if (!S.open || S.tab !== 'doors' || S.sub) return;
      T.doors = setTimeout(loadDoors, DOORS_MS);
      let r;
      try { r = await api('doors', searchQuery()); } catch (e) { S.listErr = nice(e); draw(); return; }
      if (st(r) === 200 && isObj(r.body)) {
        const b = r.body;
        S.doors = list(b.doors).filter((d) => isObj(d) && d.id != null);
        S.tiers = b.tiers;
        S.total = Number.isFinite(Number(b.total)) && b.total != null ? Number(b.total) : S.doors.length;
        S.relax = list(b.relax);
        S.readyWaiting = b.ready_waiting;
        S.listErr = '';
      } else {
        S.listErr = wordsOf(r);
        recheck(r);
      }
      S.loaded = true;
      draw();
    }

    function doorHtml(d) {
      const f = facts(d);
      const id = str(d.id);
      const mine = S.myKnock && str(S.myKnock.door) === id;
      const waitingElsewhere = S.myKnock && !mine;
      let acts = '';
      if (S.confirmSkip === id) {
        acts = `<span class="caption">Skip ${esc(firstName(f.name))} for good? You won't see each other here again.</span>
          <button type="button" class="btn small danger" data-od="skip-yes" data-id="${esc(id)}">Skip</button>
          <button type="button" class="btn small" data-od="skip-no">Cancel</button>`;
      } else if (mine) {
        acts = `<span class="caption">Waiting for ${esc(firstName(f.name))}</span><button type="button" class="btn small" data-od="withdraw" data-id="${esc(id)}">Withdraw</button>`;
      } else {
        acts = `<button type="button" class="btn small primary" data-od="knock" data-id="${esc(id)}"${waitingElsewhere ? ' disabled title="You can wait at one door at a time"' : ''}>Knock</button>
          <button type="button" class="btn small ghost" data-od="skip" data-id="${esc(id)}">Skip</button>
          <button type="button" class="btn small ghost" data-od="report" data-id="${esc(id)}">Report</button>`;
      }
      return `<article class="card od-door${S.fading === id ? ' fading' : ''}" data-door="${esc(id)}">${cardPreview(f)}<div class="od-acts">${acts}</div></article>`;
    }

    function doorsHtml() {
      let h = `<h3 class="title3" id="od-doors-count">${esc(D.countLine(S.total))}</h3>`;
      if (S.listErr) h += `<p class="caption warn-line" role="alert">${esc(S.listErr)}</p>`;
      const groups = D.groupDoors(S.doors, elapsedS());
      if (!S.doors.length && S.loaded) {
        const info = D.emptyInfo({ relax: S.relax, ready_waiting: S.readyWaiting });
        h += `<div class="od-empty">${info.lines.map((l) => `<p>${esc(l)}</p>`).join('')}<div class="od-acts">`;
        if (info.waiting) h += '<button type="button" class="btn primary" data-od="search-ready">Press Ready</button>';
        for (const rx of info.relax) h += `<button type="button" class="btn" data-od="relax" data-v="${esc(rx)}">${esc(D.RELAX_WORDS[rx])}</button>`;
        if (!info.waiting && !info.relax.length) h += '<button type="button" class="btn" data-od="tab" data-tab="door">Open my door</button><button type="button" class="btn primary" data-od="tab" data-tab="ready">Ready</button>';
        h += '</div></div>';
      }
      let prev = null;
      for (const g of groups) {
        if (prev) {
          const pw = D.TIERS.find((t) => t.tier === prev.tier).words;
          const nw = D.TIERS.find((t) => t.tier === g.tier).words;
          h += `<p class="caption od-between">That's every ${esc(pw)}. Wider: ${esc(nw)}</p>`;
        }
        h += `<section class="od-group" data-tier="${esc(g.tier)}"><h4 class="head">${esc(g.label)} <span class="caption">${esc(g.sub)}</span></h4>${g.doors.map(doorHtml).join('')}</section>`;
        prev = g;
      }
      h += `<p class="caption" id="od-widen">${esc(D.widenLine(S.doors, elapsedS()))}</p>`;
      return h;
    }

    function searchSide() {
      const s = S.search;
      const roles = choices('roles');
      let h = '<h3 class="head">Search</h3>';
      h += `<div class="field"><span>Who</span><div class="od-chips">${chip('s-seeking', '', 'Any', !s.seeking.length)}${roles.map((c) => chip('s-seeking', idOf(c), str(c.name || idOf(c)), s.seeking.includes(idOf(c)))).join('')}</div></div>`;
      h += `<div class="field"><span>Languages</span><div class="od-radios">${radio('s-anyLanguage', '1', 'Any is fine', s.anyLanguage)}${radio('s-anyLanguage', '0', 'Only these', !s.anyLanguage)}</div></div>`;
      h += `<div class="field"><span>DAW</span><div class="od-radios">${radio('s-sameDaw', '1', 'Same only', s.sameDaw)}${radio('s-sameDaw', '0', 'Any is fine', !s.sameDaw)}</div></div>`;
      h += `<div class="field"><span>Genres</span><div class="od-chips">${choices('genres').map((c) => chip('s-genres', idOf(c), str(c.name || idOf(c)), s.genres.includes(idOf(c)))).join('')}</div>
        <div class="od-radios">${radio('s-onlyGenres', '1', 'Only these', s.onlyGenres)}${radio('s-onlyGenres', '0', 'Near is fine', !s.onlyGenres)}</div></div>`;
      const modes = Object.entries(D.MODE_LABEL);
      h += `<label class="field"><span>Mode</span><select data-s="mode">${options(modes, s.mode, 'Any mode')}</select></label>`;
      h += `<label class="field"><span>BPM</span><input data-s="bpm" id="od-s-bpm" inputmode="numeric" maxlength="3" value="${esc(s.bpm)}"></label>`;
      h += `<p class="caption">You can wait on one door at a time. A knock waits ${KNOCK_WAIT_MIN} minutes.</p>`;
      h += '<button type="button" class="btn" data-od="search-ready">Press Ready</button>';
      return h;
    }
    function searchChanged() {
      store.set(key('qv.od.search'), JSON.stringify({ anyLanguage: S.search.anyLanguage, sameDaw: S.search.sameDaw, onlyGenres: S.search.onlyGenres }));
      newSearch();
      draw();
    }

    async function knock(id) {
      const door = S.doors.find((d) => str(d.id) === id);
      let r;
      try { r = await api('knock', { id }); } catch { toast('bad', "The knock didn't go out"); return; }
      if ((st(r) === 200 || st(r) === 201) && isObj(r.body)) {
        const k = isObj(r.body.knock) ? r.body.knock : {};
        S.myKnock = { id: str(k.id), door: str(k.door || id), state: str(k.state || 'waiting'), session: k.session || null };
        pollMyKnockSoon();
        toast('info', 'You knocked', 'It waits 5 minutes for an answer. You can keep browsing.');
      } else {
        toast('bad', wordsOf(r));
        if (code(r) === 'no_such_door' && door) S.doors = S.doors.filter((d) => d !== door);
        recheck(r);
      }
      draw();
    }
    function pollMyKnockSoon() {
      stop('myKnock');
      if (S.myKnock) T.myKnock = setTimeout(pollMyKnock, MY_KNOCK_MS);
    }
    async function pollMyKnock() {
      T.myKnock = 0;
      if (!S.myKnock) return;
      let r = null;
      try { r = await api('my_knock'); } catch { /* keep waiting */ }
      if (r && st(r) === 200 && isObj(r.body)) {
        const k = r.body.knock;
        if (!isObj(k)) { S.myKnock = null; draw(); return; }
        if (k.state === 'accepted' && k.session) {
          S.myKnock = null;
          const sid = isObj(k.session) ? str(k.session.sid) : str(k.session);
          enterRoom(sid, isObj(k.session) ? str(k.session.title) : '', false);
          return;
        }
      }
      pollMyKnockSoon();
    }
    async function withdraw(id) {
      S.myKnock = null;
      stop('myKnock');
      draw();
      api('knock_withdraw', { id }).catch(() => {});
    }
    async function skipDoor(id) {
      S.confirmSkip = '';
      let r;
      try { r = await api('door_skip', { id }); } catch { toast('bad', 'Not skipped'); draw(); return; }
      if (st(r) !== 200 && code(r) !== 'no_such_door') { toast('bad', wordsOf(r)); draw(); return; }
      S.fading = id;
      draw();
      setTimeout(() => {
        S.doors = S.doors.filter((d) => str(d.id) !== id);
        S.total = Math.max(0, S.total - 1);
        S.fading = '';
        draw();
      }, 250);
    }

    // --- Incoming knocks --------------------------------------------------------------

    function drawKnock() {
      S.knocks = liveKnocks(S.knocks, now());
      const k = S.knocks[0] || null;
      if (!k) {
        S.shownKnock = null;
        stop('countdown');
        closeModal(kd);
        return;
      }
      const fresh = !S.shownKnock || str(S.shownKnock.id) !== str(k.id);
      S.shownKnock = k;
      const f = facts(k);
      const body = $('od-knock-body');
      body.innerHTML = `<div class="od-card-who">${avatar(f, 'large')}<div><b class="od-name">${esc(f.name)}</b>${f.handle ? ` <span class="caption">@${esc(f.handle)}</span>` : ''}${f.verified ? ' <span class="chip good">Verified</span>' : ''}
        <div class="caption">${esc(f.role)}${f.stamp != null ? ` · No. ${esc(f.stamp)}` : ''}</div></div></div>
        <p>${esc((f.common.length ? f.common : f.languages).join(', '))}</p><p class="caption">${esc([f.daws.join(', '), f.genres.join(', ')].filter(Boolean).join(' · '))}</p>
        <p class="caption">Accept starts a session for the two of you, with microphone and camera. Declining is quiet: ${esc(firstName(f.name))} only sees that the door is no longer available.</p>`;
      const more = S.knocks.length - 1;
      const nf = more > 0 ? facts(S.knocks[1]) : null;
      $('od-knock-more').textContent = more > 0 ? `${more} more waiting - next: ${nf.name}${nf.role ? `, ${nf.role}` : ''}` : '';
      tickKnock();
      if (kd.hidden) openModal(kd, kd.querySelector('[data-kn="accept"]'));
      if (fresh) {
        chime();
        if (document.hidden) invoke('notify_user', { title: 'Someone knocked on your door', body: `${f.name} - answer within 5 minutes.` }).catch(() => {});
      }
      if (!T.countdown) T.countdown = setInterval(tickKnock, 1000);
    }
    function tickKnock() {
      const k = S.shownKnock;
      if (!k) return;
      const t = Date.parse(str(k.expires_at));
      if (Number.isFinite(t) && t <= now()) { drawKnock(); drawNav(); return; }
      $('od-knock-left').textContent = Number.isFinite(t) ? D.answerLeft((t - now()) / 1000) : '';
    }
    kd.addEventListener('click', async (e) => {
      if (e.target === kd) return;
      const b = e.target.closest('[data-kn]');
      if (!b || !S.shownKnock) return;
      const k = S.shownKnock;
      const what = b.dataset.kn;
      if (what === 'report') {
        closeModal(kd);
        const f = facts(k);
        if (root.QVDoorRoom && typeof root.QVDoorRoom.openReport === 'function') {
          root.QVDoorRoom.openReport({ kind: 'knock', id: str(k.id), name: f.name, onDone: () => { S.knocks = S.knocks.filter((x) => str(x.id) !== str(k.id)); drawKnock(); drawNav(); draw(); } });
        }
        return;
      }
      const op = { accept: 'knock_accept', decline: 'knock_decline', skip: 'knock_skip' }[what];
      let r;
      try { r = await api(op, { id: str(k.id) }); } catch { toast('bad', "That didn't go through"); return; }
      S.knocks = S.knocks.filter((x) => str(x.id) !== str(k.id));
      if (st(r) !== 200) toast('bad', wordsOf(r));
      else if (what === 'accept' && isObj(r.body) && r.body.session) {
        const s = r.body.session;
        S.door = null;
        S.knocks = [];
        armDoorTimers();
        drawKnock();
        enterRoom(isObj(s) ? str(s.sid) : str(s), isObj(s) ? str(s.title) : '', false);
        return;
      }
      drawKnock();
      drawNav();
      draw();
    });
    kd.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); e.preventDefault(); } });

    // Two sine tones, 660 Hz then 880 Hz, 0.18 s apart.
    function chime() {
      const Ctx = root.AudioContext || root.webkitAudioContext;
      if (!Ctx) return;
      let ctx;
      try { ctx = new Ctx(); } catch { return; }
      [[660, 0], [880, 0.18]].forEach(([hz, at]) => {
        const o = ctx.createOscillator();
        const g = ctx.createGain();
        o.type = 'sine';
        o.frequency.value = hz;
        const t0 = ctx.currentTime + at;
        g.gain.setValueAtTime(0.0001, t0);
        g.gain.exponentialRampToValueAtTime(0.12, t0 + 0.02);
        g.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.35);
        o.connect(g).connect(ctx.destination);
        o.start(t0);
        o.stop(t0 + 0.4);
      });
      setTimeout(() => ctx.close().catch(() => {}), 1200);
    }

    // --- Rooms ------------------------------------------------------------------------

    async function enterRoom(sid, title, ready) {
      if (!sid) return;
      closePane();
      store.set('qv.od.last', JSON.stringify({ sid, title: title || 'Zozi Vovi', at: new Date().toISOString() }));
      try { await A.reloadSessions(true); } catch { /* the join goes on */ }
      const row = A.sessions().find((s) => s.sid === sid);
      const readyRoom = ready || D.isReadyRow(row);
      A.join(sid, title || (row && row.title) || 'Zozi Vovi', readyRoom ? { cameraOff: true } : {});
    }

    // --- Entrance ---------------------------------------------------------------------

    function entranceHtml(ent) {
      const p = profile();
      if (!S.entLangs) S.entLangs = list(p.languages).map(str).slice(0, 5);
      if (!S.entDaws) S.entDaws = list(p.daws).map(str).slice(0, 5);
      const ticks = { ...S.ticks, languages: S.entLangs, daws: S.entDaws };
      let h = '<h3 class="title3">Find someone to make music with tonight</h3><p>Open a door with what you are looking for, or knock on someone else\'s. One session, two people, microphone and camera from the first second.</p>';
      if (ent.paused) h += `<p class="caption warn-line">${esc(D.words(403, { error: 'paused', paused_until: ent.pausedUntil || undefined }))}</p>`;
      if (ent.waitUntil) h += `<p class="caption warn-line">${esc(D.words(403, { error: 'not_eligible', needs: ['account_age'], available_from: ent.waitUntil }))}</p>`;
      const langs = choices('languages');
      h += `<div class="field"><span>Languages you can talk in (up to 5; the first is the one you prefer)</span><div class="od-chips">${chipsOr('languages', langs.map((c) => chip('e-lang', idOf(c), str(c.name || c.english || idOf(c)), S.entLangs.includes(idOf(c)))).join(''))}</div></div>`;
      h += `<div class="field"><span>DAWs (optional, up to 5)</span><div class="od-chips">${chipsOr('DAWs', choices('daws').map((c) => chip('e-daw', idOf(c), str(c.name || idOf(c)), S.entDaws.includes(idOf(c)))).join(''))}</div></div>`;
      h += `<div class="field"><span>Your roles</span><p>${esc(list(p.roles).map((r) => nameOf('roles', r)).join(', ') || '-')}</p>
        <p class="caption">From your Quorvel profile. <button type="button" class="link" data-od="site" data-path="/dashboard/profile/">Edit on ${esc(SITE)}</button></p></div>`;
      if (ent.askAdult) h += `<label class="od-box"><input type="checkbox" data-tick="adult"${S.ticks.adult ? ' checked' : ''}> <span>${esc(D.ADULT_LINE)}</span><span class="caption">Zozi Vovi is for adults. We ask once and don't ask for documents.</span></label>`;
      if (ent.askRules) {
        h += `<label class="od-box"><input type="checkbox" data-tick="rules"${S.ticks.rules ? ' checked' : ''}> <span>${esc(D.RULES_LINE)}</span></label>
          <p class="caption"><button type="button" class="link" data-od="rules">Read the Zozi Vovi rules</button></p>`;
        if (S.rulesNote) h += `<p class="caption warn-line">${esc(S.rulesNote)}</p>`;
      }
      const can = D.canContinue(ent, ticks);
      const hint = S.entErr || (S.entHint ? D.enterHint(ent, ticks) : '');
      if (hint) h += `<p class="caption warn-line" role="alert">${esc(hint)}</p>`;
      h += `<div class="od-acts"><button type="button" class="btn primary${can ? '' : ' looks-off'}" data-od="continue"${S.busy ? ' disabled' : ''}>${S.busy ? 'Saving...' : 'Continue'}</button></div>`;
      return h;
    }
    const entranceSide = (ent) => `<h3 class="head">Who can take part</h3><p class="caption">Any Quorvel member in good standing with at least one language and one role${ent.adultRequired ? ', aged 18 or older' : ''}, who accepted the current Zozi Vovi rules. The stamp isn't needed.</p>`;

    async function continueEntrance() {
      const ent = D.entrance(S.profile);
      const ticks = { ...S.ticks, languages: S.entLangs || [], daws: S.entDaws || [] };
      if (!D.canContinue(ent, ticks)) { S.entHint = true; S.entErr = ''; draw(); return; }
      S.busy = true;
      S.entErr = '';
      draw();
      let r;
      try { r = await api('profile_set', D.profileBody(ent, ticks)); } catch (e) { S.busy = false; S.entErr = nice(e); draw(); return; }
      S.busy = false;
      if (st(r) === 200 && isObj(r.body)) {
        S.profile = isObj(r.body.profile) ? r.body.profile : r.body;
        S.ticks = { adult: false, rules: false };
        S.entLangs = S.entDaws = null;
        S.rulesNote = '';
        if (D.entrance(S.profile).ok) S.tab = 'door';
      } else if (st(r) === 409 && code(r) === 'rules_changed') {
        const b = r.body;
        S.profile = { ...S.profile, rules: { ...(isObj(S.profile.rules) ? S.profile.rules : {}), accepted: false, version: b.rules_version, url: b.rules_url } };
        S.ticks.rules = false;
        S.rulesNote = D.CODE_WORDS.rules_changed;
      } else {
        S.entErr = wordsOf(r);
        recheck(r);
      }
      draw();
    }

    // --- Receipt ----------------------------------------------------------------------

    async function loadReceipt(sid) {
      S.receiptSid = sid;
      S.receipt = null;
      S.receiptErr = '';
      S.split = null;
      openPane(undefined, 'receipt');
      let r;
      try { r = await api('receipt', { sid }); } catch (e) { S.receiptErr = nice(e); draw(); return; }
      if (st(r) === 200 && isObj(r.body) && isObj(r.body.receipt)) S.receipt = r.body.receipt;
      else S.receiptErr = wordsOf(r);
      draw();
    }
    async function receiptCall(op, args) {
      let r;
      try { r = await api(op, { sid: S.receiptSid, ...args }); } catch (e) { toast('bad', nice(e)); return false; }
      if (st(r) === 200 && isObj(r.body) && isObj(r.body.receipt)) { S.receipt = r.body.receipt; draw(); return true; }
      if (code(r) === 'changed') { toast('info', wordsOf(r)); loadReceipt(S.receiptSid); return false; }
      toast('bad', wordsOf(r));
      return false;
    }
    const parties = () => list(isObj(S.receipt) ? S.receipt.parties : null).filter(isObj);
    const meParty = () => parties().find((p) => p.you || p.me) || null;
    const otherParty = () => parties().find((p) => !(p.you || p.me)) || null;

    function receiptHtml() {
      if (S.receiptErr) return `<p class="caption warn-line" role="alert">${esc(S.receiptErr)}</p><button type="button" class="btn" data-od="back">Back to Zozi Vovi</button>`;
      const rc = S.receipt;
      if (!rc) return '<p class="caption">Loading...</p>';
      const start = Date.parse(str(rc.started_at));
      const end = Date.parse(str(rc.ended_at));
      const day = Number.isFinite(start) ? new Date(start).toLocaleDateString() : '';
      const times = Number.isFinite(start) ? `${new Date(start).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}${Number.isFinite(end) ? ` - ${new Date(end).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}` : ''}` : '';
      const dur = Number.isFinite(start) && Number.isFinite(end) && end > start ? `${Math.round((end - start) / 60000)} min` : '';
      let h = `<p class="caption">No. ${esc(rc.number)}</p><h3 class="title3">${esc(rc.title || 'Zozi Vovi session')}</h3><p class="caption">${esc([day, times, dur].filter(Boolean).join(' · '))}</p>`;
      h += '<table class="od-table"><thead><tr><th>Who took part</th><th>What each says they contributed</th><th>Split</th></tr></thead><tbody>';
      for (const p of parties()) {
        const u = isObj(p.user) ? p.user : p;
        const who = p.deleted ? 'Deleted account' : `${str(u.name || u.handle)}${p.you || p.me ? ' (you)' : ''}`;
        const sub = p.deleted ? '' : [u.handle ? `@${u.handle}` : '', u.stamp != null ? `No. ${u.stamp}` : '', p.joined_at ? `joined ${new Date(Date.parse(p.joined_at)).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}` : ''].filter(Boolean).join(' · ');
        const contrib = list(p.contributions).map((c) => D.CONTRIB_LABEL[c] || str(c)).join(', ');
        const bp = isObj(rc.split) ? rc.split[str(u.uid)] : null;
        h += `<tr><td>${esc(who)}<div class="caption">${esc(sub)}</div></td><td>${esc(contrib || '-')}</td><td class="num">${bp == null ? '-' : esc(percentText(bp))}</td></tr>`;
      }
      h += '</tbody></table>';
      const me = meParty();
      const locked = rc.state === 'locked';
      const live = rc.state === 'open';
      if (me && !locked) {
        const mine = list(me.contributions).map(str);
        h += `<div class="field"><span>What you contributed</span><div class="od-chips">${Object.entries(D.CONTRIB_LABEL).map(([k, l]) => chip('contrib', k, l, mine.includes(k))).join('')}</div></div>`;
        if (S.split) {
          const total = D.splitTotal(S.split);
          h += '<div class="od-split">';
          for (const p of parties()) {
            const u = isObj(p.user) ? p.user : p;
            h += `<label class="field"><span>${esc(p.deleted ? 'Deleted account' : str(u.name || u.handle))}</span><input data-split="${esc(u.uid)}" inputmode="decimal" value="${esc(S.split[str(u.uid)] || '')}"> %</label>`;
          }
          h += `<p class="caption num">Total ${esc(total)}%</p><div class="od-acts"><button type="button" class="btn primary" data-od="split-save"${Math.abs(total - 100) <= 0.001 ? '' : ' disabled'}>Save split</button>
            <button type="button" class="btn" data-od="split-clear">Clear the split</button><button type="button" class="btn ghost" data-od="split-cancel">Cancel</button></div></div>`;
        } else {
          h += `<button type="button" class="btn" data-od="split-open">${isObj(rc.split) ? 'Change the split' : 'Fill in a split'}</button>`;
        }
      }
      h += `<p class="caption">${esc(D.SPLIT_LINE)} This receipt records who took part and what each says they contributed. It doesn't transfer any rights and says nothing about the master recording.</p>`;
      const others = parties().filter((p) => !(p.you || p.me)).map((p) => ({ name: str((isObj(p.user) ? p.user : p).name) }));
      h += `<p>${esc(D.receiptWaiting(rc.state, !!(me && me.accepted), others))}</p>`;
      if (!locked && !live) {
        h += `<div class="od-acts"><button type="button" class="btn" data-od="receipt-decline">Decline</button>
          <button type="button" class="btn primary" data-od="receipt-accept"${me && me.accepted ? ' disabled' : ''}>${me && me.accepted ? 'Accepted' : 'Accept receipt'}</button></div>
          <p class="caption">Any change sends it back to both of you. Once both accept, it is locked and stays with each of you.</p>`;
      }
      return h;
    }
    function receiptSide() {
      const o = otherParty();
      if (!o) return '';
      const u = isObj(o.user) ? o.user : o;
      const f = { name: str(u.name || u.handle), avatar: u.avatar };
      const contact = S.contact || '';
      return `<h3 class="head">After the session</h3><div class="od-card-who">${avatar(f)}<div><b class="od-name">${esc(f.name)}</b><div class="caption">Met through Zozi Vovi</div></div></div>
        <div class="od-acts od-col"><button type="button" class="btn" data-od="contact" data-uid="${esc(u.uid)}"${contact ? ' disabled' : ''}>${contact === 'accepted' ? 'You are contacts' : contact ? 'Request sent' : 'Add as contact'}</button>
        <button type="button" class="btn ghost" data-od="room-skip" data-name="${esc(firstName(f.name))}">Skip ${esc(firstName(f.name))}</button>
        <button type="button" class="btn primary" data-od="tab" data-tab="ready">Find another partner</button></div>`;
    }

    // --- Drawing the pane -------------------------------------------------------------

    function draw() {
      drawNav();
      if (!S.open) return;
      const ent = S.profile ? D.entrance(S.profile) : null;
      const receipt = S.sub === 'receipt';
      $('od-title').textContent = receipt ? 'Session receipt' : 'Zozi Vovi';
      $('od-adult').textContent = ent && ent.adultRequired ? '18+ - adults only' : '';
      const tabs = $('od-tabs');
      const showTabs = ent && ent.ok && !receipt;
      const tabHtml = showTabs ? [['ready', 'Ready'], ['door', 'My door'], ['doors', `Doors that fit me${S.loaded ? ` (${S.total})` : ''}`]]
        .map(([t, l]) => `<button type="button" role="tab" class="${S.tab === t && !S.sub ? 'on' : ''}" aria-selected="${S.tab === t && !S.sub}" data-od="tab" data-tab="${t}">${esc(l)}</button>`).join('') : '';
      setMarkup(tabs, tabHtml);
      let body = '';
      let side = '';
      if (!S.profile) body = '<p class="caption">Loading Zozi Vovi...</p>';
      else if (receipt) { body = receiptHtml(); side = receiptSide(); }
      else if (!ent.ok) { body = entranceHtml(ent); side = entranceSide(ent); }
      else if (S.tab === 'ready') { body = readyHtml(); side = readySide(); }
      else if (S.tab === 'doors') { body = doorsHtml(); side = searchSide(); }
      else if (S.door && S.sub !== 'form') { body = doorOpenHtml(); side = doorSide(); }
      else { body = cardFormHtml(false); side = cardSide(); }
      put('od-body', body);
      put('od-side', side);
    }
    // Writes markup when it changed; the focused field gets its focus and caret back.
    function put(id, html) {
      const el = $(id);
      if (el.innerHTML === html) return;
      const a = document.activeElement;
      const keyOf = a && el.contains(a) ? (a.id ? `#${a.id}` : a.dataset && a.dataset.chip ? `[data-chip="${a.dataset.chip}"][data-v="${CSS.escape(a.dataset.v)}"]` : a.dataset && a.dataset.od ? `[data-od="${a.dataset.od}"]` : '') : '';
      el.innerHTML = html;
      if (keyOf) {
        const b = el.querySelector(keyOf);
        if (b) {
          b.focus({ preventScroll: true });
          if (typeof b.setSelectionRange === 'function' && typeof b.value === 'string') { try { b.setSelectionRange(b.value.length, b.value.length); } catch { /* not a text field */ } }
        }
      }
    }

    function doorOpenHtml() {
      const d = S.door;
      let h = `<h3 class="title3">Your door is open <span class="caption">${esc(D.left(d.expires_at))}</span></h3>
        <p>Waiting for knocks. You'll hear a sound and see the knock here. Keep Quorvel Session running.</p>
        <p class="caption">At most 3 wait at a time. Each waits 5 minutes.</p><div class="od-knocks">`;
      if (!S.knocks.length) h += '<p class="caption">No knocks yet.</p>';
      for (const k of S.knocks) {
        const f = facts(k);
        const t = Date.parse(str(k.expires_at));
        h += `<div class="od-knock-row" data-knock="${esc(k.id)}">${avatar(f)}<div class="pp-who"><b class="od-name">${esc(f.name)}</b> <span class="caption">${esc(f.role)} · ${esc(f.common.join(', '))}</span></div>
          <span class="caption num">${Number.isFinite(t) ? esc(D.answerLeft((t - now()) / 1000)) : ''}</span><button type="button" class="btn small primary" data-od="answer" data-id="${esc(k.id)}">Answer</button></div>`;
      }
      h += `</div><div class="od-acts"><button type="button" class="btn" data-od="tab" data-tab="doors">Browse doors that fit me</button>
        <button type="button" class="btn" data-od="edit">Edit card</button><button type="button" class="btn danger" data-od="close-door">Close my door</button></div>
        <p class="caption">If you knock on someone else's door and they accept, your door closes.</p>${lastLine()}`;
      return h;
    }
    function doorSide() {
      const d = S.door;
      const until = Date.parse(str(d.expires_at));
      const p = profile();
      const f = facts({ member: { name: p.name, handle: p.handle, avatar: p.avatar, roles: p.roles, verified: p.verified }, card: isObj(d.card) ? d.card : {} });
      return `<h3 class="head">Open${Number.isFinite(until) ? ` until ${esc(new Date(until).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }))}` : ''}</h3>
        <p class="caption">Visible to people your card fits</p><div class="card od-preview">${cardPreview(f)}</div>`;
    }

    // --- Events -----------------------------------------------------------------------

    pane.addEventListener('click', (e) => {
      const c = e.target.closest('[data-chip]');
      if (c) { onChip(c.dataset.chip, c.dataset.v); return; }
      const b = e.target.closest('[data-od]');
      if (!b || b.disabled) return;
      const id = b.dataset.id || '';
      switch (b.dataset.od) {
        case 'tab':
          S.sub = '';
          S.readyEdit = false;
          S.tab = b.dataset.tab;
          if (S.tab === 'doors') newSearch();
          draw();
          break;
        case 'continue': continueEntrance(); break;
        case 'site': invoke('open_quorvel_url', { url: `https://${SITE}${b.dataset.path}` }).catch(() => {}); break;
        case 'rules': invoke('open_quorvel_url', { url: D.entrance(S.profile).rulesUrl }).catch(() => {}); break;
        case 'choices-again': probe(true); break;
        case 'open-door': openDoor(false); break;
        case 'edit': S.sub = 'form'; S.form = null; draw(); break;
        case 'edit-cancel': S.sub = ''; S.readyEdit = false; S.formErr = ''; draw(); break;
        case 'close-door': closeDoor(); break;
        case 'answer': { const k = S.knocks.find((x) => str(x.id) === id); if (k) { S.knocks = [k, ...S.knocks.filter((x) => x !== k)]; drawKnock(); } break; }
        case 'ready': pressReady(); break;
        case 'ready-edit': S.readyEdit = true; draw(); break;
        case 'ready-stop': stopReady(true); draw(); break;
        case 'knock': knock(id); break;
        case 'withdraw': withdraw(id); break;
        case 'skip': S.confirmSkip = id; draw(); break;
        case 'skip-no': S.confirmSkip = ''; draw(); break;
        case 'skip-yes': skipDoor(id); break;
        case 'report': {
          const d = S.doors.find((x) => str(x.id) === id);
          if (d && root.QVDoorRoom && typeof root.QVDoorRoom.openReport === 'function') {
            root.QVDoorRoom.openReport({ kind: 'door', id, name: facts(d).name, onDone: () => { S.doors = S.doors.filter((x) => x !== d); draw(); } });
          }
          break;
        }
        case 'relax': applyRelax(b.dataset.v); break;
        case 'search-ready': {
          const f = form();
          f.seeking = S.search.seeking.slice(0, 3);
          f.anyLanguage = S.search.anyLanguage;
          pressReady();
          break;
        }
        case 'receipt': loadReceipt(b.dataset.sid); break;
        case 'back': S.sub = ''; draw(); break;
        case 'receipt-accept': case 'receipt-decline':
          receiptCall(b.dataset.od === 'receipt-accept' ? 'receipt_accept' : 'receipt_decline', { version: S.receipt && S.receipt.version });
          break;
        case 'split-open': {
          const sp = isObj(S.receipt.split) ? S.receipt.split : {};
          S.split = {};
          for (const p of parties()) { const u = isObj(p.user) ? p.user : p; S.split[str(u.uid)] = sp[str(u.uid)] != null ? String(Number(sp[str(u.uid)]) / 100) : ''; }
          draw();
          break;
        }
        case 'split-cancel': S.split = null; draw(); break;
        case 'split-clear': receiptCall('receipt_split', { split: null }).then((ok) => { if (ok) { S.split = null; draw(); } }); break;
        case 'split-save': {
          const bp = D.splitFromPercents(S.split);
          if (!bp) { toast('bad', D.CODE_WORDS.invalid_split); return; }
          receiptCall('receipt_split', { split: bp }).then((ok) => { if (ok) { S.split = null; draw(); } });
          break;
        }
        case 'contact': addContact(b.dataset.uid); break;
        case 'room-skip': roomSkip(b.dataset.name); break;
        default: break;
      }
    });

    function onChip(group, v) {
      const f = S.form;
      if (group === 'seeking') f.seeking = D.toggleChip(f.seeking, v, 0, 3).list;
      else if (group === 'genres') f.genres = D.toggleChip(f.genres, v, 0, 3).list;
      else if (group === 'languages') { const t = D.toggleChip(f.languages, v, 1, 5); f.languages = t.list; S.langKept = t.kept; }
      else if (group === 'daws') f.daws = D.toggleChip(f.daws, v, 0, 5).list;
      else if (group === 'e-lang') S.entLangs = D.toggleChip(S.entLangs, v, 0, 5).list;
      else if (group === 'e-daw') S.entDaws = D.toggleChip(S.entDaws, v, 0, 5).list;
      else if (group === 's-seeking') { S.search.seeking = v ? D.toggleChip(S.search.seeking, v, 0, 10).list : []; searchChanged(); return; }
      else if (group === 's-genres') { S.search.genres = D.toggleChip(S.search.genres, v, 0, 3).list; searchChanged(); return; }
      else if (group === 'contrib') {
        const me = meParty();
        const next = D.toggleChip(list(me && me.contributions).map(str), v, 0, 5).list;
        receiptCall('receipt_contribution', { contributions: next });
        return;
      }
      if (group !== 'languages') S.langKept = false;
      draw();
    }
    function applyRelax(rx) {
      const s = S.search;
      if (rx === 'any_language') s.anyLanguage = true;
      else if (rx === 'any_daw') s.sameDaw = false;
      else if (rx === 'any_genre') { s.onlyGenres = false; s.genres = []; }
      else if (rx === 'any_mode') s.mode = '';
      else if (rx === 'any_role') s.seeking = [];
      searchChanged();
    }

    pane.addEventListener('change', (e) => {
      const t = e.target;
      if (t.dataset.tick) { S.ticks[t.dataset.tick] = t.checked; S.entErr = ''; draw(); return; }
      if (t.dataset.radio) {
        const on = t.value === '1';
        const name = t.dataset.radio;
        if (name.startsWith('s-')) { S.search[name.slice(2)] = on; searchChanged(); return; }
        const f = S.form;
        f[name] = on;
        if (name === 'anyLanguage' && !on && !f.languages.length) f.languages = list(profile().languages).map(str).slice(0, 5);
        draw();
        return;
      }
      if (t.dataset.s === 'mode') { S.search.mode = t.value; searchChanged(); return; }
      if (t.dataset.s === 'bpm') { searchChanged(); return; }
      if (t.dataset.f && t.tagName === 'SELECT') { S.form[t.dataset.f] = t.value; draw(); }
    });
    pane.addEventListener('input', (e) => {
      const t = e.target;
      if (t.dataset.f === 'bpm' || t.dataset.s === 'bpm') {
        const v = t.value.replace(/\D/g, '').slice(0, 3);
        if (v !== t.value) t.value = v;
      }
      if (t.dataset.f && t.tagName === 'INPUT') {
        S.form[t.dataset.f] = t.value;
        if (t.dataset.f === 'note') { const n = $('od-note-n'); if (n) n.textContent = `${[...t.value].length}/80`; }
        if (showsCardForm()) put('od-side', cardSide());
      } else if (t.dataset.s === 'bpm') {
        S.search.bpm = t.value;
      } else if (t.dataset.split && S.split) {
        S.split[t.dataset.split] = t.value;
        const total = D.splitTotal(S.split);
        const save = pane.querySelector('[data-od="split-save"]');
        if (save) save.disabled = Math.abs(total - 100) > 0.001;
        const tl = pane.querySelector('.od-split .num');
        if (tl) tl.textContent = `Total ${total}%`;
      }
    });

    async function addContact(uid) {
      let r;
      try { r = await invoke('contact_request', { uid: Number(uid) }); } catch (e) { toast('bad', nice(e)); return; }
      const accepted = isObj(r) && r.status === 'accepted';
      S.contact = accepted ? 'accepted' : 'sent';
      if (accepted) {
        toast('ok', 'You are contacts now', 'Screen sharing and control open in a moment.');
        setTimeout(() => A.reloadSessions(true), 1500);
      } else {
        toast('info', 'Contact request sent', 'When they add you too, screen sharing and control open.');
      }
      draw();
    }
    async function roomSkip(name) {
      if (!await root.QVConfirm(`Skip ${name}?`, "For good, in Zozi Vovi only: you won't see each other there again. They aren't told, and contacts and invites stay as they are.", 'Skip')) return;
      let r;
      try { r = await api('room_skip', { sid: S.receiptSid }); } catch { toast('bad', 'Not skipped'); return; }
      if (st(r) === 200) toast('info', 'Skipped', "You won't see each other in Zozi Vovi again.");
      else toast('bad', wordsOf(r));
    }

    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && S.confirmSkip && S.open) { S.confirmSkip = ''; draw(); }
    });
    document.addEventListener('qv:state', (e) => {
      const t = isObj(e.detail) && isObj(e.detail.daw) ? Number(e.detail.daw.tempo) : isObj(e.detail) ? Number(e.detail.daw_tempo) : NaN;
      if (Number.isFinite(t) && t > 0) S.tempo = t;
    });
    document.addEventListener('qv:sessions', () => { markCurrent(); drawNav(); });
    document.addEventListener('qv:view', (e) => {
      if (e.detail === 'lobby') probe(!S.checkedAt);
      else if (e.detail === 'signin') {
        closePane();
        S.enabled = false;
        S.profile = null;
        S.choices = null;
        S.door = null;
        S.knocks = [];
        S.form = null;
        S.searchRead = false;
        S.checkedAt = 0;
        for (const k of Object.keys(T)) stop(k);
        stopReady(false);
        drawKnock();
        drawNav();
      }
    });
    root.addEventListener('pagehide', () => {
      if (S.door || (isObj(S.ready) && S.ready.state === 'waiting')) api('door_close').catch(() => {});
    });
    // The waiting clock and the door's time left.
    setInterval(() => {
      if (!S.open) return;
      const c = $('od-ready-clock');
      if (c) c.textContent = mmss(now() - S.readyAt);
    }, 1000);

    // The door room's way into the pane: after Next or Skip it shows Ready with the
    // service's answer, after a Ready room ends the ended line, after a room the receipt.
    root.QVDoorPane = Object.freeze({
      openPane: (tab, opts) => {
        if (isObj(opts) && Number.isFinite(opts.readyStart)) S.readyAt = opts.readyStart;
        openPane(tab || undefined, '');
      },
      openReceipt: (sid) => { if (typeof sid === 'string' && sid) loadReceipt(sid); },
      applyReady: (body) => applyReady({ status: 200, body }),
      readyEnded: () => { stop('ready'); S.ready = { state: 'ended' }; drawNav(); draw(); },
      ready: () => (S.ready ? { ...S.ready } : null),
    });
    if (A.view() === 'lobby') probe(true);
  }

  return Object.freeze({ heartbeatMs, readyPollMs, initial, safePicture, mmss, liveKnocks, nextReady, doorsOpenLine, partnerNotice, percentText, hoursLine, firstName, start });
});
