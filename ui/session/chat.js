// The session chat: the lower part of the session view's side panel. Polls the chat
// through the core, draws messages (plain text, quotes, links that open in the browser)
// and shared files, counts unread messages, sends text, and sends files: checked against
// the allowed kinds, hashed in 8 MiB slices, uploaded in 8 MiB slices that go on where the
// service's copy ends after a dropped connection. Downloads go to the Downloads folder
// with progress from the core's "chat-dl" events; nothing received is ever opened. Every
// text from the service is written as text or escaped before it becomes markup.
(() => {
  'use strict';
  const A = window.QVApp;
  if (!A || !window.QVShell) return;
  const { invoke, esc, nice, toast, announce } = A;
  const quiet = (cmd, args) => invoke(cmd, args || {}).catch(() => null);
  const $ = (id) => document.getElementById(id);
  const { showEl, setMarkup } = window.QVDom;
  const now = () => Date.now();
  const SITE = 'quorvel.app';

  const MAX_MSGS = 2000;
  const MAX_CHARS = 4000;
  const MAX_FILES = 20;
  const MAX_BYTES = 2 ** 30;
  const SLICE = 8 * 1024 * 1024;
  const KINDS = ['wav', 'wave', 'aif', 'aiff', 'flac', 'mp3', 'm4a', 'aac', 'ogg', 'opus', 'alac', 'caf', 'mid', 'midi',
    'flp', 'als', 'alp', 'adg', 'adv', 'agr', 'ptx', 'pts', 'cpr', 'rpp', 'song', 'bwproject', 'logicx', 'band', 'fxp',
    'fxb', 'vstpreset', 'nmsv', 'h2p', 'serumpreset', 'vital', 'nki', 'nkm', 'sfz', 'sf2', 'jpg', 'jpeg', 'png', 'gif',
    'webp', 'heic', 'mp4', 'mov', 'm4v', 'webm', 'pdf', 'txt', 'md', 'rtf', 'csv', 'docx', 'xlsx', 'pptx', 'pages',
    'numbers', 'key', 'zip'];
  const AUDIO = new Set(KINDS.slice(0, 14));
  const BLOCKED_KIND = "This kind of file can't be sent here. Programs, installers and scripts are blocked; audio, MIDI, DAW projects, presets, images, video, documents and zip are fine.";

  function extOf(name) {
    const n = String(name || '');
    const dot = n.lastIndexOf('.');
    if (dot < 0) return '';
    const ext = n.slice(dot + 1);
    if (ext.length < 1 || ext.length > 16 || /[/.\\]/.test(ext) || n.length <= ext.length + 1) return '';
    return ext.toLowerCase();
  }
  const allowedKind = (name) => KINDS.includes(extOf(name));

  const MB = 1024 * 1024;
  function sizeText(b) {
    if (b >= MAX_BYTES) return `${(b / MAX_BYTES).toFixed(2)} GB`;
    if (b >= MB) return `${(b / MB).toFixed(b >= 100 * MB ? 0 : 1)} MB`;
    if (b >= 1024) return `${Math.round(b / 1024)} KB`;
    return `${b} B`;
  }
  function pairText(part, total) {
    if (total < MB) return `${sizeText(part)} of ${sizeText(total)}`;
    const unit = total >= MAX_BYTES ? MAX_BYTES : MB;
    const f = (v) => { const x = v / unit; return x < 10 ? x.toFixed(1) : x.toFixed(0); };
    return `${f(part)} of ${f(total)} ${unit === MB ? 'MB' : 'GB'}`;
  }

  // ---------------------------------------------------------------------------------
  // State

  // `last` is the highest id loaded from anywhere; `polled` the highest id the service's
  // list has given. A message this user sends (or a finished upload's message) arrives
  // through its own reply and can carry an id above one the list has not given yet (another
  // member wrote just before): the poll goes on from `polled`, never from `last`, so that
  // message is still fetched. The read mark stays at or below `polled` for the same reason.
  const chat = { sid: '', msgs: [], last: 0, polled: 0, seen: 0, busy: false, loaded: false, err: '', stopped: false,
    ups: [], dls: {}, quote: null, rmAsk: '', timer: 0, drawn: '' };
  let upSeq = 0;
  let lastBanner = 0;
  let lastUnread = -1;
  const seenKey = (sid) => A.acctKey(`qv.chat.seen.${sid}`);
  const me = () => { const u = A.user(); return u ? Number(u.uid) || 0 : 0; };

  // ---------------------------------------------------------------------------------
  // The panel

  const group = document.createElement('section');
  group.className = 'group chat-group';
  group.id = 'grp-chat';
  group.innerHTML = `
    <h2 class="head chat-head" id="chat-h">Chat <span id="chat-unread" class="count" hidden></span></h2>
    <div id="chat-list" class="chat-list" role="log" aria-labelledby="chat-h" tabindex="0"></div>
    <div id="chat-quote" class="chat-quote" hidden><span id="chat-quote-text"></span><button id="chat-unquote" type="button" class="btn small ghost">Don't quote</button></div>
    <div class="chat-compose">
      <button id="chat-clip" type="button" class="icon-btn" aria-label="Send files" title="Send files">+</button>
      <input id="chat-file" type="file" multiple hidden>
      <textarea id="chat-text" rows="1" placeholder="Message everyone" aria-label="Message"></textarea>
      <button id="chat-send" type="button" class="btn small primary" disabled>Send</button>
    </div>
    <div id="chat-count" class="caption chat-count" hidden></div>`;
  const rail = $('rail');
  if (rail) rail.appendChild(group);
  const drop = document.createElement('div');
  drop.id = 'chat-drop';
  drop.className = 'chat-drop';
  drop.hidden = true;
  document.body.appendChild(drop);

  // The side panel that holds the chat shows: not switched off, and laid out (the small
  // window and full screen show the stage alone).
  function panelInView() {
    const v = $('v-session');
    if (!rail || !v || v.classList.contains('rail-hidden') || !rail.getClientRects().length) return false;
    const css = getComputedStyle(rail);
    return css.visibility !== 'hidden' && Number(css.opacity) > 0;
  }
  // The chat is in view: the session view shows with the side panel, the page is visible.
  const visible = () => A.view() === 'session' && !document.hidden && !!chat.sid && panelInView();
  // The side panel's switch carries a dot while the panel is hidden and messages are unread.
  const railDot = document.createElement('span');
  railDot.className = 'dot rail-dot';
  railDot.hidden = true;
  railDot.setAttribute('aria-hidden', 'true');
  if ($('btn-rail')) $('btn-rail').appendChild(railDot);

  // ---------------------------------------------------------------------------------
  // Polling

  function reset(sid) {
    Object.assign(chat, { sid, msgs: [], last: 0, polled: 0, err: '', loaded: false, quote: null, rmAsk: '', drawn: '' });
    chat.seen = Number(localStorage.getItem(seenKey(sid))) || 0;
    chat.ups = chat.ups.filter((u) => u.sid === sid && !['done', 'failed', 'blocked', 'cancelled'].includes(u.state));
    render(true);
  }
  // Adds the new ones of `list`; returns them.
  function addMessages(list) {
    const added = [];
    for (const m of list || []) {
      if (!m || !(Number(m.id) > 0) || chat.msgs.some((x) => x.id === m.id)) continue;
      chat.msgs.push(m);
      added.push(m);
      if (m.id > chat.last) chat.last = m.id;
    }
    if (added.length) {
      chat.msgs.sort((a, b) => a.id - b.id);
      if (chat.msgs.length > MAX_MSGS) chat.msgs.splice(0, chat.msgs.length - MAX_MSGS);
    }
    return added;
  }
  function schedule(ms) {
    clearTimeout(chat.timer);
    chat.timer = setTimeout(poll, ms);
  }
  async function poll() {
    const sid = A.meta().sid;
    if (sid !== chat.sid) reset(sid);
    if (!sid) { schedule(3500); return; }
    if (chat.busy || chat.stopped) return;
    chat.busy = true;
    const wasLoaded = chat.loaded;
    const fresh = [];
    try {
      for (let i = 0; i < 10; i++) {
        const r = await invoke('chat_list', { sid, after: chat.polled });
        if (chat.sid !== sid) break;
        const got = r && Array.isArray(r.messages) ? r.messages : [];
        fresh.push(...addMessages(got));
        for (const m of got) if (m && Number(m.id) > chat.polled) chat.polled = Number(m.id);
        if (!(r && r.more)) break;
      }
      chat.err = '';
      chat.loaded = true;
    } catch (e) {
      if (A.failKind(e) === 'signed_out') { chat.stopped = true; chat.busy = false; return; }
      chat.err = `Chat can't reach ${SITE} right now - it tries again by itself.`;
      chat.loaded = true;
    }
    chat.busy = false;
    if (wasLoaded && chat.sid === sid) alertNew(fresh.filter((m) => !mine(m)));
    render(false);
    schedule(visible() && document.hasFocus() ? 3500 : 5000);
  }
  const wake = () => { chat.stopped = false; schedule(50); };
  window.addEventListener('focus', wake);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) wake(); });
  document.addEventListener('qv:view', () => { if (A.meta().sid !== chat.sid) wake(); render(true); });
  schedule(400);

  // ---------------------------------------------------------------------------------
  // Unread and alerts

  const mine = (m) => !!(m.author && me() && m.author.uid === me());
  function unread() { return chat.msgs.filter((m) => m.id > chat.seen && !mine(m)).length; }
  // Moves the read mark up to `id` and stores it for the session.
  function seenUpTo(id) {
    if (!chat.sid || !(id > chat.seen)) return;
    chat.seen = id;
    try { localStorage.setItem(seenKey(chat.sid), String(chat.seen)); } catch { /* refused */ }
  }
  function markSeen() {
    if (visible()) seenUpTo(chat.polled);
  }
  function badges() {
    const n = unread();
    const count = n ? `${n > 99 ? '99+' : n}<span class="sr"> unread</span>` : '';
    for (const el of [$('chat-unread'), $('chat-badge')]) {
      if (!el) continue;
      showEl(el, !!n);
      setMarkup(el, count);
    }
    const v = $('v-session');
    const dotOff = !(n && v && v.classList.contains('rail-hidden'));
    showEl(railDot, !dotOff);
    const settings = A.settings ? A.settings() : null;
    const icon = settings && settings.chat_alerts === false ? 0 : n;
    if (icon !== lastUnread) { lastUnread = icon; quiet('set_unread', { count: icon }); }
  }
  const who = (m) => (m.author && (m.author.name || m.author.handle)) || 'Someone';
  const whatOf = (m) => (m.file ? `Sent a file: ${m.file.name}` : splitQuote(m.text).rest.replace(/\s+/g, ' ').trim().slice(0, 160));
  function alertNew(list) {
    if (!list.length) return;
    const settings = A.settings ? A.settings() : null;
    if (settings && settings.chat_alerts === false) return;
    if (visible() && document.hasFocus()) return;
    A.chime('msg');
    if (document.hasFocus() || now() - lastBanner < 4000) return;
    lastBanner = now();
    const title = A.meta().title || 'your session';
    const last = list[list.length - 1];
    if (list.length > 1) quiet('notify_user', { title: `${list.length} new messages in ${title}`, body: `${who(last)}: ${whatOf(last)}` });
    else quiet('notify_user', { title: `${who(last)} in ${title}`, body: whatOf(last) });
  }

  // ---------------------------------------------------------------------------------
  // Text: quotes and links

  function splitQuote(text) {
    const lines = String(text || '').split('\n');
    let i = 0;
    while (i < lines.length && lines[i].startsWith('> ')) i++;
    if (!i || i >= lines.length) return { who: '', said: '', rest: String(text || ''), quoted: false };
    const q = lines.slice(0, i).map((l) => l.slice(2)).join(' ');
    const at = q.indexOf(': ');
    const rest = lines.slice(i);
    while (rest.length && !rest[0].trim()) rest.shift();
    return at >= 1 && at <= 60 ? { who: q.slice(0, at), said: q.slice(at + 2), rest: rest.join('\n'), quoted: true }
      : { who: '', said: q, rest: rest.join('\n'), quoted: true };
  }
  function quoteLine(m) {
    const name = ((m.author && (m.author.name || m.author.handle)) || 'Someone').replace(/[\r\n:]/g, ' ').slice(0, 60);
    let said = m.file ? `File: ${m.file.name}` : splitQuote(m.text).rest.replace(/\s+/g, ' ').trim();
    if (said.length > 160) said = `${said.slice(0, 159)}…`;
    return { who: name, said, line: `> ${name}: ${said}` };
  }
  const LINK = /https?:\/\/[^\s<>"'`]+/g;
  function linkify(text) {
    let out = '';
    let at = 0;
    for (const m of String(text).matchAll(LINK)) {
      let url = m[0].replace(/[.,;:!?)\]}]+$/, '');
      if (url.length <= 'https://'.length) continue;
      out += esc(text.slice(at, m.index));
      const shown = url.replace(/^https?:\/\//, '').replace(/^www\./, '');
      out += `<a href="#" data-link="${esc(url)}" title="${esc(url)} - opens in your browser">${esc(shown)}</a> <button type="button" class="btn small ghost chat-copy" data-copy-link="${esc(url)}">Copy link</button>`;
      at = m.index + url.length;
    }
    return out + esc(String(text).slice(at));
  }

  // ---------------------------------------------------------------------------------
  // Drawing

  const pad2 = (n) => String(n).padStart(2, '0');
  const hm = (t) => { const d = new Date(t); return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`; };
  function dayLabel(t) {
    const d = new Date(t);
    const today = new Date(); today.setHours(0, 0, 0, 0);
    const day = new Date(d); day.setHours(0, 0, 0, 0);
    const diff = Math.round((today - day) / 86400000);
    if (diff === 0) return 'Today';
    if (diff === 1) return 'Yesterday';
    return d.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
  }
  function fileCard(m) {
    const f = m.file;
    const st = chat.dls[f.id];
    const name = esc(f.name);
    // A long name is shortened in its stem, so its kind stays readable.
    const ext = extOf(f.name);
    const raw = String(f.name || '');
    const shown = ext ? `<span class="fn-stem">${esc(raw.slice(0, raw.length - ext.length - 1))}</span><span class="fn-ext">${esc(raw.slice(raw.length - ext.length - 1))}</span>`
      : `<span class="fn-stem">${name}</span>`;
    const tile = `<span class="chat-tile" aria-hidden="true">${AUDIO.has(extOf(f.name)) ? '&#9835;' : '&#128196;'}</span>`;
    let line = '';
    let tail = true;
    if (f.deleted) return `<div class="chat-file removed">${tile}<span class="chat-fname" title="${name}">${shown}</span><div class="caption">Removed</div></div>`;
    if (!st) {
      line = `${esc(sizeText(f.size))} <button type="button" class="btn small" data-dl="ask" data-fid="${esc(f.id)}" aria-label="Download ${name}">Download</button>`;
    } else if (st.state === 'run') {
      tail = false;
      const pct = Math.min(100, Math.floor((100 * (st.got || 0)) / Math.max(1, st.size || f.size)));
      line = st.retry ? `Connection dropped - trying again (${st.retry} of ${st.of || 3})` : `Downloading · ${pct} % · ${esc(pairText(st.got || 0, st.size || f.size))}`;
      line += `<progress max="100" value="${pct}"></progress><button type="button" class="btn small ghost" data-dl="stop" data-fid="${esc(f.id)}" aria-label="Stop downloading ${name}">Stop</button>`;
    } else if (st.state === 'done') {
      line = 'Saved to Downloads · <button type="button" class="btn small ghost" data-dl="show" data-fid="' + esc(f.id) + '">Show in folder</button>';
    } else if (st.state === 'clash') {
      tail = false;
      line = `<span class="chat-warn">${esc(st.name)} is already in Downloads</span> <button type="button" class="btn small" data-dl="keep" data-fid="${esc(f.id)}">Keep both</button> <button type="button" class="btn small" data-dl="replace" data-fid="${esc(f.id)}">Replace</button>`;
    } else if (st.state === 'error') {
      line = `<span class="chat-bad">${esc(st.error || 'The download stopped.')}</span>`;
      if (!['gone', 'ended', 'not_member'].includes(st.code)) line += ` <button type="button" class="btn small" data-dl="ask" data-fid="${esc(f.id)}">Try again</button>`;
    }
    if (tail) line += ` · <button type="button" class="btn small ghost" data-reply="${m.id}">Reply</button>`;
    const owner = A.sessions().find((s) => s.sid === chat.sid);
    const canRemove = (me() && f.uploader === me()) || (owner && owner.role === 'owner');
    let rm = '';
    if (canRemove && (!st || st.state !== 'run')) {
      rm = chat.rmAsk === f.id
        ? `<div class="chat-rm">Remove for everyone? <button type="button" class="btn small" data-rm="cancel" data-fid="${esc(f.id)}">Cancel</button> <button type="button" class="btn small danger" data-rm="yes" data-fid="${esc(f.id)}">Remove</button></div>`
        : `<button type="button" class="icon-btn chat-rm-btn" data-rm="ask" data-fid="${esc(f.id)}" aria-label="Remove ${name} for everyone">&#215;</button>`;
    }
    return `<div class="chat-file" data-file="${esc(f.id)}">${tile}<span class="chat-fname" title="${name}">${shown}</span>${rm}<div class="caption chat-fline">${line}</div></div>`;
  }
  function messageHtml(m, cont) {
    const author = m.author;
    const name = author ? author.name || author.handle || '?' : 'Former member';
    const t = Date.parse(m.created);
    const head = cont ? '' : `<div class="chat-mhead">${A.userAv ? A.userAv(author || {}) : ''}<b dir="auto">${esc(name)}</b> <span class="caption">${Number.isNaN(t) ? '' : hm(t)}</span></div>`;
    let body;
    if (m.file) {
      body = fileCard(m);
    } else {
      const q = splitQuote(m.text);
      body = (q.quoted ? `<blockquote class="chat-q">${q.who ? `<b>${esc(q.who)}</b> ` : ''}${esc(q.said)}</blockquote>` : '') +
        `<div class="chat-text" dir="auto">${linkify(q.rest)}</div>` +
        `<div class="chat-tools"><button type="button" class="btn small ghost" data-reply="${m.id}">Reply</button><button type="button" class="btn small ghost" data-copy-msg="${m.id}">Copy text</button></div>`;
    }
    return `<div class="chat-msg${cont ? ' cont' : ''}${mine(m) ? ' mine' : ''}" data-id="${m.id}">${head}${body}</div>`;
  }
  function uploadCard(u) {
    const name = esc(u.name);
    if (u.state === 'blocked') {
      const why = /can't be sent here/.test(u.error) && /Programs/.test(u.error) ? 'Programs and installers are blocked to keep everyone safe.' : u.error;
      return `<div class="chat-up blocked"><b>${name}</b> was not sent. ${esc(why)} <button type="button" class="btn small ghost" data-up="dismiss" data-key="${u.key}">Dismiss</button></div>`;
    }
    if (u.state === 'failed') return `<div class="chat-up failed"><span class="chat-bad">${esc(u.error)}</span> <button type="button" class="btn small" data-up="retry" data-key="${u.key}">Try sending ${name} again</button> <button type="button" class="btn small ghost" data-up="dismiss" data-key="${u.key}">Dismiss</button></div>`;
    if (u.state === 'done') return `<div class="chat-up done"><b>${name}</b> Sent</div>`;
    const pct = Math.round((100 * u.done) / Math.max(1, u.size));
    const words = u.state === 'up' ? `Sending · ${esc(pairText(u.done, u.size))}${u.retry ? ' · reconnecting' : ''}` : 'Checking the file';
    return `<div class="chat-up"><b>${name}</b> <span class="caption">${words} · ${pct} %</span><progress max="100" value="${pct}"${u.state === 'up' ? '' : ' class="soft"'}></progress><button type="button" class="btn small ghost" data-up="cancel" data-key="${u.key}" aria-label="Cancel sending ${name}">Cancel</button></div>`;
  }
  function render(force) {
    markSeen();
    badges();
    const list = $('chat-list');
    let html = '';
    if (!chat.msgs.length && !chat.ups.length) {
      html = !chat.loaded && chat.sid ? '<div class="chat-empty"><span class="spinner" aria-hidden="true"></span><span class="sr">Loading chat</span></div>'
        : '<div class="chat-empty"><b>No messages yet</b><p class="caption">Ask a question, leave a note or a link, or drop a file anywhere on this window - everyone in the session sees it.</p></div>';
    } else {
      let prev = null;
      let prevDay = '';
      for (const m of chat.msgs) {
        const t = Date.parse(m.created);
        const day = Number.isNaN(t) ? '' : new Date(t).toDateString();
        let sep = false;
        if (day && day !== prevDay) { html += `<div class="chat-day">${esc(dayLabel(t))} ${hm(t)}</div>`; prevDay = day; sep = true; }
        const cont = !sep && prev && prev.author && m.author && prev.author.uid === m.author.uid && t - Date.parse(prev.created) < 300000;
        html += messageHtml(m, cont);
        prev = m;
      }
      const ups = chat.ups.filter((u) => u.sid === chat.sid);
      if (ups.length) html += `<div class="chat-ups"><div class="caption">Files you are sending</div>${ups.map(uploadCard).join('')}</div>`;
    }
    if (chat.err) html += `<div class="chat-err caption">${esc(chat.err)}</div>`;
    if (!force && html === chat.drawn) return;
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 48;
    const focusName = document.activeElement && list.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') || document.activeElement.textContent : '';
    chat.drawn = html;
    list.innerHTML = html;
    if (atBottom || force) list.scrollTop = list.scrollHeight;
    if (focusName) for (const b of list.querySelectorAll('button')) if ((b.getAttribute('aria-label') || b.textContent) === focusName) { b.focus(); break; }
  }

  // ---------------------------------------------------------------------------------
  // Composer

  const field = $('chat-text');
  const sendBtn = $('chat-send');
  function composed() {
    const q = chat.quote ? `${chat.quote.line}\n` : '';
    return q + field.value;
  }
  function updateComposer() {
    field.style.height = 'auto';
    field.style.height = `${Math.min(120, field.scrollHeight)}px`;
    const n = composed().length;
    sendBtn.disabled = !field.value.trim() || n > MAX_CHARS;
    const c = $('chat-count');
    c.hidden = n < 3600;
    c.textContent = `${n} / ${MAX_CHARS}`;
    c.classList.toggle('over', n > MAX_CHARS);
    const qb = $('chat-quote');
    qb.hidden = !chat.quote;
    if (chat.quote) $('chat-quote-text').innerHTML = `<b>${esc(chat.quote.who)}</b> ${esc(chat.quote.said)}`;
  }
  field.addEventListener('input', updateComposer);
  field.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); if (!sendBtn.disabled) send(); }
    if (e.key === 'Escape' && chat.quote) { chat.quote = null; updateComposer(); }
  });
  $('chat-unquote').addEventListener('click', () => { chat.quote = null; updateComposer(); field.focus(); });
  sendBtn.addEventListener('click', send);
  async function send() {
    if (A.meta().sid !== chat.sid) reset(A.meta().sid);
    if (!chat.sid) return;
    const text = composed();
    sendBtn.disabled = true;
    try {
      const m = await invoke('chat_send', { sid: chat.sid, text });
      field.value = '';
      chat.quote = null;
      addMessages([m]);
      seenUpTo(Math.min(Number(m.id) || 0, chat.polled));
      render(true);
      schedule(50);  // what others wrote just before shows at once, and the read mark follows
    } catch (e) {
      toast('bad', 'Message not sent', nice(e).slice(0, 200));
    }
    updateComposer();
  }

  // ---------------------------------------------------------------------------------
  // Sending files

  $('chat-clip').addEventListener('click', () => $('chat-file').click());
  $('chat-file').addEventListener('change', (e) => { pickFiles([...e.target.files]); e.target.value = ''; });
  let dragDepth = 0;
  const dragFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  window.addEventListener('dragenter', (e) => {
    if (!dragFiles(e) || A.view() !== 'session') return;
    dragDepth++;
    const n = e.dataTransfer.items ? e.dataTransfer.items.length : 0;
    drop.textContent = `Drop to send to everyone${n ? ` (${n} ${n === 1 ? 'file' : 'files'})` : ''}`;
    drop.hidden = false;
  });
  window.addEventListener('dragleave', () => { if (--dragDepth <= 0) { dragDepth = 0; drop.hidden = true; } });
  window.addEventListener('dragover', (e) => { if (dragFiles(e)) e.preventDefault(); });
  window.addEventListener('drop', (e) => {
    e.preventDefault();  // a drop is never opened by the web view
    dragDepth = 0;
    drop.hidden = true;
    if (A.view() === 'session' && e.dataTransfer) pickFiles([...e.dataTransfer.files]);
  });

  function pickFiles(files) {
    if (!chat.sid) { toast('info', 'Join a session first', 'Files go to everyone in the session you are in.'); return; }
    for (const f of files.slice(0, MAX_FILES)) {
      const u = { key: `u${now().toString(36)}${upSeq++}`, sid: chat.sid, file: f, name: f.name || 'file', size: f.size, done: 0,
        state: 'start', error: '', fid: '', retry: 0, cancel: false };
      chat.ups.push(u);
      if (!allowedKind(u.name)) { fail(u, 'blocked', BLOCKED_KIND); continue; }
      if (!f.size) { fail(u, 'failed', 'The file is empty.'); continue; }
      if (f.size > MAX_BYTES) { fail(u, 'blocked', 'Files can be up to 1 GB.'); continue; }
      runUpload(u);
    }
    render(true);
  }
  function fail(u, state, error) {
    u.state = state;
    u.error = error;
    announce(`${u.name} not sent: ${error}`, true);
  }
  const sliceOf = async (u, at) => new Uint8Array(await u.file.slice(at, Math.min(u.size, at + SLICE)).arrayBuffer());
  const waitMs = (ms) => new Promise((r) => setTimeout(r, ms));
  // A slice that could not reach the service, or took too long, goes again at the same offset.
  const retryable = (e) => ['network', 'timeout'].includes(A.failKind(e));

  async function runUpload(u) {
    try {
      if (!u.fid) {
        u.state = 'hash';
        u.done = 0;
        let sha = '';
        for (let at = 0; at < u.size; at += SLICE) {
          if (u.cancel) { quiet('chat_hash_drop', { key: u.key }); return; }
          const last = at + SLICE >= u.size;
          const r = await QVShell.rawInvoke('chat_hash', await sliceOf(u, at), { 'x-key': u.key, 'x-done': last ? '1' : '0' });
          u.done = Math.min(u.size, at + SLICE);
          if (last && r && r.sha256) sha = r.sha256;
          render(false);
        }
        const started = await invoke('chat_upload_start', { sid: u.sid, name: u.name, size: u.size, sha256: sha });
        u.fid = started.file.id;
        u.done = Number(started.file.received) || 0;
      }
      u.state = 'up';
      while (u.done < u.size) {
        if (u.cancel) return;
        let r;
        try {
          r = await QVShell.rawInvoke('chat_upload_chunk', await sliceOf(u, u.done), { 'x-fid': u.fid, 'x-offset': String(u.done) });
        } catch (e) {
          if (retryable(e) && u.retry < 5 && !u.cancel) {
            u.retry++;
            render(false);
            await waitMs(1000 * 2 ** u.retry);
            continue;
          }
          throw e;
        }
        u.retry = 0;
        if (r && typeof r.resume === 'number') u.done = Math.min(u.size, r.resume);
        else u.done = r && r.file && typeof r.file.received === 'number' ? r.file.received : Math.min(u.size, u.done + SLICE);
        // The file's message belongs to the upload's session, which may no longer be the one shown.
        if (r && r.message && u.sid === chat.sid) { addMessages([r.message]); seenUpTo(Math.min(Number(r.message.id) || 0, chat.polled)); }
        render(false);
      }
      u.state = 'done';
      announce(`${u.name} sent`);
      render(false);
      setTimeout(() => { chat.ups = chat.ups.filter((x) => x !== u); render(false); }, 1500);
    } catch (e) {
      if (u.cancel) return;
      const t = String(e && e.message ? e.message : e).replace(/^Error:\s*/, '').slice(0, 240);
      const kind = A.failKind(e);
      if (kind === 'blocked') { u.fid = ''; fail(u, 'blocked', t); }
      else {
        // The service no longer has the partial file: the next try starts over.
        if (kind === 'gone') u.fid = '';
        fail(u, 'failed', t || 'The upload stopped.');
      }
      render(false);
    }
  }

  // ---------------------------------------------------------------------------------
  // Actions in the list

  const byId = (id) => chat.msgs.find((m) => String(m.id) === String(id));
  const fileMsg = (fid) => chat.msgs.find((m) => m.file && m.file.id === fid);
  async function download(fid, mode) {
    const m = fileMsg(fid);
    if (!m) return;
    try {
      const r = await invoke('chat_download', { fid, name: m.file.name, size: m.file.size, mode });
      if (r && r.clash) chat.dls[fid] = { state: 'clash', name: r.clash };
      else chat.dls[fid] = { state: 'run', got: 0, size: m.file.size, retry: 0, of: 3 };
    } catch (e) {
      chat.dls[fid] = { state: 'error', code: 'failed', error: nice(e) };
    }
    render(true);
    const card = $('chat-list').querySelector(`[data-file="${CSS.escape(fid)}"] button`);
    if (card) card.focus();
  }
  $('chat-list').addEventListener('click', async (e) => {
    const t = e.target.closest('a[data-link], button');
    if (!t) return;
    e.preventDefault();
    const d = t.dataset;
    if (d.link) {
      invoke('chat_open_link', { url: d.link }).catch((err) => toast('bad', "Can't open that link", nice(err)));
    } else if (d.copyLink) {
      navigator.clipboard.writeText(d.copyLink).catch(() => {});
      announce('Link copied'); toast('good', 'Link copied');
    } else if (d.copyMsg) {
      const m = byId(d.copyMsg);
      if (m) navigator.clipboard.writeText(m.text).catch(() => {});
      announce('Message copied'); toast('good', 'Message copied');
    } else if (d.reply) {
      const m = byId(d.reply);
      if (m) { chat.quote = quoteLine(m); updateComposer(); field.focus(); announce('Quoting. Write your reply.'); }
    } else if (d.dl === 'stop') {
      quiet('chat_download_cancel', { fid: d.fid });
    } else if (d.dl === 'show') {
      const st = chat.dls[d.fid];
      if (st && st.path) invoke('chat_show_file', { path: st.path }).catch((err) => toast('bad', "Can't show the file", nice(err)));
    } else if (d.dl) {
      download(d.fid, d.dl);
    } else if (d.rm === 'ask') {
      chat.rmAsk = d.fid; render(true);
      const c = $('chat-list').querySelector('[data-rm="cancel"]'); if (c) c.focus();
    } else if (d.rm === 'cancel') {
      chat.rmAsk = ''; render(true);
      const b = $('chat-list').querySelector(`[data-rm="ask"][data-fid="${CSS.escape(d.fid)}"]`); if (b) b.focus();
    } else if (d.rm === 'yes') {
      try {
        await invoke('chat_file_delete', { fid: d.fid });
        const m = fileMsg(d.fid);
        if (m) m.file.deleted = true;
        chat.rmAsk = '';
        render(true);
        announce('File removed for everyone');
        field.focus();
      } catch (err) {
        toast('bad', 'Could not remove the file', String(err && err.message ? err.message : err));
      }
    } else if (d.up) {
      const u = chat.ups.find((x) => x.key === d.key);
      if (!u) return;
      if (d.up === 'cancel') {
        u.cancel = true;
        u.state = 'cancelled';
        if (u.fid) quiet('chat_file_delete', { fid: u.fid });
        chat.ups = chat.ups.filter((x) => x !== u);
      } else if (d.up === 'dismiss') {
        chat.ups = chat.ups.filter((x) => x !== u);
      } else if (d.up === 'retry') {
        u.state = 'start'; u.error = ''; u.retry = 0; u.cancel = false;
        runUpload(u);
      }
      render(true);
    }
  });
  $('chat-list').addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && chat.rmAsk) { const fid = chat.rmAsk; chat.rmAsk = ''; render(true); const b = $('chat-list').querySelector(`[data-rm="ask"][data-fid="${CSS.escape(fid)}"]`); if (b) b.focus(); }
  });

  // Download progress from the core.
  QVShell.listen('chat-dl', (ev) => {
    const p = ev.payload || {};
    const fid = String(p.fid || '');
    if (!fid) return;
    const m = fileMsg(fid);
    const name = (m && m.file.name) || 'The file';
    if (p.done) {
      chat.dls[fid] = { state: 'done', path: p.path, name: p.name };
      announce(`${name} saved to Downloads`);
    } else if (p.error || p.code) {
      if (p.error === 'cancelled' || p.code === 'cancelled') delete chat.dls[fid];
      else if (p.code === 'signed_out') { delete chat.dls[fid]; toast('info', 'Signed out', 'Connect with Quorvel again to download.'); }
      else { chat.dls[fid] = { state: 'error', code: p.code, error: p.error }; announce(`Download stopped: ${p.error}`, true); }
    } else {
      const prev = chat.dls[fid] || {};
      chat.dls[fid] = { state: 'run', got: p.got, size: p.size, retry: p.retry || 0, of: p.of || prev.of };
    }
    render(false);
  }).catch(() => {});

  // The panel's entry point: "people" opens the People group, anything else is the chat,
  // drawn, marked seen and its badges updated; with `focus`, the focus goes to the People
  // heading or the message field.
  function setRailTab(tab, focus) {
    if (tab === 'people') {
      const head = $('g-people');
      if (!head) return;
      if (head.getAttribute('aria-expanded') !== 'true') head.click();
      if (focus) head.focus();
      return;
    }
    render(true);
    if (focus) field.focus();
  }
  // Marks the chat seen when it is in view and brings the unread badges up to date.
  function refresh() {
    markSeen();
    badges();
  }

  window.QVChat = Object.freeze({ splitQuote, quoteLine, allowedKind, extOf, sizeText, pairText, linkify, poll: () => schedule(0),
    setRailTab, refresh, unread });
})();
