// Live translation on the session page: the call bar's "Translate" panel (what to hear,
// how the user's own words are translated, speech recognition, the language pack), the
// consent dialog, the subtitles over the shared screen, and the people list's badge and
// per-person "Don't translate" button (QVTranslate). The rules are QVTranslateCore's;
// every text from the core or a peer is escaped or set as plain text.
(() => {
  'use strict';
  const A = window.QVApp;
  const C = window.QVTranslateCore;
  if (!A || !C) return;
  const { invoke, esc, toast, openModal, closeModal } = A;
  const $ = (id) => document.getElementById(id);
  const { showEl, setMarkup } = window.QVDom;
  const btn = $('btn-tr'), pop = $('tr-pop'), body = $('tr-body'), subs = $('tr-subs'), consent = $('dlg-tr-consent');
  if (!btn || !pop || !body || !subs || !consent) return;

  let view = null;  // the last state record the core gave, null until the first one
  let readFailed = false;  // the last read of the record failed (the panel says so while it has none)
  let status = null;  // the last "tr_status" payload
  let pending = '';  // the mode picked while the consent dialog is open
  const lines = C.newStore();
  const translating = () => !!(view && view.settings && view.settings.mode !== 'off');
  const settings = () => (view && view.settings) || {};
  const isOpen = () => !pop.hidden;

  // ---------------------------------------------------------------------------------
  // Subtitles

  function names() {
    const st = A.state();
    const out = new Map();
    for (const p of (st && Array.isArray(st.peers) ? st.peers : [])) out.set(Number(p.peer), String(p.name || ''));
    return out;
  }
  function drawSubs() {
    const shown = translating() ? C.visible(lines, Date.now()) : [];
    const who = names();
    const keep = new Set(shown.map((v) => v.key));
    for (const row of [...subs.querySelectorAll('.tr-line')]) if (!keep.has(row.dataset.key)) row.remove();
    for (const { key, line } of shown) {
      let row = [...subs.querySelectorAll('.tr-line')].find((r) => r.dataset.key === key);
      if (!row) {
        row = document.createElement('button');
        row.type = 'button';
        row.className = 'tr-line';
        row.dataset.key = key;
        row.innerHTML = '<span class="tr-who"></span><span class="tr-text" dir="auto"></span><span class="tr-tags"></span>'
          + '<span class="tr-orig"><span class="tr-orig-label"></span> <span class="tr-orig-text" dir="auto"></span></span>';
      }
      const v = C.lineView(line, who.get(Number(line.peer)));
      const open = !!line.open || !!line.check;
      row.dataset.style = v.style;
      row.querySelector('.tr-who').textContent = v.who;
      row.querySelector('.tr-text').textContent = String(line.text || '');
      row.querySelector('.tr-tags').textContent = v.tags.join(' · ');
      row.querySelector('.tr-orig-label').textContent = v.origLabel;
      row.querySelector('.tr-orig-text').textContent = String(line.orig || '');
      row.querySelector('.tr-orig').hidden = !open;
      row.setAttribute('aria-expanded', String(open));
      row.title = open ? 'Hide the original' : 'Show what was said';
      subs.appendChild(row);  // keeps the arrival order
    }
    showEl(subs, shown.length > 0);  // a hidden write wakes the lane fit
  }
  subs.addEventListener('click', (e) => {
    const row = e.target.closest('.tr-line');
    if (!row) return;
    C.toggleOriginal(lines, row.dataset.key);
    drawSubs();
  });

  // ---------------------------------------------------------------------------------
  // The panel

  const seg = (name, key, options, current, disabled) => `<div class="seg tr-seg" role="radiogroup" aria-label="${esc(name)}">${
    options.map(([value, label]) => `<button type="button" role="radio" data-tr-${key}="${esc(value)}" aria-checked="${value === current}"${disabled ? ' disabled' : ''}>${esc(label)}</button>`).join('')}</div>`;
  const line = (text, cls) => (text ? `<p class="caption${cls ? ` ${cls}` : ''}">${esc(text)}</p>` : '');

  // Without a record yet the panel says why: still reading, or the read failed (with a
  // button to read again; opening the panel or the next status reads again as well).
  function drawWaiting() {
    const html = readFailed
      ? `<div class="tr-row"><span class="caption warn" id="tr-err">Couldn't load the translation settings.</span><button type="button" class="btn small" data-tr-retry="1">Try again</button></div>`
      : line('Loading the translation settings...');
    setMarkup(body, html);
  }
  function drawPanel() {
    if (!isOpen()) return;
    if (!view) { drawWaiting(); return; }
    const s = settings();
    const to = s.to_lang === 'en' ? 'en' : 'ru';
    const quality = s.quality || 'server';
    const parts = [];
    parts.push(`<label class="tr-row"><span>Translate voices to</span><select id="tr-to" class="tr-select">
      <option value="ru"${to === 'ru' ? ' selected' : ''}>Russian</option><option value="en"${to === 'en' ? ' selected' : ''}>English</option></select></label>`);
    parts.push(seg('Translation', 'mode', [['off', 'Off'], ['subtitles', 'Subtitles'], ['voice', 'Subtitles + voice']], s.mode || 'off'));
    if (s.mode === 'voice') {
      parts.push(line(C.voiceHint(view, to, A.isMac)));
      parts.push(line('The person\'s own voice gets quieter under the translation. Headphones keep it from reaching your mic.'));
    }
    parts.push('<hr class="tr-sep"><h3 class="head tr-head">Quality of my words</h3>');
    parts.push(seg('Quality', 'quality', [['server', 'Best (Quorvel server)'], ['device', 'This device only']], quality));
    parts.push(`<label class="check"><input id="tr-server" type="checkbox"${C.wantsServer(view) ? ' checked' : ''}${s.quality === 'device' ? ' disabled' : ''}> Use the server in this session</label>`);
    parts.push(line(C.serverLine(view, status)));
    parts.push('<h3 class="head tr-head">Speech recognition</h3>');
    parts.push(seg('Speech recognition', 'asr', [['streaming', 'Streaming (new)'], ['classic', 'Classic']], s.asr === 'classic' ? 'classic' : 'streaming'));
    parts.push(line(C.asrLine(view, status)));
    const pack = C.packLine(view.pack);
    const act = { download: 'Download', cancel: 'Cancel download', remove: 'Remove' }[pack.action];
    parts.push(`<hr class="tr-sep"><div class="tr-row"><span class="caption" id="tr-pack">${esc(pack.text)}</span>${act ? `<button type="button" class="btn small" data-tr-pack="${pack.action}">${act}</button>` : ''}</div>`);
    parts.push(line(C.engineLine(status), 'warn'));
    if (status && status.strained) parts.push(line('Subtitles only for now: your computer is busy (DAW). The voice comes back by itself.', 'warn'));
    const focused = document.activeElement && body.contains(document.activeElement) ? document.activeElement : null;
    const again = focused && (focused.id ? `#${focused.id}` : [...focused.attributes].filter((a) => a.name.startsWith('data-tr-')).map((a) => `[${a.name}="${CSS.escape(a.value)}"]`).join(''));
    body.innerHTML = parts.join('');
    if (again) { const el = body.querySelector(again); if (el) el.focus(); }
  }
  function redraw() {
    drawPanel();
    drawSubs();
    A.rerender();
  }

  // A failed read keeps the last record: the panel goes on showing it rather than nothing.
  async function reload() {
    const got = await invoke('translate_get').catch(() => null);
    readFailed = !got || typeof got !== 'object';
    if (!readFailed) view = got;
    drawPanel();
    A.rerender();
  }
  async function patch(p) {
    try { view = await invoke('translate_set', { patch: p }); } catch (e) {
      toast('bad', 'Translation', String(e && e.message ? e.message : e).replace(/^Error:\s*/, ''));
    }
    redraw();
  }
  function chooseMode(m) {
    if (C.needsConsent(settings(), m)) {
      pending = m;
      openModal(consent, $('tr-consent-server'));
      return;
    }
    patch({ mode: m }).then(() => {
      if (m !== 'off' && !(view && view.pack && view.pack.installed))
        toast('info', 'Translation needs the language pack', 'Download it once in this panel (about 1.7 GB).');
    });
  }

  // The panel opens up from the call bar over the picture. It stops short of what runs
  // along the picture's top (whose screen it is, the control notice with its button) and
  // scrolls inside when the window is too low for all of it.
  function fitPanel() {
    if (!isOpen()) return;
    let top = 8;
    for (const c of document.querySelectorAll('#ov-chips > *')) {
      const r = c.getBoundingClientRect();
      if (r.height) top = Math.max(top, r.bottom + 8);
    }
    pop.style.maxHeight = `${Math.max(120, Math.floor(btn.getBoundingClientRect().top - 12 - top))}px`;
  }
  if (window.ResizeObserver && $('ov-chips')) new ResizeObserver(fitPanel).observe($('ov-chips'));
  window.addEventListener('resize', fitPanel);

  function setOpen(open) {
    pop.hidden = !open;
    btn.setAttribute('aria-expanded', String(open));
    if (open) { fitPanel(); drawPanel(); reload(); }
  }
  btn.addEventListener('click', () => setOpen(!isOpen()));
  document.addEventListener('pointerdown', (e) => {
    if (isOpen() && !pop.contains(e.target) && !btn.contains(e.target) && !consent.contains(e.target)) setOpen(false);
  }, true);
  pop.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); setOpen(false); btn.focus(); } });
  body.addEventListener('change', (e) => {
    if (e.target.id === 'tr-to') patch({ to_lang: e.target.value });
    else if (e.target.id === 'tr-server') patch({ session_server: e.target.checked });
  });
  body.addEventListener('click', async (e) => {
    const b = e.target.closest('button');
    if (!b || b.disabled) return;
    if (b.dataset.trRetry) { readFailed = false; drawPanel(); reload(); }
    else if (b.dataset.trMode) chooseMode(b.dataset.trMode);
    else if (b.dataset.trAsr) patch({ asr: b.dataset.trAsr });
    else if (b.dataset.trQuality) patch({ quality: b.dataset.trQuality, session_server: null });
    else if (b.dataset.trPack === 'download') {
      try { await invoke('translate_pack_download'); } catch (err) {
        toast('bad', 'Language pack', String(err && err.message ? err.message : err).replace(/^Error:\s*/, ''));
      }
      reload();
    } else if (b.dataset.trPack === 'cancel') {
      await invoke('translate_pack_cancel').catch(() => null);
      reload();
    } else if (b.dataset.trPack === 'remove') {
      const r = await invoke('translate_pack_remove').catch(() => null);
      if (r) view = r;
      redraw();
    }
  });

  // ---------------------------------------------------------------------------------
  // The consent dialog

  function answer(choice) {
    closeModal(consent);
    const mode = pending || 'subtitles';
    pending = '';
    if (choice === 'device' || choice === 'server') patch({ quality: choice, mode });
  }
  consent.addEventListener('click', (e) => {
    const b = e.target.closest('[data-tr-consent]');
    if (b) answer(b.dataset.trConsent);
    else if (e.target === consent) answer('cancel');
  });
  consent.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); answer('cancel'); } });

  // ---------------------------------------------------------------------------------
  // Events from the core

  // Lines belong to one session: a draft left from the last one must not show in the next,
  // credited to whoever now has that connection id.
  let linesSid = '';
  function forgetLines() {
    lines.lines.clear();
    lines.order.length = 0;
    drawSubs();
  }
  // Checked on every state and view change: a leave clears the session before the lobby
  // shows, so joining the same session again starts afresh too.
  function checkSession(stopped) {
    const sid = A.meta().sid || '';
    if (sid !== linesSid || stopped) {
      linesSid = sid;
      if (lines.order.length) forgetLines();
    }
  }
  document.addEventListener('qv:state', (e) => checkSession(!!(e.detail && e.detail.status === 'stopped')));
  document.addEventListener('qv:view', () => checkSession(false));
  A.listen('tr_line', (p) => {
    if (!A.meta().sid) return;
    if (p && typeof p === 'object' && C.applyLine(lines, p, Date.now())) drawSubs();
  });
  A.listen('tr_status', (p) => {
    status = p && typeof p === 'object' ? p : null;
    if (!view) { reload(); return; }  // the record could not be read before: now perhaps it can
    drawPanel();
    A.rerender();
  });
  A.listen('tr_pack', (p) => {
    if (!p || typeof p !== 'object') return;
    if (p.error) toast('bad', 'Language pack', String(p.error));
    else if (p.done) toast('good', 'Translation is ready', 'English and Russian are installed on this computer.');
    if (p.mb !== undefined && view && view.pack) view.pack.progress_mb = p.mb;
    if (p.done || p.error) reload(); else drawPanel();
  });

  // ---------------------------------------------------------------------------------
  // The people list's parts

  function badge(peer) {
    const text = C.badge(status, peer, translating());
    if (!text) return '';
    const srv = text.includes('server');
    return `<span class="tr-badge${srv ? ' srv' : ''}" role="img" title="${esc(text)}" aria-label="${esc(text)}">${srv ? 'Quorvel server' : 'on device'}</span>`;
  }
  function muteBtn(peer, name) {
    if (!translating()) return '';
    const pressed = Array.isArray(view.muted) && view.muted.some((p) => Number(p) === Number(peer));
    const label = `${pressed ? 'Translate' : 'Don\'t translate'} ${name || ''}`.trim();
    return `<button type="button" class="btn small ghost tr-mute" data-tr-peer="${Number(peer) || 0}" aria-pressed="${pressed}" aria-label="${esc(label)}">${pressed ? 'Translate again' : 'Don\'t translate'}</button>`;
  }
  const people = $('people-list');
  if (people) {
    people.addEventListener('click', async (e) => {
      const b = e.target.closest('.tr-mute');
      if (!b) return;
      await invoke('translate_mute', { peer: Number(b.dataset.trPeer), muted: b.getAttribute('aria-pressed') !== 'true' }).catch(() => null);
      reload();
    });
  }

  window.QVTranslate = Object.freeze({ badge, muteBtn });
  setInterval(drawSubs, 1000);
  reload();
})();
