// The door room: a session that the door lobby made (an accepted knock or Ready) gets its
// own controls and notes in the session view (Skip, Report and, for Ready rooms, Next; the
// contact lock of rooms between strangers; the chat's notes), a log of what happened in it
// for the service's moderators, the departure notice when the room is left, and the report
// sheet used from the room, from door rows and from knocks (QVDoorRoom.openReport).
// Reaches the core through QVApp and the door_* page commands only; the lobby pane, when
// present, through the optional members of window.QVDoorPane: openPane(tab, {readyStart})
// (Next and a Ready skip open it on "ready"), openReceipt(sid) (after Leave, Skip and a
// report), applyReady(body) (the answer of ready_next or ready_skip) and readyEnded() (a
// Ready room ended without the user's doing). Names and notes are written as text.
(() => {
  'use strict';
  const A = window.QVApp;
  const D = window.QVDoor;
  if (!A || !D) return;
  const { invoke, esc, nice, toast, openModal, closeModal } = A;
  const $ = (id) => document.getElementById(id);
  const api = (op, args) => invoke('door_api', { op, args: args === undefined ? null : args });
  const pane = (name, ...args) => {
    const P = window.QVDoorPane;
    if (P && typeof P[name] === 'function') { try { return P[name](...args); } catch { /* the pane's own fault */ } }
    return undefined;
  };
  const FLUSH_MS = 15000;
  const CONTACT_MS = 10000;
  const ROOM_ASK_MS = 3000;

  // The room being followed; `sid` is empty when none.
  const room = {
    sid: '', row: null, other: null, otherName: '', requested: false, prev: null,
    queue: new D.EventQueue(), flushing: Promise.resolve(), shownCams: new Set(),
    chatHint: null, flushTimer: 0, contactTimer: 0,
  };
  const left = new Set();  // rooms the user left through Leave, Next, Skip or Report
  let roomAnswer = { sid: '', at: 0, row: null, asking: false };  // the last door_room answer

  const firstName = (n) => String(n || '').trim().split(/\s+/)[0] || 'them';
  const isLive = () => !!(room.prev && room.prev.status === 'live');

  // ---------------------------------------------------------------------------------
  // Finding and following the room

  function odRow() {
    const sid = A.meta().sid;
    if (!sid) return null;
    const s = A.sessions().find((x) => x && x.sid === sid);
    if (s) return s.open_door === true ? s : null;
    // Opened again inside a session that the list does not show yet: ask the core.
    if (roomAnswer.sid === sid && roomAnswer.row) return roomAnswer.row;
    if (!roomAnswer.asking && (roomAnswer.sid !== sid || Date.now() - roomAnswer.at >= ROOM_ASK_MS)) {
      roomAnswer = { sid, at: Date.now(), row: null, asking: true };
      invoke('door_room', {}).then((r) => {
        roomAnswer.asking = false;
        if (roomAnswer.sid !== sid || !r || r.open_door !== true) return;
        roomAnswer.row = {
          sid, title: A.meta().title || '', open_door: true, stranger: r.stranger === true, ready: r.ready === true,
          allowed: r.allowed == null ? null : r.allowed, files: typeof r.files === 'string' ? r.files : '',
        };
        syncRoom();
      }, () => { roomAnswer.asking = false; });
    }
    return null;
  }

  function syncRoom() {
    const joined = A.meta().sid || '';
    if (room.sid && room.sid !== joined) teardown();
    const row = odRow();
    if (!room.sid && row && joined) setup(joined, row);
    A.setReadyRoom(!!room.sid && D.isReadyRow(room.row));
    if (!room.sid || !row) return;
    if (room.row.stranger === true && row.stranger !== true) {
      A.setCamGate(null);
      invoke('door_refresh_token', {}).catch(() => {});
      toast('good', 'You are contacts now', 'Screen sharing, remote control and all file types are open.', { ms: 8000 });
      clearInterval(room.contactTimer);
      room.contactTimer = 0;
    }
    room.row = row;
    draw();
  }

  function setup(sid, row) {
    Object.assign(room, {
      sid, row, requested: false, prev: null, queue: new D.EventQueue(), flushing: Promise.resolve(), shownCams: new Set(),
    });
    if (D.isReadyRow(row) && row.stranger === true) {
      // The other member's camera stays hidden until the user opens it, member by member.
      const shown = room.shownCams;
      A.setCamGate({ sid, shown: (uid) => shown.has(String(uid)), open: (uid) => { shown.add(String(uid)); } });
    }
    room.flushTimer = setInterval(() => flush(false), FLUSH_MS);
    if (row.stranger === true) room.contactTimer = setInterval(() => A.reloadSessions(true), CONTACT_MS);
    A.store.set('qv.od.last', JSON.stringify({ sid, title: String(row.title || ''), at: new Date().toISOString() }));
    const view = $('v-session');
    if (view) view.classList.add('od-room');
    const st = A.state();
    if (st) noteOther(st);
  }

  function teardown() {
    const sid = room.sid;
    const wasReady = D.isReadyRow(room.row);
    const ours = left.has(sid);
    // Left through a shortcut, by the session ending or by joining another: the events
    // go and the service hears of the departure once. Our own actions did both already.
    if (!ours) flush(true, sid, room.queue, isLive()).then(() => api('room_leave', { sid }).catch(() => {}));
    clearInterval(room.flushTimer);
    clearInterval(room.contactTimer);
    A.setCamGate(null);
    removeAdditions();
    Object.assign(room, { sid: '', row: null, other: null, otherName: '', requested: false, prev: null, flushTimer: 0, contactTimer: 0 });
    A.setReadyRoom(false);
    if (wasReady && !ours) {
      pane('readyEnded');
      toast('info', 'The session ended', 'Zozi Vovi > Ready to meet someone else.');
    }
  }

  // Sends the room's events: one batch, or (`all`) until the queue is empty. Flushes of a
  // queue run one after another, so that batches keep their order.
  function flush(all, sid = room.sid, queue = room.queue, live = isLive()) {
    if (!sid) return Promise.resolve();
    const run = () => D.flushEvents(queue, sid, api, { all, live: all && live });
    const p = (queue === room.queue ? room.flushing : Promise.resolve()).then(run, run);
    if (queue === room.queue) room.flushing = p.catch(() => {});
    return p.catch(() => {});
  }

  function noteOther(st) {
    const other = (st.peers || []).find((p) => p && !p.me);
    if (other) { room.other = other.uid; room.otherName = String(other.name || ''); }
  }

  document.addEventListener('qv:state', (e) => {
    const st = e.detail;
    syncRoom();
    if (!room.sid || !st) return;
    const before = room.otherName;
    noteOther(st);
    room.queue.push(...D.stateEvents(room.prev, st, room.other));
    room.prev = st;
    if (room.otherName !== before && room.row) draw();
  });
  document.addEventListener('qv:sessions', syncRoom);
  document.addEventListener('qv:view', syncRoom);

  // ---------------------------------------------------------------------------------
  // The room's additions

  const added = [];  // every element this module put into the page
  const add = (el) => { added.push(el); return el; };
  function removeAdditions() {
    for (const el of added.splice(0)) el.remove();
    const view = $('v-session');
    if (view) view.classList.remove('od-room', 'od-stranger');
    const t = $('chat-text');
    if (t && room.chatHint !== null) t.placeholder = room.chatHint;
    room.chatHint = null;
  }
  const byId = (id) => added.find((el) => el.id === id) || null;

  function button(id, label, title, cls, fn) {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = id;
    b.className = `cb od-cb ${cls || ''}`.trim();
    b.title = title;
    b.innerHTML = `<span>${esc(label)}</span>`;
    b.addEventListener('click', fn);
    return add(b);
  }

  function draw() {
    const row = room.row;
    const stranger = row.stranger === true;
    const ready = D.isReadyRow(row);
    const first = firstName(room.otherName);
    const view = $('v-session');
    if (view) view.classList.toggle('od-stranger', stranger);

    // Toolbar: [Next] Skip Report | Leave
    const leave = $('btn-leave');
    if (leave && !byId('od-skip')) {
      const parent = leave.parentNode;
      if (ready) parent.insertBefore(button('od-next', 'Next', 'Leave and meet someone else (not this person again for 24 hours)', '', onNext), leave);
      parent.insertBefore(button('od-skip', 'Skip', "Leave and never meet in Zozi Vovi again (they aren't told)", '', onSkip), leave);
      parent.insertBefore(button('od-report', 'Report', 'Leave and report to a moderator', 'danger', onRoomReport), leave);
      const sep = add(document.createElement('span'));
      sep.id = 'od-sep';
      sep.className = 'od-sep';
      sep.setAttribute('aria-hidden', 'true');
      parent.insertBefore(sep, leave);
    }

    // The contact lock over the picture.
    let lock = byId('od-lock');
    if (stranger) {
      if (!lock) {
        lock = add(document.createElement('div'));
        lock.id = 'od-lock';
        lock.className = 'od-lock glass-pill';
        lock.innerHTML = '<span class="od-lock-text">Screen sharing and remote control open when you both add each other as contacts.</span> <button type="button" class="btn small" id="od-add"></button>';
        lock.querySelector('#od-add').addEventListener('click', onAddContact);
        const stage = $('stage');
        if (stage) stage.appendChild(lock);
      }
      const b = lock.querySelector('#od-add');
      if (!b.dataset.busy) {
        b.textContent = room.requested ? `Waiting for ${first}` : `Add ${first} as contact`;
        b.disabled = room.requested;
      }
    } else if (lock) {
      lock.remove();
      added.splice(added.indexOf(lock), 1);
    }

    // The chat's notes.
    const list = $('chat-list');
    let files = byId('od-files');
    if (stranger && list && !files) {
      files = add(document.createElement('p'));
      files.id = 'od-files';
      files.className = 'caption od-note';
      files.textContent = 'You met through Zozi Vovi. Until you are contacts, only audio and MIDI files can be sent.';
      list.parentNode.insertBefore(files, list);
    } else if (!stranger && files) {
      files.remove();
      added.splice(added.indexOf(files), 1);
    }
    const compose = list ? list.parentNode.querySelector('.chat-compose') : null;
    if (compose && !byId('od-buffer')) {
      const p = add(document.createElement('p'));
      p.id = 'od-buffer';
      p.className = 'caption od-note';
      p.innerHTML = `${esc(D.BUFFER_LINE)} <a href="#" id="od-how">How</a>`;
      p.querySelector('#od-how').addEventListener('click', (e) => {
        e.preventDefault();
        toast('info', 'The last 30 seconds', 'While you are in a Zozi Vovi session, this computer keeps the last 30 seconds you saw and heard in its memory, replacing it all the time. Nothing is saved to disk or sent. Only if you press Report are those seconds sent with your report, for moderators only. Leaving the session wipes them.', { ms: 15000 });
      });
      compose.parentNode.insertBefore(p, compose);
    }
    const t = $('chat-text');
    if (t) {
      if (stranger) {
        if (room.chatHint === null) room.chatHint = t.placeholder;
        t.placeholder = 'Audio and MIDI only until you are contacts';
      } else if (room.chatHint !== null) {
        t.placeholder = room.chatHint;
        room.chatHint = null;
      }
    }
  }

  async function onAddContact(e) {
    const b = e.currentTarget;
    const first = firstName(room.otherName);
    if (room.other == null) return;
    b.disabled = true;
    b.dataset.busy = '1';
    try {
      const r = await invoke('contact_request', { uid: Number(room.other) });
      room.requested = true;
      if (r && (r.accepted === true || r.state === 'accepted' || r.status === 'accepted')) {
        toast('good', 'You are contacts now', 'Screen sharing and control open in a moment.');
        setTimeout(() => A.reloadSessions(true), 1500);
      } else {
        toast('good', 'Contact request sent', 'When they add you too, screen sharing and control open.');
      }
      b.textContent = `Waiting for ${first}`;
    } catch (err) {
      toast('bad', nice(err));
      b.disabled = false;
    }
    delete b.dataset.busy;
  }

  // ---------------------------------------------------------------------------------
  // Leaving

  function onLeave() {
    const sid = room.sid;
    left.add(sid);
    flush(true, sid, room.queue, isLive()).then(() => api('room_leave', { sid }).catch(() => {}));
    A.leaveNow();
    pane('openReceipt', sid);
  }

  // Leave button (and its shortcut) while a room is followed.
  document.addEventListener('click', (e) => {
    if (!room.sid) return;
    const t = e.target instanceof Element ? e.target : null;
    if (t && t.closest('#btn-leave, [data-act="leave"]')) {
      e.stopImmediatePropagation();
      e.preventDefault();
      onLeave();
      return;
    }
    if (t && t.closest('#btn-host, #btn-open-share')) {
      room.queue.push(room.other != null ? { kind: 'screen_ask', uid: room.other, at: new Date().toISOString() } : { kind: 'screen_ask', at: new Date().toISOString() });
    }
  }, true);

  // Next and Skip of a Ready room: the service may connect the next person at once.
  function readyLeave(op) {
    const sid = room.sid;
    let answer = null;
    left.add(sid);
    const sent = flush(true, sid, room.queue, isLive())
      .then(() => api(op, { sid }))
      .then((r) => { answer = r; }, () => {});
    A.leaveNow();
    pane('openPane', 'ready', { readyStart: Date.now() });
    sent.then(() => { if (answer && answer.status === 200) pane('applyReady', answer.body); });
  }
  function onNext() { if (room.sid) readyLeave('ready_next'); }

  async function onSkip() {
    if (!room.sid) return;
    const first = firstName(room.otherName);
    const sid = room.sid;
    const told = room.otherName.trim() ? `${first} isn't told.` : "They aren't told.";
    const ok = await confirmBox(`Skip ${first}?`, `You leave the session and won't see each other in Zozi Vovi again. ${told}`, 'Skip and leave');
    if (!ok || room.sid !== sid) return;
    if (D.isReadyRow(room.row)) { readyLeave('ready_skip'); return; }
    const uid = room.other == null ? null : room.other;
    left.add(sid);
    flush(true, sid, room.queue, isLive())
      .then(() => api('room_skip', { sid, uid }))
      .then((r) => { if (!r || r.status !== 200) toast('bad', D.words(r && r.status, r && r.body)); }, (err) => toast('bad', nice(err)));
    A.leaveNow();
    pane('openReceipt', sid);
  }

  // A small yes/no dialog: resolves true for the named action.
  function confirmBox(title, body, yes) {
    if (typeof window.QVConfirm === 'function') return Promise.resolve(window.QVConfirm(title, body, yes));
    return new Promise((resolve) => {
      const m = document.createElement('div');
      m.id = 'od-confirm';
      m.className = 'modal';
      m.setAttribute('role', 'dialog');
      m.setAttribute('aria-modal', 'true');
      m.setAttribute('aria-labelledby', 'od-confirm-h');
      m.innerHTML = `<div class="dialog od-dialog"><h2 id="od-confirm-h" class="dialog-title">${esc(title)}</h2><p>${esc(body)}</p>` +
        '<div class="dialog-buttons"><button type="button" class="btn" data-od="no">Cancel</button>' +
        `<button type="button" class="btn danger" data-od="yes">${esc(yes)}</button></div></div>`;
      ($('app') || document.body).appendChild(m);
      const end = (v) => { closeModal(m); m.remove(); resolve(v); };
      m.addEventListener('click', (e) => {
        const b = e.target.closest('[data-od]');
        if (b) end(b.dataset.od === 'yes');
        else if (e.target === m) end(false);
      });
      m.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); end(false); } });
      openModal(m, m.querySelector('[data-od="yes"]'));
    });
  }

  // ---------------------------------------------------------------------------------
  // The report sheet

  const NOTE_MAX = 500;
  const sheet = { el: null, ctx: null, cat: '', busy: false };

  function onRoomReport() {
    if (!room.sid) return;
    openReport({ kind: 'room', sid: room.sid, uid: room.other, name: room.otherName });
  }

  // ctx: {kind: "room", sid, uid, name} or {kind: "door" | "knock", id, name, onDone}.
  function openReport(ctx) {
    if (!ctx || !['room', 'door', 'knock'].includes(ctx.kind)) return;
    if (sheet.el) closeSheet();
    const isRoom = ctx.kind === 'room';
    const name = String(ctx.name || '');
    const first = firstName(name);
    const m = document.createElement('div');
    m.id = 'od-report';
    m.className = 'modal';
    m.setAttribute('role', 'dialog');
    m.setAttribute('aria-modal', 'true');
    m.setAttribute('aria-labelledby', 'od-report-h');
    const cats = D.REPORT_CATS.map((c) => `<label class="od-cat"><input type="radio" name="od-cat" value="${esc(c.id)}"> ${esc(c.label)}</label>`).join('');
    const facts = isRoom
      ? ['Join and leave times', 'Who turned camera or microphone on, who asked for screen or control', "This session's chat",
        "The last 30 seconds you saw and heard, from this computer's memory. Sent only now.", 'Your note']
      : ['Their card as you saw it', 'Your note'];
    const named = !!name.trim();
    const consequence = (isRoom ? `You leave the session and ${named ? `${first} is` : 'they are'} blocked for you.`
      : `${named ? `${first} is` : 'They are'} blocked for you and won't see your door again.`) +
      " A moderator reviews every report; nobody's account is paused without review, unless two different people who were in a session with them report them within 7 days - then Zozi Vovi is paused until a moderator decides.";
    m.innerHTML = `<div class="dialog od-dialog od-report"><h2 id="od-report-h" class="dialog-title"></h2>
      <div class="od-report-cols">
        <div class="od-report-main">
          <fieldset class="od-cats"><legend>What happened</legend>${cats}</fieldset>
          <label class="field"><span>Short note</span><textarea id="od-note" rows="3" maxlength="${NOTE_MAX}" placeholder="What did they say or do? Only moderators read this."></textarea></label>
          <div class="od-note-row"><span id="od-state" class="caption">Optional</span><span id="od-count" class="caption num">0 / ${NOTE_MAX}</span></div>
          <p id="od-error" class="od-error" role="alert" hidden></p>
        </div>
        <aside class="od-report-side"><h3 class="head">Sent with your report</h3>
          <p class="caption">${esc(isRoom ? 'Session facts and the last 30 seconds' : 'What their card or knock showed')}</p>
          <ul class="od-facts">${facts.map((f) => `<li>${esc(f)}</li>`).join('')}</ul>
          <p class="caption" id="od-consequence"></p></aside>
      </div>
      <div class="dialog-buttons"><button type="button" class="btn" id="od-cancel">Cancel</button>
        <button type="button" class="btn danger" id="od-send" disabled>${esc(isRoom ? 'Report and leave' : 'Report')}</button></div></div>`;
    m.querySelector('#od-report-h').textContent = `Report ${name}`;
    m.querySelector('#od-consequence').textContent = consequence;
    ($('app') || document.body).appendChild(m);
    Object.assign(sheet, { el: m, ctx, cat: '', busy: false });
    const note = m.querySelector('#od-note');
    m.addEventListener('change', (e) => { if (e.target.name === 'od-cat') { sheet.cat = e.target.value; sheetState(); } });
    note.addEventListener('input', sheetState);
    m.querySelector('#od-cancel').addEventListener('click', closeSheet);
    m.querySelector('#od-send').addEventListener('click', sendReport);
    m.addEventListener('click', (e) => { if (e.target === m) closeSheet(); });
    m.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); closeSheet(); } });
    openModal(m, m.querySelector('input[name="od-cat"]'));
    sheetState();
  }

  const noteText = () => (sheet.el ? sheet.el.querySelector('#od-note').value : '');
  const noteOk = () => sheet.cat !== 'other' || noteText().trim().length >= 10;

  function sheetState() {
    if (!sheet.el) return;
    const n = noteText();
    sheet.el.querySelector('#od-count').textContent = `${[...n].length} / ${NOTE_MAX}`;
    sheet.el.querySelector('#od-state').textContent = sheet.cat !== 'other' ? 'Optional'
      : noteOk() ? 'Thanks' : 'Required for Something else - at least 10 characters';
    sheet.el.querySelector('#od-send').disabled = !sheet.cat || !noteOk() || sheet.busy;
  }

  function closeSheet() {
    if (!sheet.el) return;
    const m = sheet.el;
    sheet.el = null;
    sheet.ctx = null;
    closeModal(m);
    m.remove();
  }

  function sheetError(text) {
    if (!sheet.el) return;
    const e = sheet.el.querySelector('#od-error');
    e.textContent = text;
    e.hidden = false;
    sheet.busy = false;
    sheetState();
  }

  async function sendReport() {
    if (!sheet.el || sheet.busy || !sheet.cat || !noteOk()) return;
    const ctx = sheet.ctx;
    const category = sheet.cat;
    const note = [...noteText().trim()].slice(0, NOTE_MAX).join('');
    sheet.busy = true;
    sheet.el.querySelector('#od-error').hidden = true;
    sheetState();
    if (ctx.kind === 'room') {
      const sid = ctx.sid;
      const following = room.sid === sid;
      if (following) { left.add(sid); await flush(true, sid, room.queue, isLive()); }
      let r;
      try {
        r = await invoke('door_report', { sid, category, note, block: true, uid: ctx.uid == null ? null : Number(ctx.uid) });
      } catch (err) {
        if (following) left.delete(sid);  // still in the room: its departure is still to be told
        sheetError(nice(err));
        return;
      }
      if (!r || r.status !== 200) {
        if (following) left.delete(sid);
        sheetError(D.words(r && r.status, r && r.body));
        return;
      }
      closeSheet();
      toast('good', 'Report sent', r.clip === 'sent' ? 'A moderator reviews it, with the last 30 seconds from this computer.' : 'A moderator reviews it.', { ms: 10000 });
      if (A.meta().sid === sid) A.leaveNow();
      pane('openReceipt', sid);
      return;
    }
    let r;
    try {
      r = await api(ctx.kind === 'door' ? 'door_report' : 'knock_report', { id: ctx.id, category, note, block: true });
    } catch (err) {
      sheetError(nice(err));
      return;
    }
    if (!r || r.status !== 200) { sheetError(D.words(r && r.status, r && r.body)); return; }
    closeSheet();
    toast('good', 'Report sent', 'A moderator reviews it.', { ms: 10000 });
    if (typeof ctx.onDone === 'function') ctx.onDone();
  }

  window.QVDoorRoom = Object.freeze({
    openReport,
    sid: () => room.sid,
    isReady: () => !!room.sid && D.isReadyRow(room.row),
    showCamera: (uid) => { room.shownCams.add(String(uid)); },
  });
})();
