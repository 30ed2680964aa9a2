// Browser test of the door room and the report sheet against the real core, through the
// test kit's browser shell (qv-webshell-host) with its service and relay; the door
// commands answer what the test scripts. A Ready room between strangers (its controls,
// the contact lock, the chat's notes, the contact request, becoming contacts), the event
// log that reaches the service when the room is left, the report sheet (a failure, then
// a report that leaves the room), Leave, Skip and Next, a room left by joining another,
// a room that ends by itself, reports of doors and knocks, and a restart inside a room
// before the session list arrives. Names with markup must show as text. Waits
// are for states (with a safety cap), never for time; screenshots are kept under the
// build folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startShell } from './shellkit.mjs';

const shell = startShell({ prefix: 'qv-web-door-' });
const { reports, reported, script, service, called, calls, until, shot } = shell;

const answer = (key, reply, once = false) => script({ op: 'door_answer', key, reply, once });
const doorOps = (op, from = 0) => calls('door_api', from).filter((m) => m.args.op === op).map((m) => m.args.args);
const doorOp = (op, from = 0, pred = () => true) => called('door_api', from, (a) => a.op === op && pred(a.args || {}));
const text = (p, sel) => p.$eval(sel, (e) => e.textContent.replace(/\s+/g, ' ').trim());
const toastSeen = (p, title, body) => until(p, ([t, b]) => [...document.querySelectorAll('.toast')].some((el) =>
  el.querySelector('.t-title') && el.querySelector('.t-title').textContent === t && (b === null || (el.querySelector('.t-body') || {}).textContent === b)), [title, body]);

const ODD = '<img src=x onerror=window.__pwned=1>';
const BO = `<b>Bo</b> Vee ${ODD}`;
const ROOM = (n) => `door-room-00000000000${n}`;
const row = (n, extra) => ({
  sid: ROOM(n), title: `Door room ${n}`, role: 'musician', owner: { uid: 2, name: BO, handle: 'bo' }, members: 2, live: true,
  status: 'now', open_door: true, ...extra,
});
let page;

async function joinRoom(p, n, title) {
  await p.evaluate(([sid, t]) => window.QVApp.join(sid, t), [ROOM(n), title || `Door room ${n}`]);
  await until(p, (sid) => document.body.dataset.view === 'session' && window.QVDoorRoom.sid() === sid, ROOM(n));
}
const inLobby = (p) => until(p, () => document.body.dataset.view === 'lobby' && window.QVDoorRoom.sid() === '');

test('reports of doors and knocks', async () => {
  page = await shell.openPage('main');
  const { p, context, errors } = page;
  await shell.signIn(p);
  await until(p, () => window.QVDoorRoom);

  let from = reports.length;
  await p.evaluate((name) => {
    window.__done = 0;
    window.QVDoorRoom.openReport({ kind: 'door', id: 'door-17', name, onDone: () => { window.__done += 1; } });
  }, `Cy ${ODD}`);
  await until(p, () => document.getElementById('od-report'));
  assert.equal(await text(p, '#od-report-h'), `Report Cy ${ODD}`);
  assert.equal(await text(p, '#od-send'), 'Report');
  assert.equal(await text(p, '#od-consequence'), "Cy is blocked for you and won't see your door again. A moderator reviews every report; nobody's account is paused without review, unless two different people who were in a session with them report them within 7 days - then Zozi Vovi is paused until a moderator decides.");
  assert.deepEqual(await p.$$eval('#od-report .od-facts li', (els) => els.map((e) => e.textContent)), ['Their card as you saw it', 'Your note']);
  await p.check('#od-report input[value="spam"]');
  await p.fill('#od-note', ' sells beats ');
  await answer('door_api:door_report', { status: 404, body: { error: 'no_such_door' } }, true);
  await p.click('#od-send');
  await until(p, () => !document.getElementById('od-error').hidden);
  assert.equal(await text(p, '#od-error'), "That door isn't open any more.");
  await shot(p, 'door-report-door.png', '#od-report .dialog');
  await p.click('#od-send');
  await toastSeen(p, 'Report sent', 'A moderator reviews it.');
  assert.equal(await p.evaluate(() => window.__done), 1);
  assert.deepEqual(doorOps('door_report', from), [
    { id: 'door-17', category: 'spam', note: 'sells beats', block: true }, { id: 'door-17', category: 'spam', note: 'sells beats', block: true }]);

  // A knock; Escape closes the sheet, then a rejected call shows its text.
  from = reports.length;
  await p.evaluate(() => window.QVDoorRoom.openReport({ kind: 'knock', id: 'knock-3', name: 'Dee' }));
  await until(p, () => document.getElementById('od-report'));
  await p.keyboard.press('Escape');
  await until(p, () => !document.getElementById('od-report'));
  await p.evaluate(() => window.QVDoorRoom.openReport({ kind: 'knock', id: 'knock-3', name: 'Dee' }));
  await until(p, () => document.getElementById('od-report'));
  await p.check('#od-report input[value="threats"]');
  await answer('door_api:knock_report', { fail: 'signed_out', kind: 'signed_out' }, true);
  await p.click('#od-send');
  await until(p, () => !document.getElementById('od-error').hidden);
  assert.equal(await text(p, '#od-error'), 'You were signed out. Sign in with Quorvel again.');
  await p.click('#od-cancel');
  await until(p, () => !document.getElementById('od-report'));
  assert.deepEqual(doorOps('knock_report', from), [{ id: 'knock-3', category: 'threats', note: '', block: true }]);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

test('leaving: Leave tells the service once, Skip asks first, Next goes on to Ready, joining another and an ended room', async () => {
  const { p, errors } = page;
  for (const n of [2, 3, 4, 5, 6]) await script({ op: 'add_session', session: row(n, { stranger: false, ready: n === 4 || n === 6 }) });
  await p.evaluate(() => window.QVApp.reloadSessions(true));

  // Leave: the events, then one departure; the teardown that follows adds none.
  let from = reports.length;
  await joinRoom(p, 2);
  await until(p, () => document.getElementById('od-skip') && !document.getElementById('od-next'));
  await p.click('#btn-leave');
  await inLobby(p);
  await doorOp('room_leave', from);
  assert.deepEqual(doorOps('room_leave', from), [{ sid: ROOM(2) }]);
  assert.deepEqual(calls('leave', from).length, 1);

  // Skip of an ordinary room: asked first; Cancel keeps the room.
  from = reports.length;
  await joinRoom(p, 3);
  await until(p, () => document.getElementById('od-skip'));
  await p.click('#od-skip');
  await until(p, () => document.getElementById('od-confirm'));
  assert.equal(await text(p, '#od-confirm-h'), 'Skip them?');
  assert.equal(await text(p, '#od-confirm p'), "You leave the session and won't see each other in Zozi Vovi again. They aren't told.");
  await shot(p, 'door-skip-confirm.png', '#od-confirm .dialog');
  await p.click('#od-confirm [data-od="no"]');
  await until(p, () => !document.getElementById('od-confirm'));
  assert.equal(await p.evaluate(() => document.body.dataset.view), 'session');
  await answer('door_api:room_skip', { status: 404, body: { error: 'no_such_session' } }, true);
  await p.click('#od-skip');
  await until(p, () => document.getElementById('od-confirm'));
  await p.click('#od-confirm [data-od="yes"]');
  await inLobby(p);
  assert.deepEqual((await doorOp('room_skip', from)).args.args, { sid: ROOM(3), uid: null });
  await toastSeen(p, 'That session is no longer there.', null);

  // Next in a Ready room, then joining another room straight from a Ready room.
  from = reports.length;
  await joinRoom(p, 4);
  await until(p, () => document.getElementById('od-next'));
  await answer('door_api:ready_next', { status: 200, body: { ready: { state: 'waiting', widened: 'exact' } } }, true);
  await p.click('#od-next');
  await inLobby(p);
  assert.deepEqual((await doorOp('ready_next', from)).args.args, { sid: ROOM(4) });

  from = reports.length;
  await joinRoom(p, 6);
  await joinRoom(p, 5);
  // Left by joining another: the service hears of it from the teardown, once.
  await doorOp('room_leave', from);
  assert.deepEqual(doorOps('room_leave', from), [{ sid: ROOM(6) }]);
  await toastSeen(p, 'The session ended', 'Zozi Vovi > Ready to meet someone else.');

  // The room ends by itself: the teardown tells the service.
  from = reports.length;
  await script({ op: 'end' });
  await p.evaluate(() => window.QVApp.leaveNow());
  await inLobby(p);
  await doorOp('room_leave', from);
  assert.deepEqual(doorOps('room_leave', from), [{ sid: ROOM(5) }]);

  // Over all of it: one departure for each room left by a shortcut, none for the others.
  const all = doorOps('room_leave').map((a) => a.sid);
  assert.deepEqual(all.filter((s) => s === ROOM(2)).length, 1);
  assert.deepEqual(all.filter((s) => s === ROOM(3) || s === ROOM(4)).length, 0);
  assert.deepEqual(errors, []);
});

test('a Ready room between strangers: controls, the contact lock, becoming contacts, the report sheet', async () => {
  const { p, errors } = page;
  await service('add_user', { uid: 2, handle: 'bo', name: BO });
  await script({ op: 'add_session', session: row(1, { stranger: true, ready: true }) });
  await p.evaluate(() => window.QVApp.reloadSessions(true));

  const joinedAt = reports.length;
  let from = joinedAt;
  await joinRoom(p, 1);
  await script({ op: 'member', name: BO });
  // The other member's first name, as text, on the contact button.
  await until(p, () => document.getElementById('od-add') && document.getElementById('od-add').textContent.startsWith('Add <b>Bo</b>'));
  assert.equal(await text(p, '#od-add'), 'Add <b>Bo</b> as contact');
  assert.equal(await text(p, '#od-lock .od-lock-text'), 'Screen sharing and remote control open when you both add each other as contacts.');
  const bar = await p.$$eval('#callbar > *', (els) => els.map((e) => e.id).filter((id) => /^od-|^btn-leave$/.test(id)));
  assert.deepEqual(bar, ['od-next', 'od-skip', 'od-report', 'od-sep', 'btn-leave']);
  assert.equal(await p.getAttribute('#od-next', 'title'), 'Leave and meet someone else (not this person again for 24 hours)');
  assert.equal(await p.getAttribute('#od-skip', 'title'), "Leave and never meet in Zozi Vovi again (they aren't told)");
  assert.equal(await p.getAttribute('#od-report', 'title'), 'Leave and report to a moderator');
  assert.equal(await text(p, '#od-files'), 'You met through Zozi Vovi. Until you are contacts, only audio and MIDI files can be sent.');
  assert.equal(await text(p, '#od-buffer'), 'The last 30 seconds stay on this computer only, in case you report. How');
  assert.equal(await p.getAttribute('#chat-text', 'placeholder'), 'Audio and MIDI only until you are contacts');
  assert.equal(await p.evaluate(() => document.getElementById('v-session').className.includes('od-stranger')), true);
  assert.equal(await p.evaluate(() => window.QVDoorRoom.isReady()), true);
  assert.equal(JSON.parse(await p.evaluate(() => localStorage.getItem('qv.od.last'))).sid, ROOM(1));
  await p.click('#od-how');
  await toastSeen(p, 'The last 30 seconds', null);
  await shot(p, 'door-room-stranger.png', '#od-lock');

  // The contact request from the room.
  from = reports.length;
  await p.click('#od-add');
  assert.deepEqual((await called('contact_request', from)).args, { uid: 2 });
  await toastSeen(p, 'Contact request sent', 'When they add you too, screen sharing and control open.');
  await until(p, () => document.getElementById('od-add').textContent === 'Waiting for <b>Bo</b>' && document.getElementById('od-add').disabled);

  // The service now lists them as contacts: the lock and the file line go, the token is
  // refreshed so that all file kinds open.
  from = reports.length;
  await script({ op: 'add_session', session: row(1, { stranger: false, ready: true }) });
  await p.evaluate(() => window.QVApp.reloadSessions(true));
  await called('door_refresh_token', from);
  await toastSeen(p, 'You are contacts now', 'Screen sharing, remote control and all file types are open.');
  await until(p, () => !document.getElementById('od-lock') && !document.getElementById('od-files'));
  assert.equal(await p.getAttribute('#chat-text', 'placeholder'), 'Message everyone');
  assert.equal(await p.evaluate(() => document.getElementById('v-session').className.includes('od-stranger')), false);
  assert.ok(await p.isVisible('#od-buffer'));

  // Asking for the screen joins the room's log.
  await p.click('#btn-host');

  // The report sheet: names as text, the category rule, a failure, then the report.
  await p.click('#od-report');
  await until(p, () => document.getElementById('od-report') && !document.getElementById('od-report').hidden);
  assert.equal(await text(p, '#od-report-h'), `Report ${BO}`);
  assert.equal(await text(p, '#od-consequence'), "You leave the session and <b>Bo</b> is blocked for you. A moderator reviews every report; nobody's account is paused without review, unless two different people who were in a session with them report them within 7 days - then Zozi Vovi is paused until a moderator decides.");
  assert.deepEqual(await p.$$eval('#od-report .od-facts li', (els) => els.map((e) => e.textContent)), [
    'Join and leave times', 'Who turned camera or microphone on, who asked for screen or control', "This session's chat",
    "The last 30 seconds you saw and heard, from this computer's memory. Sent only now.", 'Your note']);
  assert.equal(await text(p, '#od-send'), 'Report and leave');
  assert.equal(await p.isDisabled('#od-send'), true);
  assert.equal(await text(p, '#od-state'), 'Optional');
  await p.check('#od-report input[value="other"]');
  assert.equal(await text(p, '#od-state'), 'Required for Something else - at least 10 characters');
  await p.fill('#od-note', '  123456789  ');
  assert.equal(await p.isDisabled('#od-send'), true);
  assert.equal(await text(p, '#od-count'), '13 / 500');
  await p.fill('#od-note', '  1234567890 ');
  assert.equal(await text(p, '#od-state'), 'Thanks');
  assert.equal(await p.isDisabled('#od-send'), false);
  await shot(p, 'door-report-room.png', '#od-report .dialog');

  await answer('door_report', { status: 503, body: {} }, true);
  from = reports.length;
  await p.click('#od-send');
  await until(p, () => !document.getElementById('od-error').hidden);
  assert.equal(await text(p, '#od-error'), 'quorvel.app could not do that right now. Please try again.');
  assert.equal(await p.isDisabled('#od-send'), false);
  assert.equal(await p.evaluate(() => document.body.dataset.view), 'session');
  // Everything logged so far went out before the report, ending with the departure.
  const logged = doorOps('room_events', joinedAt).flatMap((a) => a.events.map((e) => e.kind));
  assert.equal(logged[0], 'connected');
  assert.equal(logged[logged.length - 1], 'disconnected');
  for (const a of doorOps('room_events', joinedAt)) assert.equal(a.sid, ROOM(1));
  const asks = doorOps('room_events', joinedAt).flatMap((a) => a.events).filter((e) => e.kind === 'screen_ask');
  assert.equal(asks.length, 1);
  assert.equal(asks[0].uid, 2);
  assert.match(asks[0].at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const at = (pred) => reports.findIndex((m, i) => i >= from && pred(m));
  assert.ok(at((m) => m.call === 'door_api' && m.args.op === 'room_events') < at((m) => m.call === 'door_report'));

  from = reports.length;
  await p.click('#od-send');
  const sent = await called('door_report', from);
  assert.deepEqual(sent.args, { sid: ROOM(1), category: 'other', note: '1234567890', block: true, uid: 2 });
  await toastSeen(p, 'Report sent', 'A moderator reviews it.');
  await inLobby(p);
  assert.equal(await p.evaluate(() => !!document.getElementById('od-report')), false);
  // Nothing of the room is left; the lobby pane and its knock dialog stay.
  assert.equal(await p.evaluate(() => [...document.querySelectorAll('[id^="od-"]')].filter((e) => !e.closest('#v-lobby, #od-knock')).length), 0);
  // Reported rooms are left through the report: no separate departure notice.
  assert.deepEqual(doorOps('room_leave', from), []);
  await shot(p, 'door-after-report.png', '#v-lobby');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

test('after a restart inside a room, the room is known from the core before the session list arrives', async () => {
  const { p, errors } = page;
  await script({ op: 'add_session', session: row(7, { stranger: true, ready: true }) });
  await p.evaluate(() => window.QVApp.reloadSessions(true));
  await joinRoom(p, 7);
  await until(p, () => document.getElementById('od-lock'));
  await answer('door_room', { open_door: true, stranger: true, ready: true, allowed: null, files: 'audio_midi', buffering: true });
  await script({ op: 'still_joined' });
  const from = reports.length;
  await p.reload();
  await until(p, (sid) => document.body.dataset.view === 'session' && window.QVDoorRoom && window.QVDoorRoom.sid() === sid, ROOM(7));
  // The first view of the session came before any session list: the core was asked.
  await called('door_room', from);
  await until(p, () => document.getElementById('od-lock') && document.getElementById('od-next'));
  await shot(p, 'door-room-restart.png', '#od-lock');
  assert.equal(calls('door_room', from).length, 1);

  // A report whose clip went along says so.
  await answer('door_report', { status: 200, body: { report_id: 'r1' }, clip: 'sent', evidence: 'none' });
  await p.click('#od-report');
  await until(p, () => document.getElementById('od-report'));
  await p.check('#od-report input[value="harassment"]');
  const sentFrom = reports.length;
  await p.click('#od-send');
  await toastSeen(p, 'Report sent', 'A moderator reviews it, with the last 30 seconds from this computer.');
  await inLobby(p);
  const sent = (await called('door_report', sentFrom)).args;
  assert.deepEqual([sent.sid, sent.category, sent.note, sent.block], [ROOM(7), 'harassment', '', true]);
  assert.deepEqual(doorOps('room_leave', from), []);
  assert.deepEqual(errors, []);
  await page.context.close();
});
