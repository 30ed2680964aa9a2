// Broadcasting a session and its viewer chat. The owner of a session can put it live on
// the service's site (the owner's page, listeners with a link, or saved streaming
// destinations picked by id; the app never sees stream keys). The session view gets an
// "On air" badge, a "Go live..." / "Stop the broadcast" item in its "more" menu with the
// Go live dialog, and a viewer chat panel under the session chat that everyone in the
// session reads and that the host and the host's moderators answer and moderate.
//
// The pure pieces (texts, choices, the chat list's merge) need no document and are loaded
// by node's test runner too; the page part runs only beside the main page's QVApp. Every
// text typed by a member or a viewer goes into the page as text or escaped.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else m.start(root);
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const SITE = 'quorvel.app';
  const OFF_MS = 10 * 60 * 1000;     // quiet time after the service says the feature is off
  const POLL_MS = 15000;             // broadcast record
  const CHAT_MS = 3000;              // viewer chat while the window shows
  const CHAT_HIDDEN_MS = 15000;      // ... while it is hidden
  const CHAT_IDLE_MS = 5000;         // re-check while the chat is not wanted
  const MAX_SHOWN = 200;
  const MAX_SAY = 300;
  const FAILED = "That didn't work. Please try again.";

  // ---------------------------------------------------------------------------------
  // Pure pieces

  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (v == null ? '' : String(v));

  // The service has the feature switched off: 404 with "not_found" or without a body.
  function featureOff(status, body) {
    if (status !== 404) return false;
    if (!isObj(body)) return true;
    return body.error == null || body.error === 'not_found';
  }

  // The broadcast that runs: the last answer unless it says it ended, else the row's.
  function onAir(bc, row) {
    if (isObj(bc) && bc.live !== false) return bc;
    if (isObj(bc)) return null;
    const r = isObj(row) && isObj(row.broadcast) ? row.broadcast : null;
    return r && r.live !== false ? r : null;
  }

  function airTitle(bc) {
    if (!isObj(bc)) return '';
    if (bc.page) return `Live on the host's Quorvel page${Array.isArray(bc.destinations) && bc.destinations.length ? ' and elsewhere' : ''}`;
    return 'This session is being broadcast';
  }

  // Minutes and seconds since a time stamp; "0:00" for a bad or future one.
  function sinceText(startedAt, nowMs) {
    const t = Date.parse(text(startedAt));
    const s = Number.isFinite(t) ? Math.max(0, Math.floor((nowMs - t) / 1000)) : 0;
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  }

  const platformName = (kind) => (kind === 'youtube' ? 'YouTube' : kind === 'twitch' ? 'Twitch' : 'RTMP');

  // The destinations of the answer that can be shown: an id and a name.
  function destinations(answer) {
    const list = isObj(answer) && Array.isArray(answer.destinations) ? answer.destinations : [];
    return list.filter((d) => isObj(d) && d.id != null && text(d.id) !== '').map((d) => ({
      id: text(d.id), name: text(d.name) || text(d.id), kind: text(d.kind), last4: text(d.key_last4).slice(-4),
    }));
  }

  // Go live is possible when nothing runs, the room is not a stranger room and there is
  // somewhere to send it.
  const canGoLive = (c) => !c.busy && !c.stranger && (!!c.page || !!c.link || (c.picked || []).length > 0);

  // The line that tells everyone in the session before it goes public.
  function goingLiveLine(c, dests) {
    const places = [];
    if (c.page) places.push('my Quorvel page');
    if (c.link) places.push(`${SITE} for listeners with a link`);
    for (const id of c.picked || []) {
      const d = (dests || []).find((x) => x.id === id);
      if (d) places.push(d.name);
    }
    return `Going live now on ${places.join(', ')}. This session is public while On air shows - anything you say or show can be seen by viewers.`;
  }

  // Owner of the session, by the UiState's role or the session row's.
  const isOwner = (state, row) => (isObj(state) && state.my_role === 'owner') || (isObj(row) && row.role === 'owner');

  const chatState = (chat) => {
    if (!isObj(chat)) return '';
    if (chat.on === false) return ' · off';
    const slow = Number(chat.slow);
    return Number.isFinite(slow) && slow > 0 ? ` · slow ${Math.round(slow)} s` : '';
  };

  const msgId = (m) => (isObj(m) && Number.isSafeInteger(Number(m.id)) && text(m.id) !== '' ? Number(m.id) : null);

  // Merges a chat answer into the shown list (messages by ascending id). Returns the ids
  // that were added and keeps `after` at the highest id seen.
  function mergeChat(st, answer) {
    const gone = new Set((Array.isArray(answer.deleted) ? answer.deleted : []).map(Number));
    let list = st.list.filter((m) => !gone.has(m.id));
    const have = new Set(list.map((m) => m.id));
    const added = [];
    for (const raw of Array.isArray(answer.messages) ? answer.messages : []) {
      const id = msgId(raw);
      if (id === null || have.has(id) || gone.has(id)) continue;
      have.add(id);
      const badge = raw.badge === 'host' || raw.badge === 'mod' ? raw.badge : '';
      list.push({ id, name: text(raw.name), handle: text(raw.handle), text: text(raw.text), badge, uid: raw.uid });
      added.push(id);
      if (id > st.after) st.after = id;
    }
    list.sort((a, b) => a.id - b.id);
    if (list.length > MAX_SHOWN) list = list.slice(list.length - MAX_SHOWN);
    st.list = list;
    const kept = new Set(list.map((m) => m.id));
    return added.filter((id) => kept.has(id));
  }

  // The moderation tools a member gets on a message: never on the host's, never on their
  // own, and on another moderator's only when the member is the host.
  function modTools(me, m) {
    if (!isObj(me) || !me.mod || !isObj(m)) return [];
    if (m.badge === 'host') return [];
    if (me.handle && m.handle && text(me.handle) === text(m.handle)) return [];
    if (m.badge === 'mod' && !me.host) return [];
    return ['delete', 'timeout', 'ban'];
  }

  const noteLine = (me) => (isObj(me) && me.can_chat
    ? `Viewers on ${SITE} see what you write here.`
    : `From people watching on ${SITE}. Only the host and moderators write here.`);

  // ---------------------------------------------------------------------------------
  // The page

  function start(root) {
    const A = root.QVApp;
    if (!A || !root.QVShell || !root.QVDialog) return;
    const document = root.document;
    const { invoke, esc, nice, toast, openModal, closeModal } = A;
    const { put, attr, showEl, setMarkup } = root.QVDom;
    const $ = (id) => document.getElementById(id);
    const now = () => Date.now();
    const api = (op, args) => invoke('door_api', { op, args: args || {} });
    const words = (r) => {
      const D = root.QVDoor;
      if (D && typeof D.words === 'function') return D.words(r.status, r.body);
      return isObj(r.body) && typeof r.body.message === 'string' && r.body.message ? r.body.message : FAILED;
    };
    const confirm = (t, b, yes) => (root.QVConfirm ? root.QVConfirm(t, b, yes) : Promise.resolve(false));
    const status = (r) => (isObj(r) ? Number(r.status) : 0);
    const row = (sid) => A.sessions().find((s) => s.sid === sid) || null;
    const inSession = () => A.view() === 'session' && !!A.meta().sid;

    for (const el of document.querySelectorAll('.reels-dir')) el.textContent = 'Movies';

    // --- Elements -------------------------------------------------------------------

    const badge = document.createElement('span');
    badge.id = 'bc-air';
    badge.className = 'chip bad bc-air';
    badge.setAttribute('role', 'status');
    badge.hidden = true;
    badge.innerHTML = '<span class="dot"></span><span>On air</span> <span id="bc-air-clock" class="num"></span>';
    const titleLine = document.querySelector('#v-session .title-line');
    if (titleLine) titleLine.appendChild(badge);

    const item = document.createElement('button');
    item.type = 'button';
    item.id = 'bc-item';
    item.setAttribute('role', 'menuitem');
    item.hidden = true;
    const menu = $('more-menu');
    if (menu) menu.insertBefore(item, menu.querySelector('[data-act="devices"]'));

    const dlg = root.QVDialog.modal(document, 'bc-dlg', 'bc-dlg-h',
      '<div class="dialog bc-dialog"><h2 id="bc-dlg-h" class="dialog-title">Go live</h2><div id="bc-body"></div>' +
      '<p id="bc-err" class="caption warn-line" role="alert" hidden></p><div class="dialog-buttons">' +
      '<button id="bc-cancel" type="button" class="btn">Cancel</button>' +
      '<button id="bc-go" type="button" class="btn primary" disabled>Go live</button></div></div>');

    const panel = document.createElement('section');
    panel.id = 'grp-vchat';
    panel.className = 'group vchat';
    panel.hidden = true;
    panel.innerHTML = `<h2 class="head" id="vc-h">Viewer chat<span id="vc-state" class="caption"></span> <span id="vc-unread" class="count" hidden></span></h2>
      <div id="vc-list" class="chat-list vc-list" role="log" aria-label="${esc(`Messages from viewers on ${SITE}`)}" tabindex="0"></div>
      <div id="vc-held" class="vc-held" hidden></div>
      <p id="vc-note" class="caption"></p>
      <form id="vc-form" class="vc-form" hidden>
        <textarea id="vc-text" rows="2" maxlength="${MAX_SAY}" placeholder="Write to viewers" aria-label="Write to viewers"></textarea>
        <button id="vc-send" type="submit" class="btn small">Send to viewers</button>
      </form>`;
    const chatGroup = $('grp-chat');
    if (chatGroup && chatGroup.parentNode) chatGroup.parentNode.insertBefore(panel, chatGroup.nextSibling);
    else if ($('rail')) $('rail').appendChild(panel);

    // --- Broadcast state ------------------------------------------------------------

    const B = { sid: '', off: 0, bc: null, dest: null, picked: [], page: false, link: false, linkOk: false, busy: false, err: '', poll: 0, loading: false };

    const running = () => onAir(B.bc, row(B.sid));
    const featureIsOff = () => now() < B.off;
    function turnOff() {
      B.off = now() + OFF_MS;
      drawBadge();
      drawItem();
    }

    function drawBadge() {
      const bc = inSession() && !featureIsOff() ? running() : null;
      showEl(badge, !!bc);  // drawn every second: only changes are written
      if (!bc) return;
      const clock = $('bc-air-clock');
      const t = sinceText(bc.started_at, now());
      put(clock, t);
      const title = airTitle(bc);
      attr(badge, 'title', title);
    }
    function drawItem() {
      const sid = A.meta().sid;
      const show = inSession() && !featureIsOff() && isOwner(A.state(), row(sid));
      showEl(item, show);
      const text = running() ? 'Stop the broadcast' : 'Go live...';
      put(item, text);
    }

    async function poll() {
      clearTimeout(B.poll);
      B.poll = setTimeout(poll, POLL_MS);
      if (!inSession() || featureIsOff()) { drawBadge(); drawItem(); return; }
      const sid = A.meta().sid;
      if (sid !== B.sid) { B.sid = sid; B.bc = null; }
      let r;
      try { r = await api('broadcast', { sid }); } catch { return; }
      if (sid !== B.sid) return;
      if (featureOff(status(r), r && r.body)) { turnOff(); return; }
      if (status(r) === 200 && isObj(r.body)) B.bc = isObj(r.body.broadcast) ? r.body.broadcast : { live: false };
      drawBadge();
      drawItem();
    }

    // --- The Go live dialog ---------------------------------------------------------

    function drawDialog() {
      const body = $('bc-body');
      const stranger = !!(row(B.sid) || {}).stranger;
      const dis = stranger ? ' disabled' : '';
      let h = '';
      if (!B.dest) {
        h = '<p class="caption">Loading your destinations...</p>';
      } else {
        if (stranger) h += '<p class="caption warn-line">Broadcasting opens once you both add each other as contacts.</p>';
        h += `<label class="check"><input id="bc-page" type="checkbox"${B.page ? ' checked' : ''}${dis}> <span>Show on my Quorvel page</span></label>
          <p class="caption">A "Live now" block shows on your page, and your live page on ${esc(SITE)} plays the session.</p>`;
        if (B.linkOk) {
          h += `<label class="check"><input id="bc-link" type="checkbox"${B.link ? ' checked' : ''}${dis}> <span>Listeners with a link</span></label>
            <p class="caption">Not on your page. Only people you give a link to can listen, watch and chat.</p>`;
        }
        h += '<h3 class="head">Also send to</h3>';
        const ready = B.dest.external_ready !== false;
        const ds = destinations(B.dest);
        if (!ds.length) h += '<p class="caption">No other platforms saved yet.</p>';
        for (const d of ds) {
          const on = B.picked.includes(d.id);
          h += `<label class="check"><input type="checkbox" data-bcdest="${esc(d.id)}"${on ? ' checked' : ''}${stranger || !ready ? ' disabled' : ''}>
            <span>${esc(d.name)} <span class="caption">${esc(platformName(d.kind))}${d.last4 ? ` · key ending ${esc(d.last4)}` : ''}</span></span></label>`;
        }
        if (!ready) h += "<p class=\"caption\">Sending to other platforms isn't set up on Quorvel yet. Your Quorvel page works.</p>";
        h += `<p class="caption"><a href="#" id="bc-manage">Manage platforms and stream keys on ${esc(SITE)}</a></p>
          <p class="caption">Everyone in this session sees On air in the title bar and is told in the chat that it is public: what they say and show can be seen by anyone watching. Stream keys stay on ${esc(SITE)} - this app never sees them.</p>`;
      }
      setMarkup(body, h);
      const go = $('bc-go');
      go.textContent = B.busy ? 'Starting...' : 'Go live';
      go.disabled = !B.dest || !canGoLive({ busy: B.busy, stranger, page: B.page, link: B.link, picked: B.picked });
      $('bc-err').hidden = !B.err;
      $('bc-err').textContent = B.err;
    }

    async function openDialog() {
      B.sid = A.meta().sid;
      B.dest = null;
      B.picked = [];
      B.page = false;
      B.link = false;
      B.linkOk = false;
      B.err = '';
      B.busy = false;
      drawDialog();
      openModal(dlg, $('bc-cancel'));
      let r;
      try { r = await api('broadcast_destinations'); } catch (e) { B.err = nice(e); drawDialog(); return; }
      if (dlg.hidden) return;
      if (status(r) === 404) {
        turnOff();
        closeModal(dlg);
        toast('info', "Broadcasting isn't available yet");
        return;
      }
      if (status(r) !== 200 || !isObj(r.body)) { B.err = words(r); drawDialog(); return; }
      B.dest = r.body;
      B.page = !!r.body.show_on_page;
      drawDialog();
      try {
        const l = await api('stream_links', { sid: B.sid });
        B.linkOk = status(l) === 200;
      } catch { B.linkOk = false; }
      if (!dlg.hidden) drawDialog();
    }
    const closeDialog = () => closeModal(dlg);

    dlg.addEventListener('change', (e) => {
      const t = e.target;
      if (t.id === 'bc-page') { B.page = t.checked; if (B.page) B.link = false; }
      else if (t.id === 'bc-link') { B.link = t.checked; if (B.link) B.page = false; }
      else if (t.dataset && t.dataset.bcdest) {
        const id = t.dataset.bcdest;
        B.picked = t.checked ? [...new Set([...B.picked, id])] : B.picked.filter((x) => x !== id);
      }
      drawDialog();
    });
    dlg.addEventListener('click', (e) => {
      if (e.target === dlg || e.target.id === 'bc-cancel') closeDialog();
      else if (e.target.id === 'bc-go') goLive();
      else if (e.target.id === 'bc-manage') { e.preventDefault(); invoke('open_quorvel_url', { url: `https://${SITE}/dashboard/sessions/broadcast/` }).catch(() => {}); }
    });
    dlg.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); closeDialog(); } });

    async function goLive() {
      const stranger = !!(row(B.sid) || {}).stranger;
      if (!B.dest || !canGoLive({ busy: B.busy, stranger, page: B.page, link: B.link, picked: B.picked })) return;
      const sid = B.sid;
      const picked = B.picked.slice();
      const link = B.link;
      B.busy = true;
      B.err = '';
      drawDialog();
      try {
        await invoke('chat_send', { sid, text: goingLiveLine({ page: B.page, link, picked }, destinations(B.dest)) });
      } catch { /* the start goes on without the notice */ }
      let r;
      try {
        r = await api('broadcast_start', { sid, destinations: picked, page: B.page, ...(link ? { link: true } : {}) });
      } catch (e) {
        B.busy = false;
        B.err = nice(e);
        drawDialog();
        return;
      }
      B.busy = false;
      const st = status(r);
      if ((st !== 200 && st !== 201) || !isObj(r.body)) { B.err = words(r); drawDialog(); return; }
      B.bc = isObj(r.body.broadcast) ? r.body.broadcast : B.bc;
      closeDialog();
      drawBadge();
      drawItem();
      chatPoll();
      if (link) {
        let l = null;
        try { l = await api('stream_link_add', { sid, ttl: '24h' }); } catch { /* no link to show */ }
        const url = l && status(l) === 201 && isObj(l.body) && isObj(l.body.link) ? text(l.body.link.url) : '';
        if (url) {
          toast('ok', 'You are live for listeners with a link', `The link works for 24 hours. Revoke it any time on ${SITE}.`,
            { ms: 20000, act: 'Copy link', fn: () => { if (root.navigator.clipboard) root.navigator.clipboard.writeText(url).catch(() => {}); } });
        }
        return;
      }
      const watch = B.bc && typeof B.bc.watch_url === 'string' ? B.bc.watch_url : '';
      if (watch) {
        toast('ok', 'You are live', 'Viewers can watch on your Quorvel page.',
          { ms: 10000, act: 'Open page', fn: () => invoke('open_quorvel_url', { url: watch }).catch(() => {}) });
      } else {
        toast('ok', 'You are live');
      }
    }

    async function stopBroadcast() {
      if (!await confirm('Stop the broadcast?', 'Viewers see that it has ended. The session itself keeps going.', 'Stop')) return;
      const sid = A.meta().sid;
      try {
        const r = await api('broadcast_stop', { sid });
        if (status(r) === 200) {
          B.bc = { live: false };
          toast('info', 'Broadcast stopped');
        } else {
          toast('bad', words(r));
        }
      } catch (e) {
        toast('bad', 'Could not stop the broadcast', nice(e));
      }
      drawBadge();
      drawItem();
      poll();
    }

    item.addEventListener('click', () => {
      if (menu) menu.hidden = true;
      if (running()) stopBroadcast(); else openDialog();
    });

    // --- Viewer chat ----------------------------------------------------------------

    const C = { sid: '', after: 0, rev: null, off: 0, me: null, chat: null, list: [], hidden: [], unread: 0, busy: false, timer: 0 };
    const listEl = $('vc-list');

    function chatReset(sid) {
      C.sid = sid;
      C.after = 0;
      C.rev = null;
      C.me = null;
      C.chat = null;
      C.list = [];
      C.hidden = [];
      C.unread = 0;
      listEl.textContent = '';
      $('vc-held').textContent = '';
    }
    function chatWanted() {
      if (!inSession() || now() < C.off) return false;
      const r = row(A.meta().sid);
      const rb = r && isObj(r.broadcast) ? r.broadcast : null;
      const bc = B.sid === A.meta().sid && isObj(B.bc) ? B.bc : null;
      return !!((rb && rb.chat) || (bc && bc.live !== false && bc.chat));
    }
    function schedule(ms) {
      clearTimeout(C.timer);
      C.timer = setTimeout(chatPoll, ms);
    }
    async function chatPoll() {
      clearTimeout(C.timer);
      if (!chatWanted()) {
        showEl(panel, false);  // asked every few seconds: only a change is written
        schedule(CHAT_IDLE_MS);
        return;
      }
      const sid = A.meta().sid;
      if (sid !== C.sid) chatReset(sid);
      schedule(document.hidden ? CHAT_HIDDEN_MS : CHAT_MS);
      let r;
      try { r = await api('stream_chat', { sid, after: C.after, rev: C.rev }); } catch { return; }
      if (sid !== C.sid) return;
      if (featureOff(status(r), r && r.body)) { C.off = now() + OFF_MS; showEl(panel, false); return; }
      if (status(r) === 200 && isObj(r.body)) applyChat(r.body);
    }

    function messageEl(m) {
      const el = document.createElement('div');
      el.className = 'vc-msg';
      el.dataset.id = String(m.id);
      const who = document.createElement('div');
      who.className = 'vc-who';
      if (m.badge) {
        const b = document.createElement('span');
        b.className = `chip small vc-badge ${m.badge}`;
        b.textContent = m.badge === 'host' ? 'Host' : 'Mod';
        who.appendChild(b);
        who.appendChild(document.createTextNode(' '));
      }
      const name = document.createElement('b');
      name.className = 'vc-name';
      name.textContent = m.name;
      who.appendChild(name);
      if (m.handle) {
        const h = document.createElement('span');
        h.className = 'caption';
        h.textContent = ` @${m.handle}`;
        who.appendChild(h);
      }
      const body = document.createElement('div');
      body.className = 'vc-text';
      body.textContent = m.text;
      el.append(who, body);
      const tools = modTools(C.me, m);
      if (tools.length) {
        const t = document.createElement('div');
        t.className = 'vc-tools';
        t.innerHTML = tools.map((a) => `<button type="button" class="btn small ghost" data-vcmod="${a}">${{ delete: 'Delete', timeout: '10 min', ban: 'Ban' }[a]}</button>`).join('');
        el.appendChild(t);
      }
      return el;
    }

    function applyChat(ans) {
      if (!ans.live) {
        showEl(panel, false);
        chatReset(C.sid);
        return;
      }
      const nearEnd = listEl.scrollHeight - listEl.scrollTop - listEl.clientHeight <= 40;
      const meBefore = JSON.stringify(C.me);
      if (ans.rev != null) C.rev = ans.rev;
      if (isObj(ans.me)) C.me = ans.me;
      if (isObj(ans.chat)) C.chat = ans.chat;
      const added = mergeChat(C, ans);
      // Redraw the list when who may moderate changed or messages went; else append.
      const shown = [...listEl.children].map((e) => Number(e.dataset.id));
      const keep = new Set(C.list.map((m) => m.id));
      if (meBefore !== JSON.stringify(C.me) || shown.some((id) => !keep.has(id))) {
        listEl.textContent = '';
        for (const m of C.list) listEl.appendChild(messageEl(m));
      } else {
        for (const m of C.list) if (added.includes(m.id)) listEl.appendChild(messageEl(m));
      }
      const held = Array.isArray(ans.hidden) ? ans.hidden.filter(isObj) : [];
      const heldEl = $('vc-held');
      heldEl.hidden = !held.length;
      heldEl.textContent = '';
      if (held.length) {
        const head = document.createElement('p');
        head.className = 'caption';
        head.textContent = `${held.length} hidden after reports`;
        heldEl.appendChild(head);
        for (const raw of held) {
          const id = msgId(raw);
          if (id === null) continue;
          const el = messageEl({ id, name: text(raw.name), handle: text(raw.handle), text: text(raw.text), badge: '' });
          el.querySelector('.vc-tools') && el.querySelector('.vc-tools').remove();
          if (C.me && (C.me.mod || C.me.host)) {
            const b = document.createElement('button');
            b.type = 'button';
            b.className = 'btn small ghost';
            b.dataset.vcmod = 'restore';
            b.textContent = 'Restore';
            el.appendChild(b);
          }
          heldEl.appendChild(el);
        }
      }
      $('vc-state').textContent = chatState(C.chat);
      $('vc-note').textContent = noteLine(C.me);
      $('vc-form').hidden = !(C.me && C.me.can_chat);
      showEl(panel, true);
      if (added.length) {
        if (nearEnd) listEl.scrollTop = listEl.scrollHeight;
        else C.unread += added.length;
      }
      drawUnread();
    }
    function drawUnread() {
      const u = $('vc-unread');
      u.hidden = !C.unread;
      u.textContent = C.unread ? String(C.unread) : '';
    }
    listEl.addEventListener('scroll', () => {
      if (C.unread && listEl.scrollHeight - listEl.scrollTop - listEl.clientHeight <= 40) { C.unread = 0; drawUnread(); }
    });

    panel.addEventListener('click', async (e) => {
      const b = e.target.closest('[data-vcmod]');
      if (!b) return;
      const action = b.dataset.vcmod;
      const id = Number(b.closest('[data-id]').dataset.id);
      if (action === 'ban' && !await confirm('Ban this viewer?', `They can't write in the chat of the host's streams until the host lifts it on ${SITE}.`, 'Ban')) return;
      const args = { sid: C.sid, action, message: id, ...(action === 'timeout' ? { seconds: 600 } : {}) };
      try {
        const r = await api('stream_mod', args);
        if (status(r) === 200) { C.rev = null; chatPoll(); }
        else toast('bad', isObj(r.body) && typeof r.body.message === 'string' && r.body.message ? r.body.message : "That didn't work.");
      } catch { toast('bad', "That didn't work"); }
    });

    async function say() {
      const field = $('vc-text');
      const t = field.value.trim();
      if (!t || C.busy) return;
      C.busy = true;
      try {
        const r = await api('stream_say', { sid: C.sid, text: t.slice(0, MAX_SAY) });
        if (status(r) === 201) { field.value = ''; chatPoll(); }
        else toast('bad', isObj(r.body) && typeof r.body.message === 'string' && r.body.message ? r.body.message : "That didn't send.");
      } catch { toast('bad', 'Could not send'); }
      C.busy = false;
    }
    $('vc-form').addEventListener('submit', (e) => { e.preventDefault(); say(); });
    $('vc-text').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); say(); }
    });

    // --- Wiring ---------------------------------------------------------------------

    document.addEventListener('qv:view', (e) => {
      if (e.detail === 'session') { poll(); chatPoll(); } else { drawBadge(); drawItem(); showEl(panel, false); }
    });
    document.addEventListener('qv:sessions', () => { drawBadge(); drawItem(); });
    document.addEventListener('qv:state', () => { if (!item.hidden !== (inSession() && !featureIsOff() && isOwner(A.state(), row(A.meta().sid)))) drawItem(); });
    document.addEventListener('visibilitychange', () => { if (!document.hidden) chatPoll(); });
    setInterval(() => { if (A.view() === 'session') drawBadge(); }, 1000);
    poll();
    chatPoll();
  }

  return Object.freeze({
    SITE, MAX_SHOWN, featureOff, onAir, airTitle, sinceText, platformName, destinations, canGoLive, goingLiveLine,
    isOwner, chatState, mergeChat, modTools, noteLine, start,
  });
});
