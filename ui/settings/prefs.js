// The main page's preference and support views: the device menu next to the Mic button,
// the Settings page, the Help drawer with its diagnostics, the permissions dialog, the
// keyboard shortcut list and the update views (bar, dialog, update-required block). It
// works through QVApp (app.js) and publishes QVPrefs for the page's action and key
// listeners. Every text from the core or the service is written as text or escaped.
(() => {
  'use strict';
  const A = window.QVApp, L = window.QVPageLib;
  if (!A || !L) return;
  const $ = (id) => document.getElementById(id);
  const { showEl } = window.QVDom;
  const { invoke, toast, announce, nice, esc } = A;
  const quiet = (cmd, args) => invoke(cmd, args).catch(() => null);
  const SUPPORT = 'support@quorvel.app';
  const SITE = 'quorvel.app';
  const DOWNLOAD_URL = 'https://quorvel.app/download';
  const isMac = A.isMac;
  const every = (ms, fn) => setInterval(() => { if (!document.hidden) fn(); }, ms);
  const fillSelect = (sel, options) => {
    sel.innerHTML = options.map(([v, label, on]) => `<option value="${esc(v)}"${on ? ' selected' : ''}>${esc(label)}</option>`).join('');
  };
  for (const el of document.querySelectorAll('.support-mail')) el.textContent = SUPPORT;

  let settings = {};      // the last settings_get
  let appInfo = null;     // app_info, read once
  const version = () => (appInfo && appInfo.version ? String(appInfo.version) : '');
  const loadInfo = async () => { if (!appInfo) appInfo = await quiet('app_info'); return appInfo || {}; };

  // ---------------------------------------------------------------------------------
  // Device menu

  const devMenu = $('dev-menu'), devArrow = $('btn-mic-arrow');
  let devTimer = 0;
  function closeDeviceMenu(focusMic) {
    if (devMenu.hidden) return;
    devMenu.hidden = true;
    devArrow.setAttribute('aria-expanded', 'false');
    clearInterval(devTimer);
    if (focusMic) $('btn-mic').focus();
  }
  async function openDeviceMenu() {
    devMenu.hidden = false;
    devArrow.setAttribute('aria-expanded', 'true');
    A.place(devMenu, $('btn-mic'), 'above');
    clearInterval(devTimer);
    devTimer = setInterval(() => {
      const st = A.state();
      $('dev-level').style.width = `${L.levelPercent(st && st.mic_level)}%`;
    }, 120);
    const note = $('dev-note');
    try {
      const [s, dev, status] = await Promise.all([invoke('settings_get'), invoke('audio_devices'), invoke('audio_status').catch(() => null)]);
      settings = s || {};
      fillSelect($('dev-mic'), L.deviceOptions(dev && dev.inputs, settings.mic, status && status.mic));
      fillSelect($('dev-output'), L.deviceOptions(dev && dev.outputs, settings.output, status && status.output));
      const text = L.deviceNote(status);
      note.textContent = text;
      note.hidden = !text;
    } catch (e) {
      note.textContent = nice(e);
      note.hidden = false;
    }
    if (!devMenu.hidden) $('dev-mic').focus();
  }
  devArrow.addEventListener('click', () => (devMenu.hidden ? openDeviceMenu() : closeDeviceMenu()));
  $('dev-mic').addEventListener('change', (e) => quiet('settings_set', { settings: { mic: e.target.value } }));
  $('dev-output').addEventListener('change', (e) => quiet('settings_set', { settings: { output: e.target.value } }));
  devMenu.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); closeDeviceMenu(true); } });
  document.addEventListener('pointerdown', (e) => {
    if (!devMenu.hidden && !devMenu.contains(e.target) && !e.target.closest('#btn-mic, #btn-mic-arrow')) closeDeviceMenu();
  });
  window.addEventListener('resize', () => {
    closeDeviceMenu();
    for (const id of ['more-menu', 'acct-menu']) { const m = $(id); if (m) m.hidden = true; }
    for (const id of ['btn-more', 'acct-btn']) { const b = $(id); if (b) b.setAttribute('aria-expanded', 'false'); }
  });

  // Device warnings in a live session: a toast when the warning changes.
  let lastWarning = '';
  every(3000, async () => {
    const st = A.state();
    if (A.view() !== 'session' || !st || st.status !== 'live') return;
    const status = await quiet('audio_status');
    if (!status) return;
    if (A.setNoMic) A.setNoMic(!status.mic);
    const w = L.sessionWarning(status);
    const text = w ? w.text : '';
    if (text && text !== lastWarning) toast('warn', text, w.body);
    lastWarning = text;
  });

  // ---------------------------------------------------------------------------------
  // Settings page

  const page = $('pg-settings'), body = $('set-body'), nav = $('set-nav');
  // The switches: every yes/no field of the core's settings record that has a box here
  // (the record names the fields and holds their defaults; the page keeps no list).
  let boolKeys = [];
  let quality = 'auto';
  let veilDefaults = [];
  let pinned = null;
  let navBuilt = false;

  const sections = () => [...body.querySelectorAll('.set-sec')];
  function buildNav() {
    if (navBuilt) return;
    navBuilt = true;
    nav.innerHTML = sections().map((s, i) =>
      `<button type="button" data-sec="${i}"><i data-icon="${esc(s.dataset.iconName || 'info')}"></i>${esc(s.querySelector('h3').textContent)}</button>`).join('');
    A.hydrate(nav);
  }
  function currentSection() {
    const secs = sections();
    if (pinned !== null) return pinned;
    const top = body.getBoundingClientRect().top + 48;
    const atEnd = body.scrollTop > 0 && body.scrollTop + body.clientHeight >= body.scrollHeight - 2;
    if (atEnd) return secs.length - 1;
    let cur = 0;
    secs.forEach((s, i) => { if (s.getBoundingClientRect().top <= top) cur = i; });
    return cur;
  }
  function markNav() {
    const cur = currentSection();
    for (const b of nav.querySelectorAll('[data-sec]')) b.setAttribute('aria-current', Number(b.dataset.sec) === cur ? 'true' : 'false');
  }
  let markQueued = false;
  body.addEventListener('scroll', () => {
    if (markQueued) return;
    markQueued = true;
    requestAnimationFrame(() => { markQueued = false; markNav(); });
  });
  for (const ev of ['wheel', 'touchstart', 'keydown', 'pointerdown']) body.addEventListener(ev, () => { pinned = null; }, { passive: true });
  nav.addEventListener('click', (e) => {
    const b = e.target.closest('[data-sec]');
    if (!b) return;
    const i = Number(b.dataset.sec), sec = sections()[i];
    if (sec.id === 'set-adv') $('set-adv-box').open = true;
    pinned = i;
    const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    body.scrollTo({ top: sec.offsetTop - body.offsetTop, behavior: reduce ? 'auto' : 'smooth' });
    markNav();
  });

  const ctl = (key) => $(`set-${key}`);
  function markQuality(q) {
    quality = ['auto', 'sharp', 'smooth'].includes(q) ? q : 'auto';
    for (const b of page.querySelectorAll('[data-q]')) b.setAttribute('aria-checked', b.dataset.q === quality ? 'true' : 'false');
  }
  function markTheme() {
    const mode = window.QVTheme ? window.QVTheme.get().mode : 'dark';
    for (const b of page.querySelectorAll('[data-theme-mode]')) b.setAttribute('aria-checked', b.dataset.themeMode === mode ? 'true' : 'false');
  }
  document.addEventListener('qv-theme', markTheme);
  page.addEventListener('click', (e) => {
    const b = e.target.closest('[data-theme-mode]');
    if (b && window.QVTheme) window.QVTheme.apply({ mode: b.dataset.themeMode });
  });

  async function fillSettings() {
    const status = $('set-upd-status');
    try {
      settings = (await invoke('settings_get')) || {};
      // The app list first: nothing that fails later (devices, cameras) may leave it empty.
      veilDefaults = Array.isArray(settings.veil_defaults) ? settings.veil_defaults.map(String) : [];
      ctl('veil').value = (Array.isArray(settings.veil) ? settings.veil : veilDefaults).join('\n');
      const dev = await invoke('audio_devices');
      fillSelect(ctl('mic'), L.deviceOptions(dev && dev.inputs, settings.mic, ''));
      fillSelect(ctl('output'), L.deviceOptions(dev && dev.outputs, settings.output, ''));
      boolKeys = Object.keys(settings).filter((k) => typeof settings[k] === 'boolean' && ctl(k) && ctl(k).type === 'checkbox');
      for (const k of boolKeys) ctl(k).checked = settings[k];
      ctl('talk_duck_db').value = String(L.duckValue(settings.talk_duck_db));
      fillSelect(ctl('ptt_key'), L.pttChoices(isMac, settings.ptt_default).map(([v, n]) => [v, n, v === (settings.ptt_key || '')]));
      ctl('proxy').value = String(settings.proxy || '');
      ctl('show_cams').checked = A.store.get('qv.cams.hidden') !== '1';
      ctl('ovmode').value = A.ovMode();
      await fillCameras();
      markQuality(settings.quality);
      await showGlass();
      const info = await loadInfo();
      $('set-version').textContent = version() || '-';
      let line = info.plugin ? String(info.plugin) : 'Not found in the plug-in folders';
      const ps = await quiet('plugin_status', { min: null });
      if (ps && ps.loaded) line += ` - loaded in ${ps.daw || 'your DAW'}: ${ps.loaded}`;
      $('set-plugin').textContent = line;
    } catch (e) {
      status.textContent = nice(e);
    }
  }
  // The window material exists only where the system has one: elsewhere the switch shows
  // the solid window it gets (off, not to be changed) and the stored choice is kept.
  async function showGlass() {
    const g = await quiet('glass_state');
    const box = ctl('window_glass');
    const none = !!g && g.os !== 'macos';
    box.disabled = none;
    if (none) box.checked = false;
    $('set-glass-note').hidden = !none;
  }
  async function fillCameras() {
    const sel = ctl('camera');
    try {
      if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) throw new Error('no camera access');
      const cams = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput');
      fillSelect(sel, [['', 'Default camera', !settings.camera],
        ...cams.map((c, i) => [c.deviceId, c.label || `Camera ${i + 1}`, c.deviceId === settings.camera])]);
    } catch {
      fillSelect(sel, [['', 'No camera access', true]]);
    }
  }
  async function loadPrivacy() {
    const p = await quiet('privacy_get');
    if (p && p.session_invites) ctl('privacy').value = p.session_invites;
  }

  function group() {
    const g = {
      mic: ctl('mic').value, output: ctl('output').value, quality, proxy: ctl('proxy').value.trim(),
      talk_duck_db: parseInt(ctl('talk_duck_db').value, 10) || 0, camera: ctl('camera').value, ptt_key: ctl('ptt_key').value,
    };
    for (const k of boolKeys) g[k] = ctl(k).disabled ? settings[k] : ctl(k).checked;
    return g;
  }
  async function saveSettings() {
    const g = group();
    const r = await quiet('settings_set', { settings: g });
    A.setPrefs({ singleKeys: g.single_keys, pttKey: g.ptt_key || settings.ptt_default || '', pttDefault: settings.ptt_default, joinSound: g.join_sound, chatAlerts: g.chat_alerts, ctlMarker: g.ctl_marker });
    A.readGlass();
    return r;
  }
  body.addEventListener('change', (e) => {
    const id = e.target.id || '';
    if (id === 'set-veil' || id === 'set-privacy' || id === 'set-ovmode' || id === 'set-show_cams') return;
    saveSettings();
    if (id === 'set-ctl_marker') A.setPrefs({ ctlMarker: e.target.checked });
    if (id === 'set-join_sound' && e.target.checked) A.chime('join');
    if (id === 'set-chat_alerts' && e.target.checked) A.chime('msg');
  });
  ctl('privacy').addEventListener('change', (e) => {
    invoke('privacy_set', { sessionInvites: e.target.value }).catch((err) => toast('bad', 'Could not save who can invite you', nice(err)));
  });
  ctl('ovmode').addEventListener('change', (e) => A.setOvMode(e.target.value));
  ctl('show_cams').addEventListener('change', (e) => A.store.set('qv.cams.hidden', e.target.checked ? '0' : '1'));

  async function saveVeil(list) {
    try {
      await invoke('settings_set', { settings: { veil: list } });
      const s = await quiet('settings_get');
      const stored = s && Array.isArray(s.veil) ? s.veil : list;
      ctl('veil').value = stored.join('\n');
      announce('App list saved. It applies the next time you share a display.');
      toast('info', 'App list saved', 'It applies the next time you share a display.');
    } catch (e) {
      toast('bad', 'Could not save the list', nice(e));
    }
  }
  $('set-veil-save').addEventListener('click', () => saveVeil(ctl('veil').value.split('\n').map((l) => l.trim()).filter(Boolean)));
  $('set-veil-reset').addEventListener('click', () => saveVeil(veilDefaults.slice()));

  let setTimer = 0;
  function settingsTick() {
    const st = A.state();
    $('set-level').style.width = `${L.levelPercent(st && st.mic_level)}%`;
    quiet('audio_status').then((status) => {
      if (!status || page.hidden) return;
      $('set-inuse').textContent = status.mic ? `In use: ${status.mic}` : A.view() === 'session' && st ? 'No microphone open' : 'Opens when you join a session';
      const w = L.settingsWarning(status);
      $('set-warn').textContent = w;
      $('set-warn').hidden = !w;
    });
  }
  const settingsOpen = () => !page.hidden;
  function openSettings() {
    if (A.view() !== 'signin') loadPrivacy();
    if (page.hidden) {
      closeHelp();
      buildNav();
      body.scrollTop = 0;
      pinned = null;
      A.openModal(page, page);
      markNav();
      markTheme();
      clearInterval(setTimer);
      setTimer = setInterval(settingsTick, 500);
      settingsTick();
    }
    fillSettings();
  }
  function closeSettings() {
    if (page.hidden) return;
    clearInterval(setTimer);
    A.closeModal(page);
    saveSettings();
  }

  // ---------------------------------------------------------------------------------
  // Help drawer

  const help = $('pg-help');
  let faq = null, topic = '';
  async function loadFaq() {
    if (faq) return faq;
    try {
      const r = await fetch('vendor/faq.md');
      faq = L.parseFaq(r.ok ? await r.text() : '');
    } catch {
      faq = [];
    }
    return faq;
  }
  function renderTopics() {
    const n = faq.reduce((s, t) => s + t.entries.length, 0);
    const chip = (value, label, count) =>
      `<button type="button" class="chip-btn" data-cat="${esc(value)}" aria-pressed="${topic === value ? 'true' : 'false'}">${esc(label)} <span class="num">${count}</span></button>`;
    $('help-topics').innerHTML = chip('', 'All', n) + faq.map((t) => chip(t.title, t.title, t.entries.length)).join('');
  }
  function renderHelp() {
    if (!faq) return;
    const q = $('help-q').value;
    const words = L.queryWords(q);
    const found = L.searchFaq(faq, q, topic);
    $('help-list').innerHTML = found.length
      ? found.map((t) => `<h3 class="head">${esc(t.title)}</h3>` + t.entries.map((e) =>
        `<details${words.length ? ' open' : ''}><summary>${L.markWords(e.q, words)}</summary><div class="answer">${e.html}</div></details>`).join('')).join('')
      : `<p class="empty">Nothing found. Try other words, or write to ${esc(SUPPORT)}.</p>`;
  }
  $('help-q').addEventListener('input', renderHelp);
  const helpOpen = () => !help.hidden;
  async function openHelp() {
    if (help.hidden) {
      closeSettings();
      A.openModal(help, $('help-q'));
    }
    await loadFaq();
    renderTopics();
    renderHelp();
    $('help-q').focus();
  }
  function chooseTopic(value) { topic = value; openHelp(); }
  function closeHelp() { if (!help.hidden) A.closeModal(help); }

  async function diagnostics() {
    const info = await loadInfo();
    const [copies, recent, perm] = await Promise.all([quiet('plugin_copies'), quiet('diag_recent'), quiet('perm_diagnostics')]);
    const d = A.diagInfo();
    return L.diagnosticsText({
      version: version(), platform: navigator.platform || '', state: A.state(), viewName: A.view(), webcodecs: d.webcodecs,
      pictures: d.pictures, peopleStatus: d.peopleStatus, plugin: d.plugin, copies: Array.isArray(copies) ? copies : null,
      recent: typeof recent === 'string' ? recent : (recent && recent.text) || '', perm, info,
    });
  }
  async function copyDiagnostics() {
    const text = await diagnostics();
    try { await navigator.clipboard.writeText(text); } catch { /* the clipboard refused: the toast still says where to paste */ }
    toast('info', 'Diagnostics copied', 'Paste them into your message.');
  }
  $('help-diag').addEventListener('click', copyDiagnostics);
  $('help-log').addEventListener('click', async () => {
    try {
      const path = await invoke('open_logs');
      toast('info', 'Log file', typeof path === 'string' ? path : (path && path.path) || '');
    } catch (e) {
      toast('warn', 'No log', nice(e));
    }
  });

  // ---------------------------------------------------------------------------------
  // Permissions dialog

  const PERMS = {
    microphone: ['mic', 'Microphone', 'For your voice.'],
    camera: ['video', 'Camera', 'Only while you turn your camera on.'],
    screen: ['monitor', 'Screen & System Audio Recording', 'To share your screen and a sound source when you host.'],
    control: ['mouse-pointer-2', 'Accessibility (remote control)', 'Only when you allow someone to control your computer.'],
  };
  const CHIPS = { granted: ['Granted', 'good'], not_yet: ['Not yet', ''], restart: ['Needs restart', 'warn'], denied: ['Off', 'warn'] };
  const permDlg = $('dlg-perm');
  const opened = new Set(), stale = new Set();
  let permRows = [], permMac = false, permFocus = null, permThen = null;
  async function loadPerms() {
    const r = await invoke('permission_rows');
    permMac = r && r.platform === 'mac';
    permRows = (r && Array.isArray(r.rows) ? r.rows : []).filter((x) => x && x.state !== 'not_needed');
    return r;
  }
  const shown = () => permRows.filter((r) => !permFocus || permFocus.includes(r.id));
  function renderPerms() {
    const rows = shown();
    $('perm-h').textContent = permFocus && permFocus.length === 1 && PERMS[permFocus[0]] ? PERMS[permFocus[0]][1] : 'Permissions';
    $('perm-sub').textContent = permMac ? 'macOS asks once. Quorvel Session uses it only while you talk, host or allow control.'
      : 'Windows can block the microphone and camera for desktop apps. Turn them on in Settings; this window checks again by itself.';
    $('perm-rows').innerHTML = rows.map((r) => {
      const [ic, name, why] = PERMS[r.id] || ['info', r.id, ''];
      const [chip, cls] = CHIPS[r.state] || [r.state, ''];
      const isStale = permMac && r.state === 'denied' && stale.has(r.id);
      let btn = '', note = r.note || '';
      if (r.state === 'not_yet') btn = `<button type="button" class="btn small" data-perm-ask="${esc(r.id)}">Allow</button>`;
      else if (r.state === 'denied' && isStale) btn = `<button type="button" class="btn small" data-act="perm-reset" data-id="${esc(r.id)}">Fix: reset and ask again</button>`;
      else if (r.state === 'denied') btn = `<button type="button" class="btn small" data-perm-open="${esc(r.id)}">Open Settings</button>`;
      else if (r.state === 'restart') btn = `<button type="button" class="btn small" data-perm-restart="${esc(r.id)}">Restart and rejoin</button>`;
      if (r.state === 'restart' && !note) note = 'macOS applies it after a restart. You stay signed in and rejoin this session.';
      if (isStale) note = r.id === 'screen'
        ? 'Already ON in System Settings but still off here? That entry belongs to another copy of the app: reset just this one and macOS asks again (the app restarts and rejoins).'
        : 'Already ON in System Settings but still off here? That entry belongs to another copy of the app: reset just this one and macOS asks again. Your other permissions stay.';
      return `<div class="perm-row" data-id="${esc(r.id)}"><i data-icon="${esc(ic)}"></i><div><b>${esc(name)}</b><p class="caption">${esc(why)}</p>` +
        `${note ? `<p class="caption">${esc(note)}</p>` : ''}</div><span class="chip ${cls}">${esc(chip)}</span>${btn}</div>`;
    }).join('');
    A.hydrate($('perm-rows'));
    const allGranted = rows.every((r) => r.state === 'granted');
    const close = $('perm-close');
    close.textContent = allGranted ? (permThen ? 'Continue' : 'Done') : 'Later';
    close.className = `btn ${allGranted ? 'primary' : ''}`;
  }
  async function showPermissions(focus, then) {
    try { await loadPerms(); } catch { return false; }
    permFocus = focus && focus.length ? focus : null;
    permThen = then || null;
    renderPerms();
    A.openModal(permDlg);
    return true;
  }
  function permClose(run) {
    const go = run && shown().every((r) => r.state === 'granted') ? permThen : null;
    permThen = null;
    A.closeModal(permDlg);
    if (go) go();
  }
  const rerenderSoon = () => setTimeout(async () => { if (!permDlg.hidden) { await loadPerms().catch(() => null); renderPerms(); } }, 1200);
  permDlg.addEventListener('click', (e) => {
    const ask = e.target.closest('[data-perm-ask]'), open = e.target.closest('[data-perm-open]'), rs = e.target.closest('[data-perm-restart]');
    if (ask) { opened.add(ask.dataset.permAsk); quiet('permission_request', { id: ask.dataset.permAsk }); rerenderSoon(); }
    if (open) { opened.add(open.dataset.permOpen); quiet('open_permission_settings', { kind: open.dataset.permOpen }); rerenderSoon(); }
    if (rs) quiet('relaunch_app', { rejoin: true, share: rs.dataset.permRestart === 'screen' });
  });
  async function permReset(id) {
    const which = id || 'screen';
    try {
      await invoke('reset_screen_permission', { id: which });
      stale.delete(which);
      rerenderSoon();
    } catch (e) {
      toast('bad', 'Could not reset', nice(e));
    }
  }
  window.addEventListener('focus', () => setTimeout(async () => {
    if (permDlg.hidden) return;
    await loadPerms().catch(() => null);
    for (const r of permRows) if (r.state === 'denied' && opened.has(r.id)) stale.add(r.id);
    renderPerms();
  }, 300));
  $('perm-copy').addEventListener('click', async () => {
    const text = L.permissionLines(await quiet('perm_diagnostics')).join('\n');
    try { await navigator.clipboard.writeText(text); } catch { /* refused */ }
    toast('info', 'Permission details copied', `Paste them into a message to ${SUPPORT}.`);
  });
  // Whether the permissions an operation needs are granted; if not, the dialog shows them
  // and retries the operation when they are.
  async function ensurePermissions(control, retry) {
    if (!isMac) return true;
    try { await loadPerms(); } catch { return false; }
    const need = control ? ['screen', 'control'] : ['screen'];
    const missing = need.filter((id) => { const r = permRows.find((x) => x.id === id); return r && r.state !== 'granted'; });
    if (!missing.length) return true;
    showPermissions(missing, retry);
    return false;
  }
  async function microphoneOnce() {
    let r;
    try { r = await loadPerms(); } catch (e) { console.warn('permissions:', e); return; }
    const mic = permRows.find((x) => x.id === 'microphone');
    if (!mic || mic.state === 'granted') return;
    if (permMac ? r.intro_done : mic.state !== 'denied') return;
    quiet('permission_intro_done');
    showPermissions(['microphone']);
  }

  // ---------------------------------------------------------------------------------
  // Keyboard shortcut list

  const keysDlg = $('dlg-keys');
  function openKeys() {
    const p = A.prefs();
    const rows = L.shortcutRows(isMac, L.pttName(isMac, p.pttKey, p.pttDefault), p.singleKeys);
    $('keys-table').innerHTML = rows.map(([what, keys, one]) =>
      `<tr><th scope="row">${esc(what)}</th><td><kbd>${esc(keys)}</kbd>${one ? ` or <kbd>${esc(one)}</kbd>` : ''}</td></tr>`).join('');
    A.openModal(keysDlg);
  }
  const closeKeys = () => A.closeModal(keysDlg);

  // ---------------------------------------------------------------------------------
  // Updates

  let offer = null, barLater = false, withdrawn = false, blockMin = '', compatTimer = 0;
  const upd = $('dlg-update'), block = $('upd-block');
  function placeOffer() {
    const inSession = A.view() === 'session';
    // Every state comes here: only a change is written.
    showEl($('upd-bar'), offer && !barLater && !inSession);
    showEl($('more-update'), !!offer);
    showEl($('set-dot'), !!offer);
  }
  function showOffer(o) {
    offer = o;
    $('upd-bar-text').textContent = `Update available: ${L.offerWhat(o, 'plugin')}`;
    barLater = false;
    placeOffer();
  }
  A.listen('update-available', (o) => {
    if (!o || typeof o !== 'object') return;
    if (o.revoked === true) {
      if (o.status === 'available') showOffer(o);
      showWithdrawn(o);
      return;
    }
    if (sessionStorage.getItem('qv.upd.later') === L.offerKey(o)) return;
    showOffer(o);
  }).catch(() => {});
  $('upd-bar-later').addEventListener('click', () => {
    barLater = true;
    placeOffer();
    if (offer) sessionStorage.setItem('qv.upd.later', L.offerKey(offer));
  });
  async function openUpdate() {
    if (!offer) return;
    $('more-menu').hidden = true;
    const what = L.offerWhat(offer, 'the plugin');
    $('upd-text').textContent = `Installs ${what} together. ${A.view() === 'session' ? 'You leave the session for about a minute and come back to it by yourself.' : 'The app restarts by itself.'} Your system may ask for permission once.`;
    $('upd-status').textContent = String(offer.notes || '');
    $('upd-daw').hidden = true;
    $('upd-now').disabled = false;
    A.openModal(upd, $('upd-later'));
    const daw = await quiet('daw_running');
    if (typeof daw === 'string' && daw) {
      $('upd-daw').textContent = `Close ${daw} first: the update also replaces the plugin it has loaded.`;
      $('upd-daw').hidden = false;
    }
  }
  async function install(button, status, rejoin) {
    button.disabled = true;
    status.textContent = 'Downloading the update and checking its signature - this can take a few minutes...';
    try {
      await invoke('update_install', { rejoin });
      status.textContent = 'Installing - confirm the system prompt; the app restarts by itself.';
    } catch (e) {
      status.textContent = nice(e);
      button.disabled = false;
    }
  }
  $('upd-now').addEventListener('click', () => install($('upd-now'), $('upd-status'), A.view() === 'session'));
  $('set-check').addEventListener('click', async () => {
    const status = $('set-upd-status');
    status.textContent = `Checking ${SITE}...`;
    try {
      const r = await invoke('update_check');
      if (r && r.status === 'available') {
        showOffer(r);
        status.textContent = `${$('upd-bar-text').textContent}. ${r.notes || ''}`;
        openUpdate();
      } else if (r && r.status === 'up_to_date') {
        status.textContent = r.none_published ? `You're up to date (${r.current || 'this version'}). No updates have been published yet.` : "You're up to date (app and plugin).";
      } else {
        status.textContent = nice((r && r.message) || 'The update check failed');
      }
    } catch (e) {
      status.textContent = nice(e);
    }
  });
  $('set-plugin-install').addEventListener('click', async () => {
    const status = $('set-upd-status');
    status.textContent = 'Installing the plugin...';
    try {
      const r = (await invoke('plugin_install')) || {};
      status.textContent = r.restart ? `Plugin ${r.version} installed. Restart ${r.restart} to load it (it still runs the old one).`
        : `Plugin ${r.version} installed. Rescan plugins in your DAW if it does not show up.`;
    } catch (e) {
      status.textContent = nice(e);
    }
  });

  function setBlock(on) {
    if (block.hidden === !on) return;
    if (on) A.openModal(block, $('blk-now')); else A.closeModal(block);
  }
  function showWithdrawn(o) {
    withdrawn = true;
    $('blk-text').textContent = `This version (${version()}) was withdrawn by Quorvel${o.version ? ` - please update to ${o.version}` : ''}. ${o.notes || 'Updating takes about a minute and keeps your sign-in and settings.'}`;
    $('blk-status').textContent = '';
    block.hidden = true;
    setBlock(true);
  }
  async function loadCompat() {
    await loadInfo();
    const rec = await quiet('compat_info');
    if (withdrawn) return;
    if (rec && rec.app_min && L.older(version(), rec.app_min)) {
      if (block.hidden || blockMin !== rec.app_min) {
        blockMin = rec.app_min;
        $('blk-text').textContent = `You have ${version()}; ${SITE} now needs ${rec.app_min} or newer. ${rec.notes || 'Updating takes about a minute and keeps your sign-in and settings.'}`;
        $('blk-status').textContent = '';
      }
      setBlock(true);
      clearInterval(compatTimer);
      compatTimer = setInterval(loadCompat, 600000);
    } else {
      blockMin = '';
      clearInterval(compatTimer);
      setBlock(false);
    }
  }
  document.addEventListener('visibilitychange', () => { if (!document.hidden && !block.hidden && !withdrawn) loadCompat(); });
  $('blk-download').addEventListener('click', () => quiet('open_quorvel_url', { url: DOWNLOAD_URL }));
  $('blk-diag').addEventListener('click', copyDiagnostics);
  $('blk-now').addEventListener('click', async () => {
    const b = $('blk-now'), status = $('blk-status');
    b.disabled = true;
    status.textContent = 'Looking for the update...';
    try {
      const r = await invoke('update_check');
      if (!r || r.status !== 'available') {
        status.textContent = `The update isn't published yet. Try again in a few minutes, or download it from ${SITE}.`;
        return;
      }
      offer = r;
      await install(b, status, false);
    } catch (e) {
      status.textContent = nice(e);
    } finally {
      b.disabled = false;
    }
  });
  // A session that needs a newer version says so once per minimum.
  const warnedMin = new Set();
  A.listen('state', (st) => {
    placeOffer();
    const min = st && st.min_app;
    if (!min || warnedMin.has(min) || !L.older(version(), min)) return;
    warnedMin.add(min);
    toast('warn', `This session needs Quorvel Session ${min}`, `You have ${version()}. Some things may not work - update when you leave (More > Update).`, { ms: 20000 });
  }).catch(() => {});
  document.addEventListener('qv:view', placeOffer);

  window.QVPrefs = Object.freeze({
    openSettings, closeSettings, settingsOpen, openHelp, closeHelp, helpOpen, chooseTopic, openKeys, closeKeys,
    keysOpen: () => !keysDlg.hidden, openDeviceMenu, closeDeviceMenu, deviceMenuOpen: () => !devMenu.hidden,
    saveSettings, quality: (q) => { markQuality(q); saveSettings(); }, showPermissions, permClose,
    permOpen: () => !permDlg.hidden, permReset, ensurePermissions, microphoneOnce, openUpdate, closeUpdate: () => A.closeModal(upd),
    copyDiagnostics, diagnostics, loadCompat,
  });
  loadCompat();
  // Text sizes are no longer offered: a size stored by an older version goes back to 100.
  quiet('settings_get').then(async (s) => {
    if (!s || !s.text_size || Number(s.text_size) === 100) return;
    const size = await quiet('set_text_size', { size: 100 });
    if (size !== null) announce(`Text size ${size} percent`);
  });
})();
