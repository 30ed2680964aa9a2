// Browser test of the lobby's new-session dialog (a session now and one scheduled ahead),
// the invite dialog that follows it, and in a session: an upload in slices that resumes
// after its connection dropped, the message chime, and the translation panel with its
// consent dialog, subtitles and the people list's parts. Runs against the real core in
// the test kit's browser shell (qv-webshell-host) with its service and relay. Waits are
// for states (with a safety cap), never for time; screenshots are kept under the build
// folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startShell } from './shellkit.mjs';

let downloads;
const shell = startShell({
  prefix: 'qv-web-dialogs-',
  env: (home) => {
    downloads = path.join(home, 'Downloads');
    mkdirSync(downloads);
    return { XDG_DOWNLOAD_DIR: downloads };
  },
});
const { reports, reported, script, service, emit, called, calls, until, shot, texts } = shell;

// A zone without summer time, with an underscore in its name.
const ZONE = 'America/Buenos_Aires';
const ZONE_OFFSET = '-03:00';

const toastShown = (p, title, body) => until(p, ([t, b]) => [...document.querySelectorAll('.toast')].some((el) => {
  const tt = el.querySelector('.t-title'), bb = el.querySelector('.t-body');
  return tt && tt.textContent === t && (b === null || (bb && bb.textContent === b));
}), [title, body]);
// A local date and time input value some milliseconds from now, in the page's zone.
const localValue = (p, aheadMs) => p.evaluate((o) => {
  const d = new Date(Date.now() + o);
  const z = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${z(d.getMonth() + 1)}-${z(d.getDate())}T${z(d.getHours())}:${z(d.getMinutes())}`;
}, aheadMs);

const JAM = 'jam-session-0000000001';
const ODD = '<img src=x onerror=window.__pwned=1>';
const BEA = { uid: 21, name: 'Bea', handle: 'bea' };
const MSG_TONE = 1174.66;  // the first note of the message chime
let page;

test('a session now, a scheduled session and the invite dialog after each', async () => {
  await service('add_user', { uid: 7, handle: 'bob', name: 'Bob' });
  await service('add_user', { uid: 9, handle: 'dee', name: 'Dee', blocked: true, message: 'Dee takes invites from contacts only' });
  await service('add_user', { uid: 12, handle: 'hal', name: 'Hal' });
  await service('add_contact', { uid: 12, handle: 'hal', name: 'Hal', invites: 'anyone' });
  await script({ op: 'add_session', session: { sid: JAM, title: 'Jam', role: 'owner', owner: { uid: 1, name: 'Ada', handle: 'ada' },
    members: 1, live: false, status: 'open' } });

  page = await shell.openPage('main', {
    timezoneId: ZONE,
    // Every oscillator started, by frequency: the chimes are synthesised. The audio
    // contexts' resumes and suspends, in order, with the tones started before each.
    setup: (context) => context.addInitScript(() => {
      window.__tones = [];
      window.__audio = [];
      window.__contexts = [];
      const start = OscillatorNode.prototype.start;
      OscillatorNode.prototype.start = function (...a) { window.__tones.push(this.frequency.value); return start.apply(this, a); };
      for (const op of ['resume', 'suspend']) {
        const f = AudioContext.prototype[op];
        AudioContext.prototype[op] = function (...a) { window.__audio.push([op, window.__tones.length]); return f.apply(this, a); };
      }
      const Made = window.AudioContext;
      window.AudioContext = class extends Made {
        constructor(...a) { super(...a); window.__contexts.push(this); }
      };
    }),
  });
  const { p, context, errors } = page;
  await shell.signIn(p);

  // Start now: the name is required; Enter in it presses the main button.
  await p.click('#lb-new');
  await until(p, () => !document.getElementById('dlg-new').hidden && document.activeElement.id === 'new-title');
  assert.equal(await p.textContent('#new-create'), 'Create');
  assert.equal(await p.textContent('#new-hint'), 'You are the owner. Next you invite your contacts or anyone by handle.');
  assert.equal(await p.getAttribute('#new-title', 'placeholder'), 'Night drive - vocal edit');
  assert.equal(await p.isHidden('#new-sched'), true);
  let from = reports.length;
  await p.fill('#new-title', '   ');
  await p.press('#new-title', 'Enter');
  await until(p, () => document.getElementById('new-err').textContent === 'Give the session a name.' && document.activeElement.id === 'new-title');
  assert.equal(calls('session_create', from).length, 0);
  await p.fill('#new-title', `Quick ${ODD}`);
  await p.press('#new-title', 'Enter');
  assert.deepEqual((await called('session_create', from)).args, { title: `Quick ${ODD}` });
  await toastShown(p, `Quick ${ODD} is ready`, 'Invite people now, or join and invite from inside.');
  await until(p, () => !document.getElementById('dlg-invite').hidden);
  assert.equal(await p.isHidden('#dlg-new'), true);
  assert.equal(await p.textContent('#dlg-invite-h'), `Invite to Quick ${ODD}`);
  assert.equal(await p.isDisabled('#inv-role option[value="cohost"]'), false);

  // The invite dialog: "@" is dropped, a text with a space is no handle, a contact found
  // by the search shows once (under Contacts).
  from = reports.length;
  await p.fill('#inv-q', 'a b');
  await until(p, () => /^Nobody matches "a b"\. A handle has letters, digits, dots, hyphens or underscores\.$/.test(document.getElementById('inv-list').textContent.trim()));
  await p.fill('#inv-q', '@bo');
  await until(p, () => document.querySelector('#inv-list [data-section="search"] [data-inv-pick="bob"]'));
  assert.ok(calls('handles_search', from).some((m) => m.args.q === 'bo'));
  assert.ok(!calls('handles_search', from).some((m) => m.args.q.startsWith('@')));
  await p.click('#inv-list [data-inv-pick="bob"]');
  await p.fill('#inv-q', 'dee');
  await until(p, () => document.querySelector('#inv-list [data-inv-pick="dee"]'));
  await p.click('#inv-list [data-inv-pick="dee"]');
  await p.fill('#inv-q', 'hal');
  await until(p, () => document.querySelector('#inv-list [data-inv-pick="hal"]') && !document.querySelector('#inv-list .spinner'));
  assert.equal(await p.locator('#inv-list [data-inv-pick="hal"]').count(), 1);
  assert.equal(await p.getAttribute('#inv-list [data-inv-pick="hal"]', 'aria-label'), 'Invite: Hal');
  assert.equal(await p.locator('#inv-list [data-section="contacts"] [data-inv-pick="hal"]').count(), 1);
  await p.click('#inv-list [data-inv-pick="hal"]');
  assert.equal(await p.getAttribute('#inv-list [data-inv-pick="hal"]', 'aria-label'), 'Selected: Hal');
  assert.equal(await p.textContent('#inv-send'), 'Send 3 invites');
  await p.selectOption('#inv-role', 'listener');

  // Three invites where the second is blocked: the first goes, the third stays selected.
  from = reports.length;
  await p.click('#inv-send');
  await until(p, () => !document.getElementById('inv-blocked').hidden);
  const sid = calls('session_invite', from)[0].args.sid;
  assert.match(sid, /^.+$/);
  assert.notEqual(sid, JAM);
  assert.deepEqual(calls('session_invite', from).map((m) => m.args), [
    { sid, handle: 'bob', role: 'listener' }, { sid, handle: 'dee', role: 'listener' }]);
  assert.equal(await p.textContent('#inv-blocked-text'), 'Dee takes invites from contacts only');
  assert.equal(await p.textContent('#inv-status'), '1 invite sent.');
  assert.equal(await p.textContent('#inv-send'), 'Send 1 invite');
  assert.deepEqual(await texts(p, '#inv-sent li'), ['@bob invited Withdraw']);
  from = reports.length;
  await p.click('#inv-req');
  assert.deepEqual((await called('contact_request', from)).args, { handle: 'dee' });
  await until(p, () => document.getElementById('inv-blocked-text').textContent === 'Contact request sent to @dee. Invite them once they accept.');
  await shot(p, 'dialogs-invite.png', '#dlg-invite .dialog');
  await p.click('#inv-close');

  // Scheduled: Right arrow moves to "Schedule"; the start is preset to a full hour 1 to
  // 2 hours ahead and refused outside now to 90 days ahead.
  await p.click('#lb-new');
  await until(p, () => !document.getElementById('dlg-new').hidden && document.activeElement.id === 'new-title');
  assert.equal(await p.inputValue('#new-title'), '');
  assert.equal(await p.textContent('#new-err'), '');
  await p.focus('#new-when [data-when="now"]');
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.activeElement.dataset.when === 'schedule' && !document.getElementById('new-sched').hidden);
  assert.equal(await p.getAttribute('#new-when [data-when="schedule"]', 'aria-checked'), 'true');
  assert.equal(await p.textContent('#new-create'), 'Schedule');
  assert.equal(await p.textContent('#new-hint'), 'Everyone in it gets a reminder 10 minutes before. People can join from 10 minutes before the start.');
  assert.equal(await p.textContent('#new-at-l'), 'Starts (America/Buenos Aires)');
  assert.equal(await p.inputValue('#new-len'), '120');
  const preset = await p.evaluate(() => {
    const v = document.getElementById('new-at').value;
    const [d, t] = v.split('T');
    const [y, mo, da] = d.split('-').map(Number);
    const [h, mi] = t.split(':').map(Number);
    return { ahead: new Date(y, mo - 1, da, h, mi).getTime() - Date.now(), minute: mi };
  });
  assert.equal(preset.minute, 0);
  assert.ok(preset.ahead > 3600000 && preset.ahead <= 7200000, `preset ${preset.ahead} ms ahead`);
  await p.keyboard.press('ArrowLeft');
  await until(p, () => document.activeElement.dataset.when === 'now' && document.getElementById('new-sched').hidden);
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.activeElement.dataset.when === 'schedule');

  await p.fill('#new-title', 'Late <i>set</i>');
  from = reports.length;
  const refusals = [
    [await localValue(p, 0), 'Pick a time in the future.'],
    [await localValue(p, 91 * 86400000), 'Sessions can be scheduled up to 90 days ahead.'],
    ['', 'Pick the date and time it starts.'],
  ];
  for (const [value, words] of refusals) {
    await p.fill('#new-at', value);
    await p.click('#new-create');
    await until(p, (w) => document.getElementById('new-err').textContent === w && document.activeElement.id === 'new-at', words);
  }
  assert.equal(calls('session_create', from).length, 0);

  const tomorrow = (await localValue(p, 86400000)).slice(0, 10);
  await p.fill('#new-at', `${tomorrow}T20:00`);
  await p.selectOption('#new-len', '90');
  await shot(p, 'dialogs-schedule.png', '#dlg-new .dialog');
  await p.click('#new-create');
  assert.deepEqual((await called('session_create', from)).args,
    { title: 'Late <i>set</i>', startsAt: `${tomorrow}T20:00:00${ZONE_OFFSET}`, durationMin: 90 });
  await toastShown(p, 'Late <i>set</i> is scheduled', 'Tomorrow at 20:00 - invite people now; they get a reminder 10 minutes before.');
  await until(p, () => !document.getElementById('dlg-invite').hidden && document.getElementById('dlg-invite-h').textContent === 'Invite to Late <i>set</i>');
  await p.click('#inv-close');

  // "Open end" sends no length.
  await p.click('#lb-new');
  await until(p, () => document.activeElement.id === 'new-title');
  await p.click('#new-when [data-when="schedule"]');
  await p.fill('#new-title', 'Open one');
  await p.fill('#new-at', `${tomorrow}T21:30`);
  await p.selectOption('#new-len', '');
  from = reports.length;
  await p.click('#new-create');
  assert.deepEqual((await called('session_create', from)).args, { title: 'Open one', startsAt: `${tomorrow}T21:30:00${ZONE_OFFSET}` });
  await until(p, () => !document.getElementById('dlg-invite').hidden && document.getElementById('dlg-invite-h').textContent === 'Invite to Open one');
  await p.click('#inv-close');

  // The lobby lists the scheduled ones as upcoming.
  await p.click('.nav-item[data-nav="upcoming"]');
  await until(p, () => /Late <i>set<\/i>/.test(document.getElementById('lb-up-rows').textContent) && /Open one/.test(document.getElementById('lb-up-rows').textContent));
  await shot(p, 'dialogs-upcoming.png', '#lb-upcoming');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

test('an upload whose connection drops resumes; the message chime plays once per alert', async () => {
  const { p, errors } = page;
  await p.click('.nav-item[data-nav="inbox"]');
  const joined = reports.length;
  await p.click('#lb-cards [data-card="join"][aria-label="Join Jam"]');
  await until(p, () => document.body.dataset.view === 'session');
  await called('chat_list', joined, (a) => a.sid === JAM);
  await until(p, () => /No messages yet/.test(document.getElementById('chat-list').textContent));

  // The service keeps the first slice but its answer is cut off: the slice is sent again
  // at the same place, the service answers with what it has, and the rest follows.
  const bytes = Buffer.alloc(9 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 151 + 7) & 0xff;
  await service('cut_chunk_answers', { n: 1 });
  await p.evaluate(() => {
    const el = document.getElementById('chat-list');
    new MutationObserver(() => { if (/Sending · .* · reconnecting/.test(el.textContent)) window.__reconnecting = true; })
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  let from = reports.length;
  await p.setInputFiles('#chat-file', { name: 'resumed.wav', mimeType: 'audio/wav', buffer: bytes });
  // Step by step, each step's wait capped on its own: hashing and the first slice (its
  // answer cut off), the slice sent again after the back-off (the service says it has it
  // and where to go on), and the last slice. On a loaded machine with the sanitizers the
  // whole is well over the cap of one wait, yet no step stalls.
  await until(p, () => window.__reconnecting === true);
  const firstSlice = reports.indexOf(await called('chat_upload_chunk', from));
  await called('chat_upload_chunk', firstSlice + 1);
  await until(p, () => /Sending · 8\.0 of 9\.0 MB/.test(document.getElementById('chat-list').textContent) || !!document.querySelector('#chat-list [data-file]'));
  await until(p, () => document.querySelector('#chat-list [data-file]'));
  assert.equal(await p.evaluate(() => window.__reconnecting), true);
  assert.equal(calls('chat_hash', from).length, 2);
  assert.equal(calls('chat_upload_start', from).length, 1);
  assert.equal(calls('chat_upload_chunk', from).length, 3);
  // What the service holds is the file, once: downloaded and compared.
  await p.click('#chat-list [data-dl="ask"]');
  await until(p, () => /Saved to Downloads/.test(document.getElementById('chat-list').textContent));
  assert.ok(readFileSync(path.join(downloads, 'resumed.wav')).equals(bytes));
  await shot(p, 'dialogs-upload.png', '#grp-chat');

  // No chime while the chat is in front.
  const chimes = () => p.evaluate((f) => window.__tones.filter((x) => Math.abs(x - f) < 0.01).length, MSG_TONE);
  await service('chat_messages', { sid: JAM, texts: ['seen right here'], author: BEA });
  await until(p, () => /seen right here/.test(document.getElementById('chat-list').textContent));
  assert.equal(await chimes(), 0);

  // From the lobby (the session keeps running): one message, one chime; a burst of five
  // read by one poll, one more.
  await p.click('#s-back');
  await until(p, () => document.body.dataset.view === 'lobby');
  await service('chat_messages', { sid: JAM, texts: ['one from Bea'], author: BEA });
  await until(p, (f) => window.__tones.filter((x) => Math.abs(x - f) < 0.01).length === 1, MSG_TONE);
  // Between chimes the page's one audio context rests (a running one streams silence): the
  // page has suspended it after the chime (a context whose resume is still under way on a
  // loaded machine reads "suspended" too).
  const resting = () => window.__contexts.length === 1 && window.__contexts[0].state === 'suspended' &&
    window.__audio.length > 0 && window.__audio[window.__audio.length - 1][0] === 'suspend';
  await until(p, resting);
  const rested = await p.evaluate(() => window.__audio.length);
  const tonesBefore = await p.evaluate(() => window.__tones.length);
  await service('chat_messages', { sid: JAM, texts: ['1', '2', '3', '4', '5'], author: BEA });
  await until(p, (f) => window.__tones.filter((x) => Math.abs(x - f) < 0.01).length === 2, MSG_TONE);
  // The next chime woke it before its tones started, and it rests again after them.
  const woke = await p.evaluate((n) => window.__audio.slice(n), rested);
  assert.ok(woke.length >= 1, 'no resume for the second chime');
  assert.equal(woke[0][0], 'resume');
  assert.equal(woke[0][1], tonesBefore);
  await until(p, resting);
  // Two more polls bring nothing new and no chime.
  from = reports.length;
  await called('chat_list', from);
  await called('chat_list', reports.length);
  assert.equal(await chimes(), 2);
  assert.deepEqual(errors, []);
});

test('the translation panel, its consent dialog, subtitles and the people list', async () => {
  const { p, errors, context } = page;
  await p.click('#lb-cards [data-card="join"][aria-label="Return to Jam"]');
  await until(p, () => document.body.dataset.view === 'session');
  await script({ op: 'member', name: 'Bea' });
  const { peer } = reports.findLast((m) => m.member).member;
  await until(p, () => [...document.querySelectorAll('#people-list .p-name')].map((e) => e.textContent).includes('Bea'));
  assert.equal(await p.locator('#people-list .tr-mute').count(), 0);

  // Opening loads the state record; this build has no language pack.
  let from = reports.length;
  await p.click('#btn-tr');
  await called('translate_get', from);
  await until(p, () => !document.getElementById('tr-pop').hidden && /Translate voices to/.test(document.getElementById('tr-body').textContent));
  assert.equal(await p.getAttribute('#btn-tr', 'aria-expanded'), 'true');
  assert.equal(await p.textContent('#tr-pack'), 'Language packs are not available in this build yet.');
  assert.equal(await p.locator('#tr-body [data-tr-pack]').count(), 0);
  assert.equal(await p.getAttribute('#tr-body [data-tr-mode="off"]', 'aria-checked'), 'true');

  // "Subtitles" first asks how the user's own words go; the scrim changes nothing.
  from = reports.length;
  await p.click('#tr-body [data-tr-mode="subtitles"]');
  await until(p, () => !document.getElementById('dlg-tr-consent').hidden && document.activeElement.id === 'tr-consent-server');
  await shot(p, 'translate-consent.png', '#dlg-tr-consent .dialog');
  await p.mouse.click(8, 8);
  await until(p, () => document.getElementById('dlg-tr-consent').hidden);
  assert.equal(calls('translate_set', from).length, 0);
  await p.click('#tr-body [data-tr-mode="subtitles"]');
  await until(p, () => !document.getElementById('dlg-tr-consent').hidden);
  await p.click('#tr-consent-device');
  assert.deepEqual((await called('translate_set', from)).args, { patch: { quality: 'device', mode: 'subtitles' } });
  await until(p, () => document.querySelector('#tr-body [data-tr-mode="subtitles"][aria-checked="true"]'));
  assert.equal(await p.isDisabled('#tr-server'), true);

  // A quality always clears the per-session server choice.
  from = reports.length;
  await p.click('#tr-body [data-tr-quality="server"]');
  assert.deepEqual((await called('translate_set', from)).args, { patch: { quality: 'server', session_server: null } });
  await until(p, () => !document.getElementById('tr-server').disabled && document.getElementById('tr-server').checked);
  assert.match(await p.textContent('#tr-body'), /Waiting for the translation server\.\.\./);

  // With a quality chosen a mode goes straight through; without a pack the user hears of it.
  from = reports.length;
  await p.click('#tr-body [data-tr-mode="voice"]');
  assert.deepEqual((await called('translate_set', from)).args, { patch: { mode: 'voice' } });
  await toastShown(p, 'Translation needs the language pack', 'Download it once in this panel (about 1.7 GB).');
  await until(p, () => /The person's own voice gets quieter under the translation\./.test(document.getElementById('tr-body').textContent));
  assert.equal(await p.isHidden('#dlg-tr-consent'), true);

  // Pack events: "done" says so and reloads the record once; an error says what failed.
  from = reports.length;
  await emit('tr_pack', { done: true });
  await toastShown(p, 'Translation is ready', 'English and Russian are installed on this computer.');
  await called('translate_get', from);
  await emit('tr_pack', { error: 'The disk is full.' });
  await toastShown(p, 'Language pack', 'The disk is full.');

  // The status: the server translates Bea; the engine's trouble shows in the panel.
  await emit('tr_status', { engine: 'pack_error', server_on: true, server_peers: [peer], capable_peers: [] });
  await until(p, () => /The language pack on this computer is damaged/.test(document.getElementById('tr-body').textContent));
  assert.match(await p.textContent('#tr-body'), /Your words \(text only, never audio\) go to the Quorvel translation server and are not kept\./);
  await until(p, () => document.querySelector('#people-list .tr-badge.srv') && document.querySelector('#people-list .tr-mute'));
  assert.equal(await p.getAttribute('#people-list .tr-badge', 'aria-label'), 'translation: Quorvel server');
  assert.equal(await p.getAttribute('#people-list .tr-mute', 'aria-label'), 'Don\'t translate Bea');

  // Subtitles: text only; the server's line replaces the device's, never the other way.
  await emit('tr_line', { peer, seq: 1, orig: '<b>привет</b>', orig_lang: 'ru', text: `${ODD} hello`, fin: false, via: 'device', check: true });
  await until(p, () => !document.getElementById('tr-subs').hidden && document.querySelectorAll('#tr-subs .tr-line').length === 1);
  assert.equal(await p.textContent('#tr-subs .tr-text'), `${ODD} hello`);
  assert.equal(await p.textContent('#tr-subs .tr-who'), 'Bea');
  assert.equal(await p.textContent('#tr-subs .tr-tags'), 'machine translation · check the original');
  assert.equal(await p.isVisible('#tr-subs .tr-orig'), true);  // "check" shows the original at once
  assert.equal(await p.textContent('#tr-subs .tr-orig-label'), 'Original (Russian)');
  await emit('tr_line', { peer, seq: 1, orig: 'привет', orig_lang: 'ru', text: 'hello there', fin: false, via: 'quorvel' });
  await until(p, () => document.querySelector('#tr-subs .tr-text').textContent === 'hello there');
  await emit('tr_line', { peer, seq: 1, orig: 'привет', orig_lang: 'ru', text: 'late device', fin: false, via: 'device' });
  await emit('tr_line', { peer, seq: 2, orig: 'как дела', orig_lang: 'ru', text: 'how is it going', fin: false, via: 'device' });
  await until(p, () => document.querySelectorAll('#tr-subs .tr-line').length === 2);
  assert.deepEqual(await texts(p, '#tr-subs .tr-text'), ['hello there', 'how is it going']);
  assert.equal(await p.isVisible('#tr-subs .tr-line[data-key$=":2"] .tr-orig'), false);
  await shot(p, 'translate-panel.png', '#tr-pop');
  // A click outside the panel closes it; a click on a line shows its original.
  await p.click('#s-title');
  await until(p, () => document.getElementById('tr-pop').hidden && document.getElementById('btn-tr').getAttribute('aria-expanded') === 'false');
  await p.click('#tr-subs .tr-line[data-key$=":2"]');
  await until(p, () => document.querySelector('#tr-subs .tr-line[data-key$=":2"]').getAttribute('aria-expanded') === 'true');
  assert.equal(await p.textContent('#tr-subs .tr-line[data-key$=":2"] .tr-orig-text'), 'как дела');
  await shot(p, 'translate-subtitles.png', '#tr-subs');

  // Muting Bea's translation from the people list.
  from = reports.length;
  await p.click('#people-list .tr-mute');
  assert.deepEqual((await called('translate_mute', from)).args, { peer, muted: true });
  await until(p, () => { const b = document.querySelector('#people-list .tr-mute'); return b && b.getAttribute('aria-pressed') === 'true' && b.textContent === 'Translate again'; });
  assert.equal(await p.getAttribute('#people-list .tr-mute', 'aria-label'), 'Translate Bea');
  await shot(p, 'translate-people.png', '#people-list');

  // Off: no subtitles, no mute buttons.
  await p.click('#btn-tr');
  await until(p, () => !document.getElementById('tr-pop').hidden && document.querySelector('#tr-body [data-tr-mode="off"]'));
  from = reports.length;
  await p.click('#tr-body [data-tr-mode="off"]');
  assert.deepEqual((await called('translate_set', from)).args, { patch: { mode: 'off' } });
  await until(p, () => document.getElementById('tr-subs').hidden && !document.querySelector('#people-list .tr-mute'));
  // The button closes the panel again.
  await p.click('#btn-tr');
  await until(p, () => document.getElementById('tr-pop').hidden && document.getElementById('btn-tr').getAttribute('aria-expanded') === 'false');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});
