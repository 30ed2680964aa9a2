// Browser test of the door lobby pane and of broadcasting with its viewer chat, against
// the real core through the test kit's browser shell (qv-webshell-host), with the
// lobby's service answers scripted per operation: the doors list and its tiers, a knock
// and its withdrawal, opening a door from the card form, an incoming knock, closing the
// door; then in a session the owner's Go live dialog, the On air badge, the viewer chat
// with moderation, and stopping. Names and texts with markup must show as text. Waits
// are for states (with a safety cap), never for time; screenshots are kept under the
// build folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startShell } from './shellkit.mjs';

const shell = startShell({ prefix: 'qv-web-lobby-' });
const { reports, reported, script, service, called, calls, until, shot, texts } = shell;

const door = (name, status, body, once) => script({ op: 'door_answer', key: `door_api:${name}`, reply: { status, body }, ...(once ? { once: true } : {}) });
const doorCall = (op, from = 0, pred = () => true) => called('door_api', from, (a) => a.op === op && pred(a.args || {}));
const doorCalls = (op, from = 0) => calls('door_api', from).filter((m) => m.args.op === op);

const JAM = 'live-jam-0000000000001';
const ODD = '<img src=x onerror=window.__pwned=1>';
const later = (min) => new Date(Date.now() + min * 60000).toISOString();
let page;

const CHOICES = {
  roles: [{ id: 'singer', name: 'Singer' }, { id: 'producer', name: 'Producer' }, { id: 'drummer', name: 'Drummer' }, { id: 'bass', name: 'Bass player' }],
  genres: [{ id: 'pop', name: 'Pop' }, { id: 'rock', name: 'Rock' }, { id: 'soul', name: 'Soul' }],
  languages: [{ id: 'en', name: 'English' }, { id: 'de', name: 'German' }],
  daws: [{ id: 'ableton', name: 'Ableton Live' }, { id: 'reaper', name: 'Reaper' }],
  modes: [{ id: 'write', name: 'Write' }, { id: 'mix', name: 'Mix' }, { id: 'jam', name: 'Jam' }, { id: 'feedback', name: 'Feedback' }],
};
const PROFILE = {
  name: 'Ada', handle: 'ada', roles: ['singer'], languages: ['en', 'de'], daws: ['ableton'], genres: ['pop'],
  eligibility: { eligible: true, needs: [] }, rules: { accepted: true, version: '3' }, adult_required: true, adult: true,
};
const BOB = { name: `Bob ${ODD}`, handle: 'bob', verified: true, avatar: 'https://tracker.example/bob.png', roles: ['producer'] };

test('the lobby pane: doors that fit, a knock, opening a door, an incoming knock', async () => {
  await door('profile', 200, { profile: PROFILE, choices: CHOICES });
  await door('door', 200, { door: null, knocks: [] });
  await door('doors', 200, {
    doors: [
      { id: 'd1', tier: 'exact', member: BOB, card: { my_role: 'producer', seeking: ['singer'], mode: 'write', note: 'late <b>night</b> takes', languages: ['en'], genres: ['pop'], bpm: 120, utc_offset: 60 } },
      { id: 'd2', tier: 'any_daw', member: { name: 'Cy', handle: 'cy', avatar: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' }, card: { my_role: 'drummer', seeking: ['singer'], mode: 'jam', languages: ['de'] } },
      { id: 'd3', tier: 'exact', member: { name: 'Dot', handle: 'dot' }, card: { my_role: 'bass', seeking: ['singer'], mode: 'mix' } },
    ],
    total: 3, relax: [], ready_waiting: 0,
  });

  page = await shell.openPage('main', { viewport: { width: 1280, height: 860 } });
  const { p, context, errors } = page;
  const start = await shell.signIn(p);

  // The feature is on: the navigation item shows; the pane opens on Ready.
  await doorCall('profile', start, (a) => a.choices === true);
  await until(p, () => !document.getElementById('od-nav').hidden);
  await p.click('#od-nav');
  await until(p, () => !document.getElementById('od-pane').hidden && /Press Ready, meet someone who fits/.test(document.getElementById('od-body').textContent));
  assert.equal(await p.isVisible('#lb-lists'), false);
  assert.deepEqual(await texts(p, '#od-tabs [role="tab"]'), ['Ready', 'My door', 'Doors that fit me']);
  assert.match(await p.textContent('#od-adult'), /18\+ - adults only/);
  await shot(p, 'lobby-ready.png', '#od-pane');

  // Doors that fit: the exact tier shows now, the wider one waits behind the widen line.
  let from = reports.length;
  await p.click('#od-tabs [data-tab="doors"]');
  await doorCall('doors', from, (a) => a.per === 50 && typeof a.utc_offset === 'number');
  await until(p, () => document.querySelectorAll('#od-body [data-door]').length === 2);
  assert.equal(await p.textContent('#od-doors-count'), '3 doors open now');
  assert.deepEqual(await p.$$eval('#od-body [data-door]', (els) => els.map((e) => e.dataset.door)), ['d1', 'd3']);
  assert.equal(await p.textContent('#od-widen'), 'Widening the search: any DAW');
  const bob = '#od-body [data-door="d1"]';
  assert.equal(await p.textContent(`${bob} .od-name`), `Bob ${ODD}`);
  assert.equal(await p.textContent(`${bob} .od-note`), '"late <b>night</b> takes"');
  assert.equal(await p.locator(`${bob} img`).count(), 0, 'a picture from another address is never loaded');
  assert.match(await p.textContent(bob), /Producer looking for Singer · Write/);
  assert.match(await p.textContent(bob), /GMT\+1/);
  await shot(p, 'lobby-doors.png', '#od-pane');

  // A knock: the door waits for Bob; the other door cannot be knocked on meanwhile.
  await door('knock', 201, { knock: { id: 'k9', door: 'd1', state: 'waiting' } });
  await door('my_knock', 200, { knock: { id: 'k9', door: 'd1', state: 'waiting' } });
  from = reports.length;
  await p.click(`${bob} [data-od="knock"]`);
  await doorCall('knock', from, (a) => a.id === 'd1');
  await until(p, () => /Waiting for Bob/.test(document.querySelector('#od-body [data-door="d1"]').textContent));
  assert.equal(await p.isDisabled('#od-body [data-door="d3"] [data-od="knock"]'), true);
  assert.equal(await p.getAttribute('#od-body [data-door="d3"] [data-od="knock"]', 'title'), 'You can wait at one door at a time');
  await doorCall('my_knock', from);
  from = reports.length;
  await p.click(`${bob} [data-od="withdraw"]`);
  await doorCall('knock_withdraw', from, (a) => a.id === 'd1');
  await until(p, () => document.querySelector('#od-body [data-door="d1"] [data-od="knock"]'));

  // Skip asks inline; a door that is already gone goes without an error.
  await door('door_skip', 404, { error: 'no_such_door' });
  await p.click('#od-body [data-door="d3"] [data-od="skip"]');
  await until(p, () => /Skip Dot for good\?/.test(document.querySelector('#od-body [data-door="d3"]').textContent));
  from = reports.length;
  await p.click('#od-body [data-door="d3"] [data-od="skip-yes"]');
  await doorCall('door_skip', from, (a) => a.id === 'd3');
  await until(p, () => !document.querySelector('#od-body [data-door="d3"]'));

  // Opening a door: the card form checks the note, then the door opens.
  await p.click('#od-tabs [data-tab="door"]');
  await until(p, () => /Open your door/.test(document.getElementById('od-body').textContent));
  for (const r of ['producer', 'drummer', 'bass', 'singer']) await p.click(`#od-body [data-chip="seeking"][data-v="${r}"]`);
  assert.deepEqual(await p.$$eval('#od-body [data-chip="seeking"].on', (els) => els.map((e) => e.dataset.v)), ['producer', 'drummer', 'bass']);
  await p.click('#od-body [data-chip="seeking"][data-v="bass"]');
  await p.fill('#od-f-note', 'call me +44 20 7946 0958');
  await p.click('#od-body [data-od="open-door"]');
  await until(p, () => /No links, emails, handles or phone numbers in the note\./.test(document.getElementById('od-body').textContent));
  await p.fill('#od-f-note', 'Looking for <b>harmonies</b>');
  assert.equal(await p.textContent('#od-note-n'), '28/80');
  assert.match(await p.textContent('#od-side'), /Only people your card fits see it/);
  assert.equal(await p.textContent('#od-side .od-note'), '"Looking for <b>harmonies</b>"', 'the card beside the form follows the typing');
  assert.equal(await p.getAttribute('#od-nav', 'aria-current'), 'page');
  await shot(p, 'lobby-card.png', '#od-pane');

  const open = { id: 'mine', state: 'open', expires_at: later(180), heartbeat_every: 5,
    card: { my_role: 'singer', seeking: ['producer', 'drummer'], mode: 'write', note: 'Looking for <b>harmonies</b>', languages: ['en'], genres: ['pop'] } };
  await door('door_open', 201, { opened: true, door: open, knocks: [] });
  await door('heartbeat', 200, { door: open, knocks: [] });
  await door('knocks', 200, { knocks: [
    { id: 'kn1', member: { name: 'Eve <i>E</i>', handle: 'eve', roles: ['producer'] }, card: { my_role: 'producer', languages: ['en'] }, expires_at: later(5) },
    { id: 'kn2', member: { name: 'Fay', handle: 'fay' }, card: { my_role: 'drummer' }, expires_at: later(5) },
  ] });
  from = reports.length;
  await p.click('#od-body [data-od="open-door"]');
  const sent = await doorCall('door_open', from);
  assert.deepEqual(sent.args.args.seeking, ['producer', 'drummer']);
  assert.equal(sent.args.args.note, 'Looking for <b>harmonies</b>');
  assert.equal(sent.args.args.hours, 3);
  await until(p, () => /Your door is open/.test(document.getElementById('od-body').textContent) && !document.getElementById('od-dot').hidden);
  assert.match(await p.textContent('#od-body'), /No knocks yet\./);
  const card = await p.evaluate(() => JSON.parse(localStorage.getItem(Object.keys(localStorage).find((k) => k.endsWith('.od.card')))));
  assert.equal(card.note, 'Looking for <b>harmonies</b>');

  // The knocks poll brings two knocks: the dialog shows the first, the badge counts both.
  await until(p, () => !document.getElementById('od-knock').hidden);
  assert.equal(await p.textContent('#od-knock .od-name'), 'Eve <i>E</i>');
  assert.match(await p.textContent('#od-knock-left'), /^[45]:\d\d to answer$/);
  assert.match(await p.textContent('#od-knock-more'), /^1 more waiting - next: Fay, Drummer$/);
  assert.equal(await p.textContent('#od-badge'), '2');
  await shot(p, 'lobby-knock.png', '#od-knock');
  await door('knocks', 200, { knocks: [{ id: 'kn2', member: { name: 'Fay', handle: 'fay' }, card: { my_role: 'drummer' }, expires_at: later(5) }] });
  await door('knock_decline', 200, {});
  from = reports.length;
  await p.click('#od-knock [data-kn="decline"]');
  await doorCall('knock_decline', from, (a) => a.id === 'kn1');
  await until(p, () => /^Fay/.test(document.querySelector('#od-knock .od-name').textContent));
  // The heartbeat keeps the door (its 5 s ask is clamped to 10 s).
  await doorCall('heartbeat', from);

  // Skipping the last knock: once the service lists none (a knocks poll answered after
  // that), the dialog and the badge are gone. Closing the door ends both timers.
  await door('knock_skip', 200, {});
  from = reports.length;
  await p.click('#od-knock [data-kn="skip"]');
  await doorCall('knock_skip', from, (a) => a.id === 'kn2');
  await door('knocks', 200, { knocks: [] });
  from = reports.length;
  await doorCall('knocks', from);
  await until(p, () => document.getElementById('od-knock').hidden && document.getElementById('od-badge').textContent === '');
  await door('door_close', 200, {});
  from = reports.length;
  await p.click('#od-body [data-od="close-door"]');
  await doorCall('door_close', from);
  await until(p, () => /Open your door/.test(document.getElementById('od-body').textContent) && document.getElementById('od-dot').hidden);

  // An open whose answer came too late: the page is told the service is not answering, yet
  // the door did open there. The page reads its door again and shows it open, not the error.
  await script({ op: 'door_answer', key: 'door_api:door_open', reply: { fail: 'Talking to the service is not answering - please try again' }, once: true });
  await door('door', 200, { door: open, knocks: [] }, true);
  from = reports.length;
  await p.click('#od-body [data-od="open-door"]');
  await doorCall('door_open', from);
  await doorCall('door', from);
  await until(p, () => /Your door is open/.test(document.getElementById('od-body').textContent) && !document.getElementById('od-dot').hidden);
  assert.doesNotMatch(await p.textContent('#od-body'), /not answering/);
  await shot(p, 'lobby-door-late-open.png', '#od-pane');
  from = reports.length;
  await p.click('#od-body [data-od="close-door"]');
  await doorCall('door_close', from);
  await until(p, () => /Open your door/.test(document.getElementById('od-body').textContent) && document.getElementById('od-dot').hidden);

  // Ready with the same card: a wait that widens, then turns off and counts as expired.
  const waiting = { state: 'waiting', widened: 'any_daw', poll_every: 1, doors_open: 12, rounds_left: 1 };
  await door('ready_on', 200, { ready: waiting });
  await door('ready', 200, { ready: waiting }, true);
  await door('ready', 200, { ready: { state: 'off' } });
  await p.click('#od-tabs [data-tab="ready"]');
  from = reports.length;
  await p.click('#od-body [data-od="ready"]');
  const on = await doorCall('ready_on', from);
  assert.deepEqual(on.args.args.seeking, ['producer', 'drummer']);
  assert.equal('hours' in on.args.args, false);
  await until(p, () => /Looking for someone/.test(document.getElementById('od-body').textContent));
  const wait = await p.textContent('#od-body');
  assert.match(wait, /Widening: any DAW\. When someone fits, you are connected at once/);
  assert.match(wait, /9\+ zozi vovis fit you right now\. Its owner chooses who comes in\./);
  assert.match(wait, /1 more person this hour/);
  assert.equal(await p.isVisible('#od-dot'), true);
  await shot(p, 'lobby-ready-waiting.png', '#od-pane');
  await until(p, () => /Nobody who fits pressed Ready in the last 30 minutes\./.test(document.getElementById('od-body').textContent));
  assert.equal(doorCalls('ready', from).length, 2, 'polling stops once the wait is over');
  assert.equal(await p.isVisible('#od-dot'), false);

  // An answer that the member is no longer eligible forces a fresh check; the service
  // then has the feature off (404 without a code): the item and the pane go.
  await door('ready_on', 403, { error: 'not_eligible', needs: ['adult'] });
  await door('profile', 404, {});
  from = reports.length;
  await p.click('#od-body [data-od="ready"]');
  await until(p, () => /Zozi Vovi is for adults - confirm that you are 18 or older first\./.test(document.getElementById('od-body').textContent));
  await doorCall('profile', from);
  await until(p, () => document.getElementById('od-nav').hidden && document.getElementById('od-pane').hidden && !document.getElementById('lb-lists').hidden);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

test('broadcast: Go live, On air, the viewer chat with moderation, stop', async () => {
  const { p, errors } = page;
  await script({ op: 'add_session', session: { sid: JAM, title: 'Live <u>jam</u>', role: 'owner', owner: { uid: 1, name: 'Ada', handle: 'ada' },
    members: 1, live: false, status: 'open' } });
  await door('broadcast', 200, { broadcast: null });
  await door('broadcast_destinations', 200, { destinations: [{ id: 'y1', name: 'My <b>tube</b>', kind: 'youtube', key_last4: '9z9z' }], show_on_page: true, external_ready: true });
  await door('stream_links', 200, {});
  await door('stream_chat', 200, { live: false });
  await p.evaluate(() => window.QVApp.reloadSessions(true));
  await until(p, () => document.querySelector('#lb-cards [data-card="join"]'));
  let from = reports.length;
  await p.click('#lb-cards [data-card="join"]');
  // The menu is opened once the session is live: before that the arriving state may close it.
  await until(p, () => document.body.dataset.view === 'session' && document.getElementById('live-word').textContent === 'Live');
  await doorCall('broadcast', from, (a) => a.sid === JAM);

  // The owner's menu item and the dialog: the page is the service's default choice; the
  // link choice unticks it; nowhere to go keeps Go live off.
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('bc-item').hidden && document.getElementById('bc-item').textContent === 'Go live...');
  await p.click('#bc-item');
  await until(p, () => document.getElementById('bc-link'));
  assert.equal(await p.isChecked('#bc-page'), true);
  assert.equal(await p.isEnabled('#bc-go'), true);
  await p.check('#bc-link');
  assert.equal(await p.isChecked('#bc-page'), false);
  await p.uncheck('#bc-link');
  assert.equal(await p.isEnabled('#bc-go'), false);
  assert.match(await p.textContent('#bc-body'), /My <b>tube<\/b> YouTube · key ending 9z9z/);
  await p.check('[data-bcdest="y1"]');
  await p.check('#bc-page');
  assert.equal(await p.isEnabled('#bc-go'), true);
  await shot(p, 'broadcast-dialog.png', '#bc-dlg .dialog');

  const started = new Date(Date.now() - 65000).toISOString();
  const live = { live: true, page: true, started_at: started, destinations: ['y1'], watch_url: 'https://quorvel.app/live/ada', chat: true };
  await door('broadcast_start', 201, { broadcast: live });
  await door('broadcast', 200, { broadcast: live });
  await door('stream_chat', 200, {
    live: true, rev: 5, chat: { on: true, slow: 10 }, me: { mod: true, host: true, handle: 'ada', can_chat: true },
    messages: [
      { id: 1, name: `Vic ${ODD}`, handle: 'vic', text: '<b>hello</b> from the site' },
      { id: 2, name: 'Max', handle: 'max', badge: 'mod', text: 'welcome' },
      { id: 3, name: 'Ada', handle: 'ada', badge: 'host', text: 'thanks all' },
    ],
    hidden: [{ id: 7, name: 'Spam', handle: 'spam', text: 'buy now' }], deleted: [],
  });
  from = reports.length;
  await p.click('#bc-go');
  const notice = await called('chat_send', from);
  assert.equal(notice.args.text, 'Going live now on my Quorvel page, My <b>tube</b>. This session is public while On air shows - anything you say or show can be seen by viewers.');
  const go = await doorCall('broadcast_start', from);
  assert.deepEqual(go.args.args, { sid: JAM, destinations: ['y1'], page: true });
  await until(p, () => !document.getElementById('bc-air').hidden && document.getElementById('bc-dlg').hidden);
  assert.match(await p.textContent('#bc-air'), /On air 1:\d\d/);
  assert.equal(await p.getAttribute('#bc-air', 'title'), "Live on the host's Quorvel page and elsewhere");

  // The viewer chat: names and texts as text, tools on the mod's and the viewer's
  // messages (the user hosts) but not on the host's own.
  await until(p, () => !document.getElementById('grp-vchat').hidden && document.querySelectorAll('#vc-list .vc-msg').length === 3);
  assert.equal(await p.textContent('#vc-list [data-id="1"] .vc-name'), `Vic ${ODD}`);
  assert.equal(await p.textContent('#vc-list [data-id="1"] .vc-text'), '<b>hello</b> from the site');
  assert.equal(await p.locator('#vc-list [data-id="1"] [data-vcmod]').count(), 3);
  assert.equal(await p.locator('#vc-list [data-id="2"] [data-vcmod]').count(), 3);
  assert.equal(await p.locator('#vc-list [data-id="3"] [data-vcmod]').count(), 0);
  assert.equal(await p.textContent('#vc-state'), ' · slow 10 s');
  assert.match(await p.textContent('#vc-held'), /^1 hidden after reports/);
  assert.equal(await p.textContent('#vc-note'), 'Viewers on quorvel.app see what you write here.');
  await shot(p, 'broadcast-live.png', '#v-session');
  // The broadcaster's side panel keeps the viewer chat usable: room for its messages, and
  // its form inside the window.
  const vc = await p.evaluate(() => {
    const list = document.getElementById('vc-list').getBoundingClientRect();
    const send = document.getElementById('vc-send').getBoundingClientRect();
    return { list: list.height, sendBottom: send.bottom, sendHeight: send.height, window: innerHeight };
  });
  assert.ok(vc.list >= 60 && vc.sendHeight > 0 && vc.sendBottom <= vc.window, JSON.stringify(vc));

  await door('stream_say', 201, {});
  from = reports.length;
  await p.fill('#vc-text', '  thanks <i>everyone</i>  ');
  await p.press('#vc-text', 'Enter');
  const said = await doorCall('stream_say', from);
  assert.deepEqual(said.args.args, { sid: JAM, text: 'thanks <i>everyone</i>' });
  await until(p, () => document.getElementById('vc-text').value === '');

  await door('stream_mod', 200, {});
  from = reports.length;
  await p.click('#vc-list [data-id="2"] [data-vcmod="timeout"]');
  const muted = await doorCall('stream_mod', from);
  assert.deepEqual(muted.args.args, { sid: JAM, action: 'timeout', message: 2, seconds: 600 });
  await doorCall('stream_chat', from, (a) => a.rev === null);
  from = reports.length;
  await p.click('#vc-list [data-id="1"] [data-vcmod="ban"]');
  await until(p, () => document.getElementById('od-confirm'));
  assert.equal(await p.textContent('#od-confirm-h'), 'Ban this viewer?');
  await shot(p, 'broadcast-ban.png', '#od-confirm .dialog');
  await p.click('#od-confirm-yes');
  const ban = await doorCall('stream_mod', from);
  assert.deepEqual(ban.args.args, { sid: JAM, action: 'ban', message: 1 });
  from = reports.length;
  await p.click('#vc-held [data-vcmod="restore"]');
  assert.deepEqual((await doorCall('stream_mod', from)).args.args, { sid: JAM, action: 'restore', message: 7 });

  // Stopping asks first, then forgets the broadcast. (The service says it ended only once
  // the question is up: the page's own polling would otherwise take the item away first.)
  await door('broadcast_stop', 200, {});
  await p.click('#btn-more');
  await until(p, () => document.getElementById('bc-item').textContent === 'Stop the broadcast');
  await p.click('#bc-item');
  await until(p, () => document.getElementById('od-confirm-h') && document.getElementById('od-confirm-h').textContent === 'Stop the broadcast?');
  await door('broadcast', 200, { broadcast: null });
  from = reports.length;
  await p.click('#od-confirm-yes');
  await doorCall('broadcast_stop', from, (a) => a.sid === JAM);
  await until(p, () => document.getElementById('bc-air').hidden);
  assert.equal(doorCalls('broadcast_start', from).length, 0);

  // The service switches the feature off: the menu item goes away.
  await door('broadcast', 404, {});
  from = reports.length;
  await p.click('#s-back');
  await until(p, () => document.body.dataset.view === 'lobby');
  await p.click('#lb-cards [data-card="join"]');
  await until(p, () => document.body.dataset.view === 'session');
  await doorCall('broadcast', from);
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('more-menu').hidden);
  await until(p, () => document.getElementById('bc-item').hidden);

  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.context.close();
});

test('the lobby entrance and a session receipt', async () => {
  const gate = { ...PROFILE, languages: [], daws: [], adult: false, eligibility: { eligible: false, needs: ['rules'] },
    rules: { accepted: false, version: '5', url: 'https://quorvel.app/session/open-door/rules/' } };
  await door('profile', 200, { profile: gate, choices: CHOICES });
  // The first answer brings no choices at all.
  await door('profile', 200, { profile: gate }, true);
  await door('door', 200, { door: null, knocks: [] });
  let from = reports.length;
  const { p, context, errors } = await shell.openPage('main', { viewport: { width: 1280, height: 860 } });
  // The core is still in the broadcast's session: the page opens on it.
  await until(p, () => document.body.dataset.view === 'session');
  await p.click('#s-back');
  await until(p, () => document.body.dataset.view === 'lobby' && !document.getElementById('od-nav').hidden);
  await p.click('#od-nav');
  await until(p, () => /Find someone to make music with tonight/.test(document.getElementById('od-body').textContent));
  assert.equal(await p.textContent('#od-tabs'), '', 'no tabs before the entrance is passed');
  // Without choices the two lists say so, never an empty field, and load again on request.
  assert.deepEqual(await texts(p, '#od-body .od-chips .warn-line'), [
    'The list of languages did not come from quorvel.app. Load it again', 'The list of DAWs did not come from quorvel.app. Load it again']);
  from = reports.length;
  await p.click('#od-body [data-od="choices-again"]');
  await doorCall('profile', from, (a) => a.choices === true);
  await until(p, () => document.querySelectorAll('#od-body [data-chip="e-lang"]').length === 2 && document.querySelectorAll('#od-body [data-chip="e-daw"]').length === 2);
  assert.equal(await p.$$eval('#od-body .od-chips .warn-line', (e) => e.length), 0);
  assert.match(await p.textContent('#od-side'), /one role, aged 18 or older, who accepted the current Zozi Vovi rules\./);

  // Continue explains what is missing, one thing at a time.
  const hint = () => p.textContent('#od-body [role="alert"]');
  await p.click('#od-body [data-od="continue"]');
  await until(p, () => document.querySelector('#od-body [role="alert"]'));
  assert.equal(await hint(), 'Pick at least one language you can talk in.');
  await p.click('#od-body [data-chip="e-lang"][data-v="en"]');
  assert.equal(await hint(), 'Tick the age statement and the rules box to continue.');
  await p.check('#od-body [data-tick="adult"]');
  assert.equal(await hint(), 'Tick the rules box to continue.');
  from = reports.length;
  await p.click('#od-body [data-od="rules"]');
  await called('open_quorvel_url', from, (a) => a.url === 'https://quorvel.app/session/open-door/rules/');
  await p.check('#od-body [data-tick="rules"]');
  await shot(p, 'lobby-entrance.png', '#od-pane');

  // The rules changed meanwhile: the box is cleared and asked again with the new version.
  await door('profile_set', 409, { error: 'rules_changed', rules_version: '6', rules_url: 'https://quorvel.app/session/open-door/rules/' }, true);
  await door('profile_set', 200, { profile: { ...PROFILE, languages: ['en'] } });
  from = reports.length;
  await p.click('#od-body [data-od="continue"]');
  assert.deepEqual((await doorCall('profile_set', from)).args.args, { languages: ['en'], daws: [], adult: true, rules: true, rules_version: '5' });
  await until(p, () => /The Zozi Vovi rules changed - read them and tick the box again\./.test(document.getElementById('od-body').textContent));
  assert.equal(await p.isChecked('#od-body [data-tick="rules"]'), false);
  await p.check('#od-body [data-tick="rules"]');
  from = reports.length;
  await p.click('#od-body [data-od="continue"]');
  assert.equal((await doorCall('profile_set', from)).args.args.rules_version, '6');
  await until(p, () => document.querySelectorAll('#od-tabs [role="tab"]').length === 3 && /Open your door/.test(document.getElementById('od-body').textContent));
  assert.equal(await p.getAttribute('#od-tabs [data-tab="door"]', 'aria-selected'), 'true');

  // The last session's receipt: names as text, contributions, the split, the answers.
  const SID = 'door-room-00000000009x';
  const receipt = {
    number: 12, title: 'Night <b>take</b>', state: 'pending', version: 3, started_at: '2026-05-01T20:00:00Z', ended_at: '2026-05-01T20:45:00Z',
    split: { 1: 5000, 2: 5000 },
    parties: [{ you: true, user: { uid: 1, name: 'Ada', handle: 'ada' }, contributions: ['vocal'] },
      { user: { uid: 2, name: `Bob ${ODD}`, handle: 'bob', stamp: 7 }, contributions: ['beat'] }],
  };
  await door('receipt', 200, { receipt });
  await p.evaluate((sid) => localStorage.setItem('qv.od.last', JSON.stringify({ sid, title: 'Zozi Vovi', at: new Date().toISOString() })), SID);
  await p.click('#od-tabs [data-tab="ready"]');
  from = reports.length;
  await p.click('#od-body [data-od="receipt"]');
  await doorCall('receipt', from, (a) => a.sid === SID);
  await until(p, () => document.getElementById('od-title').textContent === 'Session receipt' && document.querySelector('#od-body .od-table'));
  const rows = await p.$$eval('#od-body .od-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.replace(/\s+/g, ' ').trim())));
  assert.deepEqual(rows, [['Ada (you) @ada', 'Vocal performance', '50%'], [`Bob ${ODD} @bob · No. 7`, 'Beat and production', '50%']]);
  assert.match(await p.textContent('#od-body'), /Night <b>take<\/b>/);
  assert.match(await p.textContent('#od-body'), /Waiting for both of you to accept this version/);
  assert.match(await p.textContent('#od-side'), /Skip Bob/);

  await door('receipt_contribution', 200, { receipt: { ...receipt, parties: [{ ...receipt.parties[0], contributions: ['vocal', 'beat'] }, receipt.parties[1]] } });
  from = reports.length;
  await p.click('#od-body [data-chip="contrib"][data-v="beat"]');
  assert.deepEqual((await doorCall('receipt_contribution', from)).args.args, { sid: SID, contributions: ['vocal', 'beat'] });
  await until(p, () => document.querySelector('#od-body [data-chip="contrib"][data-v="beat"].on'));

  await p.click('#od-body [data-od="split-open"]');
  await p.fill('#od-body [data-split="1"]', '60');
  assert.equal(await p.isDisabled('#od-body [data-od="split-save"]'), true);
  await p.fill('#od-body [data-split="2"]', '40');
  assert.equal(await p.isDisabled('#od-body [data-od="split-save"]'), false);
  await shot(p, 'lobby-receipt.png', '#od-pane');
  await door('receipt_split', 200, { receipt: { ...receipt, split: { 1: 6000, 2: 4000 } } });
  from = reports.length;
  await p.click('#od-body [data-od="split-save"]');
  assert.deepEqual((await doorCall('receipt_split', from)).args.args, { sid: SID, split: { 1: 6000, 2: 4000 } });
  await until(p, () => !document.querySelector('#od-body [data-split]') && /60%/.test(document.querySelector('#od-body .od-table').textContent));

  await door('receipt_accept', 200, { receipt: { ...receipt, parties: [{ ...receipt.parties[0], accepted: true }, receipt.parties[1]] } });
  from = reports.length;
  await p.click('#od-body [data-od="receipt-accept"]');
  assert.deepEqual((await doorCall('receipt_accept', from)).args.args, { sid: SID, version: 3 });
  await until(p, () => document.querySelector('#od-body [data-od="receipt-accept"]').textContent === 'Accepted');
  assert.match(await p.textContent('#od-body'), new RegExp(`Waiting for Bob ${ODD.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} to accept this version`));

  // Skipping the other member asks first.
  await door('room_skip', 200, {});
  await p.click('#od-side [data-od="room-skip"]');
  await until(p, () => document.getElementById('od-confirm'));
  assert.equal(await p.textContent('#od-confirm-h'), 'Skip Bob?');
  from = reports.length;
  await p.click('#od-confirm-yes');
  assert.deepEqual((await doorCall('room_skip', from)).args.args, { sid: SID });

  // Find another partner: Ready wants a card first, then connects at once and enters the
  // room with the partner named as text.
  const ROOM = 'ready-room-0000000001x';
  await script({ op: 'add_session', session: { sid: ROOM, title: 'Zozi Vovi', role: 'musician', owner: { uid: 2, name: 'Cy', handle: 'cy' },
    members: 2, live: true, status: 'open', open_door: true, ready: true, stranger: true } });
  await p.click('#od-side [data-tab="ready"]');
  await until(p, () => /Press Ready, meet someone who fits/.test(document.getElementById('od-body').textContent));
  await p.click('#od-body [data-od="ready"]');
  await until(p, () => /Pick who you are looking for \(up to 3\)\./.test(document.getElementById('od-body').textContent));
  assert.equal(doorCalls('ready_on', from).length, 0);
  await p.click('#od-body [data-od="ready-edit"]');
  await until(p, () => /Your card for Ready/.test(document.getElementById('od-body').textContent));
  assert.equal(await p.locator('#od-body [data-f="hours"]').count(), 0, 'no opening hours for Ready');
  await p.click('#od-body [data-chip="seeking"][data-v="drummer"]');
  await door('ready_on', 200, { ready: { state: 'connected', session: { sid: ROOM, title: 'Zozi Vovi' },
    partner: { name: 'Cy <b>C</b>', roles: ['Drummer', 'Singer', 'Bass'], genres: ['Jazz'] } } });
  from = reports.length;
  await p.click('#od-body [data-od="ready"]');
  assert.deepEqual((await doorCall('ready_on', from)).args.args.seeking, ['drummer']);
  await called('join', from, (a) => a.sid === ROOM);
  await until(p, () => document.body.dataset.view === 'session' && [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === "You're with Cy <b>C</b>"));
  assert.ok((await texts(p, '.toast .t-body')).includes('Drummer, Singer - Jazz'));
  assert.equal(JSON.parse(await p.evaluate(() => localStorage.getItem('qv.od.last'))).sid, ROOM);
  assert.equal(await p.isHidden('#od-pane'), true);

  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});
