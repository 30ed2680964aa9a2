// The main page: one script scope that runs once when the window loads. It reaches the
// core only through QVShell (commands, events, the picture channel), draws the three
// views (sign-in, lobby, session) and exposes QVApp to the feature scripts. Nothing here
// blocks; every core call is a promise. Every text from the core or the service is
// written as text (textContent) or escaped with esc() before it becomes markup.
(() => {
  'use strict';
  if (!window.QVShell) return;
  const shell = window.QVShell;

  // ---------------------------------------------------------------------------------
  // Constants and small helpers

  const SITE = 'quorvel.app';  // the service's web site, as user texts name it
  const APP_NAME = 'Quorvel Session';
  const $ = (id) => document.getElementById(id);
  const isMac = document.documentElement.dataset.os === 'mac';
  const MOD = isMac ? 'Cmd' : 'Ctrl';
  const HOSTKEY_TXT = isMac ? 'Control+Option+Shift' : 'Ctrl+Alt+Shift';
  const ROLE_WORDS = { owner: 'Owner', cohost: 'Co-host', musician: 'Musician', listener: 'Listener' };
  const ZV_SCREEN = 'Screen sharing opens once you both add each other as contacts.';
  const ZV_CONTROL = 'Remote control opens once you both add each other as contacts.';
  const now = () => Date.now();
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  const invoke = (cmd, args) => shell.invoke(cmd, args || {});
  const quiet = (cmd, args) => invoke(cmd, args).catch(() => null);  // failures that do not matter

  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const esc = (s) => String(s == null ? '' : s).replace(/[&<>"']/g, (c) => ESC[c]);

  const { put, attr, showEl, setVar } = window.QVDom;
  const lastHTML = new WeakMap();
  function putHTML(el, html) {
    if (!el || lastHTML.get(el) === html) return false;
    lastHTML.set(el, html);
    el.innerHTML = html;
    hydrateIcons(el);
    return true;
  }

  const initials = (name) => (String(name || '').trim() ? String(name).trim()[0].toUpperCase() : '?');
  const roleWord = (r) => ROLE_WORDS[r] || '';

  // The kind of a failed command ("signed_out", "not_in_session", "timeout", "failed"), or
  // '' for any other error. Pages decide on it, never on a failure's text.
  const failKind = (e) => (e && typeof e === 'object' && typeof e.kind === 'string' ? e.kind : '');

  // Plain-language text of an error: one sentence for people.
  function nice(e) {
    const kind = failKind(e);
    if (kind === 'signed_out') return 'You were signed out. Sign in with Quorvel again.';
    if (kind === 'not_in_session') return "You're not in a session any more.";
    let t = e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
    t = t.replace(/^Error:\s*/, '');
    const l = t.toLowerCase();
    if (/timed ?out|time ?out|dns|resolve|connection refused|connection reset|network|tls|certificate|error sending request|os error (100[0-9]|110[0-9])/.test(l))
      return `Can't reach ${SITE}. Check your internet connection and try again.`;
    if (/permission|denied|not allowed|notallowederror/.test(l))
      return t.length < 140 ? t : "Your computer's privacy settings blocked this. Open Settings > Permissions.";
    if (/[{}<>]|0x[0-9a-f]+|panicked|unwrap|hresult|errno|\(os error/i.test(t) || t.length > 160)
      return 'Something went wrong. Please try again; if it keeps happening, copy the diagnostics in Help.';
    return t;
  }

  // Icons: 24 x 24 outlines in the current text colour, hidden from screen readers.
  // The icons the pages draw (lib/icons.css maps each name to its file).
  const ICONS = new Set(['back', 'mic', 'micoff', 'screen', 'cursor', 'hand', 'more', 'info', 'warn', 'full', 'target', 'point',
    'close', 'pin', 'chevron', 'headphones', 'video', 'keyboard', 'eye', 'sidebar', 'chat', 'sliders-horizontal', 'shield-check',
    'key-round', 'play', 'stop', 'speaker', 'speaker-off', 'screen-share', 'translate']);
  function icon(name, classes) {
    return `<i class="ic ic-${ICONS.has(name) ? name : 'info'}${classes ? ' ' + esc(classes) : ''}" aria-hidden="true"></i>`;
  }
  function hydrateIcons(root) {
    for (const i of (root || document).querySelectorAll('i[data-icon]')) {
      const tmp = document.createElement('span');
      tmp.innerHTML = icon(i.dataset.icon, i.className);
      i.replaceWith(tmp.firstChild);
    }
  }

  // Screen-reader announcements: emptied first, written 50 ms later (same text twice is read twice).
  function announce(text, urgent) {
    if (!text) return;
    const el = $(urgent ? 'sr-alert' : 'sr-polite');
    el.textContent = '';
    setTimeout(() => { el.textContent = String(text); }, 50);
  }

  // ---------------------------------------------------------------------------------
  // Toasts

  let bodyStack = null;
  let toastsHeld = false;  // while region drawing is on; toasts made meanwhile wait
  const heldToasts = [];
  function releaseToasts() {
    toastsHeld = false;
    for (const el of heldToasts.splice(0)) toastStack().appendChild(el);
  }
  function toastStack() {
    if (view === 'session') return $('toasts');
    if (!bodyStack) {
      bodyStack = document.createElement('div');
      bodyStack.className = 'toast-stack';
      document.body.appendChild(bodyStack);
      new ResizeObserver(roomForToasts).observe(bodyStack);
    }
    return bodyStack;
  }
  // Outside the session view the toasts keep to a strip along the bottom of the window, and
  // the page (views, dialogs, settings) ends above it while one shows: a reminder or a
  // device notice never lies over a control, whatever page it comes to.
  function roomForToasts() {
    const shown = !!bodyStack && [...bodyStack.children].some((t) => t.getClientRects().length);
    const room = shown ? `${Math.ceil(innerHeight - bodyStack.getBoundingClientRect().top) + 8}px` : '0px';
    const root = document.documentElement;
    if (root.style.getPropertyValue('--toast-room') !== room) root.style.setProperty('--toast-room', room);
  }
  window.addEventListener('resize', () => { if (bodyStack) roomForToasts(); });
  function makeToast(kind, title, body, opts) {
    const el = document.createElement('div');
    el.className = `toast ${kind}${opts.act2 ? ' wide' : ''}`;
    el.setAttribute('role', kind === 'bad' ? 'alert' : 'status');
    const closable = kind === 'bad' || opts.act;
    el.innerHTML = icon(kind === 'warn' || kind === 'bad' ? 'warn' : 'info') +
      `<div class="t-title">${opts.spinner ? '<span class="spinner" aria-hidden="true"></span> ' : ''}${esc(title)}</div>` +
      (closable ? `<button type="button" class="icon-btn t-close" aria-label="Close">${icon('close')}</button>` : '<span></span>') +
      (body ? `<div class="t-body">${esc(body)}</div>` : '') +
      (opts.act || opts.act2 ? `<div class="t-acts">${opts.act ? `<button type="button" class="btn small t-act">${esc(opts.act)}</button>` : ''}${opts.act2 ? `<button type="button" class="btn small ghost t-act2">${esc(opts.act2)}</button>` : ''}</div>` : '');
    return el;
  }
  function toast(kind, title, body, opts = {}) {
    const el = makeToast(kind, title, body, opts);
    const remove = () => { clearTimeout(timer); el.remove(); };
    const run = (fn) => () => { remove(); if (fn) fn(); };
    const a1 = el.querySelector('.t-act'), a2 = el.querySelector('.t-act2'), x = el.querySelector('.t-close');
    if (a1) a1.addEventListener('click', run(opts.fn));
    if (a2) a2.addEventListener('click', run(opts.fn2));
    if (x) x.addEventListener('click', remove);
    let timer = 0, left = opts.ms || 6000, started = now();
    const arm = (ms) => { left = ms; started = now(); timer = setTimeout(remove, ms); };
    if (kind !== 'bad') {
      arm(left);
      const pause = () => { clearTimeout(timer); left -= now() - started; };
      const resume = () => { if (!el.matches(':hover') && !el.contains(document.activeElement)) arm(Math.max(1500, left)); };
      el.addEventListener('pointerenter', pause);
      el.addEventListener('focusin', pause);
      el.addEventListener('pointerleave', resume);
      el.addEventListener('focusout', () => setTimeout(resume, 0));
    }
    if (toastsHeld) heldToasts.push(el); else toastStack().appendChild(el);
    announce(body ? `${title}. ${body}` : title, kind === 'bad');
    return el;
  }

  // ---------------------------------------------------------------------------------
  // Modal stack

  const modals = [];  // {el, opener}
  const appRoot = $('app');
  function applyInert() {
    for (let i = modals.length - 1; i >= 0; i--) {
      const m = modals[i];
      if (!m.el.isConnected || m.el.hidden) modals.splice(i, 1);
    }
    const top = modals.length ? modals[modals.length - 1].el : null;
    for (const child of appRoot.children) {
      if (child.id === 'sr-polite' || child.id === 'sr-alert') continue;
      child.inert = !!top && child !== top;
    }
  }
  function openModal(el, first) {
    if (!modals.some((m) => m.el === el)) modals.push({ el, opener: document.activeElement });
    el.hidden = false;
    applyInert();
    setTimeout(() => {
      const target = first || el.querySelector('[autofocus], input:not([disabled]):not([type="hidden"]), select, button:not([disabled])');
      if (target) target.focus({ preventScroll: true });
    }, 0);
  }
  function closeModal(el) {
    if (el.hidden) return;
    el.hidden = true;
    const at = modals.findIndex((m) => m.el === el);
    const entry = at >= 0 ? modals.splice(at, 1)[0] : null;
    applyInert();
    const o = entry && entry.opener;
    if (o && o.isConnected && !o.closest('[hidden]') && o.focus) o.focus({ preventScroll: true });
  }
  const topModal = () => (modals.length ? modals[modals.length - 1].el : null);
  function pruneModals() {
    const before = modals.length;
    if (modals.some((m) => !m.el.isConnected || m.el.hidden)) applyInert();
    return modals.length !== before;
  }

  // ---------------------------------------------------------------------------------
  // Local data per account

  const ACCOUNT_KEYS = ['qv.past', 'qv.hidden.sessions', 'qv.recent.people', 'qv.inv.seen', 'qv.inv.gone', 'qv.req.seen'];
  const ACCOUNT_PREFIXES = ['qv.chat.seen.', 'qv.vmode.'];
  let acct = '';
  const isAccountKey = (k) => ACCOUNT_KEYS.includes(k) || ACCOUNT_PREFIXES.some((p) => k.startsWith(p));
  const ak = (key) => `qv.a.${acct || '_'}.${key.replace(/^qv\./, '')}`;
  const store = {
    get(k) { try { return localStorage.getItem(k); } catch { return null; } },
    set(k, v) { try { localStorage.setItem(k, v); } catch { /* refused */ } },
    del(k) { try { localStorage.removeItem(k); } catch { /* refused */ } },
    keys() { try { return Object.keys(localStorage); } catch { return []; } },
    json(k, d) { try { const v = JSON.parse(store.get(k)); return v === null ? d : v; } catch { return d; } },
  };
  const cleanTag = (t) => String(t || '').toLowerCase().replace(/[^0-9a-f]/g, '').slice(0, 32);
  function setAccount(tag, adopt) {
    acct = cleanTag(tag);
    for (const k of store.keys()) {
      if (isAccountKey(k)) {
        if (adopt && acct && store.get(ak(k)) === null) store.set(ak(k), store.get(k));
        store.del(k);
      } else if (k.startsWith('qv.a.') && !k.startsWith(`qv.a.${acct}.`)) {
        store.del(k);
      }
    }
  }
  function clearAccountData() {
    for (const k of store.keys()) if (k.startsWith('qv.a.') || isAccountKey(k)) store.del(k);
    acct = '';
  }

  // ---------------------------------------------------------------------------------
  // Views

  let view = '';
  let S = null;                          // the last UiState
  let sessionMeta = { sid: '', title: '' };
  let joinOpts = {};
  let joinedAt = 0;
  let appVersion = '';
  let readyRoom = false;

  function show(name) {
    view = name;
    for (const v of ['signin', 'lobby', 'session']) showEl($(`v-${v}`), v === name);
    for (const id of ['acct-menu', 'more-menu', 'conn-pop']) $(id).hidden = true;
    if (bodyStack && name === 'session') for (const t of [...bodyStack.children]) $('toasts').appendChild(t);
    if (name === 'lobby') drawReturnBar();
    document.body.dataset.view = name;
    document.dispatchEvent(new CustomEvent('qv:view', { detail: name }));
    if (name === 'session') { startMeter(); requestFit(); }
  }

  const elapsed = (since) => {
    const s = Math.max(0, Math.floor((now() - since) / 1000));
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), ss = String(s % 60).padStart(2, '0');
    return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
  };
  const elapsedSince = (t) => { const s = Math.max(0, Math.floor((now() - t) / 1000)); return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`; };

  // ---------------------------------------------------------------------------------
  // Sign-in

  const si = { poll: 0, tick: 0, interval: 2, life: 600, started: 0 };
  put($('si-caption'), `Opens ${SITE} in your browser to approve this computer. You sign in once here; the Quorvel plugin in your DAW uses this sign-in.`);
  put($('si-code-label'), `Approve this code on ${SITE}`);

  function signinReset() {
    clearTimeout(si.poll);
    clearInterval(si.tick);
    si.poll = si.tick = 0;
    $('si-start').hidden = false;
    $('si-code').hidden = true;
  }
  function signinError(text, button) {
    put($('si-err-text'), text);
    put($('si-err-btn'), button);
    $('si-err').hidden = false;
  }
  function signinHelp(device) {
    const h = $('si-help');
    h.innerHTML = `Check that ${esc(SITE)} shows the same code and <b>${esc(device || 'this computer')}</b>, then press <b>Connect</b> there. No browser opened? Go to ${esc(SITE)}/session/pair.`;
  }
  function signinCountdown() {
    const left = Math.max(0, si.life - (now() - si.started) / 1000);
    $('si-bar').style.width = `${(si.life > 0 ? left / si.life : 0) * 100}%`;
    const s = Math.round(left);
    put($('si-valid'), s > 0 ? `Code valid for ${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}` : 'Code expired');
    if (left <= 0) { clearInterval(si.tick); si.tick = 0; }
  }
  async function signinStart() {
    $('si-err').hidden = true;
    let r;
    try {
      r = await invoke('signin_start');
    } catch (e) {
      signinError(e ? nice(e) : `Could not reach ${SITE}. Check your connection.`, 'Try again');
      return;
    }
    $('si-start').hidden = true;
    $('si-code').hidden = false;
    put($('si-user-code'), r && r.user_code ? r.user_code : '----');
    signinHelp(r && r.device_name);
    si.life = r && r.expires_in > 0 ? r.expires_in : 600;
    si.interval = r && r.interval > 0 ? r.interval : 2;
    si.started = now();
    signinCountdown();
    clearInterval(si.tick);
    si.tick = setInterval(signinCountdown, 1000);
    schedulePoll();
  }
  function schedulePoll() {
    clearTimeout(si.poll);
    si.poll = setTimeout(pollOnce, si.interval * 1000);
  }
  async function pollOnce() {
    let r;
    try {
      r = await invoke('signin_poll');
    } catch {
      si.interval *= 2;  // network trouble never ends the sign-in
      schedulePoll();
      return;
    }
    if ($('si-code').hidden) return;  // cancelled meanwhile
    const status = r && r.status;
    if (status === 'approved') {
      signinReset();
      setAccount(r.acct, false);
      enterLobby();
      if (window.QVPrefs) window.QVPrefs.microphoneOnce();
    } else if (status === 'pending') {
      schedulePoll();
    } else if (status === 'slow_down') {
      si.interval += 2;
      schedulePoll();
    } else if (status === 'denied') {
      signinReset();
      signinError(`Connection was denied on ${SITE}.`, 'Try again');
    } else {
      signinReset();
      signinError('This code expired.', 'Get a new code');
    }
  }
  $('si-go').addEventListener('click', signinStart);
  $('si-err-btn').addEventListener('click', signinStart);
  $('si-reopen').addEventListener('click', () => quiet('open_verify_url'));
  $('si-copy').addEventListener('click', () => {
    if (navigator.clipboard) navigator.clipboard.writeText($('si-user-code').textContent).catch(() => {});
  });
  $('si-cancel').addEventListener('click', () => { quiet('signin_cancel'); signinReset(); });

  // ---------------------------------------------------------------------------------
  // Lobby

  let sessionsCache = null;  // sessions of the last good list_sessions
  let lobbyUser = null;
  let lastList = null;
  let lbNav = 'inbox';
  let lbQ = '';
  const faces = new Map();   // sid -> {at, members}
  const pictures = new Map();  // uid -> data URL
  let sessMenu = '';
  let sessConfirm = '';

  const HIDE_MS = 7776000000;  // 90 days
  function hiddenSessions() {
    const v = store.json(ak('qv.hidden.sessions'), {});
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }
  function writeHidden(map) {
    const keep = {};
    for (const [sid, at] of Object.entries(map)) if (typeof at === 'number' && now() - at <= HIDE_MS) keep[sid] = at;
    store.set(ak('qv.hidden.sessions'), JSON.stringify(keep));
  }
  function pastSessions() {
    const v = store.json(ak('qv.past'), []);
    return Array.isArray(v) ? v.filter((p) => p && typeof p.sid === 'string' && typeof p.title === 'string') : [];
  }
  function notePast(sid, title) {
    const row = (sessionsCache || []).find((s) => s.sid === sid);
    const owner = row && row.owner;
    const entry = {
      sid, title: title || (row && row.title) || 'Session', at: now(),
      host: (owner && owner.name) || '', mine: !!(row && row.role === 'owner'),
    };
    store.set(ak('qv.past'), JSON.stringify([entry, ...pastSessions().filter((p) => p.sid !== sid)].slice(0, 30)));
  }
  const joined = () => !!sessionMeta.sid && !!S && S.status !== 'stopped';
  const isJoined = (sid) => !!sid && sid === sessionMeta.sid && (S ? S.status !== 'stopped' : true);

  function avHtml(name, uid, cls) {
    const pic = uid ? pictures.get(String(uid)) : null;
    return `<span class="av${cls ? ' ' + esc(cls) : ''}" aria-hidden="true">${pic ? `<img alt="" src="${esc(pic)}">` : esc(initials(name))}</span>`;
  }
  function keepPicture(uid, data) {
    if (uid && typeof data === 'string' && data.startsWith('data:image/')) pictures.set(String(uid), data);
  }

  function enterLobby() {
    show('lobby');
    document.dispatchEvent(new CustomEvent('qv:lobby'));  // the "Before you join" panel fills itself
    drawThisMac();
    loadSessions(false);
  }

  async function loadSessions(quietly) {
    const empty = $('lb-empty');
    if (!quietly || !sessionsCache) {
      empty.hidden = false;
      putHTML(empty, '<span class="spinner" aria-hidden="true"></span><span class="sr">Loading sessions</span>');
    }
    let r;
    try {
      r = await invoke('list_sessions');
    } catch (e) {
      if (failKind(e) === 'signed_out') { signedOut(); return; }
      if (quietly && sessionsCache) return;
      empty.hidden = false;
      putHTML(empty, `<p>Can't reach <b>${esc(SITE)}</b></p><p class="caption">${esc(nice(e))}</p><button type="button" class="btn" data-card="retry">Try again</button>`);
      return;
    }
    sessionsCache = Array.isArray(r && r.sessions) ? r.sessions.filter((s) => s && typeof s.sid === 'string') : [];
    lobbyUser = (r && r.user) || null;
    lastList = r;
    if (lobbyUser) {
      put($('acct-label'), `${lobbyUser.name || ''} (@${lobbyUser.handle || ''})`);
      keepPicture(lobbyUser.uid, lobbyUser.avatar);
      putHTML($('acct-av'), lobbyUser.avatar && String(lobbyUser.avatar).startsWith('data:image/') ? `<img alt="" src="${esc(lobbyUser.avatar)}">` : esc(initials(lobbyUser.name)));
      if (lobbyUser.name) store.set('qv.user.name', String(lobbyUser.name));
    }
    for (const s of sessionsCache) if (s.owner) keepPicture(s.owner.uid, s.owner.avatar);
    if (sessionMeta.sid && joined() && !sessionsCache.some((s) => s.sid === sessionMeta.sid)) {
      const title = sessionMeta.title || 'Your session';
      leaveQuietly();
      toast('info', `${title} has ended`, `It is no longer on ${SITE}.`);
    }
    drawReturnBar();
    renderSessions();
    document.dispatchEvent(new CustomEvent('qv:sessions', { detail: r }));
  }

  function drawReturnBar() {
    const on = joined();
    $('lb-return').hidden = !on;
    if (on) put($('lb-return-text'), `${sessionMeta.title || 'Your session'} - live, you are still in it`);
  }
  $('lb-return-btn').addEventListener('click', () => {
    if (!joined()) {
      $('lb-return').hidden = true;
      toast('info', 'That session has ended', 'Nothing to return to - pick another one or start a new one.');
      return;
    }
    join(sessionMeta.sid, sessionMeta.title);
  });

  const hostWords = (s) => (s.role === 'owner' ? 'You host' : `${(s.owner && s.owner.name) || 'Someone'} hosts`);
  const isScheduled = (s) => s.status === 'upcoming' && !Number.isNaN(Date.parse(s.starts_at));
  function facesLine(list) {
    const names = list.map((m) => String(m.name || ''));
    const n = names.length;
    const who = n === 1 ? names[0] : n === 2 ? `${names[0]} and ${names[1]}` : n === 3 ? `${names[0]}, ${names[1]} and ${names[2]}` : `${names[0]}, ${names[1]} and ${n - 2} more`;
    return `${who}${n === 1 ? ' is in' : ' are in'}`;
  }
  function cardHtml(s) {
    const sid = esc(s.sid), title = s.title || 'Session';
    if (sessConfirm === s.sid) {
      return `<article class="card scard confirm" data-sid="${sid}"><p class="s-title">End ${esc(title)} for everyone?</p>` +
        '<p class="s-line">Everyone in it is disconnected and it leaves every lobby. This can\'t be undone.</p>' +
        `<div class="s-acts"><button type="button" class="btn small" data-card="keep">Keep it</button><button type="button" class="btn small danger" data-card="end-now">End for everyone</button></div></article>`;
    }
    let bars = '';
    for (let i = 0; i < 26; i++) bars += `<i data-bar="${i}"></i>`;
    const owner = (s.owner && s.owner.name) || 'Someone';
    const count = Number(s.members) || 0;
    const parts = [s.live ? `${s.role === 'owner' ? 'You are' : `${owner} is`} hosting` : `${hostWords(s)} · not started`,
      roleWord(s.role), `${count} ${count === 1 ? 'person' : 'people'}`].filter(Boolean);
    const f = faces.get(s.sid);
    const facesHtml = f && f.members && f.members.length
      ? `<div class="faces">${f.members.slice(0, 4).map((m) => avHtml(m.name, m.uid, 'small')).join('')} ${esc(facesLine(f.members))}</div>` : '';
    const mine = isJoined(s.sid);
    const menu = sessMenu === s.sid ? `<div class="menu card-menu" role="menu">${
      s.role === 'owner' || s.role === 'cohost' ? '<button type="button" role="menuitem" data-card="invite">Invite people</button>' : ''}${
      s.role === 'owner' ? '<button type="button" role="menuitem" class="danger" data-card="end">End for everyone</button>' : '<button type="button" role="menuitem" data-card="hide">Leave and hide</button>'}</div>` : '';
    return `<article class="card scard" data-sid="${sid}"><div class="bars" aria-hidden="true">${bars}</div>` +
      `<div class="s-title"><span dir="auto">${esc(title)}</span>${s.live ? '<span class="badge-live">Live</span>' : ''}</div>` +
      `<div class="s-line">${esc(parts.join(' · '))}</div>${facesHtml}` +
      `<div class="s-acts"><button type="button" class="btn small${mine ? '' : s.live ? ' go' : ' primary'}" data-card="join" aria-label="${esc((mine ? 'Return to ' : 'Join ') + title)}">${mine ? 'Return' : 'Join'}</button>` +
      `<button type="button" class="icon-btn" data-card="menu" title="More" aria-label="More for ${esc(title)}">${icon('more')}</button></div>${menu}</article>`;
  }
  const tile = (t) => {
    const d = new Date(t);
    return `<div class="date-tile" aria-label="${esc(d.toLocaleString())}">${['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'][d.getDay()]}<b>${d.getDate()}</b></div>`;
  };
  const hhmm = (t) => { const d = new Date(t); return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`; };

  function renderSessions() {
    if (!sessionsCache) return;
    const hidden = hiddenSessions();
    const match = (title, owner) => !lbQ || String(title || '').toLowerCase().includes(lbQ) || String(owner || '').toLowerCase().includes(lbQ);
    const cands = sessionsCache.filter((s) => (!hidden[s.sid] || isJoined(s.sid)) && match(s.title, s.owner && s.owner.name));
    const upcoming = cands.filter(isScheduled).sort((a, b) => Date.parse(a.starts_at) - Date.parse(b.starts_at));
    const nowList = cands.filter((s) => !isScheduled(s))
      .map((s, i) => ({ s, i }))
      .sort((a, b) => (isJoined(b.s.sid) - isJoined(a.s.sid)) || (!!b.s.live - !!a.s.live) || a.i - b.i)
      .map((x) => x.s);
    const past = pastSessions().filter((p) => match(p.title, p.host));
    put($('lb-now-h'), nowList.some((s) => s.live) ? 'Live now' : 'Your sessions');
    const upCount = sessionsCache.filter((s) => isScheduled(s) && !hidden[s.sid]).length;
    put($('lb-up-count'), upCount ? String(upCount) : '');
    for (const b of document.querySelectorAll('.nav-item')) attr(b, 'aria-current', b.dataset.nav === lbNav ? 'page' : null);

    putHTML($('lb-cards'), nowList.map(cardHtml).join(''));
    for (const art of $('lb-cards').querySelectorAll('.bars')) {
      art.querySelectorAll('i').forEach((b, i) => {
        b.style.height = `${20 + ((47 * i) % 80)}%`;
        b.style.opacity = String(0.35 + ((31 * i) % 50) / 100);
      });
    }
    putHTML($('lb-up-rows'), upcoming.map((s) => {
      const t = Date.parse(s.starts_at);
      const soon = t - now() <= 600000;
      return `<div class="srow" data-sid="${esc(s.sid)}">${tile(t)}<div class="main"><span dir="auto">${esc(s.title || 'Session')}</span>` +
        `<span class="caption">${esc([hhmm(t), hostWords(s), window.QVPeople ? window.QVPeople.lengthText(s.duration_min) : ''].filter(Boolean).join(' · '))}</span></div>` +
        (soon ? `<button type="button" class="btn small${s.live ? ' go' : ''}" data-card="join" aria-label="Join ${esc(s.title || 'Session')}">Join</button>` : `<span class="caption">${s.role === 'owner' ? 'You host' : 'Accepted'}</span>`) + '</div>';
    }).join(''));
    putHTML($('lb-past-rows'), past.map((p) => {
      const row = sessionsCache.find((s) => s.sid === p.sid);
      const again = row && !isScheduled(row);
      return `<div class="srow" data-sid="${esc(p.sid)}">${tile(p.at)}<div class="main"><span dir="auto">${esc(p.title)}</span>` +
        `<span class="caption">${esc(`${hhmm(p.at)} · ${p.mine ? 'You hosted' : `${p.host} hosted`}`)}</span></div>` +
        (again ? `<button type="button" class="btn small" data-card="join" aria-label="Join ${esc(p.title)} again">Join again</button>` : '<span class="caption">Ended</span>') + '</div>';
    }).join(''));
    $('lb-now').hidden = !(lbNav === 'inbox' && nowList.length);
    $('lb-upcoming').hidden = lbNav === 'past' || !upcoming.length;
    $('lb-past').hidden = lbNav !== 'past';
    const shown = lbNav === 'past' ? past.length : lbNav === 'upcoming' ? upcoming.length : nowList.length + upcoming.length;
    const empty = $('lb-empty');
    empty.hidden = shown > 0;
    if (!shown) {
      putHTML(empty, lbQ ? `Nothing matches <b>${esc(lbQ)}</b>.` : lbNav === 'past' ? 'Sessions you join show up here.'
        : lbNav === 'upcoming' ? 'No sessions scheduled. Schedule one with New session.'
          : 'No sessions yet. Start one with <button type="button" class="link" data-card="new">New session</button>, then invite your contacts.');
    }
    fetchFaces(nowList.filter((s) => s.live || Number(s.members) > 1).slice(0, 4));
  }

  function fetchFaces(list) {
    const due = list.filter((s) => { const f = faces.get(s.sid); return !f || now() - f.at > 60000; });
    if (!due.length) return;
    for (const s of due) faces.set(s.sid, { at: now(), members: (faces.get(s.sid) || {}).members || null });
    Promise.all(due.map((s) => invoke('members', { sid: s.sid }).then((r) => {
      if (r && Array.isArray(r.members)) {
        faces.set(s.sid, { at: now(), members: r.members });
        for (const m of r.members) keepPicture(m.uid, m.avatar);
      }
    }, () => {}))).then(renderSessions);
  }

  $('lb-lists').addEventListener('click', (e) => {
    const b = e.target.closest('[data-card]');
    if (!b) { if (sessMenu || sessConfirm) { sessMenu = sessConfirm = ''; renderSessions(); } return; }
    const holder = b.closest('[data-sid]');
    const sid = holder ? holder.dataset.sid : '';
    const s = (sessionsCache || []).find((x) => x.sid === sid) || pastSessions().find((x) => x.sid === sid);
    const title = (s && s.title) || 'Session';
    switch (b.dataset.card) {
      case 'join': join(sid, title); break;
      case 'menu': sessMenu = sessMenu === sid ? '' : sid; sessConfirm = ''; renderSessions();
        if (sessMenu) { const first = $('lb-cards').querySelector('.card-menu button'); if (first) first.focus(); }
        break;
      case 'end': sessMenu = ''; sessConfirm = sid; renderSessions(); { const k = $('lb-cards').querySelector('[data-card="keep"]'); if (k) k.focus(); } break;
      case 'keep': sessConfirm = ''; renderSessions(); break;
      case 'end-now': endSession(sid, title, b); break;
      case 'hide': hideSession(sid, title); break;
      case 'invite': sessMenu = ''; renderSessions(); if (window.QVPeople) window.QVPeople.openInvite(sid, s); break;
      case 'new': openNew(); break;
      case 'retry': loadSessions(false); break;
      default: break;
    }
  });
  $('lb-lists').addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && (sessMenu || sessConfirm)) {
      const sid = sessMenu || sessConfirm;
      sessMenu = sessConfirm = '';
      renderSessions();
      const card = [...$('lb-cards').querySelectorAll('[data-sid]')].find((c) => c.dataset.sid === sid);
      const btn = card && card.querySelector('[data-card="menu"]');
      if (btn) btn.focus();
    }
  });

  async function endSession(sid, title, btn) {
    btn.disabled = true;
    let r;
    try {
      r = await invoke('end_session', { sid });
    } catch (e) {
      btn.disabled = false;
      toast('bad', 'Could not end the session', nice(e));
      return;
    }
    sessConfirm = '';
    if (r && r.opened) {
      renderSessions();
      toast('info', 'Press End session on the page that opened', 'Your Quorvel site is a version that ends sessions there.');
      return;
    }
    if (isJoined(sid)) leaveQuietly();
    sessionsCache = sessionsCache.filter((s) => s.sid !== sid);
    renderSessions();
    toast('ok', `${title} ended`, 'It is gone for everyone.');
  }
  function hideSession(sid, title) {
    sessMenu = '';
    if (isJoined(sid)) leaveQuietly();
    const h = hiddenSessions();
    h[sid] = now();
    writeHidden(h);
    renderSessions();
    toast('info', `${title} hidden`, 'It stays off your list on this computer. The others can keep going.', {
      act: 'Undo', ms: 8000, fn: () => { const m = hiddenSessions(); delete m[sid]; writeHidden(m); renderSessions(); },
    });
  }

  for (const b of document.querySelectorAll('.nav-item')) {
    b.addEventListener('click', () => { lbNav = b.dataset.nav; sessMenu = sessConfirm = ''; renderSessions(); });
  }
  $('lb-search').addEventListener('input', (e) => { lbQ = e.target.value.trim().toLowerCase(); renderSessions(); });
  $('lb-search').addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && e.target.value) {
      // As typing does: every list that filters on the search (the inbox too) redraws.
      e.target.value = '';
      e.target.dispatchEvent(new Event('input', { bubbles: true }));
      e.stopPropagation();
      e.preventDefault();
    }
  });
  $('lb-refresh').addEventListener('click', () => loadSessions(true));
  window.addEventListener('focus', () => { if (view === 'lobby') { loadSessions(true); drawThisMac(); } });
  setInterval(() => { if (view === 'lobby' && !document.hidden) loadSessions(true); }, 30000);

  async function drawThisMac() {
    const rows = await quiet('permission_rows');
    const perm = $('tm-perm');
    const list = Array.isArray(rows) ? rows : rows && Array.isArray(rows.rows) ? rows.rows : [];
    if (list.length) {
      const ok = (id) => { const r = list.find((x) => x && x.id === id); const st = r && (r.state || r.status); return !r || r.granted || r.needed === false || st === 'granted' || st === 'not_needed'; };
      const screenOk = ok('screen'), controlOk = ok('control');
      perm.className = `tm-line ${screenOk && controlOk ? 'good' : 'bad'}`;
      put(perm, screenOk && controlOk ? 'Screen and control allowed' : `${screenOk ? 'Control' : 'Screen recording'} is off`);
      $('tm-mic').hidden = ok('microphone');
      put($('tm-mic'), 'Microphone is off');
    } else {
      put(perm, '');
    }
    drawPluginLine();
    put($('tm-version'), appVersion ? `Version ${appVersion}` : APP_NAME);
  }
  // The card's plug-in line, from the last answer of plugin_status (none until it answers).
  function drawPluginLine() {
    const el = $('tm-plugin');
    const ps = pluginSt;
    const P = window.QVPanels;
    if (!ps || !P) { showEl(el, false); return; }
    const notice = P.pluginNotice(ps);
    let text, kind;
    if (notice) [text, kind] = [notice, 'warn'];
    else if (ps.installed) [text, kind] = [`Plugin ${ps.installed}${ps.loaded ? ` - loaded in ${ps.daw || 'your DAW'}` : ''}`, 'good'];
    else [text, kind] = ['Plugin not installed', 'warn'];
    el.className = `tm-line ${kind}`;
    put(el, text);
    showEl(el, true);
  }
  attr($('this-mac'), 'aria-label', isMac ? 'This Mac' : 'This computer');

  // Account menu (placement below its button).
  function placePopover(menu, button, where) {
    const r = button.getBoundingClientRect();
    const w = menu.offsetWidth || 240, h = menu.offsetHeight || 200;
    let left;
    if (where === 'above') {
      menu.style.top = 'auto';
      menu.style.bottom = `${Math.max(8, innerHeight - r.top + 10)}px`;
      left = r.left + r.width / 2 - w / 2;
    } else {
      menu.style.bottom = 'auto';
      menu.style.top = `${Math.min(innerHeight - h - 8, r.bottom + 6)}px`;
      left = r.right - w;
    }
    menu.style.left = `${Math.round(clamp(left, 8, innerWidth - w - 8))}px`;
  }
  function openMenu(menu, button, where) {
    menu.hidden = false;
    placePopover(menu, button, where);
    const first = [...menu.querySelectorAll('button')].find((b) => !b.hidden && !b.disabled);
    if (first) first.focus();
  }
  function menuKeys(menu, button) {
    menu.addEventListener('keydown', (e) => {
      const items = [...menu.querySelectorAll('button')].filter((b) => !b.hidden && !b.disabled);
      const at = items.indexOf(document.activeElement);
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length].focus();
      } else if ((e.key === 'Home' || e.key === 'End') && items.length) {
        e.preventDefault();
        items[e.key === 'Home' ? 0 : items.length - 1].focus();
      } else if (e.key === 'Escape') {
        e.stopPropagation();
        menu.hidden = true;
        button.focus();
      }
    });
    document.addEventListener('pointerdown', (e) => {
      if (!menu.hidden && !menu.contains(e.target) && !button.contains(e.target)) menu.hidden = true;
    });
  }
  $('acct-btn').addEventListener('click', () => {
    const m = $('acct-menu');
    if (m.hidden) openMenu(m, $('acct-btn'), 'below'); else m.hidden = true;
  });
  menuKeys($('acct-menu'), $('acct-btn'));
  $('acct-menu').addEventListener('click', (e) => {
    const b = e.target.closest('[data-acct]');
    if (!b) return;
    $('acct-menu').hidden = true;
    if (b.dataset.acct === 'signout') signOut();
  });
  document.addEventListener('keydown', (e) => {
    if (view === 'lobby' && (e.metaKey || (!isMac && e.ctrlKey)) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'k') {
      e.preventDefault();
      $('lb-search').focus();
      $('lb-search').select();
    }
  });

  async function signOut() {
    await quiet('signout');
    clearAccountData();
    signinReset();
    $('si-err').hidden = true;
    show('signin');
  }
  function signedOut() {
    signinReset();
    show('signin');
  }

  // New session: the dialog and its schedule live in schedule.js; created rows join the
  // kept list here when the quiet reload did not bring them yet.
  function openNew(choice) {
    if (window.QVSchedule) window.QVSchedule.openNew(choice);
  }
  function keepSession(s) {
    if (!s || typeof s.sid !== 'string') return;
    if (!sessionsCache) sessionsCache = [];
    if (sessionsCache.some((x) => x.sid === s.sid)) return;
    sessionsCache.unshift({ ...s });
    renderSessions();
  }
  $('lb-new').addEventListener('click', () => openNew());
  $('new-cancel').addEventListener('click', () => closeModal($('dlg-new')));
  $('dlg-new').addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); closeModal($('dlg-new')); } });

  // Joining.
  async function join(sid, title, opts) {
    if (leaving) await leaving;
    if (isJoined(sid) && S) {
      show('session');
      render(S);
      return;
    }
    // The lobby panel says whether to join talking and with the camera.
    const panel = window.QVJoinPanel ? window.QVJoinPanel.beforeJoin(opts || {}) : { unmute: false, camera: false };
    if (window.QVRec) window.QVRec.setMini(false);  // a new session opens in the full window
    sessionMeta = { sid, title: title || '' };
    joinOpts = { ...(opts || {}), unmute: !!((opts && opts.unmute) || panel.unmute) };
    put($('s-title'), sessionMeta.title);
    joinedAt = now();
    shownRequest = 0;
    presence = new window.QVPresence.PresenceCues();
    restartAvatars();
    S = null;
    show('session');
    resetVideo();
    loadView();
    notePast(sid, title);
    try {
      await invoke('join', { sid, title: title || '' });
      if (panel.camera) document.dispatchEvent(new CustomEvent('qv:want-camera'));
    } catch (e) {
      toast('bad', 'Could not join', nice(e));
    }
  }
  // A session named by an invite link: never joined without asking.
  async function openDeepLink(sid) {
    if (view === 'signin' || !view) { toast('info', 'Sign in first', 'Then open the invite link again.'); return; }
    if (isJoined(sid) && S) { join(sid, sessionMeta.title); return; }
    await loadSessions(true);
    const s = (sessionsCache || []).find((x) => x.sid === sid);
    if (view !== 'lobby') show('lobby');
    if (!s) {
      toast('info', "This session isn't in your list yet", `Accept the invite on ${SITE}, then it shows up here by itself.`);
      return;
    }
    const title = s.title || 'Session';
    toast('info', `Join ${title}?`, 'From an invite link.', { act: 'Join', fn: () => join(sid, title), ms: 15000 });
  }

  // The leave still on its way to the core: a join waits for it, or the core could end the
  // new session for the old one's leave.
  let leaving = null;
  function leaveQuietly() {
    releasing = true;
    if (window.QVCams) window.QVCams.stop();
    const left = quiet('leave');
    const mine = left.finally(() => { if (leaving === mine) leaving = null; });
    leaving = mine;
    sessionMeta = { sid: '', title: '' };
    S = null;
    resetVideo();
    drawReturnBar();
    return left;
  }
  async function leaveNow() {
    noMic = false;
    const left = leaveQuietly();
    show('lobby');
    document.dispatchEvent(new CustomEvent('qv:lobby'));
    loadSessions(true);
    await left;
  }

  // ---------------------------------------------------------------------------------
  // Session view

  let pendingState = null;
  let renderQueued = false;
  let reconnAt = 0;
  const since = { wait: 0, hold: 0 };
  let shownRequest = 0;
  let requestTimer = 0, requestTick = 0, requestShownAt = 0;
  let wasViewing = false;
  let prevSt = null;
  let releasing = false;
  let stopTimer = 0;

  function onState(payload) {
    pendingState = payload;
    if (renderQueued) return;
    renderQueued = true;
    const flush = () => { renderQueued = false; const st = pendingState; pendingState = null; if (st) render(st); };
    if (document.hidden) setTimeout(flush, 0); else requestAnimationFrame(flush);
  }

  const fmtSec = (x) => `${(Math.round(x * 10) / 10).toFixed(1)}`;
  let renderedAt = 0;  // when render last ran (the clock's reading)
  function render(st) {
    if (!st || typeof st !== 'object') return;
    S = st;
    renderedAt = now();
    readDaw(st);
    document.dispatchEvent(new CustomEvent('qv:state', { detail: st }));
    if (view !== 'session') { prevSt = st; return; }
    if (pruneModals()) applyInert();
    micTarget = Number(st.mic_level) || 0;
    startMeter();
    startFrames();
    fillSliders();
    presenceCues(st);
    announceDiff(prevSt, st);
    trackHost(prevSt, st);
    if (joinOpts.unmute && st.status === 'live') {
      joinOpts.unmute = false;
      if (st.can_talk && !st.ptt) quiet('set_muted', { muted: false });
    }
    $('v-session').classList.toggle('reconn', st.status === 'reconnecting');

    // Live chip.
    const chipWord = { connecting: 'Connecting', live: 'Live', reconnecting: 'Reconnecting', stopped: 'Ended' }[st.status] || 'Connecting';
    put($('live-word'), chipWord);
    attr($('live-chip'), 'class', `chip ${st.status === 'live' ? 'good' : st.status === 'stopped' ? 'bad' : 'warn'}`);
    if (st.status === 'reconnecting') { if (!reconnAt) reconnAt = now(); } else reconnAt = 0;
    put($('live-clock'), st.status === 'live' ? elapsed(joinedAt) : st.status === 'reconnecting' ? `${Math.floor((now() - reconnAt) / 1000)} s` : '');
    renderStatusLine(st);

    const row = (sessionsCache || []).find((s) => s.sid === sessionMeta.sid);
    showEl($('btn-invite'), st.my_role === 'owner' || st.my_role === 'cohost' || (row && (row.role === 'owner' || row.role === 'cohost')));
    const peers = Array.isArray(st.peers) ? st.peers : [];
    put($('s-count'), String(new Set(peers.map((p) => p.uid)).size));
    put($('people-n'), String(new Set(peers.map((p) => p.uid)).size));
    renderPeople(st);
    refreshAvatars(st);
    renderScreen(st);
    renderHostCard(st);
    renderButtons(st);
    renderMoreItems(st);
    renderHealth(st);
    if (!$('conn-pop').hidden) renderConnection(st);
    muteHint(st);
    renderStateToasts(st);
    renderControlRequest(st);
    document.dispatchEvent(new CustomEvent('qv:rendered', { detail: st }));  // the feature panels draw now
    syncHost(st);
    if (!st.i_have_control) { pressed.clear(); inputQueue.length = 0; }
    if (st.status === 'stopped' && !stopTimer) {
      stopTimer = setTimeout(() => {
        stopTimer = 0;
        if (S && S.status === 'stopped' && view === 'session') {
          const reason = S.stop_reason || 'The session has ended';
          sessionMeta = { sid: '', title: '' };
          S = null;
          resetVideo();
          enterLobby();
          toast('info', reason);
        }
      }, 1500);
    }
    prevSt = st;
  }

  // The one reading of whether DAW sound flows (QVPanels.dawSignal), taken once per render
  // before anything draws: the status line, the DAW card, the stage, the people list and the
  // delay pill all show this reading.
  let dawSig = { mine: false, sender: 0, flows: false, plays: false, state: 'none', heard: 0 };
  function readDaw(st) {
    if (window.QVPanels) dawSig = window.QVPanels.dawSignal(st, pluginSt, dawSig.heard);
  }

  function renderStatusLine(st) {
    const parts = [];  // {text, warn}
    if (!readyRoom) parts.push({ text: st.i_am_host ? 'You are hosting' : st.host_name ? `${st.host_name} is hosting` : 'Nobody is hosting' });
    if (st.host) {
      if (st.screen_on || st.sharing) parts.push({ text: st.screen_label || 'Screen' });
      // A DAW that sent and stopped; one that never sent is no fault (the DAW card says how).
      if (dawSig.state === 'stopped' || (st.i_am_host && st.daw_note)) parts.push({ text: 'DAW not sending', warn: true });
    }
    if (st.mute_all && !readyRoom) parts.push({ text: 'Only hosts can talk' });
    const hands = Array.isArray(st.hands) ? st.hands.length : 0;
    if ((st.my_role === 'owner' || st.my_role === 'cohost') && hands) parts.push({ text: `${hands} ${hands === 1 ? 'hand' : 'hands'}`, warn: true });
    let html = '';
    parts.forEach((p, i) => {
      if (i) html += p.warn ? ' ' : ' · ';
      html += p.warn ? `<span class="warn-part"><span class="dot"></span> ${esc(p.text)}</span>` : esc(p.text);
    });
    putHTML($('s-status'), html);
    attr($('s-status'), 'title', parts.map((p) => p.text).join(' · '));
    // Delay pill.
    const q = st.quality || {};
    let playout = {};
    try { const d = typeof st.daw === 'string' ? JSON.parse(st.daw) : st.daw || {}; playout = (d && d.view) || {}; } catch { playout = {}; }
    const delay = ((Number(q.rtt_ms) || 0) / 2 + (Number(playout.buffer_ms) || 0)) / 1000;
    const pill = $('delay-pill');
    // About the host's DAW as heard here: only while it plays here, and only a delay that
    // reads above zero at the pill's one decimal (a buffer still filling is no "0.0 s").
    const on = delay >= 0.05 && st.status === 'live' && !st.i_am_host && dawSig.plays;
    showEl(pill, on);
    if (on) {
      put(pill, `Delay ${fmtSec(delay)} s`);
      attr(pill, 'class', `pill ${delay < 0.8 ? 'good' : delay < 1.5 ? 'warn' : 'bad'}`);
      attr(pill, 'title', `You hear the host's DAW about ${fmtSec(delay)} s after it plays. Fine for listening and comments, not for playing together.`);
    }
  }

  let lastOverlay = '';  // what the overlay fit last measured: shown parts and their texts
  function renderScreen(st) {
    const viewing = !st.i_am_host && !!st.screen_on;
    const sharing = !!st.i_am_host && !!st.sharing;
    if (wasViewing && !viewing) {
      releaseInput();
      setFull(false);
      setPointMode(false);
    }
    if (!st.i_have_control) { spaceHeld = false; }
    wasViewing = viewing;
    showEl($('empty-screen'), !viewing);
    showEl($('pic'), viewing);
    showEl($('empty-share'), !!st.i_am_host && !sharing);
    attr($('empty-share'), 'disabled', !!st.screen_locked);
    attr($('empty-share'), 'title', st.screen_locked ? ZV_SCREEN : null);
    put($('empty-title'), sharing ? 'You are sharing your screen' : st.i_am_host ? 'Share your screen'
      : st.host && st.host_name ? `${st.host_name} is not sharing a screen yet` : 'Nobody is sharing a screen');
    put($('empty-desc'), sharing ? `${st.screen_label} - others see it now. Keep working in your DAW, this window can stay in the back.`
      : st.screen_locked ? ZV_SCREEN
        : st.i_am_host ? 'You are the host. Voice and DAW audio keep going; press Share screen when you want others to see your DAW.'
          : st.can_host ? 'Press Make me host to share yours.' : '');
    showEl($('viewbar'), viewing);
    const chipOn = viewing && !!st.host_name;
    showEl($('screen-chip'), chipOn);
    if (chipOn) {
      const hp = (st.peers || []).find((p) => p.host);
      const face = hp && pictures.get(String(hp.uid));
      putHTML($('screen-chip-av'), face ? `<img alt="" src="${esc(face)}">` : esc(initials(st.host_name)));
      put($('screen-chip-name'), `${st.host_name}'s screen`);
    }
    $('screen').classList.toggle('controlling', !!st.i_have_control);
    attr($('screen'), 'aria-label', viewing ? `${st.host_name}'s screen` : 'Shared screen');
    // Control notice.
    const n = $('ctl-notice');
    let html = '', act = '';
    if (st.i_am_host && st.control_holder) {
      html = `<b>${esc(st.control_holder_name)}</b> is controlling your screen`;
      act = '<button type="button" class="btn small danger" data-ctl="stopped">Stop</button>';
    } else if (st.i_have_control) {
      html = `You control <b>${esc(st.host_name)}</b>'s screen<span class="ctl-hint"> - ${document.activeElement === $('screen') ? `${esc(HOSTKEY_TXT)} gives your keyboard back` : 'click to type'}</span>`;
      act = '<button type="button" class="btn small" data-ctl="given_back">Give back</button>';
    } else if (st.control_holder) {
      html = `<b>${esc(st.control_holder_name)}</b> is controlling ${esc(st.host_name)}'s screen`;
    }
    showEl(n, !!html);
    const changed = [putHTML($('ctl-text'), html), putHTML($('ctl-act'), act)].some(Boolean);
    refreshViewBar();
    // The fit reads layout: only what it measures changing asks for it (the sizes of the
    // picture and the view bar have their own observers).
    const overlay = `${viewing}|${chipOn}|${$('screen-chip').textContent}|${!!html}`;
    if (changed || overlay !== lastOverlay) { lastOverlay = overlay; requestOverlayFit(); }
  }
  // The chips over the picture never lie under the view bar: with too little room beside
  // it they take a line below it, and the control notice goes compact (its hint first,
  // then its name shortened) before its button could be clipped.
  function requestOverlayFit() {
    if (requestOverlayFit.queued) return;
    requestOverlayFit.queued = true;
    requestAnimationFrame(() => { requestOverlayFit.queued = false; fitOverlay(); });
  }
  function fitOverlay() {
    const sc = $('screen'), vb = $('viewbar'), chips = $('ov-chips'), n = $('ctl-notice');
    // A floating side panel takes the right of the picture: the view bar sits left of it.
    const w = sc.clientWidth - (parseFloat(getComputedStyle($('stage')).getPropertyValue('--float-w')) || 0);
    if (w <= 0) return;
    const vbOn = !vb.hidden && vb.offsetWidth > 0;
    const room = Math.floor(w - 24 - (vbOn ? vb.offsetWidth + 12 : 0) - 12);
    n.classList.add('compact');
    chips.style.setProperty('--chips-max', 'none');
    const natural = Math.max(n.hidden ? 0 : n.scrollWidth, $('screen-chip').hidden ? 0 : $('screen-chip').scrollWidth);
    const below = vbOn && room < Math.max(160, natural);
    setVar(chips, '--chips-top', below ? `${Math.round(vb.offsetTop + vb.offsetHeight + 8)}px` : '12px');
    setVar(chips, '--chips-max', `${below ? w - 24 : Math.max(120, room)}px`);
    n.classList.remove('compact');
    const t = $('ctl-text');
    if (!n.hidden && (n.scrollWidth > n.clientWidth + 0.5 || t.scrollWidth > t.clientWidth + 0.5)) n.classList.add('compact');
    // The chips may have moved below the view bar: the lanes follow in this same frame,
    // or one frame would be drawn with a toast over the notice and its button.
    fitLanes();
  }
  new ResizeObserver(requestOverlayFit).observe($('screen'));
  new ResizeObserver(requestOverlayFit).observe($('viewbar'));
  // The More menu's hosting items: "Stop hosting" for the host, the host rule for the
  // owner; neither in a one-to-one room.
  function renderMoreItems(st) {
    const pair = !!(window.QVDoorRoom && window.QVDoorRoom.sid() && window.QVDoorRoom.sid() === sessionMeta.sid);
    showEl($('more-unhost'), !!st.i_am_host && !pair);
    const rule = $('more-host-rule');
    showEl(rule, st.my_role === 'owner' && !!sessionMeta.sid && !pair);
    attr(rule, 'aria-checked', st.host_lock ? 'true' : 'false');
  }
  $('ctl-act').addEventListener('click', (e) => {
    const b = e.target.closest('[data-ctl]');
    if (b) quiet('revoke_control', { reason: b.dataset.ctl });
  });

  function renderHostCard(st) {
    const card = $('host-card');
    showEl(card, !!st.i_am_host);
    if (!st.i_am_host) return;
    const sharing = !!st.sharing;
    const ctl = sharing && !!st.control_holder;
    put($('hc-chip'), ctl ? `${st.control_holder_name} is controlling` : sharing ? 'Shared' : 'Not shared');
    attr($('hc-chip'), 'class', `chip ${ctl ? 'warn' : sharing ? 'good' : ''}`);
    put($('hc-desc'), ctl ? `${st.control_holder_name} is controlling your computer. Hold Esc for 1 second, or press Stop control, to take it back.`
      : sharing ? `${st.screen_label}. Nobody controls it.` : 'Others see nothing until you share.');
    showEl($('hc-stop'), sharing);
    showEl($('hc-stop-control'), ctl);
  }
  $('hc-stop').addEventListener('click', () => invoke('stop_share').catch((e) => toast('bad', 'Could not stop sharing', nice(e))));
  $('hc-stop-control').addEventListener('click', () => quiet('revoke_control', { reason: 'stopped' }));

  // "You're muted": at most three times a session, never twice within a minute.
  const hint = { sid: '', shown: 0, last: 0, loudSince: 0, timer: 0, joinShown: false };
  function muteHint(st) {
    const el = $('mute-hint');
    if (hint.sid !== sessionMeta.sid) Object.assign(hint, { sid: sessionMeta.sid, shown: 0, last: 0, loudSince: 0, joinShown: false });
    const applies = st.status === 'live' && st.can_talk && !st.ptt && st.muted;
    const shown = el.classList.contains('on');
    if (!applies) {
      hint.loudSince = 0;
      if (shown) { el.classList.remove('on'); clearTimeout(hint.timer); }
      return;
    }
    const loud = (Number(st.mic_level) || 0) > 0.035;
    if (!loud) hint.loudSince = 0; else if (!hint.loudSince) hint.loudSince = now();
    const talking = !!hint.loudSince && now() - hint.loudSince > 700;
    const age = now() - joinedAt;
    const fresh = !hint.joinShown && age > 1200 && age < 15000;
    if (shown || hint.shown >= 3 || (hint.last && now() - hint.last <= 60000) || !(fresh || talking)) return;
    if (fresh) hint.joinShown = true;
    hint.shown++;
    hint.last = now();
    const key = singleKeys && !st.i_have_control ? 'M' : `${MOD}+Shift+M`;
    put(el, `${talking ? "You're muted" : 'You joined muted'} - press ${key} or click the mic to talk`);
    el.classList.add('on');
    clearTimeout(hint.timer);
    hint.timer = setTimeout(() => { el.classList.remove('on'); }, 6000);
  }
  let singleKeys = true;

  function setLabels(btn, state) {
    for (const s of btn.querySelectorAll('.cb-labels > span')) s.classList.toggle('on', s.dataset.for === state);
  }
  let noMic = false;  // the voice audio runs without a microphone (told by the device check)
  function renderButtons(st) {
    // Microphone.
    const mic = $('btn-mic');
    const talking = st.ptt ? !!st.ptt_held : !st.muted;
    const on = !st.can_talk ? 'cant' : st.ptt && st.ptt_held ? 'talking' : st.ptt ? 'ptt' : st.muted ? 'muted' : 'on';
    // Unmuted with no microphone open: nobody hears this user, so the button must not say "Mic".
    const state = noMic && on !== 'cant' && on !== 'muted' ? 'nomic' : on;
    attr(mic, 'data-state', state);
    attr(mic, 'disabled', !st.can_talk);
    attr(mic, 'aria-pressed', talking && st.can_talk ? 'true' : 'false');
    setLabels(mic, state === 'muted' || state === 'cant' ? 'muted' : state === 'nomic' ? 'nomic' : 'on');
    const key = pttKeyName();
    const names = { on: 'Mic on', muted: 'Muted - microphone off', ptt: 'Mic - push to talk, hold the key', talking: 'Mic - talking', nomic: 'No microphone found', cant: "Muted - you can't talk here, raise your hand to ask" };
    attr(mic, 'aria-label', names[state] + (st.ptt && st.can_talk ? ` (${key})` : ''));
    attr(mic, 'title', !st.can_talk ? "You can't talk here - raise your hand to ask" : st.ptt ? `Hold ${key} to talk` : `Microphone (${MOD}+Shift+M)`);
    // Share screen.
    const host = $('btn-host');
    showEl(host, !!st.can_host);
    const sharing = st.i_am_host && st.sharing;
    const hstate = window.QVHost.hostButton(st, sharing);
    setLabels(host, hstate);
    attr(host, 'data-state', hstate);
    attr(host, 'disabled', hstate === 'asked');
    attr(host, 'title', sharing ? 'Stop sharing your screen - voice and DAW audio keep going'
      : hstate === 'asked' ? 'Asked - the owner or a co-host decides'
        : hstate === 'ask' ? 'The owner decides who hosts here: ask to host'
          : st.screen_locked && st.i_am_host ? ZV_SCREEN
            : st.i_am_host ? 'Pick a screen or a window to share'
              : st.host ? `Take over from ${st.host_name}: your screen and DAW go out` : 'Your screen and DAW go out to everyone');
    // Control.
    const ctl = $('btn-control');
    const me = (st.peers || []).find((p) => p.me);
    const canAsk = !!st.screen_on && !st.i_am_host && !(me && me.role === 'listener');
    showEl(ctl, canAsk || !!st.i_have_control);
    attr(ctl, 'disabled', !!st.control_locked && !st.i_have_control && !st.control_requested);
    ctl.classList.toggle('req', !!st.control_requested);
    ctl.classList.toggle('on', !!st.i_have_control);
    if (st.control_requested && !st.i_have_control) { if (!since.wait) since.wait = now(); } else since.wait = 0;
    if (st.i_have_control) { if (!since.hold) since.hold = now(); } else since.hold = 0;
    const cstate = st.i_have_control ? 'back' : st.control_requested ? 'wait' : 'ask';
    setLabels(ctl, cstate);
    const left = st.control_request_left > 0 ? st.control_request_left : Math.max(1, 60 - Math.floor((now() - since.wait) / 1000));
    put($('ctl-count'), `Wait ${left} s`);
    attr(ctl, 'title', st.i_have_control ? `Give back control (${MOD}+Shift+K)` : st.control_requested ? `Waiting for ${st.host_name} - press to cancel`
      : st.control_locked ? ZV_CONTROL : `Ask ${st.host_name} for control (${MOD}+Shift+K)`);
    // Hand: for whoever may not talk (moderators always may), and while a hand is up.
    const moderator = st.my_role === 'owner' || st.my_role === 'cohost';
    showEl($('btn-hand'), (!moderator && !st.can_talk) || !!st.my_hand);
    attr($('btn-hand'), 'aria-pressed', st.my_hand ? 'true' : 'false');
    setLabels($('btn-hand'), st.my_hand ? 'down' : 'up');
    attr($('btn-hand'), 'aria-label', st.my_hand ? 'Lower hand' : 'Hand');
    attr($('btn-hand'), 'title', st.my_hand ? 'Lower hand' : 'Hand');
    const shownSet = ['btn-hand', 'btn-control', 'btn-host', 'stats-ov'].map((id) => ($(id).hidden ? 0 : 1)).join('');
    if (shownSet !== lastShownSet) { lastShownSet = shownSet; requestFit(); }
  }
  let lastShownSet = '';
  let pttKey = 'right_alt', pttDefault = '';
  const pttKeyName = () => window.QVPageLib.pttName(isMac, pttKey, pttDefault);

  $('btn-mic').addEventListener('click', () => { if (S && S.can_talk && !S.ptt) invoke('set_muted', { muted: !S.muted }).catch((e) => toast('bad', 'Could not change the microphone', nice(e))); });
  $('btn-hand').addEventListener('click', () => invoke('raise_hand', { up: !(S && S.my_hand) }).catch((e) => toast('bad', 'Could not raise your hand', nice(e))));
  $('s-back').addEventListener('click', () => { show('lobby'); loadSessions(true); });

  function renderHealth(st) {
    const q = st.quality || {};
    const word = { good: 'Excellent', ok: 'Good', poor: 'Weak', down: 'Offline' }[q.level] || '-';
    put($('h-quality'), word);
    attr($('h-quality'), 'class', q.level === 'good' || q.level === 'ok' ? 'good' : q.level === 'poor' ? 'warn' : q.level === 'down' ? 'bad' : '');
    attr($('h-quality'), 'title', q.words || null);
    const sharing = st.i_am_host && st.sharing, viewing = !st.i_am_host && st.screen_on;
    const fps = Math.round(st.i_am_host ? (q.video_fps_sent || q.video_fps || 0) : (statFps || q.video_fps || 0));
    const h = st.i_am_host ? q.send_h : pic.frame.height;
    const mode = { sharp: 'sharp', smooth: 'smooth', saver: 'saver', max: 'sharp' }[q.mode] || (st.i_am_host ? 'auto' : '');
    const line = sharing || viewing ? [h ? `${h}p` : '', `${fps} fps`, mode].filter(Boolean).join(' · ') : '-';
    put($('h-picture'), line);
    attr($('h-picture'), 'class', `num ${line === '-' || fps >= 12 ? '' : fps >= 5 ? 'warn' : 'bad'}`);
    put($('h-voice'), q.rtt_ms ? `${(q.rtt_ms / 1000).toFixed(2)} s` : '-');
    let daw = {};
    try { daw = typeof st.daw === 'string' ? JSON.parse(st.daw) : st.daw || {}; } catch { daw = {}; }
    put($('audio-sum'), [sharing ? 'Sharing' : '', daw.enabled === false ? 'DAW muted' : `DAW ${Math.round((daw.volume === undefined ? 1 : Number(daw.volume) || 0) * 100)}%`, word === '-' ? '' : word].filter(Boolean).join(' · '));
  }

  // The connection details popover (from the delay pill and the panel's "Details").
  function renderConnection(st) {
    const q = st.quality || {};
    const row = (k, v) => `<div class="conn-row"><span>${esc(k)}</span><span class="num">${esc(v)}</span></div>`;
    const streams = Array.isArray(q.streams) ? q.streams.filter((x) => Array.isArray(x) && x.length === 2) : [];
    putHTML($('conn-body'), (q.words ? `<p class="caption">${esc(q.words)}</p>` : '') +
      row('Media path', q.path || 'WebSocket (TCP)') + (q.path_detail ? `<p class="caption">${esc(q.path_detail)}</p>` : '') +
      row('Round trip to Quorvel', q.rtt_ms ? `${q.rtt_ms} ms` : '-') +
      row('Upload', `${q.up_kbps || 0} kbit/s`) + row('Download', `${q.down_kbps || 0} kbit/s`) +
      row('Screen target', `${q.video_kbps_target || 0} kbit/s, ${Math.round(q.video_fps || 0)} fps`) +
      row('Encoder', q.encoder || '-') + row('Reconnects', String(q.reconnects || 0)) +
      streams.map(([k, v]) => row(k, v)).join(''));
    put($('conn-stats'), `${showStats ? 'Hide' : 'Show'} picture details in the bottom bar`);
  }
  function toggleConnection(button) {
    const pop = $('conn-pop');
    if (!pop.hidden) { pop.hidden = true; return; }
    if (S) renderConnection(S);
    openMenu(pop, button, 'below');
  }
  $('delay-pill').addEventListener('click', () => toggleConnection($('delay-pill')));
  $('h-details').addEventListener('click', () => toggleConnection($('h-details')));
  $('conn-stats').addEventListener('click', () => $('vb-stats').click());
  menuKeys($('conn-pop'), $('delay-pill'));

  function renderStateToasts(st) {
    let html = '';
    const card = (kind, title, body, spinner, act) => `<div class="toast ${kind}" role="status">${icon(kind === 'warn' ? 'warn' : 'info')}` +
      `<div class="t-title">${spinner ? '<span class="spinner" aria-hidden="true"></span> ' : ''}${esc(title)}</div><span></span>` +
      `${body ? `<div class="t-body">${esc(body)}</div>` : ''}${act ? `<div class="t-acts">${act}</div>` : ''}</div>`;
    if (st.status === 'reconnecting') html += card('warn', 'Connection lost', 'Reconnecting by itself. Voice and screen come back on their own.', true);
    if (st.control_requested && !st.i_have_control && since.wait && now() - since.wait < 5000)
      html += card('info', `Waiting for ${st.host_name} to allow control`, `${st.host_name} has 60 s to answer. You can keep listening.`, true, '<button type="button" class="btn small" data-st="cancel">Cancel</button>');
    if (st.i_have_control && since.hold && now() - since.hold < 5000)
      html += card('info', `You control ${st.host_name}'s computer`, `Click the picture to type. ${HOSTKEY_TXT} gives your keyboard back; ${MOD}+Shift+K gives control back.`);
    if (st.control_note) html += card('info', st.control_note, '', false, '<button type="button" class="btn small" data-st="ok">OK</button>');
    putHTML($('state-toasts'), html);
  }
  $('state-toasts').addEventListener('click', (e) => {
    const b = e.target.closest('[data-st]');
    if (!b) return;
    if (b.dataset.st === 'cancel') quiet('cancel_control_request'); else quiet('dismiss_note');
  });

  // The host's side of a control request.
  function renderControlRequest(st) {
    const list = st.i_am_host && Array.isArray(st.control_requests) ? st.control_requests : [];
    if (shownRequest && !list.some((r) => r[0] === shownRequest)) {
      clearTimeout(requestTimer);
      clearInterval(requestTick);
      shownRequest = 0;
      closeModal($('dlg-control'));
    }
    if (!list.length || shownRequest || list[0][0] === shownRequest) return;
    const [peer, name] = list[0];
    shownRequest = peer;
    requestShownAt = now();
    const p = (st.peers || []).find((x) => x.peer === peer);
    putHTML($('cr-av'), esc(initials(name)));
    put($('dlg-control-h'), `${name} wants to control your computer`);
    put($('cr-role'), `${roleWord(p && p.role) || 'Member'} in ${sessionMeta.title || 'this session'}`);
    put($('cr-what'), `They can use the mouse and keyboard on ${st.screen_label || 'the shared screen'}.`);
    put($('cr-always-text'), `Allow ${name} for this session (don't ask again)`);
    $('cr-always').checked = false;
    const tick = () => put($('cr-timer'), `Denied by itself in ${Math.max(0, 60 - Math.round((now() - requestShownAt) / 10000) * 10)} s.`);
    tick();
    requestTick = setInterval(tick, 10000);
    requestTimer = setTimeout(() => { if (shownRequest === peer) $('cr-deny').click(); }, 60000);
    openModal($('dlg-control'), $('cr-deny'));
  }

  // ---------------------------------------------------------------------------------
  // People list and cues

  const openVolume = new Set();
  let joinSound = true;
  let chatAlerts = true;
  let pluginSt = null;  // the last answer of plugin_status (the DAW card's script polls it)
  function renderPeople(st) {
    const list = $('people-list');
    if (list.contains(document.activeElement) && document.activeElement.matches('input')) return;
    const seen = new Set();
    const peers = (Array.isArray(st.peers) ? st.peers : []).filter((p) => {
      const k = `${p.uid}:${p.me ? 1 : 0}`;
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
    const asks = new Set((st.host_asks || []).map((a) => (Array.isArray(a) ? a[0] : a && a.peer)));
    let older = 0;
    const html = peers.map((p) => {
      const talking = (Number(p.level) || 0) > 0.02 && !p.muted;
      const muted = p.muted || !p.talk;
      let sub;
      if (p.control) sub = 'Controlling the screen';
      else {
        const parts = [];
        if (asks.has(p.peer)) parts.push('Asks to host');
        else if (p.host && st.screen_on) parts.push(`Sharing ${st.screen_label || 'the screen'}`);
        else if (p.host && dawSig.sender === p.uid && dawSig.flows) parts.push('Sending DAW master');
        else if (!p.host) parts.push(roleWord(p.role));
        sub = parts.filter(Boolean).join(' · ') || (p.host ? 'Host' : '');
      }
      let note = '';
      if (!p.me && p.ver && appVersion && olderThan(p.ver, appVersion)) { note = `app ${p.ver}, older`; older++; }
      const lv = Math.min(1, Math.max(0, (Number(p.level) || 0) * 6));
      const bars = muted ? icon('micoff') : [0.4, 0.75, 1, 0.7, 0.45].map((k) => `<i data-h="${talking ? Math.round(4 + k * 14 * lv) : 4}"></i>`).join('');
      const spoken = muted ? 'Muted' : talking ? 'Talking' : 'Quiet';
      const name = String(p.name || '');
      const levels = p.me ? `<span class="levels-mini" role="img" aria-label="${spoken}">${bars}</span>`
        : `<button type="button" class="levels-mini" data-vol="${Number(p.peer) || 0}" title="Voice volume" aria-expanded="${openVolume.has(p.peer)}" aria-label="${esc(`${spoken} - voice volume for ${name}`)}">${bars}</button>`;
      const vol = !p.me && openVolume.has(p.peer)
        ? `<div class="vol"><input type="range" min="0" max="200" step="1" data-default="100" value="${Math.round((Number(p.volume) || 0) * 100)}" data-peer="${Number(p.peer) || 0}" title="Double-click: back to 100%" aria-label="${esc(`Voice volume for ${name}`)}"> <span class="range-num num">${Math.round((Number(p.volume) || 0) * 100)}%</span></div>` : '';
      const cls = ['person', talking ? 'talking' : '', p.control ? 'controlling' : '', muted ? 'muted' : '', openVolume.has(p.peer) ? 'open' : ''].filter(Boolean).join(' ');
      return `<div class="${cls}" role="listitem" data-uid="${esc(p.uid)}">${avHtml(name, p.uid)}<div class="p-main">` +
        `<span class="p-name" dir="auto">${esc(name)}${p.me ? ' (you)' : ''}</span>` +
        `<span class="p-sub">${esc(sub)}${note ? ` · ${esc(note)}` : ''}</span>${!p.me && window.QVTranslate ? window.QVTranslate.badge(p.peer) : ''}</div>` +
        `${p.hand ? `<span role="img" aria-label="${esc(`Raised hand${p.hand_pos ? `, number ${p.hand_pos}` : ''}`)}">${icon('hand')}</span>` : ''}` +
        `${p.host && !readyRoom ? '<span class="host-tag">Host</span>' : ''}${!p.me && window.QVTranslate ? window.QVTranslate.muteBtn(p.peer, name) : ''}${levels}${hostButtonsHtml(st, p)}${vol}</div>`;
    }).join('');
    const focusName = document.activeElement && list.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') : null;
    if (putHTML(list, html)) {
      for (const i of list.querySelectorAll('.levels-mini i[data-h]')) i.style.height = `${i.dataset.h}px`;
      if (focusName) { const again = [...list.querySelectorAll('[aria-label]')].find((e) => e.getAttribute('aria-label') === focusName); if (again) again.focus(); }
    }
    showEl($('people-old'), older > 0);
    put($('people-old'), `${older} ${older === 1 ? 'person' : 'people'} on an older app`);
  }
  // "Make host" and "Make musician" on a member's row, as the host rules allow; the page's
  // action listener runs them (data-give, data-promote).
  function hostButtonsHtml(st, p) {
    const list = window.QVHost.rowButtons(st, p, sessionMeta.sid);
    const w = window.QVHost.wordButton(st, p);
    // The word button's click: a voice permit through the page's actions (data-permit), the
    // word through the moderation panel's (data-grant).
    const word = w ? `<button type="button" class="btn small" data-${w.permit ? 'permit' : 'grant'}="${Number(w.uid) || 0}" data-allow="${w.give}" aria-label="${esc(w.label)}">${w.give ? 'Give word' : 'Take word'}</button>` : '';
    if (!list.length && !word) return '';
    return `<div class="p-acts">${word}${list.map((b) => (b.kind === 'give'
      ? `<button type="button" class="btn small${b.asked ? ' primary' : ''}" data-give="${Number(b.peer) || 0}" aria-label="${esc(b.label)}">Make host</button>`
      : `<button type="button" class="btn small" data-promote="${Number(b.uid) || 0}" aria-label="${esc(b.label)}">Make musician</button>`)).join('')}</div>`;
  }
  // People's pictures: fetched with `members` (the current session) when the room changed,
  // else every 5 minutes; a failure waits 15 s.
  const av = { uids: '', busy: false, okAt: 0, retryAt: 0, status: 'not loaded yet' };
  function refreshAvatars(st) {
    if (st.status !== 'live' || av.busy || now() < av.retryAt) return;
    const uids = [...new Set((st.peers || []).map((p) => p.uid))].sort((a, b) => a - b).join(',');
    if (uids === av.uids && now() - av.okAt < 300000) return;
    av.busy = true;
    invoke('members').then((r) => {
      const list = r && Array.isArray(r.members) ? r.members : [];
      for (const m of list) keepPicture(m.uid, m.avatar);
      av.uids = uids;
      av.okAt = now();
      av.status = `${list.length} people, ${list.filter((m) => String(m.avatar || '').startsWith('data:image/')).length} with a picture`;
      if (S && view === 'session') renderPeople(S);
    }, (e) => {
      av.retryAt = now() + 15000;
      av.status = `failed: ${nice(e)}`;
    }).finally(() => { av.busy = false; });
  }
  // A picture in the joined session starts the refresh afresh.
  const restartAvatars = () => Object.assign(av, { uids: '', okAt: 0, retryAt: 0 });

  $('people-list').addEventListener('click', (e) => {
    const b = e.target.closest('[data-vol]');
    if (!b) return;
    const peer = Number(b.dataset.vol);
    if (openVolume.has(peer)) openVolume.delete(peer); else openVolume.add(peer);
    if (S) renderPeople(S);
  });
  $('people-list').addEventListener('input', (e) => {
    const r = e.target.closest('input[type="range"][data-peer]');
    if (!r) return;
    put(r.parentElement.querySelector('.range-num'), `${r.value}%`);
    quiet('set_volume', { peer: Number(r.dataset.peer), volume: Number(r.value) / 100 });
  });

  function versionParts(v) { return String(v || '').split('.').slice(0, 3).map((x) => parseInt(x, 10) || 0).concat([0, 0, 0]).slice(0, 3); }
  function olderThan(a, b) {
    if (!a || !b) return false;
    const x = versionParts(a), y = versionParts(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i];
    return false;
  }

  // Side-panel groups.
  function applyGroups() {
    let g = store.json('qv.rail.groups', {});
    if (!g || typeof g !== 'object') g = {};
    const people = typeof g.people === 'boolean' ? g.people : true;
    const audio = typeof g.audio === 'boolean' ? g.audio : false;
    for (const [name, open] of [['people', people], ['audio', audio]]) {
      attr($(`g-${name}`), 'aria-expanded', String(open));
      $(`${name}-body`).hidden = !open;
      $(`grp-${name}`).classList.toggle('closed', !open);
    }
  }
  for (const name of ['people', 'audio']) {
    $(`g-${name}`).addEventListener('click', () => {
      const g = { people: $('g-people').getAttribute('aria-expanded') === 'true', audio: $('g-audio').getAttribute('aria-expanded') === 'true' };
      g[name] = !g[name];
      store.set('qv.rail.groups', JSON.stringify(g));
      applyGroups();
      if (name === 'people' && g.people && S) renderPeople(S);
    });
  }

  // Announcements of what changed in the room.
  function announceDiff(prev, st) {
    if (!prev) return;
    if (prev.host !== st.host) announce(st.i_am_host ? 'You are now the host' : st.host ? `${st.host_name} is now the host` : 'Nobody hosts now');
    if (!prev.i_have_control && st.i_have_control) announce(`You control the host's computer. ${HOSTKEY_TXT} gives your keyboard back.`, true);
    if (prev.i_have_control && !st.i_have_control) announce(st.control_note || 'Control ended', true);
    const pr = prev.control_requests || [], cr = st.control_requests || [];
    if (st.i_am_host && cr.length > pr.length) announce(`${cr[cr.length - 1][1]} asks to control your computer`, true);
    if (st.i_am_host && !prev.control_holder && st.control_holder) announce(`${st.control_holder_name} is controlling your computer. Hold Esc for 1 second to take it back.`, true);
    const ph = new Set((prev.hands || []).map((h) => (Array.isArray(h) ? h[1] : h.uid)));
    for (const h of st.hands || []) { const uid = Array.isArray(h) ? h[1] : h.uid; if (!ph.has(uid)) announce(`${Array.isArray(h) ? h[2] : h.name} raised a hand`); }
    if (!readyRoom && prev.mute_all !== st.mute_all) announce(st.mute_all ? 'Only hosts can talk now. Raise your hand to speak.' : 'Everyone can talk again');
    if (prev.status !== 'reconnecting' && st.status === 'reconnecting') announce('Connection lost, reconnecting', true);
    if (prev.status === 'reconnecting' && st.status === 'live') announce('Reconnected');
    if (prev.status === 'live' && prev.can_talk !== st.can_talk) announce(st.can_talk ? 'You can talk now' : "You can't talk now");
  }
  // Joined and left: silent for blips and flapping connections.
  let presence = new window.QVPresence.PresenceCues();
  function presenceCues(st) {
    const r = presence.step(st, now());
    for (const n of r.join) announce(`${n} joined`);
    for (const n of r.leave) announce(`${n} left`);
    if (r.join.length) cue(r.join, 'joined');
    if (r.leave.length) cue(r.leave, 'left');
  }
  setInterval(() => { if (view === 'session') presenceCues(null); }, 1000);
  // Requests to host already toasted (peer ids), so each shows once.
  let toastedAsks = new Set();
  const askPeer = (a) => (Array.isArray(a) ? a[0] : a && a.peer);
  function trackHost(prev, st) {
    const H = window.QVHost;
    if (H.isMod(st)) {
      for (const a of H.newAsks(st, toastedAsks)) {
        const peer = Number(askPeer(a)) || 0;
        const name = (Array.isArray(a) ? a[2] : a && a.name) || 'Someone';
        toast('info', `${name} asks to host`, 'Their screen and DAW audio would go out instead.',
          { act: 'Make host', fn: () => { releasing = true; quiet('give_host', { peer }); }, ms: 15000 });
      }
    }
    toastedAsks = new Set((Array.isArray(st.host_asks) ? st.host_asks : []).map(askPeer));
    if (prev && prev.i_am_host && !st.i_am_host && st.host && !releasing) {
      // Undo takes the role back: held remote input is let go, full screen ends, and the
      // share picker opens once the role is back (host.js).
      const undo = () => {
        releaseInput();
        setFull(false);
        document.dispatchEvent(new CustomEvent('qv:take-over'));
        quiet('host_request');
      };
      toast('info', `${st.host_name} took over hosting`, 'Your screen and DAW audio stopped going out.',
        H.canUndo(st) ? { act: 'Undo', fn: undo, ms: 6000 } : {});
    }
    if (!st.i_am_host) releasing = false;
  }

  // Join and leave cues: a chime and a small toast at the bottom of the stage.
  // A running audio context streams silence to the sound server for as long as it runs
  // (a steady cost to the web process and the server), so it runs only while a chime
  // sounds: resumed for each chime, suspended once the last one has ended.
  let audioCtx = null;
  let audioRest = 0;
  const lastChime = {};
  function restAudioAfter(ms) {
    clearTimeout(audioRest);
    audioRest = setTimeout(() => {
      audioRest = 0;
      if (audioCtx && audioCtx.state !== 'closed') audioCtx.suspend().catch(() => {});
    }, ms);
  }
  function chime(kind) {
    // The message chime follows the chat's own alert setting (its caller checks it).
    if ((kind !== 'msg' && !joinSound) || !audioCtx || now() - (lastChime[kind] || 0) < 700) return;
    lastChime[kind] = now();
    const tone = {
      join: { notes: [[659.25, 0], [987.77, 0.085]], peak: 0.1, len: 0.45, lp: 4500 },
      leave: { notes: [[698.46, 0], [523.25, 0.12]], peak: 0.055, len: 0.55, lp: 2400 },
      msg: { notes: [[1174.66, 0], [1567.98, 0.07]], peak: 0.07, len: 0.3, lp: 2400 },
    }[kind];
    if (!tone) return;
    const ctx = audioCtx;
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    restAudioAfter((0.02 + Math.max(...tone.notes.map(([, off]) => off)) + tone.len + 0.3) * 1000);
    const lp = ctx.createBiquadFilter();
    lp.type = 'lowpass';
    lp.frequency.value = tone.lp;
    lp.connect(ctx.destination);
    const t0 = ctx.currentTime + 0.02;
    for (const [f, off] of tone.notes) {
      const g = ctx.createGain();
      const s = t0 + off;
      g.gain.setValueAtTime(0.0001, s);
      g.gain.exponentialRampToValueAtTime(tone.peak, s + 0.012);
      g.gain.exponentialRampToValueAtTime(0.0001, s + tone.len);
      g.connect(lp);
      [[1, 1], [2, 0.16], [3, 0.05]].forEach(([m, level]) => {
        const o = ctx.createOscillator();
        const og = ctx.createGain();
        o.frequency.value = f * m;
        og.gain.value = level;
        o.connect(og).connect(g);
        o.start(s);
        o.stop(s + tone.len + 0.05);
      });
    }
  }
  const wakeAudio = () => {
    try {
      // Made on a gesture, which allows it to sound later; it rests until a chime.
      if (audioCtx) return;
      audioCtx = new AudioContext();
      restAudioAfter(1000);
    } catch { audioCtx = null; }
  };
  window.addEventListener('pointerdown', wakeAudio, true);
  window.addEventListener('keydown', wakeAudio, true);
  function cue(names, word) {
    chime(word === 'joined' ? 'join' : 'leave');
    const text = names.length === 1 ? names[0] : names.length === 2 ? `${names[0]} and ${names[1]}` : `${names[0]} and ${names.length - 1} others`;
    const box = $('cue-toasts');
    const el = document.createElement('div');
    el.className = 'glass-pill cue';
    el.textContent = `${text} ${word}`;
    box.appendChild(el);
    while (box.children.length > 3) box.firstChild.remove();
    setTimeout(() => { el.classList.add('gone'); setTimeout(() => el.remove(), 250); }, 3200);
  }

  // ---------------------------------------------------------------------------------
  // Picture: the channel, decoding, drawing

  // The web view's video decoder, checked once at channel set-up: hardware preferred,
  // else whatever decoder it has for this codec; none means the core decodes.
  const CODEC = 'avc1.42E033';
  let decoderAccel = null;
  async function pickDecoder() {
    if (typeof window.VideoDecoder !== 'function') return null;
    for (const hardwareAcceleration of ['prefer-hardware', 'no-preference']) {
      try {
        const r = await VideoDecoder.isConfigSupported({ codec: CODEC, optimizeForLatency: true, hardwareAcceleration });
        if (r && r.supported) return hardwareAcceleration;
      } catch { /* not this one */ }
    }
    return null;
  }
  const pic = {
    frame: document.createElement('canvas'),  // the whole shared area at the stream's scale
    fctx: null,
    canvas: $('pic'),
    ctx: null,
    scratch: null,
    lastPlace: { x: 0, y: 0 },
    decoder: null,
    waitKey: true,
    maps: new Map(),  // timestamp -> {crop, damage, t0}
    lastLayout: null,
    elW: 0, elH: 0,
    drawnAt: 0, everDrawn: false, lastKeyAsk: 0, hiddenAt: 0,
    drawnSec: 0, decoded: 0, decodeMs: 0, drawnVisible: 0, statT: now(), total: 0,
    seenPoints: new Map(),
  };
  pic.fctx = pic.frame.getContext('2d', { alpha: false });
  pic.ctx = pic.canvas.getContext('2d', { alpha: false, desynchronized: true });
  let statFps = 0;
  let ctlMarker = false;
  let showStats = store.get('qv.stats') === '1';
  const refine = window.QVRefine ? window.QVRefine.create(
    (png) => createImageBitmap(new Blob([png], { type: 'image/png' }), { premultiplyAlpha: 'none' }),
    () => { refine.draw(pic.fctx, pic.lastPlace.x, pic.lastPlace.y); present(); }) : null;

  function resetVideo() {
    pic.waitKey = true;
    if (refine) refine.clear();
    if (pic.decoder) { try { pic.decoder.close(); } catch { /* already closed */ } }
    pic.decoder = null;
    pic.maps.clear();
  }
  function askKeyframe(minGap) {
    const gap = minGap === undefined ? 2000 : minGap;
    if (gap && now() - pic.lastKeyAsk < gap) return;
    pic.lastKeyAsk = now();
    quiet('request_keyframe');
  }
  function failVideo() { resetVideo(); askKeyframe(0); }

  // Puts a picture of dw x dh with its crop onto the frame canvas.
  function placePicture(source, dw, dh, crop) {
    const at = window.QVPicMsg.place(dw, dh, crop);
    if (pic.frame.width !== at.fw || pic.frame.height !== at.fh) {
      pic.frame.width = at.fw;
      pic.frame.height = at.fh;
      requestNeed();
    }
    pic.fctx.drawImage(source, at.x, at.y, dw, dh);
    pic.lastPlace = { x: at.x, y: at.y };
  }
  function pictureDrawn(frameId, w, h, damage) {
    if (refine) { refine.onFrame(frameId, w, h, damage); refine.draw(pic.fctx, pic.lastPlace.x, pic.lastPlace.y); }
    pic.drawnAt = now();
    pic.everDrawn = true;
    pic.drawnSec++;
    pic.total++;
    if (!document.hidden) pic.drawnVisible++;
    if (pic.total === 1) $('screen').dataset.frames = '1';
    if (!$('pic-status').hidden) updateCue();  // a cue the picture answers goes with it
    present();
  }

  function onVideoMessage(raw) {
    const bytes = raw instanceof Uint8Array ? raw : new Uint8Array(raw);
    const m = window.QVPicMsg.parse(bytes);
    if (!m) return;
    if (m.type === 3 || m.type === 5) { if (window.QVCams) window.QVCams.onChunk(m); return; }  // the camera strip's tiles
    if (m.type === 4) { if (refine) refine.onMessage(m.payload); return; }
    if (m.type === 2) {
      const img = new ImageData(new Uint8ClampedArray(m.payload.buffer, m.payload.byteOffset, m.width * m.height * 4), m.width, m.height);
      if (m.crop) {
        if (!pic.scratch) pic.scratch = document.createElement('canvas');
        if (pic.scratch.width !== m.width || pic.scratch.height !== m.height) { pic.scratch.width = m.width; pic.scratch.height = m.height; }
        pic.scratch.getContext('2d').putImageData(img, 0, 0);
        placePicture(pic.scratch, m.width, m.height, m.crop);
      } else {
        if (pic.frame.width !== m.width || pic.frame.height !== m.height) { pic.frame.width = m.width; pic.frame.height = m.height; requestNeed(); }
        pic.fctx.putImageData(img, 0, 0);
        pic.lastPlace = { x: 0, y: 0 };
      }
      pic.decoded++;
      pictureDrawn(m.frame, m.width, m.height, m.damage);
      return;
    }
    if (!decoderAccel) return;
    if (pic.waitKey && !m.key) return;
    if (!pic.decoder || pic.decoder.state === 'closed') {
      pic.decoder = new VideoDecoder({ output: onDecoded, error: () => failVideo() });
      pic.decoder.configure({ codec: CODEC, optimizeForLatency: true, hardwareAcceleration: decoderAccel });
    }
    if (pic.decoder.decodeQueueSize > 8) { failVideo(); return; }
    const ts = m.frame * 1000;
    pic.maps.set(ts, { crop: m.crop, damage: m.damage, t0: performance.now() });
    if (pic.maps.size > 64) pic.maps.delete(pic.maps.keys().next().value);
    try {
      pic.decoder.decode(new EncodedVideoChunk({ type: m.key ? 'key' : 'delta', timestamp: ts, data: m.payload }));
      pic.waitKey = false;
    } catch {
      failVideo();
    }
  }
  function onDecoded(frame) {
    const info = pic.maps.get(frame.timestamp);
    pic.maps.delete(frame.timestamp);
    if (info) { pic.decodeMs += performance.now() - info.t0; }
    pic.decoded++;
    const w = frame.displayWidth, h = frame.displayHeight;
    placePicture(frame, w, h, info ? info.crop : null);
    frame.close();
    pictureDrawn(Math.floor(frame.timestamp / 1000), w, h, info ? info.damage : null);
  }

  function effectiveView() {
    if (vrec.mode === 'actual' && S && S.screen_w && pic.frame.width > 1) {
      const k = S.screen_w / pic.frame.width;
      if (k > 1.01) return { ...vrec, zoom: (vrec.zoom || 1) * k };
    }
    return vrec;
  }

  function present() {
    const dpr = window.devicePixelRatio || 1;
    const W = Math.max(1, Math.round(pic.elW * dpr)), H = Math.max(1, Math.round(pic.elH * dpr));
    if (pic.canvas.width !== W || pic.canvas.height !== H) { pic.canvas.width = W; pic.canvas.height = H; }
    const ctx = pic.ctx;
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, W, H);
    if (!pic.everDrawn || pic.frame.width < 2) { pic.lastLayout = null; drawMinimap(); return; }
    const L = window.QVView.layout(pic.elW, pic.elH, pic.frame.width, pic.frame.height, panView || effectiveView(), dpr);
    pic.lastLayout = L;
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = L.scale * dpr >= 1 ? 'low' : 'high';
    ctx.drawImage(pic.frame, L.sx, L.sy, L.sw, L.sh, L.dx * dpr, L.dy * dpr, L.dw * dpr, L.dh * dpr);
    drawPointer(ctx, L, dpr);
    drawPoints(ctx, L, dpr);
    drawMinimap();
    $('screen').classList.toggle('bars', L.dy >= 44);
    const z = $('vb-zoom');
    showEl(z, vrec.mode === 'actual');
    if (vrec.mode === 'actual') put(z, `${Math.round((effectiveView().zoom || 1) * 100)}%`);
  }
  function hostPoint(x, y, L) {
    const p = window.QVView.fromSource(x / 65535, y / 65535, L, pic.frame.width, pic.frame.height);
    return p;
  }
  function nameTag(ctx, text, x, y, dpr) {
    ctx.font = `500 ${12 * dpr}px system-ui, sans-serif`;
    const w = ctx.measureText(text).width + 16 * dpr, h = 22 * dpr;
    ctx.fillStyle = 'rgba(26,26,31,0.86)';
    ctx.strokeStyle = 'rgba(255,255,255,0.10)';
    ctx.lineWidth = dpr;
    ctx.beginPath();
    if (ctx.roundRect) ctx.roundRect(x, y, w, h, 8 * dpr); else ctx.rect(x, y, w, h);
    ctx.fill();
    ctx.stroke();
    ctx.fillStyle = '#EDEDEF';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, x + 8 * dpr, y + h / 2);
  }
  function drawPointer(ctx, L, dpr) {
    if (!ctlMarker || !S || !S.control_holder || !Array.isArray(S.host_cursor)) return;
    const p = hostPoint(S.host_cursor[0], S.host_cursor[1], L);
    const x = p.x * dpr, y = p.y * dpr, k = 1.05 * dpr;
    const pts = [[0, 0], [0, 17], [4.6, 13], [7.6, 19.5], [10.4, 18.3], [7.5, 12], [13, 12]];
    ctx.beginPath();
    pts.forEach(([a, b], i) => (i ? ctx.lineTo(x + a * k, y + b * k) : ctx.moveTo(x + a * k, y + b * k)));
    ctx.closePath();
    ctx.lineJoin = 'round';
    ctx.lineWidth = 2 * dpr;
    ctx.strokeStyle = 'rgba(10,10,12,0.9)';
    ctx.fillStyle = '#fff';
    ctx.stroke();
    ctx.fill();
    nameTag(ctx, S.i_have_control ? 'You' : String(S.control_holder_name || ''), x + 16 * dpr, y + 18 * dpr, dpr);
  }
  const reduceMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };
  function activePoints() {
    if (!S || !Array.isArray(S.points)) return [];
    const newest = new Map();
    for (const pt of S.points) {
      if (!Array.isArray(pt)) continue;
      const [peer, , name, x, y, bar, at] = pt;
      const key = `${peer}:${at}`;
      if (!pic.seenPoints.has(key)) {
        pic.seenPoints.set(key, now());
        const me = (S.peers || []).find((p) => p.me);
        if (!me || me.peer !== peer) announce(`${name} points${bar ? ` at bar ${bar}` : ''}`);
        if (pic.seenPoints.size > 64) [...pic.seenPoints.keys()].slice(0, 32).forEach((k) => pic.seenPoints.delete(k));
      }
      const age = now() - pic.seenPoints.get(key);
      if (age > 2600) continue;
      const had = newest.get(peer);
      if (!had || had.age > age) newest.set(peer, { peer, name, x, y, bar, age });
    }
    return [...newest.values()];
  }
  function drawPoints(ctx, L, dpr) {
    const me = S && (S.peers || []).find((p) => p.me);
    for (const pt of activePoints()) {
      const p = hostPoint(pt.x, pt.y, L);
      const x = p.x * dpr, y = p.y * dpr;
      const t = reduceMotion.matches ? 1 : Math.min(1, (pt.age % 1100) / 700);
      ctx.globalAlpha = pt.age <= 2200 ? 1 : Math.max(0, 1 - (pt.age - 2200) / 400);
      const r = (12 + 10 * t) * dpr;
      ctx.lineWidth = 3 * dpr;
      ctx.strokeStyle = 'rgba(0,0,0,.45)';
      ctx.beginPath(); ctx.arc(x, y, r + 2 * dpr, 0, Math.PI * 2); ctx.stroke();
      ctx.lineWidth = 2 * dpr;
      ctx.strokeStyle = '#EDEDEF';
      ctx.beginPath(); ctx.arc(x, y, r, 0, Math.PI * 2); ctx.stroke();
      ctx.fillStyle = '#EDEDEF';
      ctx.beginPath(); ctx.arc(x, y, 4 * dpr, 0, Math.PI * 2); ctx.fill();
      nameTag(ctx, `${me && me.peer === pt.peer ? 'You' : pt.name}${pt.bar ? ` - bar ${pt.bar}` : ''}`, x + 26 * dpr, y - 11 * dpr - 11 * dpr, dpr);
      ctx.globalAlpha = 1;
    }
  }
  function drawMinimap() {
    const mm = $('minimap');
    const L = pic.lastLayout;
    const on = !!L && pic.everDrawn && (L.dw > pic.elW + 2 || L.dh > pic.elH + 2) && vrec.mode !== 'region';
    showEl(mm, on);
    if (!on) return;
    const w = 200, h = Math.max(40, Math.round((200 * pic.frame.height) / pic.frame.width));
    if (mm.width !== w || mm.height !== h) { mm.width = w; mm.height = h; }
    const c = mm.getContext('2d');
    c.drawImage(pic.frame, 0, 0, w, h);
    c.fillStyle = 'rgba(0,0,0,.45)';
    c.fillRect(0, 0, w, h);
    const r = window.QVView.visibleRect(L, pic.elW, pic.elH, pic.frame.width, pic.frame.height);
    const sx = r.x * pic.frame.width, sy = r.y * pic.frame.height, sw = r.w * pic.frame.width, sh = r.h * pic.frame.height;
    if (sw > 0 && sh > 0) c.drawImage(pic.frame, sx, sy, sw, sh, r.x * w, r.y * h, r.w * w, r.h * h);
    c.strokeStyle = '#3DDC97';
    c.lineWidth = 2;
    c.strokeRect(r.x * w + 1, r.y * h + 1, r.w * w - 2, r.h * h - 2);
  }
  {
    const mm = $('minimap');
    let dragging = false;
    const move = (e) => {
      const L = pic.lastLayout;
      if (!L) return;
      const r = mm.getBoundingClientRect();
      const nx = clamp((e.clientX - r.left) / r.width, 0, 1), ny = clamp((e.clientY - r.top) / r.height, 0, 1);
      setView(window.QVView.centerOn(vrec, L, nx, ny, pic.elW, pic.elH, pic.frame.width, pic.frame.height));
    };
    mm.addEventListener('pointerdown', (e) => { e.stopPropagation(); e.preventDefault(); dragging = true; mm.setPointerCapture(e.pointerId); move(e); });
    mm.addEventListener('pointermove', (e) => { if (dragging) move(e); });
    mm.addEventListener('pointerup', (e) => { e.stopPropagation(); dragging = false; });
    mm.addEventListener('click', (e) => e.stopPropagation());
    mm.addEventListener('wheel', (e) => e.stopPropagation());
  }
  new ResizeObserver((entries) => {
    const r = entries[0].contentRect;
    pic.elW = r.width;
    pic.elH = r.height;
    requestAnimationFrame(() => { present(); requestNeed(); });
  }).observe($('screen'));
  pic.canvas.addEventListener('contextlost', resetVideo);
  pic.canvas.addEventListener('contextrestored', () => { resetVideo(); askKeyframe(0); present(); });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) { pic.hiddenAt = now(); releaseInput(); return; }
    if (pic.hiddenAt && now() - pic.hiddenAt > 5000 && S && !S.i_am_host && S.screen_on) askKeyframe(0);
  });

  const viewerLive = () => !!S && !S.i_am_host && !!S.screen_on && S.status === 'live';
  function updateCue() {  // the words over the picture
    let text = '';
    if (viewerLive()) {
      const who = S.host_name ? `${S.host_name}'s` : "The host's";
      if (S.screen_paused === 'dark') text = `${who} screen is paused - their display is asleep or locked. The picture comes back by itself.`;
      else if (S.screen_paused === 'stopped') text = `${who} screen capture stopped on their computer. It is being started again.`;
      else if (pic.waitKey && now() - pic.drawnAt > 3000) {
        askKeyframe(2000);
        text = pic.everDrawn ? 'Getting the picture back...' : `Waiting for ${S.host_name || 'the host'}'s picture...`;
      }
    }
    put($('pic-status'), text);
    showEl($('pic-status'), !!text);
  }
  setInterval(updateCue, 500);
  setInterval(() => {  // decoder statistics to the core
    const secs = Math.max(0.5, (now() - pic.statT) / 1000);
    if (viewerLive()) {
      const r1 = (x) => Math.round(x * 10) / 10;
      quiet('diag_view', { stats: { w: pic.frame.width, h: pic.frame.height, fps_decoded: r1(pic.decoded / secs),
        decode_ms: r1(pic.decoded ? pic.decodeMs / pic.decoded : 0), fps_rendered: r1(pic.drawnVisible / secs) } });
    }
    pic.statT = now();
    pic.decoded = pic.decodeMs = pic.drawnVisible = 0;
    if (pic.maps.size > 64) pic.maps.clear();
  }, 2000);
  setInterval(() => {  // picture details
    statFps = pic.drawnSec;
    pic.drawnSec = 0;
    if (pic.total) attr($('screen'), 'data-frames', String(pic.total));
    renderStats();
  }, 1000);
  function renderStats() {
    const on = showStats && !!S;
    showEl($('stats-ov'), on);
    attr($('vb-stats'), 'aria-pressed', showStats ? 'true' : 'false');
    if (!on) return;
    const q = S.quality || {};
    if (S.i_am_host) {
      const of = S.screen_w && q.send_w && Math.abs(S.screen_w - q.send_w) > 2 ? ` of ${S.screen_w}x${S.screen_h}` : ' native';
      put($('stats-ov'), `Sending ${q.send_w || 0}x${q.send_h || 0}${of} - ${Math.round(q.video_fps_sent || q.video_fps || 0)} fps - ${q.up_kbps || 0} kbit/s${q.encoder ? ` - ${String(q.encoder).replace(/\s*\([^)]*\)\s*$/, '')}` : ''}`);
      attr($('stats-ov'), 'title', `Encoder ${q.encoder || '-'}, quality ${q.mode || 'auto'}, planned ${Math.round(q.video_fps || 0)} fps at ${q.video_kbps_target || 0} kbit/s, ${q.sharpened || 0} still parts sent again as exact tiles`);
    } else {
      const of = S.screen_w && Math.abs(S.screen_w - pic.frame.width) > 2 ? ` of ${S.screen_w}x${S.screen_h}` : '';
      put($('stats-ov'), `${pic.frame.width}x${pic.frame.height}${of} - ${statFps} fps - ${q.down_kbps || 0} kbit/s - ${q.rtt_ms || '-'} ms`);
      attr($('stats-ov'), 'title', 'Picture size, frame rate, data rate and round trip');
    }
  }
  $('vb-stats').addEventListener('click', () => {
    showStats = !showStats;
    store.set('qv.stats', showStats ? '1' : '0');
    renderStats();
    requestFit();
    if (S && !$('conn-pop').hidden) renderConnection(S);
  });

  // Following the host's pointer and animating points, once per display frame while there
  // is either; a still page asks for no frames (each one costs the web process a redraw).
  // States and view changes start it again.
  let frameRuns = false;
  const wantFrames = () => view === 'session' && !!S &&
    ((Array.isArray(S.points) && S.points.length > 0) ||
     (!!vrec.follow && !S.i_have_control && Array.isArray(S.host_cursor)));
  function startFrames() {
    if (frameRuns || !wantFrames()) return;
    frameRuns = true;
    requestAnimationFrame(frameLoop);
  }
  function frameLoop() {
    if (!wantFrames()) { frameRuns = false; return; }
    requestAnimationFrame(frameLoop);
    if (Array.isArray(S.points) && S.points.length && activePoints().length) present();
    if (!vrec.follow || S.i_have_control || !Array.isArray(S.host_cursor) || !pic.lastLayout || drag || !pic.everDrawn) return;
    if (vrec.mode !== 'actual' && vrec.mode !== 'fill') return;
    const p = hostPoint(S.host_cursor[0], S.host_cursor[1], pic.lastLayout);
    const mx = pic.elW * 0.2, my = pic.elH * 0.2;
    const ddx = p.x < mx ? p.x - mx : p.x > pic.elW - mx ? p.x - (pic.elW - mx) : 0;
    const ddy = p.y < my ? p.y - my : p.y > pic.elH - my ? p.y - (pic.elH - my) : 0;
    if (Math.abs(ddx) < 1 && Math.abs(ddy) < 1) return;
    panView = window.QVView.panBy(panView || effectiveView(), pic.lastLayout, 0.18 * ddx, 0.18 * ddy);
    present();
    requestNeed();
  }

  // ---------------------------------------------------------------------------------
  // View modes

  let vrec = window.QVView.defaults();
  let panView = null;   // a following pan, drawn but not stored
  let currentHost = 0;
  let regionDrawing = false;
  const vkey = () => (currentHost ? ak(`qv.vmode.host.${currentHost}`) : ak(`qv.vmode.${sessionMeta.sid}`));
  function readRec(key) {
    const raw = store.get(key);
    if (raw === null) return null;
    try { const v = JSON.parse(raw); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; } catch { return {}; }
  }
  function loadView() {
    const got = readRec(vkey()) || readRec(ak(`qv.vmode.${sessionMeta.sid}`)) || {};
    vrec = { ...window.QVView.defaults(), ...got };
    if (vrec.mode === 'fillw') vrec.mode = 'fill';
    if (!['fit', 'fill', 'actual', 'region'].includes(vrec.mode)) vrec.mode = 'fit';
    panView = null;
    refreshViewBar();
  }
  function setView(patch) {
    vrec = { ...vrec, ...patch };
    startFrames();
    panView = null;
    store.set(vkey(), JSON.stringify(vrec));
    refreshViewBar();
    present();
    requestNeed();
  }
  function syncHost(st) {
    const h = (st.peers || []).find((p) => p.host);
    const uid = h ? h.uid : 0;
    if (uid && uid !== currentHost) { currentHost = uid; loadView(); present(); }
  }
  function looksSame(mode) {
    if (mode === vrec.mode || mode === 'region' || !(pic.elW > 0) || pic.frame.width < 2) return false;
    const a = window.QVView.layout(pic.elW, pic.elH, pic.frame.width, pic.frame.height, { ...effectiveView(), panX: 0, panY: 0 }, 1);
    const b = window.QVView.layout(pic.elW, pic.elH, pic.frame.width, pic.frame.height, { ...vrec, mode, panX: 0, panY: 0, zoom: 1 }, 1);
    return ['dx', 'dy', 'dw', 'dh'].every((k) => Math.abs(a[k] - b[k]) < 2);
  }
  const MODE_TITLES = { fit: 'Whole screen (Cmd/Ctrl+9)', fill: 'Fill the window and drag to see the rest', actual: 'Actual size; hold Space and drag to move, Cmd/Ctrl + wheel zooms', region: 'Zoom to a part of the screen' };
  function refreshViewBar() {
    for (const b of document.querySelectorAll('#viewbar [data-mode]')) {
      const m = b.dataset.mode;
      attr(b, 'aria-checked', (regionDrawing ? m === 'region' : m === vrec.mode) ? 'true' : 'false');
      attr(b, 'role', 'radio');
      const same = !regionDrawing && looksSame(m);
      attr(b, 'disabled', same);
      attr(b, 'title', same ? (m === 'fit' ? 'Already showing the whole screen' : 'Looks the same as now at this window size') : MODE_TITLES[m]);
    }
    showEl($('vb-preset'), vrec.mode === 'region');
    attr($('vb-preset').querySelector('[value="daw"]'), 'disabled', !(S && S.screen_daw));
    const pannable = (vrec.mode === 'actual' || vrec.mode === 'fill') && (!(S && S.i_have_control) || spaceHeld) && !pointMode;
    $('screen').classList.toggle('pannable', pannable);
    const f = $('vb-follow');
    showEl(f, vrec.mode === 'actual' || vrec.mode === 'fill');
    attr(f, 'disabled', !!(S && S.i_have_control));
    attr(f, 'title', S && S.i_have_control ? 'Use the minimap (bottom left) to move around while you control' : "Follow the host's pointer (keeps it in view)");
    attr(f, 'aria-label', "Follow the host's pointer");
    attr(f, 'aria-pressed', vrec.follow ? 'true' : 'false');
    showEl($('more-menu').querySelector('[data-more="follow"]'), !f.hidden);
  }
  $('viewbar').addEventListener('click', (e) => {
    const b = e.target.closest('[data-mode]');
    if (!b) return;
    const m = b.dataset.mode;
    if (m === 'region' && !vrec.region) startRegion();
    else if (m === 'fill' || m === 'fit') setView({ mode: m, panX: 0, panY: 0 });
    else setView({ mode: m });
  });
  $('vb-follow').addEventListener('click', () => setView({ follow: !vrec.follow }));
  function dawRect() {
    const parts = String((S && S.screen_daw) || '').split(',').map(Number);
    return parts.length === 4 && parts.every((v) => Number.isFinite(v) && v >= 0 && v <= 1) ? { x: parts[0], y: parts[1], w: parts[2], h: parts[3] } : null;
  }
  $('vb-preset').addEventListener('change', (e) => {
    const v = e.target.value;
    e.target.value = '';
    if (v === 'draw') { startRegion(); return; }
    const vw = pic.frame.width > 1 ? pic.frame.width : 16, vh = pic.frame.width > 1 ? pic.frame.height : 9;
    const r = window.QVView.preset(v, vw, vh, dawRect());
    if (r) setView({ mode: 'region', region: r });
  });

  // Region drawing.
  let regionStart = null;
  function startRegion() {
    regionDrawing = true;
    vrec = { ...vrec, mode: 'fit' };
    present();
    $('region-layer').hidden = false;
    $('rubber').hidden = true;
    toastsHeld = true;
    refreshViewBar();
  }
  function endRegion() {
    regionDrawing = false;
    regionStart = null;
    $('region-layer').hidden = true;
    releaseToasts();
    refreshViewBar();
  }
  const relPoint = (e) => { const r = $('screen').getBoundingClientRect(); return { x: e.clientX - r.left, y: e.clientY - r.top }; };
  $('region-layer').addEventListener('pointerdown', (e) => {
    if (e.target.closest('.layer-pill')) return;
    e.stopPropagation();
    regionStart = relPoint(e);
    $('region-layer').setPointerCapture(e.pointerId);
  });
  $('region-layer').addEventListener('pointermove', (e) => {
    if (!regionStart) return;
    const p = relPoint(e), r = $('rubber');
    r.hidden = false;
    r.style.left = `${Math.min(p.x, regionStart.x)}px`;
    r.style.top = `${Math.min(p.y, regionStart.y)}px`;
    r.style.width = `${Math.abs(p.x - regionStart.x)}px`;
    r.style.height = `${Math.abs(p.y - regionStart.y)}px`;
  });
  $('region-layer').addEventListener('pointerup', (e) => {
    if (e.target.closest('.layer-pill') || !regionStart || !pic.lastLayout) return;
    e.stopPropagation();
    const L = pic.lastLayout, vw = pic.frame.width, vh = pic.frame.height;
    const inPic = (p) => ({ x: clamp(p.x, L.dx, L.dx + L.dw), y: clamp(p.y, L.dy, L.dy + L.dh) });
    const a = window.QVView.toSource(...Object.values(inPic(regionStart)), L, vw, vh);
    const b = window.QVView.toSource(...Object.values(inPic(relPoint(e))), L, vw, vh);
    endRegion();
    if (!a || !b || Math.abs(a.x - b.x) < 0.02 || Math.abs(a.y - b.y) < 0.02) return;
    setView({ mode: 'region', region: { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(a.x - b.x), h: Math.abs(a.y - b.y) } });
  });
  $('region-cancel').addEventListener('click', endRegion);

  // What this viewer needs of the host's stream (throttled: at most one report per 200 ms).
  let needTimer = 0;
  function requestNeed() {
    if (needTimer) return;
    needTimer = setTimeout(() => {
      needTimer = 0;
      if (!S || S.i_am_host || !pic.everDrawn) return;
      const dpr = window.devicePixelRatio || 1, vw = pic.frame.width, vh = pic.frame.height;
      const ev = panView || effectiveView();
      const need = window.QVView.neededSize(pic.elW, pic.elH, vw, vh, ev, dpr);
      const k = S.screen_w ? S.screen_w / vw : 1;
      let v = null;
      if (pic.elW > 8 && pic.elH > 8 && !S.my_rec) {
        const r = window.QVView.visibleRect(window.QVView.layout(pic.elW, pic.elH, vw, vh, ev, dpr), pic.elW, pic.elH, vw, vh);
        if ([r.x, r.y, r.w, r.h].every(Number.isFinite) && r.w > 0 && r.h > 0) v = [r.x, r.y, r.w, r.h];
      }
      quiet('set_view_need', { w: Math.round(need.w * k), h: Math.round(need.h * k), view: v });
    }, 200);
  }

  // Full screen.
  let fullOn = false;
  function setFull(want) {
    const on = want === undefined ? !fullOn : !!want;
    if (on === fullOn) return;
    releaseInput();
    fullOn = on;
    $('v-session').classList.toggle('full', on);
    $('fs-exit').hidden = !on;
    if (on) {
      announce('Full screen. Press Escape to exit.');
      $('fs-hint').hidden = false;
      setTimeout(() => { $('fs-hint').hidden = true; }, 3000);
    } else {
      $('fs-hint').hidden = true;
    }
    shell.window.call('set_fullscreen', { fullscreen: on }).catch(() => {});
    requestAnimationFrame(present);
  }
  $('vb-full').addEventListener('click', () => setFull());
  $('fs-exit').addEventListener('click', () => setFull(false));

  // ---------------------------------------------------------------------------------
  // Remote input

  const inputQueue = [];
  let sendScheduled = false;
  const pressed = new Set();
  let lastPoint = { x: 0, y: 0 };
  let lastMove = 0;
  let spaceHeld = false, spaceUsed = false;
  let drag = null;  // {x, y, view, layout}
  let pointMode = false;

  function queueInput(ev) {
    if (!S || !S.i_have_control) return;
    inputQueue.push(ev);
    if (!sendScheduled) { sendScheduled = true; requestAnimationFrame(sendInput); }
  }
  function sendInput() {
    sendScheduled = false;
    if (!inputQueue.length) return;
    quiet('send_input', { events: inputQueue.splice(0, 32) });
    if (inputQueue.length) { sendScheduled = true; requestAnimationFrame(sendInput); }
  }
  function mapPoint(e) {
    const L = pic.lastLayout;
    if (!L) return null;
    const r = pic.canvas.getBoundingClientRect();
    const p = window.QVView.toSource(e.clientX - r.left, e.clientY - r.top, L, pic.frame.width, pic.frame.height);
    return p ? { x: Math.round(p.x * 65535), y: Math.round(p.y * 65535) } : null;
  }
  const BUTTONS = [0, 2, 1, 3, 4];
  const hostButton = (b) => (b >= 0 && b <= 4 ? BUTTONS[b] : 0);
  const onOverlay = (t) => !!t.closest('.viewbar, .minimap, .glass-pill, .toast, .notice, button, select, input, a, [role="listbox"], .region-layer');
  const panning = () => !(S && S.i_have_control) || spaceHeld;

  const screenEl = $('screen');
  screenEl.addEventListener('pointermove', (e) => {
    if (drag) {
      setView(window.QVView.panBy(drag.view, drag.layout, -(e.clientX - drag.x), -(e.clientY - drag.y)));
      return;
    }
    if (pointMode) return;
    if (performance.now() - lastMove < 8) return;
    lastMove = performance.now();
    const p = mapPoint(e);
    if (p && S && S.i_have_control) { lastPoint = p; queueInput({ k: 'move', x: p.x, y: p.y }); }
  });
  screenEl.addEventListener('pointerdown', (e) => {
    if (onOverlay(e.target) || !viewerLive()) return;
    screenEl.focus({ preventScroll: true });
    if (pointMode) {
      e.preventDefault();
      if (e.button !== 0) return;
      const p = mapPoint(e);
      if (p) invoke('send_point', { x: p.x, y: p.y, tag: '' }).catch((err) => toast('bad', 'Could not point', nice(err)));
      return;
    }
    if (panning() && (vrec.mode === 'actual' || vrec.mode === 'fill') && pic.lastLayout) {
      e.preventDefault();
      if (spaceHeld) spaceUsed = true;
      drag = { x: e.clientX, y: e.clientY, view: { ...effectiveView() }, layout: pic.lastLayout };
      return;
    }
    const p = mapPoint(e);
    if (p && S && S.i_have_control) {
      e.preventDefault();
      lastPoint = p;
      const b = hostButton(e.button);
      pressed.add(b);
      try { screenEl.setPointerCapture(e.pointerId); } catch { /* pointer already gone */ }
      queueInput({ k: 'btn', b, d: true, x: p.x, y: p.y });
    }
  });
  window.addEventListener('pointerup', (e) => {
    if (drag) { drag = null; return; }
    const b = hostButton(e.button);
    if (!pressed.has(b)) return;
    pressed.delete(b);
    const p = mapPoint(e) || lastPoint;
    queueInput({ k: 'btn', b, d: false, x: p.x, y: p.y });
  });
  screenEl.addEventListener('contextmenu', (e) => { if (S && S.i_have_control) e.preventDefault(); });
  screenEl.addEventListener('wheel', (e) => {
    if (onOverlay(e.target) || !viewerLive()) return;
    const lines = e.deltaMode === 1 ? 40 : 1;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      const r = screenEl.getBoundingClientRect();
      const vw = pic.frame.width > 1 ? pic.frame.width : 16, vh = pic.frame.width > 1 ? pic.frame.height : 9;
      setView(window.QVView.zoomAt(effectiveView(), Math.exp(-0.0025 * e.deltaY * lines), e.clientX - r.left, e.clientY - r.top, pic.elW, pic.elH, vw, vh, window.devicePixelRatio || 1));
      return;
    }
    if (panning()) {
      if ((vrec.mode === 'actual' || vrec.mode === 'fill') && pic.lastLayout) {
        e.preventDefault();
        let dx = e.deltaX * lines, dy = e.deltaY * lines;
        if (e.shiftKey && !dx) { dx = dy; dy = 0; }
        setView(window.QVView.panBy(effectiveView(), pic.lastLayout, dx, dy));
      }
      return;
    }
    e.preventDefault();
    queueInput({ k: 'wheel', dx: Math.round(-e.deltaX * lines * 1.2), dy: Math.round(-e.deltaY * lines * 1.2) });
  }, { passive: false });

  const viewerIsMac = /mac/i.test(navigator.platform || '');
  const SWAP = { MetaLeft: 'ControlLeft', MetaRight: 'ControlRight', ControlLeft: 'MetaLeft', ControlRight: 'MetaRight' };
  function mapCode(code) {
    const os = (S && S.screen_os) || '';
    const hostMac = os === 'macos';
    if ((viewerIsMac && os && !hostMac) || (!viewerIsMac && hostMac)) return SWAP[code] || code;
    return code;
  }
  function keyboardBack(text) {
    queueInput({ k: 'release' });
    screenEl.blur();
    if (!$('btn-control').hidden) $('btn-control').focus();
    announce(text || 'Keyboard back in Quorvel. Press Enter on Give back control, or click the picture to type again.', true);
  }
  const HOST_KEYS = ['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight'];
  screenEl.addEventListener('keydown', (e) => {
    const control = !!(S && S.i_have_control);
    if (e.code === 'Space' && !e.ctrlKey && !e.metaKey && !e.altKey) {
      if (!e.repeat && !spaceHeld) { spaceHeld = true; spaceUsed = false; refreshViewBar(); }
      if (control) { e.preventDefault(); e.stopPropagation(); }
      return;
    }
    if (!control) return;
    e.preventDefault();
    e.stopPropagation();
    const mod = e.metaKey || e.ctrlKey;
    if (mod && e.shiftKey && e.code === 'KeyK') { keyboardBack('Control given back.'); quiet('revoke_control', { reason: 'given_back' }); return; }
    if (e.ctrlKey && e.altKey && e.shiftKey && HOST_KEYS.includes(e.code)) { keyboardBack(); return; }
    if (mod && e.shiftKey && e.code === 'KeyV') { wake(4000); return; }
    if (!e.repeat) queueInput({ k: 'key', code: mapCode(e.code), d: true });
  });
  screenEl.addEventListener('keyup', (e) => {
    const control = !!(S && S.i_have_control);
    if (e.code === 'Space' && spaceHeld) {
      spaceHeld = false;
      refreshViewBar();
      if (control) {
        e.preventDefault();
        if (!spaceUsed) { queueInput({ k: 'key', code: 'Space', d: true }); queueInput({ k: 'key', code: 'Space', d: false }); }
      }
      return;
    }
    if (!control) return;
    e.preventDefault();
    queueInput({ k: 'key', code: mapCode(e.code), d: false });
  });
  screenEl.addEventListener('blur', () => { spaceHeld = false; queueInput({ k: 'release' }); if (S) renderScreen(S); });
  screenEl.addEventListener('focus', () => { if (S) renderScreen(S); });
  screenEl.addEventListener('pointerleave', () => releaseInput());
  window.addEventListener('blur', () => releaseInput());

  function releaseInput() {
    drag = null;
    if (S && S.i_have_control && (pressed.size || spaceHeld)) {
      for (const b of pressed) queueInput({ k: 'btn', b, d: false, x: lastPoint.x, y: lastPoint.y });
      queueInput({ k: 'release' });
    }
    pressed.clear();
    spaceHeld = false;
  }

  function setPointMode(on) {
    if (pointMode === !!on) return;
    pointMode = !!on;
    screenEl.classList.toggle('pointing', pointMode);
    $('point-hint').hidden = !pointMode;
    attr($('vb-point'), 'aria-pressed', pointMode ? 'true' : 'false');
    refreshViewBar();
    wake(2500);
    announce(pointMode ? 'Point mode on: click the picture to show a spot to everyone. Esc or the Exit button turns it off.' : 'Point mode off.');
  }
  $('vb-point').addEventListener('click', () => setPointMode(!pointMode));
  $('point-exit').addEventListener('click', () => setPointMode(false));

  // ---------------------------------------------------------------------------------
  // Call bar fitting, picture-control idling, the microphone meter, the More menu

  // Sliders: the track's fill, a double-click back to the default, a typed value.
  const rangeOf = (r) => {
    const min = r.min === '' ? 0 : Number(r.min), max = r.max === '' ? 100 : Number(r.max);
    return { min, max, step: Number(r.step) > 0 ? Number(r.step) : 1 };
  };
  function sliderFill(r) {
    const { min, max } = rangeOf(r);
    const p = ((Number(r.value) - min) / (max - min || 1)) * 100;
    if (r.dataset.p === String(p)) return;
    r.dataset.p = String(p);
    r.style.setProperty('--p', `${p}%`);
  }
  const fillSliders = () => { for (const r of document.querySelectorAll('input[type="range"]')) sliderFill(r); };
  function applySlider(r, value) {
    const { min, max, step } = rangeOf(r);
    r.value = String(clamp(min + Math.round((clamp(value, min, max) - min) / step) * step, min, max));
    sliderFill(r);
    r.dispatchEvent(new Event('input', { bubbles: true }));
    r.dispatchEvent(new Event('change', { bubbles: true }));
  }
  let rangeEdit = null;
  function editRangeNum(num, r) {
    if (rangeEdit) return;
    const { min, max } = rangeOf(r);
    const f = document.createElement('input');
    f.type = 'text';
    f.inputMode = 'numeric';
    f.maxLength = 5;
    f.className = 'range-edit';
    f.value = r.value;
    f.setAttribute('aria-label', `${r.getAttribute('aria-label') || 'Value'}, ${min} to ${max}`);
    num.hidden = true;
    num.after(f);
    rangeEdit = f;
    const finish = (commit) => {
      if (rangeEdit !== f) return;
      rangeEdit = null;
      const v = Number(f.value.replace(/,/g, '.').replace(/[^0-9.-]/g, ''));
      f.remove();
      num.hidden = false;
      if (commit && f.value.trim() !== '' && Number.isFinite(v)) applySlider(r, v);
      r.focus();
    };
    f.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(false); }
    });
    f.addEventListener('blur', () => finish(false));
    f.focus();
    f.select();
  }
  document.addEventListener('input', (e) => { if (e.target.matches && e.target.matches('input[type="range"]')) sliderFill(e.target); });
  document.addEventListener('dblclick', (e) => {
    const r = e.target.closest('input[type="range"]');
    if (r) {
      if (r.disabled) return;
      const { min, max } = rangeOf(r);
      applySlider(r, r.dataset.default !== undefined ? Number(r.dataset.default) : (min + max) / 2);
      return;
    }
    const num = e.target.closest('.range-num');
    const slider = num && num.parentElement.querySelector('input[type="range"]');
    if (slider) editRangeNum(num, slider);
  });

  let fitQueued = false;
  function requestFit() {
    if (fitQueued) return;
    fitQueued = true;
    requestAnimationFrame(() => { fitQueued = false; fitDock(); });
  }
  function fitDock() {
    const details = $('stats-ov'), vb = $('viewbar');
    const detailsOn = showStats && !!S;
    let hide = !detailsOn;
    attr(details, 'hidden', hide);  // the call bar is measured beside it as it would be shown
    const stage = $('stage').clientWidth;
    const rail = $('rail');
    const floats = innerWidth < 1120 && !fullOn && getComputedStyle(rail).position === 'absolute';
    const free = stage - (floats ? rail.offsetWidth : 0);
    const sw = vb.hidden ? 0 : vb.offsetWidth + 14;
    const beside = free - 2 * Math.max(16, sw + 12), alone = free - 32;
    const bar = $('callbar').offsetWidth;
    if ((bar > beside && detailsOn) || bar > alone) hide = true;
    attr(details, 'hidden', hide);
    placeLane(floats);
  }
  // Toasts and cues keep to a lane above the dock and left of a floating panel, so they
  // never cover the call bar's buttons or the panel; the dock itself keeps clear of the
  // floating panel.
  function placeLane(floats) {
    const st = $('stage');
    const open = floats === undefined
      ? innerWidth < 1120 && !fullOn && getComputedStyle($('rail')).position === 'absolute'
      : floats;
    const shown = open && !$('v-session').classList.contains('rail-hidden') && $('rail').offsetWidth > 0 &&
      getComputedStyle($('rail')).visibility !== 'hidden' && getComputedStyle($('rail')).opacity !== '0';
    const side = shown ? Math.round($('stage').getBoundingClientRect().right - $('rail').getBoundingClientRect().left) : 0;
    const floatW = `${Math.max(0, side)}px`;
    if (st.style.getPropertyValue('--float-w') !== floatW) {
      st.style.setProperty('--float-w', floatW);
      requestOverlayFit();  // the view bar moved with the panel
    }
    // The lanes start above the dock and above the place of the muted hint floating over it,
    // kept whether or not the hint shows, so that its coming and going moves nothing else.
    // Only the lanes take the figure: set on the stage, it would restyle all of the picture.
    const dock = $('dock').getBoundingClientRect();
    const top = Math.min(dock.top, $('mute-hint').getBoundingClientRect().top);
    const dockH = `${Math.round(dock.bottom - top)}px`;
    for (const id of ['toasts', 'cue-toasts']) setVar($(id), '--dock-h', dockH);
    fitLanes();
  }
  // The lanes also end below whatever runs along the top of the picture (whose picture it
  // is, the control notice and its button, the view bar and its tab, the transport strip,
  // the mode hints): a toast never lies over them. Toasts that no longer fit give way
  // oldest first (the state toasts and the newest toast last) and come back as newer ones
  // leave; each was announced when it came.
  function laneTop() {
    const sc = $('screen');
    const top = sc.getBoundingClientRect().top;
    let y = 0;
    for (const el of sc.querySelectorAll('#ov-chips > *, #viewbar, #ov-tab, #transport, .layer-pill')) {
      if (!el.getClientRects().length) continue;  // hidden itself or in a hidden layer
      const r = el.getBoundingClientRect();
      if (r.height) y = Math.max(y, r.bottom - top);
    }
    return top + Math.max(12, Math.ceil(y) + 8);
  }
  function fitLane(lane, items, top) {
    for (const el of items) el.classList.remove('lane-out');
    // The lane hangs from its bottom, which its height does not move: its room is written
    // only when it changed (the lanes are fitted again for every move of the dock or the
    // strips along the top, mostly to the same room).
    const room = Math.max(0, Math.floor(lane.getBoundingClientRect().bottom - top));
    if (lane.style.maxHeight !== `${room}px`) lane.style.maxHeight = `${room}px`;
    for (const el of items) {
      if (lane.scrollHeight <= room + 0.5) break;
      el.classList.add('lane-out');
    }
  }
  function fitLanes() {
    if (view !== 'session' || !$('screen').clientHeight) return;
    const top = laneTop();
    const stack = $('toasts');
    // The newest toast answers what just happened: it gives way last.
    const own = [...stack.querySelectorAll(':scope > .toast')];
    fitLane(stack, [...own.slice(0, -1), ...$('state-toasts').children, ...own.slice(-1)], top);
    fitLane($('cue-toasts'), [...$('cue-toasts').children], top);
  }
  function requestLaneFit() {
    if (requestLaneFit.queued) return;
    requestLaneFit.queued = true;
    requestAnimationFrame(() => { requestLaneFit.queued = false; fitLanes(); });
  }
  new ResizeObserver(requestFit).observe($('stage'));
  new ResizeObserver(() => placeLane()).observe($('dock'));
  new ResizeObserver(() => placeLane()).observe($('mute-hint'));  // its words set its size
  for (const id of ['toasts', 'cue-toasts']) new MutationObserver(requestLaneFit).observe($(id), { childList: true, subtree: true });
  // A strip or hint along the top coming or going moves the lanes' top.
  new MutationObserver(requestLaneFit).observe($('screen'), { subtree: true, attributes: true, attributeFilter: ['hidden'] });
  // Resize observers run after this frame's animation callbacks: fit now, not a frame late.
  new ResizeObserver(() => fitLanes()).observe($('ov-chips'));
  new MutationObserver((list) => {
    if (list.some((m) => !(m.target.closest && m.target.closest('#ctl-count, .menu')))) requestFit();
  }).observe($('callbar'), { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['hidden'] });
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => { requestFit(); requestOverlayFit(); });

  let ovMode = ['move', 'edge', 'pin'].includes(store.get('qv.ovmode')) ? store.get('qv.ovmode') : 'move';
  let idleTimer = 0;
  function sleepControls() {
    const sc = $('screen');
    if (ovMode === 'pin' || regionDrawing || sc.querySelector('.viewbar:hover, .minimap:hover') ||
      (document.activeElement && document.activeElement !== sc && sc.contains(document.activeElement)) ||
      (document.activeElement && document.activeElement.tagName === 'SELECT')) return;
    sc.classList.add('idle');
  }
  function wake(ms) {
    $('screen').classList.remove('idle');
    clearTimeout(idleTimer);
    idleTimer = setTimeout(sleepControls, ms || 1500);
  }
  function applyOvMode() {
    const sc = $('screen');
    sc.classList.toggle('pinned', ovMode === 'pin');
    if (ovMode === 'pin') sc.classList.remove('idle');
    $('ov-tab').hidden = ovMode === 'move';
    attr($('vb-pin'), 'aria-pressed', ovMode === 'pin' ? 'true' : 'false');
    attr($('vb-pin'), 'title', ovMode === 'pin' ? 'Let these controls hide by themselves' : 'Keep these controls visible (Cmd/Ctrl+Shift+V shows them)');
  }
  function setOvMode(mode) {
    if (ovMode !== 'pin' && mode === 'pin') store.set('qv.ovmode.prev', ovMode);
    ovMode = mode;
    store.set('qv.ovmode', mode);
    applyOvMode();
    if (mode !== 'pin') wake(1500);
  }
  $('vb-pin').addEventListener('click', () => {
    const prev = store.get('qv.ovmode.prev');
    setOvMode(ovMode === 'pin' ? (prev === 'edge' ? 'edge' : 'move') : 'pin');
  });
  const tab = $('ov-tab');
  tab.addEventListener('pointerenter', () => wake(2500));
  tab.addEventListener('click', (e) => { e.stopPropagation(); wake(4000); });
  tab.addEventListener('pointerdown', (e) => e.stopPropagation());
  tab.addEventListener('wheel', (e) => e.stopPropagation());
  applyOvMode();
  screenEl.addEventListener('pointermove', (e) => {
    if ((ovMode === 'move' && !(S && S.i_have_control)) || e.target.closest('.viewbar, .minimap')) wake();
  });
  screenEl.addEventListener('focusin', (e) => { if (e.target !== screenEl) wake(4000); });
  screenEl.addEventListener('pointerleave', sleepControls);

  let micTarget = 0, micShown = 0, micLast = 0, meterRuns = false;
  const meterBars = [...$('mic-meter').children];
  const lastScale = new Array(6).fill('');
  let meterRested = false;  // the bars were last drawn at rest: silence needs no frames
  function startMeter() {
    if (micTarget > 0) meterRested = false;
    if (meterRuns || meterRested || view !== 'session' || document.hidden) return;
    meterRuns = true;
    micLast = performance.now();
    requestAnimationFrame(meterFrame);
  }
  function meterFrame(t) {
    if (view !== 'session' || document.hidden) { meterRuns = false; return; }
    const dt = Math.min(64, t - micLast);
    micLast = t;
    const tau = micTarget > micShown ? 30 : 300;
    micShown += (micTarget - micShown) * (1 - Math.exp(-dt / tau));
    const lv = Math.min(1, micShown * 6);
    for (let i = 0; i < 6; i++) {
      const shape = 1 - Math.abs(i - 2.5) / 3.5;
      const wobble = 0.72 + 0.28 * Math.sin(t / (70 + 23 * i) + 1.7 * i);
      const s = ((3 + 15 * lv * (0.35 + 0.65 * shape) * wobble) / 18).toFixed(3);
      if (s !== lastScale[i]) { lastScale[i] = s; meterBars[i].style.transform = `scaleY(${s})`; }
    }
    // Silent and settled: the bars rest until a state brings a level again.
    if (micTarget === 0 && micShown < 1e-4) { micShown = 0; meterRuns = false; meterRested = true; return; }
    requestAnimationFrame(meterFrame);
  }

  $('btn-more').addEventListener('click', () => {
    const m = $('more-menu');
    if (m.hidden) openMenu(m, $('btn-more'), 'above'); else m.hidden = true;
  });
  menuKeys($('more-menu'), $('btn-more'));
  function setMarker(on) {
    ctlMarker = !!on;
    const item = $('more-menu').querySelector('[data-more="marker"]');
    put(item, ctlMarker ? 'Hide who is controlling' : 'Show who is controlling');
    attr(item, 'aria-checked', ctlMarker ? 'true' : 'false');
    present();
  }
  $('more-menu').addEventListener('click', (e) => {
    const b = e.target.closest('[data-more]');
    if (!b || b.disabled) return;
    $('more-menu').hidden = true;
    if (b.dataset.more === 'marker') { setMarker(!ctlMarker); quiet('settings_set', { settings: { ctl_marker: ctlMarker } }); }
    else if (b.dataset.more === 'follow') setView({ follow: !vrec.follow });
    else if (b.dataset.more === 'full') setFull();
  });

  async function readGlass() {
    const g = await quiet('glass_state');
    if (!g) return;
    const root = document.documentElement.classList;
    root.toggle('native-glass', !!g.native_glass);
    root.toggle('mac', g.os === 'macos');
    root.toggle('reduce-transparency', !!g.reduce_transparency);
    root.toggle('fullscreen', !!g.fullscreen);
  }
  window.addEventListener('focus', readGlass);
  let resizeGlass = 0;
  window.addEventListener('resize', () => { clearTimeout(resizeGlass); resizeGlass = setTimeout(readGlass, 250); });

  // ---------------------------------------------------------------------------------
  // Page actions: one click listener turns data attributes into actions

  const P = () => window.QVPrefs || null;
  let railToggle = null;  // the side panel's own switch, once its script has loaded
  function toggleRail(on) {
    if (railToggle) { railToggle(on); return; }
    const v = $('v-session');
    const hide = on === undefined ? !v.classList.contains('rail-hidden') : !on;
    v.classList.toggle('rail-hidden', hide);
    requestFit();
  }
  function closeMenus() { for (const id of ['more-menu', 'acct-menu']) $(id).hidden = true; }
  const ACTIONS = {
    help: () => { closeMenus(); if (P()) P().openHelp(); },
    follow: () => setView({ follow: !vrec.follow }),
    point: () => setPointMode(!pointMode),
    pin: () => setOvMode(ovMode === 'pin' ? (store.get('qv.ovmode.prev') === 'edge' ? 'edge' : 'move') : 'pin'),
    mini: () => { if (window.QVRec) window.QVRec.setMini(); },
    'update-dlg': () => { closeMenus(); if (P()) P().openUpdate(); },
    stats: () => $('vb-stats').click(),
    rail: () => toggleRail(),
    'ctl-marker': () => {
      closeMenus();
      setMarker(!ctlMarker);
      quiet('settings_set', { settings: { ctl_marker: ctlMarker } });
      announce(ctlMarker ? "The controller's name now follows the pointer" : 'Only the normal pointer shows');
    },
    'host-rule': async () => {
      closeMenus();
      if (!S || !sessionMeta.sid || S.my_role !== 'owner') return;
      const on = !S.host_lock;
      try {
        await invoke('set_host_rule', { sid: sessionMeta.sid, on });
        if (on) toast('info', 'You decide who hosts', 'Musicians ask to host and you see the request here.');
        else toast('info', 'Anyone who may host can take it', 'Musicians can take the host role again.');
      } catch (e) {
        toast('warn', "Couldn't change who decides the host", nice(e));
      }
    },
    unhost: () => { closeMenus(); if (S && S.i_am_host) { releasing = true; quiet('host_release'); } },
    devices: () => { closeMenus(); if (P()) P().openDeviceMenu(); },
    fullscreen: () => setFull(),
    'hide-cams': () => { store.set('qv.cams.hidden', '1'); if (window.QVCams) window.QVCams.render(); },
    settings: () => { closeMenus(); if (P()) P().openSettings(); },
    'close-drawer': () => { if (P()) { P().closeSettings(); P().closeHelp(); } },
    back: () => { show('lobby'); loadSessions(true); },
    leave: () => $('btn-leave').click(),
    keys: () => { closeMenus(); if (P()) { if (!P().settingsOpen()) P().closeHelp(); P().openKeys(); } },
    'keys-close': () => P() && P().closeKeys(),
    'ud-cancel': () => P() && P().closeUpdate(),
    'new-cancel': () => closeModal($('dlg-new')),
    'new-session': () => openNew(),
    'stop-control': () => quiet('revoke_control', { reason: 'stopped' }),
    'give-back': () => quiet('revoke_control', { reason: 'given_back' }),
    details: () => toggleConnection($('delay-pill')),
    'cancel-request': () => quiet('cancel_control_request'),
    'dismiss-note': () => quiet('dismiss_note'),
    signout: () => { closeMenus(); signOut(); },
    'perm-close': () => P() && P().permClose(true),
    'perm-reset': (el) => P() && P().permReset(el.dataset.id),
  };
  // The attributes in their order of precedence; the first one present decides.
  const ACTION_ATTRS = ['give', 'promote', 'join', 'inv', 'invans', 'perm', 'permit', 'url', 'q', 'cat', 'volfor', 'act'];
  const ACTION_SELECTOR = ACTION_ATTRS.map((a) => `[data-${a}]`).join(',');
  async function pageAction(el, e) {
    const d = el.dataset;
    const which = ACTION_ATTRS.find((a) => a in d);
    switch (which) {
      case 'give':
        releasing = true;
        await quiet('dismiss_host_ask', { peer: Number(d.give) });
        quiet('give_host', { peer: Number(d.give) });
        return;
      case 'promote':
        try {
          await invoke('set_member_role', { sid: sessionMeta.sid, uid: Number(d.promote), role: 'musician' });
          toast('info', 'Made a musician', 'They reconnect by themselves in a moment.');
        } catch (err) {
          toast('warn', "Couldn't change the role", nice(err));
        }
        return;
      case 'join': join(d.join, d.title || ''); return;
      case 'inv': document.dispatchEvent(new CustomEvent('qv:invite', { detail: d.inv })); return;
      case 'invans': document.dispatchEvent(new CustomEvent('qv:invitation', { detail: { sid: d.invans, yes: d.yes === '1' } })); return;
      case 'perm': quiet('open_permission_settings', { kind: d.perm }); return;
      case 'permit': quiet('voice_permit', { uid: Number(d.permit), allow: d.allow === 'true' }); return;
      case 'url': e.preventDefault(); quiet('open_quorvel_url', { url: d.url }); return;
      case 'q': if (P()) P().quality(d.q); return;
      case 'cat': if (el.closest('#help-topics') && P()) P().chooseTopic(d.cat); return;
      case 'volfor': document.dispatchEvent(new CustomEvent('qv:volume-row', { detail: d.volfor })); return;
      case 'act': { const fn = ACTIONS[d.act]; if (fn) fn(el); return; }
      default:
    }
  }
  document.addEventListener('click', (e) => {
    const el = e.target.closest && e.target.closest(ACTION_SELECTOR);
    if (!el || el.disabled) return;
    pageAction(el, e);
  });

  // ---------------------------------------------------------------------------------
  // Keyboard shortcuts: one key-down listener for the whole page

  const TYPING = /^(INPUT|SELECT|TEXTAREA)$/;
  function typingIn(el) {
    if (!el || !TYPING.test(el.tagName)) return !!(el && el.isContentEditable);
    return !(el.tagName === 'INPUT' && ['checkbox', 'radio', 'range', 'button', 'submit'].includes(el.type));
  }
  const areas = () => [document.querySelector('#v-session .titlebar'), $('screen'), $('rail'), $('dock')]
    .filter((a) => a && !a.hidden && a.offsetParent !== null);
  function focusArea(step) {
    const list = areas();
    if (!list.length) return;
    const at = list.findIndex((a) => a.contains(document.activeElement));
    const next = list[(at < 0 ? (step > 0 ? -1 : 0) : at) + step < 0 ? list.length - 1 : ((at < 0 ? (step > 0 ? -1 : 0) : at) + step) % list.length];
    if (next === $('screen')) { next.focus(); return; }
    const t = [...next.querySelectorAll('button, [tabindex="0"], input, select')].find((x) => !x.disabled && !x.hidden && x.offsetParent !== null);
    if (t) t.focus(); else { if (!next.hasAttribute('tabindex')) next.tabIndex = -1; next.focus(); }
  }
  function zoomMiddle(factor) {
    const vw = pic.frame.width > 1 ? pic.frame.width : 16, vh = pic.frame.width > 1 ? pic.frame.height : 9;
    const base = { ...effectiveView(), mode: 'actual' };
    setView(window.QVView.zoomAt(base, factor, pic.elW / 2, pic.elH / 2, pic.elW, pic.elH, vw, vh, window.devicePixelRatio || 1));
  }
  const muteToggle = () => { if (S && S.can_talk && !S.ptt) quiet('set_muted', { muted: !S.muted }); };
  const pressShown = (id) => { const b = $(id); if (b && !b.hidden && !b.disabled) b.click(); };
  document.addEventListener('keydown', (e) => {
    if (S && S.i_have_control && document.activeElement === screenEl) return;
    const typing = typingIn(document.activeElement);
    const mod = isMac ? e.metaKey : e.ctrlKey;
    const inSession = view === 'session' && !!S;
    const top = topModal();
    const prefs = P();
    if (e.key === 'Escape') {
      if (e.defaultPrevented) return;
      if (top) {
        e.preventDefault();
        if (top.id === 'dlg-control') $('cr-deny').click();
        else if (top.id === 'dlg-perm' && prefs) prefs.permClose(false);
        else if (top.id === 'pg-settings' && prefs) prefs.closeSettings();
        else if (top.id === 'pg-help' && prefs) prefs.closeHelp();
        else if (top.id !== 'upd-block') closeModal(top);
        return;
      }
      if (!$('more-menu').hidden || (prefs && prefs.deviceMenuOpen())) return;
      if (!$('conn-pop').hidden) $('conn-pop').hidden = true;
      else if (regionDrawing) endRegion();
      else if (pointMode) setPointMode(false);
      else if (innerWidth < 1120 && !$('v-session').classList.contains('rail-hidden') && getComputedStyle($('rail')).position === 'absolute') toggleRail(false);
      else if (fullOn) setFull(false);
      return;
    }
    if (top && top.id !== 'pg-help' && top.id !== 'pg-settings') return;
    if (e.key === 'F1') { e.preventDefault(); if (prefs) prefs.openHelp(); return; }
    if (mod && !e.shiftKey && e.key === ',') { e.preventDefault(); if (prefs) prefs.openSettings(); return; }
    if (mod && (e.key === '/' || e.key === '?')) { e.preventDefault(); if (prefs) prefs.openKeys(); return; }
    if (inSession && mod && e.shiftKey) {
      const act = {
        KeyM: muteToggle, KeyO: () => pressShown('btn-camera'), KeyH: () => pressShown('btn-hand'), KeyK: () => pressShown('btn-control'),
        KeyL: () => $('btn-leave').click(), KeyU: () => toggleRail(), KeyV: () => wake(4000),
      }[e.code];
      if (act) { e.preventDefault(); act(); return; }
    }
    if (inSession && e.key === 'F6') { e.preventDefault(); focusArea(e.shiftKey ? -1 : 1); return; }
    const viewing = inSession && !S.i_am_host && !!S.screen_on;
    if (viewing && !typing) {
      if (mod && !e.shiftKey && !e.altKey && e.code === 'Digit9') { e.preventDefault(); setView({ mode: 'fit', panX: 0, panY: 0 }); return; }
      if (mod && e.altKey && !e.shiftKey && (e.code === 'Digit0' || e.code === 'Numpad0')) { e.preventDefault(); setView({ mode: 'actual', zoom: 1 }); return; }
      if (mod && e.altKey && !e.shiftKey && ['Equal', 'Minus', 'NumpadAdd', 'NumpadSubtract'].includes(e.code)) {
        e.preventDefault();
        zoomMiddle(e.code === 'Equal' || e.code === 'NumpadAdd' ? 1.25 : 1 / 1.25);
        return;
      }
      const digit = /^Digit([1-4])$/.exec(e.code);
      if (e.altKey && !mod && digit) {
        e.preventDefault();
        const b = document.querySelectorAll('#viewbar [data-mode]')[Number(digit[1]) - 1];
        if (b && !b.disabled) b.click();
        return;
      }
      if ((isMac && e.metaKey && e.ctrlKey && e.code === 'KeyF') || (!isMac && e.key === 'F11')) { e.preventDefault(); setFull(); return; }
    }
    if (mod && !e.altKey && !e.shiftKey && ['=', '+', '-', '0'].includes(e.key)) { e.preventDefault(); return; }
    if (typing || e.metaKey || e.ctrlKey || e.altKey) return;
    if (!singleKeys) return;
    if (e.key === '?') { e.preventDefault(); if (prefs) prefs.openKeys(); return; }
    if (e.key === '/' && prefs && prefs.helpOpen()) { e.preventDefault(); $('help-q').focus(); return; }
    if (!inSession || top) return;
    const k = e.key.toLowerCase();
    if (k === 'f' && viewing) setFull();
    else if (k === 'p' && viewing) setPointMode(!pointMode);
    else if (k === 'm') muteToggle();
  });

  // ---------------------------------------------------------------------------------
  // The bridge for the feature scripts, and start-up

  window.QVApp = Object.freeze({
    invoke, listen: (ev, fn) => shell.listen(ev, (e) => fn(e.payload)), esc, nice, failKind, toast, announce, openModal, closeModal, icon,
    state: () => S, meta: () => ({ ...sessionMeta }), view: () => view, show,
    sessions: () => (sessionsCache ? sessionsCache.map((s) => ({ ...s })) : []), user: () => lobbyUser, avHtml,
    userAv: (u) => avHtml(u && u.name, u && u.uid), join, reloadSessions: (q) => loadSessions(!!q), leaveNow, keepSession,
    setNoMic: (on) => { if (noMic !== !!on) { noMic = !!on; if (S) render(S); } },
    setCamGate: (g) => { if (window.QVCams) window.QVCams.setGate(g); }, setReadyRoom: (on) => { if (readyRoom !== !!on) { readyRoom = !!on; if (S) render(S); } },
    rerender: () => { if (S) render(S); }, elapsedSince, isMac, MOD, acctKey: ak,
    setFull, releaseInput, requestNeed, redraw: () => requestAnimationFrame(present), closeMenus,
    hydrate: hydrateIcons, place: placePopover, store, readGlass, chime, ovMode: () => ovMode, setOvMode,
    prefs: () => ({ singleKeys, pttKey, pttDefault }),
    settings: () => ({ chat_alerts: chatAlerts }),
    setPrefs: (p) => {
      if ('singleKeys' in p) singleKeys = !!p.singleKeys;
      if ('pttKey' in p) pttKey = p.pttKey || 'right_alt';
      if ('pttDefault' in p) pttDefault = p.pttDefault || '';
      if ('joinSound' in p) joinSound = !!p.joinSound;
      if ('chatAlerts' in p) chatAlerts = !!p.chatAlerts;
      if ('ctlMarker' in p && !!p.ctlMarker !== ctlMarker) setMarker(!!p.ctlMarker);
      if (S) render(S);
    },
    controlRequest: () => shownRequest, expectHostChange: () => { releasing = true; }, fitDock: requestFit,
    plugin: () => pluginSt, daw: () => dawSig,
    notePlugin: (ps) => {
      if (!ps || typeof ps !== 'object' || JSON.stringify(ps) === JSON.stringify(pluginSt)) return;
      pluginSt = ps;
      if (view === 'lobby') drawPluginLine();
    },
    setRailToggle: (fn) => { railToggle = fn; },
    diagInfo: () => ({ webcodecs: !!decoderAccel, pictures: 0, peopleStatus: '-', plugin: S && S.plugin_seen ? S.plugin_seen : null }),
  });

  // The 1-second re-render keeps clocks and countdowns current between states; while the
  // core's states come (twice a second, changed or not) they redraw them already.
  setInterval(() => { if (view === 'session' && S && !(now() - renderedAt < 900)) render(S); }, 1000);
  quiet('settings_get').then((s) => { if (s) { setMarker(!!s.ctl_marker); joinSound = s.join_sound !== false; chatAlerts = s.chat_alerts !== false; } });

  async function boot() {
    hydrateIcons(document);
    requestFit();
    applyGroups();
    readGlass();
    try {
      await shell.listen('state', (e) => onState(e.payload));
      decoderAccel = await pickDecoder();
      $('screen').dataset.decoder = decoderAccel ? 'webcodecs' : 'core';
      const ch = new shell.Channel((bytes) => onVideoMessage(bytes));
      quiet('video_channel', { channel: ch, softwareDecode: !decoderAccel });
      shell.listen('deep-link', (e) => { if (e.payload && e.payload.sid) openDeepLink(String(e.payload.sid)); }).catch(() => {});
    } catch (e) {
      toast('bad', nice(e));
      document.body.dataset.ready = '1';
      return;
    }
    const settings = await quiet('settings_get');
    if (settings) {
      pttDefault = settings.ptt_default || '';
      pttKey = settings.ptt_key || pttDefault || 'right_alt';
      singleKeys = settings.single_keys !== false;
    }
    for (const k of document.querySelectorAll('kbd')) if (k.textContent.includes('MODKEY')) k.textContent = k.textContent.replace('MODKEY', MOD);
    const info = await quiet('app_info');
    appVersion = info && info.version ? String(info.version) : '';
    let auth = null;
    try { auth = await invoke('auth_status'); } catch (e) { toast('bad', nice(e)); }
    if (auth && auth.signed_in) {
      setAccount(auth.acct, true);
      setTimeout(() => { if (window.QVPrefs) window.QVPrefs.microphoneOnce(); }, 0);
      if (auth.joined) {
        sessionMeta = { sid: String(auth.joined), title: String(auth.title || '') };
        put($('s-title'), sessionMeta.title);
        joinedAt = now();
        show('session');
      } else {
        enterLobby();
        const rj = await quiet('take_rejoin');
        if (rj && rj.sid) {
          join(rj.sid, rj.title || '', { share: !!rj.share });
          toast('info', 'Back in the session', rj.share ? 'Pick the screen to share again.' : '');
        }
      }
      const dl = await quiet('take_deeplink');
      if (dl && dl.sid) openDeepLink(String(dl.sid));
    } else {
      clearAccountData();
      show('signin');
    }
    document.body.dataset.ready = '1';
  }
  boot();
})();
