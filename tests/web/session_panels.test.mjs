// Browser tests of the session view's panels against the real core, in the test kit's
// browser shell (qv-webshell-host) with its service and relay, driven in Debian's Chromium
// with playwright-core: moderation, recording with everybody told (the second member's own
// engine session shows what it was told), the host's DAW transport strip, the small window,
// and (on states the shell hands a reloaded page once the session has ended, as this
// machine has no DAW audio or shared sounds) the DAW audio card and shared sounds. Waits are
// for states (with a safety cap), never for time; a screenshot of each main state is kept
// under the build folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { politeLog, startShell } from './shellkit.mjs';

const shell = startShell({
  prefix: 'qv-panels-',
  env: (home) => ({ XDG_MUSIC_DIR: path.join(home, 'Music'), XDG_VIDEOS_DIR: path.join(home, 'Videos') }),
});
const { reports, reported, script, called, calls, until, shot } = shell;

const memberState = async () => (await script({ op: 'member_state' })).find((m) => m.member_state).member_state;
// The second member's own state once `ready` holds for it (room messages reach its session
// on their own time), or the last one seen after 30 s.
async function memberStateWhen(ready) {
  const end = Date.now() + 30000;
  for (;;) {
    const st = await memberState();
    if (ready(st) || Date.now() > end) return st;
  }
}

// Counts, per command, the calls whose answer has reached the page (window.__settled).
function countSettled() {
  let real;
  window.__settled = {};
  Object.defineProperty(window, 'QVShell', {
    configurable: true,
    get: () => real,
    set: (shell) => {
      const invoke = (cmd, args) => {
        const done = () => { window.__settled[cmd] = (window.__settled[cmd] || 0) + 1; };
        return shell.invoke(cmd, args).finally(done);
      };
      real = Object.freeze({ ...shell, invoke });
    },
  });
}

const open = (window, init) =>
  shell.openPage(window, { setup: init && ((context) => context.addInitScript(init)) });
const text = (p, sel) => p.evaluate((s) => document.querySelector(s).textContent, sel);
const hidden = (p, sel) => p.evaluate((s) => document.querySelector(s).hidden, sel);
const toastShown = (p, title) => until(p, (t) => [...document.querySelectorAll('.toast .t-title')].some((e) => e.textContent.trim() === t), title);
const toastBody = (p, title) => p.evaluate((t) => {
  const el = [...document.querySelectorAll('.toast')].find((e) => e.querySelector('.t-title').textContent.trim() === t);
  return el && el.querySelector('.t-body') ? el.querySelector('.t-body').textContent : null;
}, title);

async function more(p, id) {
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('more-menu').hidden);
  await p.click(`#${id}`);
}

let first;         // the session page
let member = 0;    // the second member's peer id
let you = 0;       // the user's own peer id

test('a session with a second member', async () => {
  first = await open('main');
  const { p } = first;
  await until(p, () => document.body.dataset.view === 'signin');
  const polls = reports.length;
  await p.click('#si-go');
  await called('signin_poll', polls);
  await script({ op: 'approve' });
  await until(p, () => document.body.dataset.view === 'lobby');

  // Before joining: the microphone starts off, the lists are filled, the camera stays off.
  await until(p, () => document.getElementById('jp-mic-list').options.length >= 1 && document.getElementById('jp-camera').options.length >= 1);
  assert.equal(await text(p, '#jp-mic'), 'Mic off');
  assert.equal(await p.getAttribute('#jp-mic', 'aria-label'), 'Mic off - you join muted');
  assert.ok(!(await hidden(p, '#jp-mic-hint')));
  assert.equal(await p.evaluate(() => document.getElementById('jp-mic-list').options[0].textContent), 'System default');
  assert.match(await p.evaluate(() => document.getElementById('jp-camera').options[0].textContent), /^(Default camera|No camera|No camera access)$/);
  assert.equal(await text(p, '#jp-cam-caption'), 'Camera off');
  await shot(p, 'panels-before-join.png', '#jp-panel');
  await p.click('#jp-mic');
  assert.equal(await p.getAttribute('#jp-mic', 'aria-label'), 'Mic on - you join talking');
  assert.ok(await hidden(p, '#jp-mic-hint'));

  // Joining with the microphone on unmutes once the session is live. The relay welcomes
  // the user as the session's owner, and the member after it as a musician.
  await script({ op: 'role', role: 'owner' });
  const joining = reports.length;
  await p.click('#lb-new');
  await p.fill('#new-title', 'Panels');
  await p.click('#new-create');
  // A new session opens its invite dialog; it is joined from its card.
  await until(p, () => !document.getElementById('dlg-invite').hidden);
  await p.click('#inv-close');
  await p.click('#lb-cards [data-card="join"][aria-label="Join Panels"]');
  await until(p, () => document.body.dataset.view === 'session' && document.getElementById('live-word').textContent === 'Live');
  await called('set_muted', joining, (a) => a.muted === false);
  assert.equal(await p.evaluate(() => window.QVApp.state().my_role), 'owner');
  await script({ op: 'role', role: 'musician' });
  const out = await script({ op: 'member', name: 'Bo' });
  ({ peer: member, you } = out.find((m) => m.member).member);
  await until(p, () => [...document.querySelectorAll('#people-list .p-name')].map((e) => e.textContent).join('|') === 'Ada (you)|Bo');
  // Nobody records, so nothing says so.
  assert.ok(await hidden(p, '#rec-chip'));
});

test('moderation: only hosts can talk, the queue of hands, giving the word', async () => {
  const { p, errors } = first;
  // The owner moderates: the switch shows, the hand button does not (moderators can always talk).
  await until(p, () => !document.getElementById('mod-row').hidden);
  assert.ok(await hidden(p, '#btn-hand'));
  assert.ok(await hidden(p, '#mod-queue'));
  let from = reports.length;
  await p.click('#mod-mute-all');
  assert.deepEqual((await called('mute_all', from)).args, { on: true });
  // The local relay forwards the owner's own message as it is, without the relay's "by":
  // let it reach the second member first, so the relay's real answer below is the last word.
  await memberStateWhen((st) => st.mute_all === true);
  await script({ op: 'relay', json: { t: 'mute_all', on: true, by: 'Ada' } });
  await toastShown(p, 'Ada muted everyone. Raise your hand to speak.');
  await until(p, () => document.getElementById('mod-mute-all').checked && document.getElementById('s-status').textContent.includes('Only hosts can talk'));
  // The second member was told too.
  const told = await memberStateWhen((st) => st.speak_note === 'Ada muted everyone. Raise your hand to speak.');
  assert.equal(told.mute_all, true);
  assert.equal(told.speak_note, 'Ada muted everyone. Raise your hand to speak.');

  // Bo's row in the people list carries the word: taken while Bo may talk, given when not.
  const word = () => p.evaluate(() => {
    const b = document.querySelector('#people-list [data-uid="2"] [data-grant], #people-list [data-uid="2"] [data-permit]');
    return b && `${b.textContent}|${b.getAttribute('aria-label')}|${b.dataset.grant ? 'grant' : 'permit'}`;
  });
  await until(p, () => document.querySelector('#people-list [data-uid="2"] [data-grant]'));
  assert.equal(await word(), 'Take word|Take word from Bo|grant');
  from = reports.length;
  await p.click('#people-list [data-uid="2"] [data-grant]');
  assert.deepEqual((await called('grant_speak', from)).args, { uid: 2, allow: false });
  await script({ op: 'roster', member: { talk: false } });
  await until(p, () => (document.querySelector('#people-list [data-uid="2"] [data-grant]') || {}).textContent === 'Give word');
  assert.equal(await word(), 'Give word|Give word to Bo|grant');
  from = reports.length;
  await p.click('#people-list [data-uid="2"] [data-grant]');
  assert.deepEqual((await called('grant_speak', from)).args, { uid: 2, allow: true });
  await script({ op: 'roster', member: {} });
  await until(p, () => (document.querySelector('#people-list [data-uid="2"] [data-grant]') || {}).textContent === 'Take word');
  await shot(p, 'panels-people-word.png', '#people-list');

  // Bo raises a hand: the queue shows it, numbered, with word and dismiss buttons named for Bo.
  await script({ op: 'relay', json: { t: 'hand', peer: member, uid: 2, name: 'Bo' } });
  await until(p, () => !document.getElementById('mod-queue').hidden);
  assert.equal(await text(p, '#mod-queue-h'), 'Hands (1)');
  assert.deepEqual(await p.$$eval('#mod-hands button', (bs) => bs.map((b) => b.getAttribute('aria-label'))), ['Give word to Bo', "Dismiss Bo's hand"]);
  assert.match(await text(p, '#mod-hands li'), /^1.*Bo/);
  await shot(p, 'panels-hands.png', '#mod-queue');
  from = reports.length;
  await p.click('#mod-hands [data-grant]');
  assert.deepEqual((await called('grant_speak', from)).args, { uid: 2, allow: true });
  // Giving the word takes the hand off the queue at once.
  await until(p, () => document.getElementById('mod-queue').hidden);
  await script({ op: 'relay', json: { t: 'hand', peer: member, uid: 2, name: 'Bo' } });
  await until(p, () => !document.getElementById('mod-queue').hidden);
  await p.click('#mod-hands [data-dismiss]');
  assert.deepEqual((await called('dismiss_hand', from)).args, { peer: member });
  await until(p, () => document.getElementById('mod-queue').hidden);
  await script({ op: 'relay', json: { t: 'hand', peer: member, uid: 2, name: 'Bo' } });
  await until(p, () => !document.getElementById('mod-queue').hidden);
  await p.click('#mod-lower-all');
  await called('lower_all_hands', from);
  await until(p, () => document.getElementById('mod-queue').hidden);

  // Everybody may talk again: the queue empties and hides.
  await script({ op: 'relay', json: { t: 'mute_all', on: false, by: 'Ada' } });
  await until(p, () => document.getElementById('mod-queue').hidden && !document.getElementById('mod-mute-all').checked);
  // While everyone may talk, a musician's row has no word button; a listener's lets them in
  // with a voice permit.
  await until(p, () => !document.querySelector('#people-list [data-uid="2"] [data-grant]'));
  assert.equal(await word(), null);
  await script({ op: 'roster', member: { role: 'listener', talk: false } });
  await until(p, () => document.querySelector('#people-list [data-uid="2"] [data-permit]'));
  assert.equal(await word(), 'Give word|Give word to Bo|permit');
  from = reports.length;
  await p.click('#people-list [data-uid="2"] [data-permit]');
  assert.deepEqual((await called('voice_permit', from)).args, { uid: 2, allow: true });
  await script({ op: 'roster', member: {} });
  await until(p, () => !document.querySelector('#people-list [data-uid="2"] [data-permit]'));
  assert.deepEqual(errors, []);
});

test('recording: everybody is told, the dialog, the own recording and where it went', async () => {
  const { p, errors } = first;
  // Bo records: a toast, an urgent announcement and the chip name Bo.
  await script({ op: 'relay', json: { t: 'rec', peer: member, on: true, uid: 2, name: 'Bo' } });
  await toastShown(p, 'Bo started recording');
  assert.equal(await toastBody(p, 'Bo started recording'), 'This session is being recorded on their computer.');
  await until(p, () => !document.getElementById('rec-chip').hidden);
  assert.equal(await text(p, '#rec-text'), 'REC - Bo records');
  assert.equal(await p.getAttribute('#rec-chip', 'title'), 'Bo is recording this session on their computer.');
  assert.ok(await p.isDisabled('#rec-chip'));
  await until(p, () => document.getElementById('sr-alert').textContent === 'Bo started recording this session');
  await shot(p, 'panels-rec-others.png', '#rec-chip');
  await script({ op: 'relay', json: { t: 'rec', peer: member, on: false } });
  await until(p, () => document.getElementById('rec-chip').hidden);

  // Bo's app does not say its version: counted as too old, nothing opens.
  let from = reports.length;
  await more(p, 'more-rec');
  await toastShown(p, "Bo's app is older - ask them to update for recording");
  assert.equal(await toastBody(p, "Bo's app is older - ask them to update for recording"),
    'Recording needs Quorvel Session 0.1.99 or newer for everyone in the session, so they can see it is on.');
  assert.ok(await hidden(p, '#dlg-rec'));

  // With a new enough app the dialog opens on its start button; nothing ticked sends nothing.
  await script({ op: 'roster', member: { ver: '0.2.0' } });
  await until(p, () => window.QVApp.state().peers.some((x) => !x.me && x.ver === '0.2.0'));
  await more(p, 'more-rec');
  await until(p, () => !document.getElementById('dlg-rec').hidden && document.activeElement.id === 'rec-go');
  assert.ok(await p.isChecked('#rec-picture'));
  await shot(p, 'panels-rec-dialog.png', '#dlg-rec .dialog');
  await p.check('#rec-stems');
  await p.uncheck('#rec-stems');
  await p.uncheck('#rec-picture');
  from = reports.length;
  await p.click('#rec-go');
  await until(p, () => document.getElementById('rec-err').textContent === 'Pick at least one thing to record.');
  assert.equal(await p.evaluate(() => localStorage.getItem('qv.rec.stems')), '0');
  assert.equal(calls('rec_start', from).length, 0);

  // Start: the core asks the room and waits until the room says everybody was told.
  await p.check('#rec-picture');
  await p.click('#rec-go');
  const start = (await called('rec_start', from)).args;
  assert.deepEqual({ ...start, stamp: '' }, { picture: true, stems: false, reels: false, stamp: '' });
  assert.match(start.stamp, /^\d{4}-\d\d-\d\d \d\d-\d\d$/);
  await script({ op: 'relay', json: { t: 'rec', peer: you, on: true, uid: 1, name: 'Ada' } });
  await until(p, () => document.getElementById('dlg-rec').hidden);
  await until(p, () => /^REC \d+:\d\d$/.test(document.getElementById('rec-text').textContent) && document.getElementById('rec-chip').classList.contains('mine'));
  assert.equal(await p.getAttribute('#rec-chip', 'title'), 'You are recording this session on your computer. Click to stop.');
  await called('rec_status', from);
  // The second member's own session shows the user recording.
  const seen = await memberStateWhen((st) => st.recording.length > 0);
  assert.deepEqual(seen.recording.map((r) => r[0]), [you]);
  await shot(p, 'panels-rec-mine.png', '#rec-chip');
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('more-menu').hidden);
  assert.equal(await text(p, '#more-rec'), 'Stop recording');
  await p.click('#btn-more');
  await until(p, () => document.getElementById('more-menu').hidden);

  // Stop from the chip: the files are counted and the folder opens on request.
  from = reports.length;
  await p.click('#rec-chip');
  await called('rec_stop', from);
  await toastShown(p, 'Recording saved');
  assert.match(await toastBody(p, 'Recording saved'), /^\d+ files? in Music > Quorvel Session\.$/);
  await shot(p, 'panels-rec-saved.png', '.toast:has(.t-title:text-is("Recording saved"))');
  await p.click('.toast:has(.t-title:text-is("Recording saved")) .t-act');
  const opened = (await called('rec_open_folder', from)).args.path;
  await reported((m) => m.open === opened, 'the recording folder opened', from);
  assert.ok(existsSync(opened), opened);
  assert.ok(opened.startsWith(shell.home), opened);
  // The room hears that it ended.
  await until(p, () => !window.QVApp.state().my_rec);
  assert.deepEqual(errors, []);
});

test('a recording the room confirms while its dialog is still open closes the dialog', async () => {
  const { p, errors } = first;
  await more(p, 'more-rec');
  await until(p, () => !document.getElementById('dlg-rec').hidden);
  // A start the page was told is not answering, which went through after all.
  await script({ op: 'relay', json: { t: 'rec', peer: you, on: true, uid: 1, name: 'Ada' } });
  await until(p, () => document.getElementById('dlg-rec').hidden);
  await until(p, () => document.getElementById('rec-chip').classList.contains('mine'));
  await script({ op: 'relay', json: { t: 'rec', peer: you, on: false } });
  await until(p, () => !window.QVApp.state().my_rec && document.getElementById('rec-chip').hidden);
  assert.deepEqual(errors, []);
});

// The DAW's sound through the real core: the host's plug-in is the test kit's stand-in (a
// relay link that sends a tone; on this computer, reports over the application link). The
// status line, the DAW card, the empty stage, the people list and the delay pill must say
// the same: nothing while no DAW was ever linked, that it flows while it does, and that it
// stopped once it has.
test('the DAW sound as the status line, the DAW card, the stage and the people list tell it', async () => {
  const { p, errors } = first;
  // Everything the user reads about the DAW sound at once. The tone comes over the relay
  // as a real stream does, so on a busy machine it may falter before it stops, and a
  // frame still on its way may arrive after it stopped: each state below is waited for
  // as a whole, never read half-changed.
  const settle = (want) => until(p, (w) => {
    const got = {
      status: document.getElementById('s-status').textContent.replace(/\s+/g, ' '),
      warns: document.querySelectorAll('#s-status .warn-part').length,
      chip: document.getElementById('daw-chip').hidden ? null : document.getElementById('daw-chip').textContent,
      line: document.getElementById('daw-line').textContent,
      stage: document.getElementById('empty-desc').textContent.includes('DAW audio is playing'),
      pill: !document.getElementById('delay-pill').hidden,
      sending: [...document.querySelectorAll('#people-list .p-sub')].some((e) => /Sending DAW master/.test(e.textContent)),
    };
    return Object.keys(w).every((k) => JSON.stringify(got[k]) === JSON.stringify(w[k]));
  }, want);

  // The lobby's card about this computer: named so, and no plug-in installed.
  await p.click('#s-back');
  await until(p, () => document.body.dataset.view === 'lobby' && !document.getElementById('tm-plugin').hidden);
  assert.equal(await p.getAttribute('#this-mac', 'aria-label'), 'This computer');
  assert.equal(await text(p, '#tm-plugin'), 'Plugin not installed');
  assert.equal(await p.getAttribute('#tm-plugin', 'class'), 'tm-line warn');
  await p.click('#lb-cards [data-card="join"][aria-label="Return to Panels"]');
  await until(p, () => document.body.dataset.view === 'session');

  // Bo hosts without sharing a screen, and no DAW is linked anywhere: no warning, no stream.
  const waiting = "When the host's Quorvel plugin sends the DAW master, it plays here.";
  await script({ op: 'relay', json: { t: 'host', peer: member, name: 'Bo' } });
  await script({ op: 'roster', member: { host: true } });
  await settle({ status: 'Bo is hosting', warns: 0, chip: 'No DAW audio yet', line: waiting, stage: false, pill: false, sending: false });

  // Bo's plug-in sends: it plays here, and every part says so ("Playing" is said by the line).
  await script({ op: 'daw_send', on: true });
  await settle({ status: 'Bo is hosting', warns: 0, chip: null, line: "Bo's DAW master", stage: true, pill: true, sending: true });
  assert.doesNotMatch(await text(p, '#delay-pill'), /^Delay 0\.0 s$/);
  await shot(p, 'panels-daw-flows.png', '#v-session');

  // It stops: the one warning, and nothing claims it plays.
  await script({ op: 'daw_send', on: false });
  await settle({ status: 'Bo is hosting DAW not sending', warns: 1, chip: 'Buffering', line: waiting, stage: false, pill: false, sending: false });

  // The user hosts, with no plug-in open: the card asks for it, the status line stays calm.
  await script({ op: 'relay', json: { t: 'host', peer: you, name: 'Ada' } });
  await script({ op: 'roster', me: { host: true } });
  await settle({
    status: 'You are hosting', warns: 0, chip: 'Not sending', sending: false,
    line: "Your DAW audio isn't going out yet: put the Quorvel plugin on your master track and set it to Send.",
  });

  // The plug-in on this computer sends.
  await script({ op: 'plugin', on: true, client: { daw: 'Ardour', mode: 'send', ver: '1.4.0' } });
  await script({ op: 'daw_send', on: true });
  await settle({ status: 'You are hosting', warns: 0, chip: null, line: 'You are sending DAW master', sending: true });
  assert.equal(await text(p, '#daw-plugin'), 'Plugin: connected in Ardour (Send)');

  // Meanwhile the lobby's card names the installed plug-in and the DAW that has it loaded.
  writeFileSync(path.join(shell.home, 'data', 'com.quorvel.session', 'plugin-version.txt'), '1.4.0\n');
  await p.click('#s-back');
  await until(p, () => document.body.dataset.view === 'lobby' && document.getElementById('tm-plugin').textContent === 'Plugin 1.4.0 - loaded in Ardour');
  assert.equal(await p.getAttribute('#tm-plugin', 'class'), 'tm-line good');
  await shot(p, 'panels-this-computer.png', '#this-mac');
  await p.click('#lb-cards [data-card="join"][aria-label="Return to Panels"]');
  await until(p, () => document.body.dataset.view === 'session');

  // The plug-in stops reporting: after a while it counts as gone, and the warning shows.
  await script({ op: 'plugin', on: false });
  await script({ op: 'daw_send', on: false });
  await settle({ status: 'You are hosting DAW not sending', warns: 1, chip: 'Not sending', sending: false });

  // Nobody hosts again.
  await script({ op: 'relay', json: { t: 'host', peer: 0, name: '' } });
  await script({ op: 'roster' });
  await until(p, () => document.getElementById('s-status').textContent === 'Nobody is hosting');
  assert.deepEqual(errors, []);
});

test('the host\'s DAW transport over the shared picture, and the small window', async () => {
  const { p, errors } = first;
  await script({ op: 'host' });
  await script({ op: 'screen', frames: 3 });
  await until(p, () => !document.getElementById('pic').hidden);
  await script({ op: 'relay', json: { t: 'transport', bpm: 120, ppq: 8, playing: false, loop: true, num: 4, den: 4 } });
  await until(p, () => !document.getElementById('transport').hidden);
  assert.deepEqual([await text(p, '#tp-pos'), await text(p, '#tp-bpm'), await text(p, '#tp-sig'), await text(p, '#tp-word')], ['3.1', '120.0 BPM', '4/4', 'Stopped']);
  assert.ok(!(await hidden(p, '#tp-loop')));
  assert.equal(await p.getAttribute('#transport', 'aria-label'), "Host's DAW stopped at bar 3 beat 1, 120 BPM, loop on");
  assert.deepEqual(await p.evaluate(() => window.QVRec.transport()), { bar: 3, beat: 1, tag: '3.1', fresh: true });
  // Playing in 6/8: three beats a bar, the position runs on.
  await script({ op: 'relay', json: { t: 'transport', bpm: 90, ppq: 3, playing: true, loop: false, num: 6, den: 8 } });
  await until(p, () => document.getElementById('tp-word').textContent === 'Playing' && document.getElementById('transport').classList.contains('playing'));
  assert.match(await text(p, '#tp-pos'), /^\d+\.[1-3]$/);
  assert.equal(await text(p, '#tp-sig'), '6/8');
  await shot(p, 'panels-transport.png', '#transport');

  // The small window leaves full screen first; the same switch twice does nothing more.
  // Its words are looked for among all the polite announcements made from here on: other
  // cues (someone joining or leaving) may take the region's place at any moment after.
  await politeLog(p);
  await p.evaluate(() => document.getElementById('vb-full').click());
  await until(p, () => document.getElementById('v-session').classList.contains('full'));
  const from = reports.length;
  await p.evaluate(() => document.getElementById('more-mini').click());
  await until(p, () => document.getElementById('v-session').classList.contains('mini'));
  assert.ok(!(await p.evaluate(() => document.getElementById('v-session').classList.contains('full'))));
  assert.deepEqual((await called('set_mini', from)).args, { on: true });
  assert.equal(await text(p, '#mini-title'), 'Panels');
  assert.ok(await p.isVisible('#mini-back'));
  await until(p, (t) => window.__polite.includes(t), 'Small window on top. Back to full window with the button or Esc.');
  await p.evaluate(() => window.QVRec.setMini(true));
  await shot(p, 'panels-mini.png', '#mini-back');
  await p.keyboard.press('Escape');
  await until(p, () => !document.getElementById('v-session').classList.contains('mini'));
  // The page leaves the small window before the host has reported the call.
  await reported(() => calls('set_mini', from).length >= 2, 'the second set_mini', from);
  assert.deepEqual(calls('set_mini', from).map((c) => c.args.on), [true, false]);
  assert.ok(await hidden(p, '#mini-back'));
  // The view bar switches it too, and its button brings the full window back.
  await p.evaluate(() => document.getElementById('vb-mini').click());
  await until(p, () => document.getElementById('v-session').classList.contains('mini'));
  await p.click('#mini-back');
  await until(p, () => !document.getElementById('v-session').classList.contains('mini'));
  await reported(() => calls('set_mini', from).length >= 4, 'the fourth set_mini', from);
  assert.deepEqual(calls('set_mini', from).map((c) => c.args.on), [true, false, true, false]);
  assert.deepEqual(errors, []);
});

test('the DAW audio card and shared sounds, for a listener and for the owner who hosts', async () => {
  await script({ op: 'end' });
  await until(first.p, () => document.body.dataset.view === 'lobby');
  await first.context.close();
  await script({ op: 'still_joined' });
  const { p, context, errors } = await open('main', countSettled);
  await until(p, () => document.body.dataset.ready === '1' && document.body.dataset.view === 'session');
  const peers = [{ peer: 1, uid: 1, name: 'Ada', role: 'listener', me: true, muted: true, talk: false },
    { peer: 2, uid: 2, name: 'Bo', role: 'musician', host: true, muted: false, talk: true }];
  const sound = (over) => JSON.stringify({ peer: 2, name: 'Bo', label: 'Synth', volume: 1, muted: false, level: 0.25, playing: true, ...over });
  const listener = (over) => ({ status: 'live', stop_reason: '', me: 1, host: 2, host_name: 'Bo', my_role: 'listener', can_talk: false,
    peers, sound_policy: 'musicians', playing: 'DAW master (Opus lossless)', daw_note: '',
    daw: JSON.stringify({ host_uid: 2, host_name: 'Bo', enabled: true, volume: 0.8, plugin_playing: false, view: { playing: true, buffer_ms: 120 } }),
    sounds: [sound()], ...over });
  // The ended session's core may publish its own state while it answers a command; once
  // the answer is in, the test's state is handed over again and awaited by its mark.
  let marks = 0, shown = null;
  const put = async (st) => {
    shown = { ...st, mark: ++marks };
    await script({ op: 'emit', name: 'state', payload: shown });
    await until(p, (m) => window.QVApp.state() && window.QVApp.state().mark === m, marks);
  };
  const answered = async (cmd, n) => {
    await until(p, ([c, k]) => (window.__settled[c] || 0) >= k, [cmd, n]);
    await put(shown);
  };
  await put(listener());
  await until(p, () => document.getElementById('daw-line').textContent === "Bo's DAW master");
  assert.equal(await p.getAttribute('#daw-line', 'title'), 'Plays in the app');
  assert.ok(await hidden(p, '#daw-chip'));  // "Playing" is said by the line
  assert.equal(await text(p, '#daw-format'), 'Opus 48 kHz');
  assert.equal(await p.inputValue('#daw-vol'), '80');
  // A listener under "musicians" may not share, but sees and sets Bo's sound; no Stop for them.
  assert.ok(await hidden(p, '#snd-btn'));
  assert.ok(!(await hidden(p, '#snd-card')));
  assert.equal(await text(p, '#snd-rows .snd-who'), "Bo's Synth");
  assert.equal(await p.locator('#snd-rows [data-snd-stop]').count(), 0);
  // Nor may they talk: the hand button asks.
  assert.ok(!(await hidden(p, '#btn-hand')));
  assert.equal(await p.getAttribute('#btn-hand', 'aria-label'), 'Hand');
  await shot(p, 'panels-daw-listener.png', '#daw-card');

  let from = reports.length;
  await p.click('#btn-hand');
  assert.deepEqual((await called('raise_hand', from)).args, { up: true });
  await answered('raise_hand', 1);
  await p.click("[aria-label=\"Mute Bo's Synth\"]");
  assert.deepEqual((await called('sound_volume', from)).args, { peer: 2, volume: 1, muted: true });
  await answered('sound_volume', 1);
  from = reports.length;
  await p.fill('[data-snd-vol="2"]', '150');
  assert.deepEqual((await called('sound_volume', from)).args, { peer: 2, volume: 1.5, muted: false });
  await answered('sound_volume', 2);
  await p.fill('#daw-vol', '150');
  assert.deepEqual((await called('settings_set', from, (a) => a.settings && 'daw_volume' in a.settings)).args, { settings: { daw_volume: 1.5 } });
  // The core's next state carries the new volume (until it comes, the page shows the last one).
  await put({ ...shown, daw: JSON.stringify({ ...JSON.parse(shown.daw), volume: 1.5 }) });
  assert.equal(await text(p, '#daw-vol-n'), '150');
  await p.click('#daw-mute');
  assert.deepEqual((await called('settings_set', from, (a) => a.settings && 'daw_audio' in a.settings)).args, { settings: { daw_audio: false } });
  await answered('settings_set', 2);

  // While a sound's slider is held, a new level moves only its meter; the slider stays put.
  await p.evaluate(() => { window.__slider = document.querySelector('[data-snd-vol="2"]'); window.__slider.value = '150'; });
  await p.dispatchEvent('[data-snd-vol="2"]', 'pointerdown');
  await put(listener({ sounds: [sound({ level: 0.5, volume: 0.4 })] }));
  await until(p, () => document.querySelector('[data-meter="2"]').style.width === '70%');
  assert.ok(await p.evaluate(() => window.__slider === document.querySelector('[data-snd-vol="2"]') && window.__slider.value === '150'));
  await p.evaluate(() => document.dispatchEvent(new PointerEvent('pointerup')));
  await put(listener({ sounds: [sound({ level: 0.5, volume: 0.4 })] }));
  await until(p, () => document.querySelector('[data-snd-vol="2"]').value === '40');

  // The plug-in plays the session here: the DAW slider is off.
  await put(listener({ daw: JSON.stringify({ host_uid: 2, host_name: 'Bo', enabled: true, volume: 1, plugin_playing: true, view: {} }) }));
  await until(p, () => document.getElementById('daw-chip').textContent === 'In your plugin' && document.getElementById('daw-vol').disabled);

  // The owner hosts without sending: the warnings, the Stop buttons and who may share.
  const owner = { ...listener(), my_role: 'owner', can_talk: true, i_am_host: true, host: 1, host_name: 'Ada',
    peers: [{ ...peers[0], role: 'owner', talk: true, host: true }, { ...peers[1], host: false }], playing: '',
    daw: JSON.stringify({ host_uid: 1, host_name: 'Ada', enabled: true, volume: 1, view: {} }) };
  await put(owner);
  await until(p, () => document.getElementById('daw-chip').textContent === 'Not sending');
  assert.equal(await text(p, '#daw-line'), "Your DAW audio isn't going out yet: put the Quorvel plugin on your master track and set it to Send.");
  assert.equal(await text(p, '#daw-plugin'), 'Plugin: not open in a DAW on this computer yet');
  assert.ok(await p.evaluate(() => document.getElementById('daw-plugin').classList.contains('note')));
  assert.ok(await hidden(p, '#btn-hand'));
  assert.equal(await text(p, '#snd-btn'), 'Share app audio');
  assert.equal(await p.inputValue('#snd-policy'), 'musicians');
  await shot(p, 'panels-daw-host.png', '#snd-card');
  from = reports.length;
  await p.click("[aria-label=\"Stop Bo's Synth\"]");
  assert.deepEqual((await called('sound_stop_peer', from)).args, { peer: 2 });
  await answered('sound_stop_peer', 1);
  await p.selectOption('#snd-policy', 'everyone');
  assert.deepEqual((await called('sound_policy', from)).args, { who: 'everyone' });
  await answered('sound_policy', 1);

  // The share dialog: the machine's apps (or its error), then the whole computer.
  await p.click('#snd-btn');
  await until(p, () => !document.getElementById('dlg-sound').hidden);
  await called('sound_apps', from);
  await until(p, () => !document.getElementById('snd-err').hidden || [...document.getElementById('snd-app').options].some((o) => o.value === 'computer'));
  if (await hidden(p, '#snd-err')) {
    assert.equal(await p.evaluate(() => [...document.getElementById('snd-app').options].pop().textContent), 'Whole computer');
    await p.selectOption('#snd-app', 'computer');
    await until(p, () => document.getElementById('snd-l1-label').textContent === 'Computer sound level' && !document.getElementById('snd-ex-row').hidden);
    await p.click('#snd-add2');
    await until(p, () => !document.getElementById('snd-two').hidden && document.activeElement.id === 'snd-app2');
    await p.click('#snd-go');
    const spec = (await called('sound_start', from)).args.spec;
    assert.deepEqual({ mode: spec.mode, app: spec.app, app2: spec.app2, level1: spec.level1, exclude: spec.exclude }, { mode: 'computer', app: '', app2: '', level1: 1, exclude: [] });
    // Not in a session any more: the core's words stay in the dialog.
    await until(p, () => !document.getElementById('snd-err').hidden && document.getElementById('snd-err').textContent.length > 0);
    assert.ok(!(await hidden(p, '#dlg-sound')));
  }
  await shot(p, 'panels-sound-dialog.png', '#dlg-sound .dialog');
  await p.click('#snd-cancel');
  assert.deepEqual(errors, []);
  await context.close();
});
