// People: the invite dialog (search by handle, recent partners and contacts, invitations
// sent one by one and withdrawn), the contacts dialog (contacts, requests, blocked people
// and who may invite the user), the inbox (invitations, contact requests and session
// reminders as lobby entries, toasts and system notifications) and the schedule texts the
// lobby and the inbox share. Reaches the core through QVApp only; every text from the
// service is written as text or escaped before it becomes markup.
(() => {
  'use strict';
  const A = window.QVApp;
  if (!A) return;
  const { invoke, esc, nice, toast, announce, openModal, closeModal } = A;
  const quiet = (cmd, args) => invoke(cmd, args || {}).catch(() => null);
  const $ = (id) => document.getElementById(id);
  const now = () => Date.now();
  const ROLE_WORDS = { owner: 'Owner', cohost: 'Co-host', musician: 'Musician', listener: 'Listener' };
  const roleWord = (r) => ROLE_WORDS[r] || String(r || '');

  // ---------------------------------------------------------------------------------
  // Small shared rules

  const HANDLE = /^[A-Za-z0-9_.-]{1,40}$/;
  const bareHandle = (t) => String(t || '').trim().replace(/^@+/, '');
  const validHandle = (t) => HANDLE.test(bareHandle(t));
  const store = {
    json(k, d) { try { const v = JSON.parse(localStorage.getItem(k)); return v === null ? d : v; } catch { return d; } },
    set(k, v) { try { localStorage.setItem(k, JSON.stringify(v)); } catch { /* refused */ } },
  };
  const ak = (k) => A.acctKey(k);
  const pad2 = (n) => String(n).padStart(2, '0');
  const hm = (d) => `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  const dayStart = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

  // The avatar of a person: a picture handed over as a data URL, else the initial.
  function avHtml(p, cls) {
    const pic = p && typeof p.avatar === 'string' && p.avatar.startsWith('data:image/') ? p.avatar : '';
    const name = String((p && (p.name || p.handle)) || '').trim();
    return `<span class="av${cls ? ' ' + cls : ''}" aria-hidden="true">${pic ? `<img alt="" src="${esc(pic)}">` : esc(name ? name[0].toUpperCase() : '?')}</span>`;
  }

  // "today 14:05", "yesterday 09:30", "3 days ago" or the locale's date.
  function whenText(iso) {
    const t = Date.parse(iso);
    if (Number.isNaN(t)) return '';
    const d = new Date(t);
    const today = dayStart(new Date());
    if (t >= today) return `today ${hm(d)}`;
    if (t >= today - 86400000) return `yesterday ${hm(d)}`;
    const days = Math.floor((today - dayStart(d)) / 86400000);
    if (days < 7) return `${days} days ago`;
    return d.toLocaleDateString();
  }

  // Schedule texts.
  function countdown(ms) {
    const m = Math.max(0, Math.round((ms - now()) / 60000));
    if (m >= 1440) return `${Math.floor(m / 1440)} d ${Math.floor((m % 1440) / 60)} h`;
    if (m >= 60) return `${Math.floor(m / 60)} h ${m % 60} min`;
    return `${m} min`;
  }
  function startWords(ms) {
    const d = new Date(ms);
    const today = dayStart(new Date());
    if (dayStart(d) === today) return `Today at ${hm(d)}`;
    const t = new Date(); const tomorrow = new Date(t.getFullYear(), t.getMonth(), t.getDate() + 1).getTime();
    if (dayStart(d) === tomorrow)
      return `Tomorrow at ${hm(d)}`;
    return `${d.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' })} at ${hm(d)}`;
  }
  function lengthText(min) {
    const m = Number(min) || 0;
    if (m <= 0) return '';
    if (m % 60 === 0) return `${m / 60} h`;
    if (m > 60) return `${Math.floor(m / 60)} h ${m % 60} min`;
    return `${m} min`;
  }
  const scheduleOf = (row) => {
    if (!row || row.status !== 'upcoming') return null;
    const at = Date.parse(row.starts_at);
    return Number.isNaN(at) ? null : { at, min: Number(row.duration_min) || 0 };
  };

  // A destructive button asks once more in place: "?" is added, a second press within 3 s runs.
  function confirmInPlace(btn, run) {
    if (btn.dataset.armed === '1') {
      clearTimeout(Number(btn.dataset.armTimer));
      btn.dataset.armed = '';
      btn.textContent = btn.dataset.label;
      run();
      return;
    }
    btn.dataset.armed = '1';
    btn.dataset.label = btn.textContent;
    btn.textContent = `${btn.textContent}?`;
    btn.dataset.armTimer = String(setTimeout(() => { btn.dataset.armed = ''; btn.textContent = btn.dataset.label; }, 3000));
  }

  function modal(id, title) {
    const m = document.createElement('div');
    m.id = id;
    m.className = 'modal';
    m.hidden = true;
    m.setAttribute('role', 'dialog');
    m.setAttribute('aria-modal', 'true');
    m.setAttribute('aria-labelledby', `${id}-h`);
    m.innerHTML = `<div class="dialog pp-dialog"><h2 id="${id}-h" class="dialog-title">${esc(title)}</h2><div class="pp-body"></div></div>`;
    ($('app') || document.body).appendChild(m);
    m.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); closeModal(m); } });
    return m;
  }

  // ---------------------------------------------------------------------------------
  // Recent people (per account)

  function recentPeople() {
    const list = store.json(ak('qv.recent.people'), []);
    return Array.isArray(list) ? list.filter((p) => p && validHandle(p.handle)).slice(0, 30) : [];
  }
  function myUid() { const u = A.user(); return u ? u.uid : 0; }
  function remember(members) {
    const me = myUid();
    const list = recentPeople();
    for (const m of members || []) {
      if (!m || !validHandle(m.handle) || (me && m.uid === me)) continue;
      const i = list.findIndex((p) => p.handle === m.handle);
      if (i >= 0) list.splice(i, 1);
      list.unshift({ uid: Number(m.uid) || 0, name: String(m.name || '').slice(0, 80), handle: String(m.handle), at: now() });
    }
    store.set(ak('qv.recent.people'), list.slice(0, 30));
  }

  // ---------------------------------------------------------------------------------
  // The invite dialog

  const inv = { sid: '', row: null, selected: [], sent: [], invited: new Set(), here: new Set(), contacts: null,
    results: null, resultsFor: '', searching: 0, searchTimer: 0, blocked: '' };
  const dlgInv = modal('dlg-invite', 'Invite people');
  dlgInv.querySelector('.pp-body').innerHTML = `
    <p class="caption" id="inv-sub">They get a notification and an email with a link</p>
    <input id="inv-q" type="search" placeholder="Name or @handle" aria-label="Name or @handle" autocomplete="off">
    <div id="inv-list" class="pp-list" role="list"></div>
    <label class="field"><span>Invite as</span><select id="inv-role">
      <option value="musician">Musician</option><option value="listener">Listener</option><option value="cohost">Co-host</option></select></label>
    <div id="inv-blocked" class="pp-box" hidden><p id="inv-blocked-text"></p>
      <button id="inv-req" type="button" class="btn small">Send contact request</button>
      <button id="inv-blocked-link" type="button" class="btn small" hidden>Copy link</button></div>
    <ul id="inv-sent" class="pp-sent" hidden></ul>
    <div id="inv-link-row" class="pp-row" hidden><span class="caption">Or send the session link - anyone with it can ask to join</span>
      <button id="inv-link" type="button" class="btn small">Copy link</button></div>
    <p id="inv-status" class="caption" role="status"></p>
    <div class="dialog-buttons"><button id="inv-close" type="button" class="btn">Close</button>
      <button id="inv-send" type="button" class="btn primary" disabled>Send invites</button></div>`;

  const inviteLink = () => (inv.row && inv.row.invite_url) || '';
  const invQuery = () => bareHandle($('inv-q').value);
  const selectedHas = (h) => inv.selected.some((s) => s.handle === h);

  async function openInvite(sid, row) {
    inv.sid = String(sid || '');
    inv.row = row || A.sessions().find((s) => s.sid === inv.sid) || null;
    Object.assign(inv, { selected: [], sent: [], invited: new Set(), here: new Set(), contacts: null, results: null, resultsFor: '', blocked: '' });
    $('dlg-invite-h').textContent = inv.row && inv.row.title ? `Invite to ${inv.row.title}` : 'Invite people';
    $('inv-q').value = '';
    $('inv-role').value = 'musician';
    $('inv-role').querySelector('option[value="cohost"]').disabled = !!(inv.row && inv.row.role && inv.row.role !== 'owner');
    $('inv-status').textContent = '';
    $('inv-blocked').hidden = true;
    $('inv-link-row').hidden = !inviteLink();
    renderInvite();
    openModal(dlgInv, $('inv-q'));
    const opened = inv.sid;
    if (!inviteLink()) {
      quiet('list_sessions').then((r) => {
        const s = r && Array.isArray(r.sessions) ? r.sessions.find((x) => x && x.sid === opened) : null;
        if (s && s.invite_url && inv.sid === opened) { inv.row = { ...(inv.row || {}), invite_url: s.invite_url }; $('inv-link-row').hidden = false; }
      });
    }
    invoke('contacts_list', {}).then((list) => { inv.contacts = Array.isArray(list) ? list : []; })
      .catch((e) => { inv.contacts = []; $('inv-status').textContent = nice(e); })
      .finally(() => { if (inv.sid === opened) renderInvite(); });
    const sids = [inv.sid, ...A.sessions().map((s) => s.sid).filter((s) => s !== inv.sid)].slice(0, 6);
    await Promise.all(sids.map((s) => quiet('members', { sid: s }).then((r) => {
      const ms = r && Array.isArray(r.members) ? r.members : [];
      if (s === inv.sid) for (const m of ms) if (m && m.handle) inv.here.add(m.handle);
      remember(ms);
    })));
    if (inv.sid === opened && !dlgInv.hidden) renderInvite();
  }

  function personRow(p, state, section) {
    const h = String(p.handle);
    let action;
    if (inv.here.has(h)) action = '<span class="chip">In session</span>';
    else if (inv.invited.has(h)) action = '<span class="chip">Invited</span>';
    else if (p.invites === 'nobody') action = `<button type="button" class="btn small" data-inv-link="${esc(h)}" aria-label="Copy link for ${esc(p.name || h)}">Copy link</button>`;
    else {
      const on = selectedHas(h);
      action = `<button type="button" class="btn small pp-toggle${on ? ' on' : ''}" data-inv-pick="${esc(h)}" data-uid="${Number(p.uid) || 0}" aria-pressed="${on}" aria-label="${on ? 'Selected' : 'Invite'}: ${esc(p.name || h)}">${on ? '&#10003; Selected' : 'Invite'}</button>`;
    }
    return `<div class="pp-person" role="listitem" data-section="${section}">${avHtml(p)}<div class="pp-who"><b dir="auto">${esc(p.name || h)}</b> <span class="caption">@${esc(h)}</span><div class="caption">${esc(state)}</div></div>${action}</div>`;
  }

  function renderInvite() {
    const q = invQuery();
    const ql = q.toLowerCase();
    const me = A.user();
    const seen = new Set(me && me.handle ? [me.handle] : []);
    const match = (p) => !ql || String(p.name || '').toLowerCase().includes(ql) || String(p.handle).toLowerCase().includes(ql);
    const contactOf = (h) => (inv.contacts || []).find((c) => c.handle === h);
    const stateOf = (p, section) => {
      if (inv.here.has(p.handle)) return 'Here now';
      if (inv.invited.has(p.handle)) return 'Invited';
      const c = contactOf(p.handle);
      if ((c && c.invites === 'nobody') || p.invites === 'nobody') return 'Joins by link only';
      if (section === 'search') return 'Not in your contacts';
      if (section === 'contacts') return 'Contact';
      if (!p.at) return 'From your sessions';
      const days = Math.floor((dayStart(new Date()) - dayStart(new Date(p.at))) / 86400000);
      return days <= 0 ? 'Last session today' : days === 1 ? 'Last session yesterday' : `Last session ${days} days ago`;
    };
    const parts = [];
    const section = (title, list, key, limit) => {
      const rows = [];
      for (const p of list) {
        if (rows.length >= limit || !p || !validHandle(p.handle) || seen.has(p.handle) || !match(p)) continue;
        seen.add(p.handle);
        const c = contactOf(p.handle);
        rows.push(personRow({ ...p, invites: c ? c.invites : p.invites }, stateOf(p, key), key));
      }
      if (rows.length) parts.push(`<h3 class="head pp-head">${title}</h3>${rows.join('')}`);
      return rows.length;
    };
    let n = section('Recent', recentPeople(), 'recent', q ? 5 : 6);
    if (inv.contacts) n += section('Contacts', inv.contacts, 'contacts', 1000);
    const searchFits = q.length >= 2 && inv.resultsFor === q && inv.results;
    if (searchFits) n += section('On Quorvel', inv.results, 'search', 1000);
    const waiting = !inv.contacts || (q.length >= 2 && (inv.searching || inv.resultsFor !== q));
    let html = parts.join('');
    if (!n) {
      if (waiting) html = '<div class="pp-empty"><span class="spinner" aria-hidden="true"></span><span class="sr">Loading</span></div>';
      else if (q && validHandle(q)) html = `<div class="pp-empty">Nobody on Quorvel matches "${esc(q)}" that you can invite. <button type="button" class="btn small pp-toggle${selectedHas(q) ? ' on' : ''}" data-inv-pick="${esc(q)}" data-uid="0" aria-pressed="${selectedHas(q)}">Invite @${esc(q)}</button></div>`;
      else if (q) html = `<div class="pp-empty">Nobody matches "${esc(q)}". A handle has letters, digits, dots, hyphens or underscores.</div>`;
      else html = '<div class="pp-empty">Nobody here yet. Type a name or a Quorvel handle.</div>';
    } else if (waiting && q.length >= 2) {
      html += '<div class="pp-empty"><span class="spinner" aria-hidden="true"></span> Searching Quorvel</div>';
    }
    const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.invPick : undefined;
    $('inv-list').innerHTML = html;
    if (focused) { const again = $('inv-list').querySelector(`[data-inv-pick="${CSS.escape(focused)}"]`); if (again) again.focus(); }
    const k = inv.selected.length;
    $('inv-send').disabled = !k;
    $('inv-send').textContent = k ? `Send ${k} invite${k === 1 ? '' : 's'}` : 'Send invites';
    const sent = $('inv-sent');
    sent.hidden = !inv.sent.length;
    sent.innerHTML = inv.sent.map((s) => `<li>${esc(s.text)}${s.uid && !s.admitted ? ` <button type="button" class="btn small ghost" data-withdraw="${esc(s.handle)}" aria-label="Withdraw the invite to @${esc(s.handle)}">Withdraw</button>` : ''}</li>`).join('');
  }

  $('inv-q').addEventListener('input', () => {
    renderInvite();
    clearTimeout(inv.searchTimer);
    const q = invQuery();
    if (q.length < 2) return;
    inv.searchTimer = setTimeout(async () => {
      const mine = ++inv.searching;
      renderInvite();
      let got = [];
      try { got = await invoke('handles_search', { q }); } catch (e) { $('inv-status').textContent = nice(e); }
      if (mine !== inv.searching) return;  // a later search is running
      inv.searching = 0;
      inv.results = Array.isArray(got) ? got : [];
      inv.resultsFor = q;
      renderInvite();
    }, 250);
  });
  $('inv-q').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const first = $('inv-list').querySelector('[data-inv-pick]');
    if (first) first.click();
    else if (inv.selected.length) $('inv-send').click();
  });
  $('inv-list').addEventListener('click', async (e) => {
    const pick = e.target.closest('[data-inv-pick]');
    if (pick) {
      const h = pick.dataset.invPick;
      if (!validHandle(h)) { $('inv-status').textContent = 'That is not a Quorvel handle.'; return; }
      const i = inv.selected.findIndex((s) => s.handle === h);
      if (i >= 0) inv.selected.splice(i, 1);
      else inv.selected.push({ handle: h, uid: Number(pick.dataset.uid) || 0 });
      pick.focus();
      renderInvite();
      return;
    }
    const link = e.target.closest('[data-inv-link]');
    if (link) copyInviteLink();
  });
  async function copyInviteLink() {
    const url = inviteLink();
    if (!url) { $('inv-status').textContent = 'Only the owner and co-hosts get the invite link.'; return; }
    try { await navigator.clipboard.writeText(url); } catch { /* the text still says where it is */ }
    $('inv-status').textContent = 'Invite link copied - anyone with it can ask to join.';
  }
  $('inv-link').addEventListener('click', copyInviteLink);
  $('inv-blocked-link').addEventListener('click', copyInviteLink);
  $('inv-close').addEventListener('click', () => closeModal(dlgInv));

  // Invites one person; 'blocked' stops the rest, false is a failure.
  async function inviteOne(p) {
    if (!validHandle(p.handle)) { $('inv-status').textContent = 'That is not a Quorvel handle.'; return false; }
    $('inv-blocked').hidden = true;
    let r;
    try {
      r = await invoke('session_invite', { sid: inv.sid, handle: bareHandle(p.handle), role: $('inv-role').value });
    } catch (e) {
      $('inv-status').textContent = nice(e);
      return false;
    }
    if (typeof r === 'string' && r.startsWith('blocked:')) {
      inv.blocked = p.handle;
      $('inv-blocked-text').textContent = r.slice(8);
      $('inv-blocked-link').hidden = !inviteLink();
      $('inv-blocked').hidden = false;
      return 'blocked';
    }
    inv.invited.add(p.handle);
    const admitted = r === 'admitted';
    const text = admitted ? `@${p.handle} is in - they had asked to join` : `@${p.handle} invited`;
    inv.sent.unshift({ handle: p.handle, uid: p.uid, admitted, text });
    $('inv-status').textContent = text;
    return true;
  }
  $('inv-send').addEventListener('click', async () => {
    const btn = $('inv-send');
    btn.disabled = true;
    let sent = 0;
    let all = true;
    for (const p of [...inv.selected]) {
      const r = await inviteOne(p);
      if (r === true) { sent++; inv.selected = inv.selected.filter((s) => s.handle !== p.handle); continue; }
      all = false;
      if (r === 'blocked') inv.selected = inv.selected.filter((s) => s.handle !== p.handle);
      break;
    }
    renderInvite();
    if (sent) $('inv-status').textContent = `${sent} invite${sent === 1 ? '' : 's'} sent.`;
    if (all && sent) {
      const opened = inv.sid;
      setTimeout(() => { if (!dlgInv.hidden && inv.sid === opened && !inv.selected.length && $('inv-blocked').hidden) closeModal(dlgInv); }, 900);
    }
  });
  $('inv-sent').addEventListener('click', async (e) => {
    const b = e.target.closest('[data-withdraw]');
    if (!b) return;
    const s = inv.sent.find((x) => x.handle === b.dataset.withdraw);
    if (!s) return;
    b.disabled = true;
    try {
      await invoke('invite_withdraw', { sid: inv.sid, uid: s.uid });
      inv.sent = inv.sent.filter((x) => x !== s);
      inv.invited.delete(s.handle);
      renderInvite();
      $('inv-status').textContent = `Invite to @${s.handle} withdrawn.`;
    } catch (err) {
      $('inv-status').textContent = nice(err);
      b.disabled = false;
    }
  });
  $('inv-req').addEventListener('click', async () => {
    const h = inv.blocked;
    try {
      const r = await invoke('contact_request', { handle: h });
      $('inv-blocked-text').textContent = r && r.status === 'accepted'
        ? `You and @${h} are contacts now - invite them again.`
        : `Contact request sent to @${h}. Invite them once they accept.`;
      inv.contacts = null;
    } catch (e) {
      $('inv-blocked-text').textContent = nice(e);
    }
  });

  // ---------------------------------------------------------------------------------
  // The contacts dialog

  const cd = { tab: 'contacts', lists: {}, loading: {}, privacy: null };
  const dlgContacts = modal('dlg-contacts', 'Contacts');
  dlgContacts.querySelector('.pp-body').innerHTML = `
    <div class="seg pp-tabs" role="tablist">
      <button type="button" role="tab" id="ct-tab-contacts" data-tab="contacts">Contacts</button>
      <button type="button" role="tab" id="ct-tab-requests" data-tab="requests">Requests <span id="ct-req-n" class="count"></span></button>
      <button type="button" role="tab" id="ct-tab-blocked" data-tab="blocked">Blocked</button></div>
    <div class="pp-row"><input id="ct-q" type="search" autocomplete="off" aria-label="Search">
      <button id="ct-add" type="button" class="btn small">Send request</button></div>
    <div id="ct-list" class="pp-list" role="tabpanel"></div>
    <p id="ct-status" class="caption" role="status"></p>
    <label class="field"><span>Who can invite me to sessions</span><select id="ct-privacy" class="pp-privacy" disabled>
      <option value="contacts">My contacts</option><option value="anyone">Anyone on Quorvel</option><option value="nobody">Nobody - link only</option></select></label>
    <div class="dialog-buttons"><button id="ct-close" type="button" class="btn">Close</button></div>`;

  const TABS = ['contacts', 'requests', 'blocked'];
  const LOADERS = {
    contacts: () => invoke('contacts_list', {}),
    requests: () => invoke('contact_requests_list', {}),
    blocked: () => invoke('blocks_list', {}),
  };
  function openContacts(tab) {
    $('ct-q').value = '';
    $('ct-status').textContent = '';
    cd.lists = {};
    cd.tab = TABS.includes(tab) ? tab : inbox.requests.length ? 'requests' : 'contacts';
    openModal(dlgContacts, $('ct-q'));
    showTab(cd.tab, false);
    loadPrivacy();
  }
  function showTab(tab, focus) {
    cd.tab = tab;
    for (const t of TABS) {
      const b = $(`ct-tab-${t}`);
      b.setAttribute('aria-selected', String(t === tab));
      b.tabIndex = t === tab ? 0 : -1;
      b.classList.toggle('on', t === tab);
    }
    if (focus) $(`ct-tab-${tab}`).focus();
    $('ct-q').placeholder = tab === 'contacts' ? 'Search, or @handle to add' : '@handle to add';
    if (!(tab in cd.lists)) loadTab(tab);
    renderContacts();
  }
  async function loadTab(tab) {
    cd.loading[tab] = true;
    renderContacts();
    try { cd.lists[tab] = await LOADERS[tab](); } catch (e) { cd.lists[tab] = { error: nice(e) }; }
    cd.loading[tab] = false;
    renderContacts();
  }
  const personLine = (p, extra) => `${avHtml(p)}<div class="pp-who"><b dir="auto">${esc(p.name || p.handle)}</b> <span class="caption">@${esc(p.handle)}${extra ? ` - ${esc(extra)}` : ''}</span></div>`;
  const btn = (act, uid, label, name) => `<button type="button" class="btn small" data-ct="${act}" data-uid="${Number(uid) || 0}" data-name="${esc(name)}">${label}</button>`;
  function renderContacts() {
    const n = inbox.requests.length;
    $('ct-req-n').textContent = n ? String(n) : '';
    const list = cd.lists[cd.tab];
    const el = $('ct-list');
    if (!list || cd.loading[cd.tab]) { el.innerHTML = '<div class="pp-empty"><span class="spinner" aria-hidden="true"></span><span class="sr">Loading</span></div>'; return; }
    if (list.error) { el.innerHTML = `<div class="pp-empty">${esc(list.error)}</div>`; return; }
    const q = bareHandle($('ct-q').value).toLowerCase();
    const match = (p) => !q || String(p.name || '').toLowerCase().includes(q) || String(p.handle || '').toLowerCase().includes(q);
    let html = '';
    if (cd.tab === 'contacts') {
      const all = Array.isArray(list) ? list : [];
      const shown = all.filter(match);
      if (!all.length) html = "<div class=\"pp-empty\">No contacts yet. Type someone's @handle above and send a request - once they accept, you can invite them to sessions.</div>";
      else if (!shown.length) html = `<div class="pp-empty">No contact matches. Press <b>Send request</b> to add @${esc(q)}.</div>`;
      else html = shown.map((c) => `<div class="pp-person" role="listitem">${personLine(c, c.invites === 'anyone' ? 'invites from anyone' : c.invites === 'nobody' ? 'joins by link only' : '')}${btn('remove', c.uid, 'Remove', c.name || c.handle)}${btn('block', c.uid, 'Block', c.name || c.handle)}</div>`).join('');
    } else if (cd.tab === 'requests') {
      const inc = (list.incoming || []).filter((r) => r && r.user && match(r.user));
      const out = (list.outgoing || []).filter((r) => r && r.user && match(r.user));
      if (!inc.length && !out.length) html = '<div class="pp-empty">No requests waiting.</div>';
      if (inc.length) html += `<h3 class="head pp-head">Asking you</h3>${inc.map((r) => `<div class="pp-person" role="listitem">${personLine(r.user, whenText(r.sent_at))}${btn('decline', r.user.uid, 'Decline', r.user.name || r.user.handle)}${btn('block', r.user.uid, 'Block', r.user.name || r.user.handle)}${btn('accept', r.user.uid, 'Accept', r.user.name || r.user.handle)}</div>`).join('')}`;
      if (out.length) html += `<h3 class="head pp-head">You asked</h3>${out.map((r) => `<div class="pp-person" role="listitem">${personLine(r.user, `sent ${whenText(r.sent_at)}`)}${btn('cancel', r.user.uid, 'Cancel', r.user.name || r.user.handle)}</div>`).join('')}`;
    } else {
      const all = (Array.isArray(list) ? list : []).filter(match);
      html = all.length ? all.map((b) => `<div class="pp-person" role="listitem">${personLine(b, 'blocked')}${btn('unblock', b.uid, 'Unblock', b.name || b.handle)}</div>`).join('')
        : "<div class=\"pp-empty\">Nobody blocked. People you block can't send you requests or invites, and they aren't told.</div>";
    }
    el.innerHTML = html;
  }
  dlgContacts.querySelector('.pp-tabs').addEventListener('click', (e) => { const b = e.target.closest('[data-tab]'); if (b) showTab(b.dataset.tab, true); });
  dlgContacts.querySelector('.pp-tabs').addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    const i = TABS.indexOf(cd.tab);
    showTab(TABS[(i + (e.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length], true);
  });
  $('ct-q').addEventListener('input', renderContacts);
  $('ct-q').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); sendRequest(); } });
  $('ct-add').addEventListener('click', sendRequest);
  $('ct-close').addEventListener('click', () => closeModal(dlgContacts));
  async function sendRequest() {
    const h = bareHandle($('ct-q').value);
    if (!validHandle(h)) { $('ct-status').textContent = 'Type a Quorvel handle, like @guestdj.'; $('ct-q').focus(); return; }
    try {
      const r = await invoke('contact_request', { handle: h });
      $('ct-status').textContent = r && r.status === 'accepted' ? `You and @${h} are contacts now.` : `Request sent to @${h}. They become a contact when they accept.`;
      $('ct-q').value = '';
      delete cd.lists.contacts;
      delete cd.lists.requests;
      inv.contacts = null;
      showTab(cd.tab, false);
    } catch (e) {
      $('ct-status').textContent = nice(e);
    }
  }
  const ROW_ACTIONS = {
    remove: { cmd: 'contact_remove', ask: true, done: (n) => `${n} is no longer a contact.` },
    block: { cmd: 'block_member', ask: true, done: (n) => `${n} is blocked.` },
    unblock: { cmd: 'unblock_member', done: (n) => `${n} is unblocked.` },
    accept: { cmd: 'contact_answer', action: 'accept', done: (n) => `You and ${n} are contacts now.` },
    decline: { cmd: 'contact_answer', action: 'decline', done: (n) => `Request from ${n} declined.` },
    cancel: { cmd: 'contact_answer', action: 'cancel', done: (n) => `Request to ${n} cancelled.` },
  };
  $('ct-list').addEventListener('click', (e) => {
    const b = e.target.closest('[data-ct]');
    if (!b) return;
    const a = ROW_ACTIONS[b.dataset.ct];
    const run = async () => {
      b.disabled = true;
      const uid = Number(b.dataset.uid);
      try {
        await invoke(a.cmd, a.action ? { uid, action: a.action } : { uid });
        $('ct-status').textContent = a.done(b.dataset.name);
        cd.lists = {};
        inbox.requests = inbox.requests.filter((r) => r.user.uid !== uid);
        drawInbox();
        showTab(cd.tab, false);
      } catch (err) {
        $('ct-status').textContent = nice(err);
        b.disabled = false;
      }
    };
    if (a.ask) confirmInPlace(b, run); else run();
  });

  // Privacy: the contacts dialog's list and any other list marked .pp-privacy (Settings).
  const PRIVACY_SAVED = {
    contacts: 'Only your contacts can invite you by handle.',
    anyone: 'Anyone on Quorvel can invite you by handle.',
    nobody: 'Nobody can invite you by handle - you join with links only.',
  };
  function showPrivacy() {
    for (const s of document.querySelectorAll('select.pp-privacy')) {
      s.disabled = !cd.privacy;
      if (cd.privacy) s.value = cd.privacy;
    }
  }
  async function loadPrivacy() {
    try { const r = await invoke('privacy_get', {}); cd.privacy = (r && r.session_invites) || 'contacts'; } catch { /* keeps the previous value */ }
    showPrivacy();
  }
  document.addEventListener('change', async (e) => {
    const s = e.target.closest && e.target.closest('select.pp-privacy');
    if (!s) return;
    const chosen = s.value;
    try {
      const r = await invoke('privacy_set', { sessionInvites: chosen });
      cd.privacy = (r && r.session_invites) || chosen;
      showPrivacy();
      toast('good', 'Saved', PRIVACY_SAVED[cd.privacy] || '');
    } catch (err) {
      showPrivacy();
      toast('bad', 'Not saved', nice(err));
    }
  });

  // ---------------------------------------------------------------------------------
  // The inbox

  const inbox = { invites: [], requests: [], polling: false, lastPoll: 0 };
  const keyList = (k) => { const v = store.json(ak(k), []); return Array.isArray(v) ? v : []; };
  const addKeys = (k, keys) => store.set(ak(k), [...keyList(k).filter((x) => !keys.includes(x)), ...keys].slice(-200));
  const invKey = (i) => `${i.sid}|${i.at}`;
  const reqKey = (r) => `${r.user.uid}|${r.sent_at}`;
  const focused = () => document.hasFocus();
  const inviterName = (i) => (i.from && i.from.name) || (i.owner && i.owner.name) || 'Someone';
  const aheadOf = (i) => { const s = scheduleOf(i); return s && s.at > now() ? s : null; };

  async function pollInbox(force) {
    if (inbox.polling || A.view() === 'signin' || !A.view()) return;
    if (!force && now() - inbox.lastPoll < 15000) return;
    inbox.polling = true;
    inbox.lastPoll = now();
    try {
      let r;
      try {
        r = await invoke('inbox_poll', {});
      } catch (e) {
        if (A.failKind(e) === 'signed_out') return;
        r = { invites: await invoke('invites_list', {}).catch(() => []), contact_requests: [], reminders: [] };
      }
      takeInvites(Array.isArray(r.invites) ? r.invites : []);
      takeRequests(Array.isArray(r.contact_requests) ? r.contact_requests : []);
      for (const m of Array.isArray(r.reminders) ? r.reminders : []) inboxReminder(m);
    } finally {
      inbox.polling = false;
    }
  }
  function takeInvites(list) {
    const gone = keyList('qv.inv.gone');
    inbox.invites = list.filter((i) => i && i.sid && !i.ended && i.status !== 'ended' && i.live !== false && !gone.includes(invKey(i)));
    drawInbox();
    const seen = keyList('qv.inv.seen');
    const fresh = inbox.invites.filter((i) => !seen.includes(invKey(i)));
    for (const i of fresh) {
      const title = `${inviterName(i)} invited you to ${i.title || 'a session'}`;
      const ahead = aheadOf(i);
      const text = ahead ? `${startWords(ahead.at)}, as ${roleWord(i.role)}.` : `As ${roleWord(i.role)}.`;
      if (A.view() === 'session')
        toast('info', title, text, { ms: 30000, act: ahead ? 'Accept' : 'Join', fn: () => answerInvite(i.sid, true), act2: 'Decline', fn2: () => answerInvite(i.sid, false) });
      announce(title, true);
      if (!focused()) quiet('notify_user', { title, body: 'Open Quorvel Session to accept or decline.' });
    }
    if (fresh.length) addKeys('qv.inv.seen', fresh.map(invKey));
  }
  function takeRequests(list) {
    inbox.requests = list.filter((r) => r && r.user && r.user.handle);
    drawInbox();
    const seen = keyList('qv.req.seen');
    const fresh = inbox.requests.filter((r) => !seen.includes(reqKey(r)));
    for (const r of fresh) {
      const title = `${r.user.name || `@${r.user.handle}`} wants to add you as a contact`;
      announce(title, false);
      if (!focused()) quiet('notify_user', { title, body: 'Open Quorvel Session to accept or decline.' });
    }
    if (fresh.length) addKeys('qv.req.seen', fresh.map(reqKey));
  }

  // The lobby's Inbox section and the badges.
  const section = document.createElement('section');
  section.id = 'lb-inbox';
  section.hidden = true;
  section.innerHTML = '<h2 class="head">Invitations</h2><div id="lb-inbox-rows" class="rows"></div>';
  const lists = $('lb-lists');
  if (lists) lists.insertBefore(section, lists.firstChild);
  const nav = document.querySelector('.lb-nav');
  const peopleNav = document.createElement('button');
  peopleNav.type = 'button';
  peopleNav.className = 'nav-item';
  peopleNav.id = 'lb-people';
  peopleNav.dataset.act = 'contacts';
  peopleNav.innerHTML = 'People <span id="lb-people-n" class="count"></span>';
  if (nav) nav.appendChild(peopleNav);
  peopleNav.addEventListener('click', (e) => { e.stopPropagation(); openContacts(); });
  const inboxNav = document.querySelector('.nav-item[data-nav="inbox"]');
  if (inboxNav) inboxNav.insertAdjacentHTML('beforeend', ' <span id="lb-inbox-n" class="count"></span>');

  function drawInbox() {
    const n = inbox.requests.length;
    const nReq = $('lb-people-n');
    if (nReq) nReq.textContent = n ? String(n) : '';
    peopleNav.title = n ? `${n} contact request${n === 1 ? '' : 's'} waiting` : 'Contacts';
    const total = inbox.invites.length + n;
    const nIn = $('lb-inbox-n');
    if (nIn) nIn.innerHTML = total ? `${total}<span class="sr"> waiting</span>` : '';
    if (!dlgContacts.hidden) $('ct-req-n').textContent = n ? String(n) : '';
    const onInbox = inboxNav && inboxNav.getAttribute('aria-current') === 'page';
    const q = String(($('lb-search') && $('lb-search').value) || '').trim().toLowerCase();
    const hit = (...t) => !q || t.some((x) => String(x || '').toLowerCase().includes(q));
    const rows = [];
    for (const i of inbox.invites) {
      const who = i.from && i.from.handle ? i.from : i.owner || {};
      if (!hit(i.title, inviterName(i), who.handle)) continue;
      const ahead = aheadOf(i);
      const line = [ahead ? `${startWords(ahead.at)}${lengthText(ahead.min) ? `, ${lengthText(ahead.min)}` : ''}` : whenText(i.at), `as ${roleWord(i.role).toLowerCase()}`];
      if (!ahead) line.push(`${Number(i.members) || 0} ${Number(i.members) === 1 ? 'person' : 'people'} in it`);
      rows.push(`<div class="srow pp-inv" data-key="${esc(invKey(i))}">${avHtml(who)}<div class="pp-who"><div><b dir="auto">${esc(inviterName(i))}</b> invited you to <b dir="auto">${esc(i.title || 'a session')}</b></div><div class="caption">${esc(line.filter(Boolean).join(' · '))}</div></div>
        <button type="button" class="btn small" data-invans="decline" data-sid="${esc(i.sid)}">Decline</button>
        <button type="button" class="btn small primary" data-invans="accept" data-sid="${esc(i.sid)}">${ahead ? 'Accept' : 'Join'}</button></div>`);
    }
    for (const r of inbox.requests) {
      if (!hit(r.user.name, r.user.handle)) continue;
      rows.push(`<div class="srow pp-req">${avHtml(r.user)}<div class="pp-who"><div><b dir="auto">${esc(r.user.name || r.user.handle)}</b> wants to add you as a contact</div><div class="caption">@${esc(r.user.handle)} · ${esc(whenText(r.sent_at))}</div></div>
        <button type="button" class="btn small" data-reqans="decline" data-uid="${Number(r.user.uid) || 0}">Decline</button>
        <button type="button" class="btn small primary" data-reqans="accept" data-uid="${Number(r.user.uid) || 0}">Accept</button></div>`);
    }
    section.hidden = !(onInbox && rows.length);
    $('lb-inbox-rows').innerHTML = rows.join('');
    if (!section.hidden) { const empty = $('lb-empty'); if (empty) empty.hidden = true; }
  }
  section.addEventListener('click', async (e) => {
    const ia = e.target.closest('[data-invans]');
    if (ia) { ia.disabled = true; await answerInvite(ia.dataset.sid, ia.dataset.invans === 'accept'); ia.disabled = false; return; }
    const ra = e.target.closest('[data-reqans]');
    if (!ra) return;
    const uid = Number(ra.dataset.uid);
    const accept = ra.dataset.reqans === 'accept';
    const known = inbox.requests.find((r) => r.user.uid === uid);
    ra.disabled = true;
    try {
      await invoke('contact_answer', { uid, action: accept ? 'accept' : 'decline' });
      inbox.requests = inbox.requests.filter((r) => r.user.uid !== uid);
      if (accept) toast('good', `${(known && (known.user.name || known.user.handle)) || 'They'} is a contact now`, 'You can invite each other to sessions.');
      else toast('info', 'Request declined');
      drawInbox();
    } catch (err) {
      const t = nice(err);
      if (A.failKind(err) === 'gone') { inbox.requests = inbox.requests.filter((r) => r.user.uid !== uid); drawInbox(); }
      toast('bad', 'Could not answer', t);
      ra.disabled = false;
    }
  });

  function forgetInvite(i) {
    addKeys('qv.inv.gone', [invKey(i)]);
    inbox.invites = inbox.invites.filter((x) => x !== i);
    drawInbox();
  }
  async function answerInvite(sid, accept) {
    const i = inbox.invites.find((x) => x.sid === sid);
    if (!i) return;
    try {
      await invoke('invite_answer', { sid, accept });
    } catch (e) {
      const t = nice(e);
      const kind = A.failKind(e);
      if (kind === 'gone' || kind === 'ended') {
        forgetInvite(i);
        toast('info', accept ? 'That invitation is no longer there' : 'Invitation removed', kind === 'ended' ? 'The session has ended.' : '');
      } else if (accept) {
        toast('bad', 'Could not join', t);
      } else {
        toast('bad', 'Could not decline', t, { act: 'Hide it here', fn: () => forgetInvite(i) });
      }
      return;
    }
    forgetInvite(i);
    const ahead = aheadOf(i);
    if (accept && ahead) {
      A.reloadSessions(true);
      toast('good', `${i.title || 'The session'} is in your Upcoming list`, `${startWords(ahead.at)} - you get a reminder 10 minutes before.`);
    } else if (accept) {
      A.reloadSessions(true);
      A.join(sid, i.title || '');
    } else {
      toast('info', 'Invitation declined', 'The host can invite you again later.');
    }
  }

  // ---------------------------------------------------------------------------------
  // Reminders of scheduled sessions (the lobby's upcoming rows and the inbox's)

  let upcoming = [];
  document.addEventListener('qv:sessions', (e) => {
    const r = e.detail;
    upcoming = (r && Array.isArray(r.sessions) ? r.sessions : []).filter((s) => scheduleOf(s));
    for (const s of upcoming) remember(s.owner ? [s.owner] : []);
    setTimeout(drawInbox, 0);  // after the lobby has drawn its lists and its navigation
  });
  function remind(sid, title, at, lead) {
    const mark = `qv.remind.${sid}.${at}.${lead}`;
    try { if (localStorage.getItem(mark) === '1') return; localStorage.setItem(mark, '1'); } catch { return; }
    const words = lead ? 'starts in 10 minutes' : 'is starting now';
    const t = title || 'Your session';
    toast('info', `${t} ${words}`, '', { ms: 60000, act: 'Join', fn: () => A.join(sid, t) });
    quiet('notify_user', { title: `${t} ${words}`, body: 'Open Quorvel Session to join.' });
  }
  function inboxReminder(m) {
    const at = Date.parse(m && m.starts_at);
    if (!m || !m.sid || Number.isNaN(at)) return;
    remind(String(m.sid), String(m.title || ''), at, Number(m.starts_in) > 90 ? 600000 : 0);
  }
  function checkReminders() {
    const t = now();
    for (const s of upcoming) {
      const sch = scheduleOf(s);
      for (const lead of [600000, 0]) if (t >= sch.at - lead && t < sch.at - lead + 300000) remind(s.sid, s.title, sch.at, lead);
    }
  }
  setInterval(checkReminders, 20000);
  // Countdown elements carry their target time.
  setInterval(() => {
    let soon = false;
    for (const el of document.querySelectorAll('[data-countdown]')) {
      const at = Number(el.dataset.countdown);
      el.textContent = countdown(at);
      if (at - now() <= 600000) soon = true;
    }
    if (soon && A.view() === 'lobby') A.reloadSessions(true);
  }, 30000);

  // Polls: every 60 s, and when the window gets the focus or the page shows again.
  setInterval(() => pollInbox(true), 60000);
  window.addEventListener('focus', () => pollInbox(false));
  document.addEventListener('visibilitychange', () => { if (!document.hidden) pollInbox(false); });
  document.addEventListener('qv:view', (e) => { if (e.detail === 'lobby') { pollInbox(true); drawInbox(); } });
  if (nav) nav.addEventListener('click', () => setTimeout(drawInbox, 0));
  const search = $('lb-search');
  if (search) search.addEventListener('input', drawInbox);

  document.addEventListener('click', (e) => {
    const act = e.target.closest && e.target.closest('[data-act="contacts"]');
    if (act && act !== peopleNav) openContacts(act.dataset.tab);
  });

  // The session view's own Invite button.
  const inviteBtn = $('btn-invite');
  if (inviteBtn) inviteBtn.addEventListener('click', () => { const m = A.meta(); if (m.sid) openInvite(m.sid); });

  window.QVPeople = Object.freeze({
    openInvite, openContacts, remember, pollInbox, validHandle, whenText, countdown, startWords, lengthText,
    confirmInPlace, avHtml, scheduleOf,
  });
})();
