// Browser tests of the built-in pages against the real core: the pages, the application's
// dispatcher, commands and App, carried by the test kit's browser shell
// (qv-webshell-host) against the test kit's service and relay, driven in Debian's
// Chromium with playwright-core. The test plays the service's approval, a second member
// (an engine session of its own that shares a screen through the real encoder loop) and
// the relay's room logic over the host's standard input, and reads back every command the
// pages called and what remote input reached that member's injector. One browser serves
// every test; the tests run in order over one signed-in user. Waits are for states (with
// a safety cap), never for time; a screenshot of each main state is kept under the build
// folder's artifacts/web.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { colours } from './png.mjs';
import { startShell, artifacts } from './shellkit.mjs';

const shell = startShell({ prefix: 'qv-web-' });
const { reports, reported, script, called, until } = shell;
// QV_WEB_DEBUG=1: the first page's picture and text when it is open.
after(async () => {
  if (process.env.QV_WEB_DEBUG && first && !first.p.isClosed()) {
    await first.p.screenshot({ path: path.join(artifacts, 'debug.png') });
    console.error(await first.p.evaluate(() => `${document.body.dataset.view} ${document.body.innerText.slice(0, 1500)}`));
  }
});
// Saves the page's picture and checks it is not blank, is the window's width and shows `key` (a selector).
async function shot(p, name, key) {
  const img = await shell.shot(p, name, key);
  assert.equal(img.width, 1280);
  return img;
}

// A fresh page of `window`, `init` run in it before its own scripts.
const open = (window, { init } = {}) =>
  shell.openPage(window, { setup: init && ((context) => context.addInitScript(init)) });

// Distinct colours of the shared picture as the page drew it.
const pictureColours = (p) => p.evaluate(() => {
  const src = document.getElementById('pic');
  const c = document.createElement('canvas');
  c.width = src.width;
  c.height = src.height;
  const g = c.getContext('2d');
  g.drawImage(src, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  const seen = new Set();
  for (let i = 0; i < d.length; i += 4 * 7) seen.add(((d[i] >> 5) << 6) | ((d[i + 1] >> 5) << 3) | (d[i + 2] >> 5));
  return seen.size;
});

const ODD = '<img src=x onerror=window.__pwned=1>';
let first;  // the first page, kept open while the session runs

test('sign in, the lobby, create and join, a second member, the shared screen and remote input', async () => {
  await script({ op: 'add_session', session: { sid: 'night-rehearsal-000001', title: 'Night <i>rehearsal</i>', role: 'owner', owner: { uid: 1, name: 'Ada', handle: 'ada' }, members: 1, live: false, status: 'open' } });

  first = await open('main');
  const { p, errors } = first;
  await until(p, () => document.body.dataset.view === 'signin');
  await shot(p, 'signin.png', '#si-go');
  assert.equal(await p.textContent('#si-go'), 'Sign in with Quorvel');

  // Pairing against the service: the code shows with its life until the service approves.
  await p.evaluate(() => {  // the validity line's first text, whenever it comes
    const el = document.getElementById('si-valid');
    new MutationObserver(() => { if (!window.__firstValid && el.textContent) window.__firstValid = el.textContent; })
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  const polls = reports.length;
  await p.click('#si-go');
  await called('signin_start', polls);
  await until(p, () => /^[A-Z0-9]{2,}(-[A-Z0-9]+)*$/.test(document.getElementById('si-user-code').textContent));
  assert.equal(await p.evaluate(() => window.__firstValid), 'Code valid for 1:30', `now: ${await p.textContent('#si-valid')} / ${await p.textContent('#si-user-code')}`);
  assert.match(await p.textContent('#si-help'), /shows the same code and .+, then press Connect there/);
  await called('signin_poll', polls);
  await reported((m) => typeof m.open === 'string', 'the approval page opened', polls);
  await script({ op: 'approve' });
  await until(p, () => document.body.dataset.view === 'lobby' && document.querySelectorAll('#lb-cards .scard').length === 1);
  assert.equal(await p.textContent('#lb-cards .s-title span'), 'Night <i>rehearsal</i>');
  assert.equal(await p.locator('#lb-cards i[data-bar]').count(), 26);
  await shot(p, 'lobby.png', '#lb-cards .scard');

  // A new session: created on the service (the invite dialog follows), then joined on the
  // relay from its card.
  const created = reports.length;
  await p.click('#lb-new');
  await p.fill('#new-title', 'Mix review');
  await p.click('#new-create');
  assert.deepEqual((await called('session_create', created)).args, { title: 'Mix review' });
  await until(p, () => !document.getElementById('dlg-invite').hidden && document.getElementById('dlg-invite-h').textContent === 'Invite to Mix review');
  await p.click('#inv-close');
  await p.click('#lb-cards [data-card="join"][aria-label="Join Mix review"]');
  const join = (await called('join', created)).args;
  assert.equal(join.title, 'Mix review');
  assert.match(join.sid, /^.+$/);
  assert.notEqual(join.sid, 'night-rehearsal-000001');
  await until(p, () => document.body.dataset.view === 'session');
  await until(p, () => document.getElementById('live-word').textContent === 'Live');

  // A second member whose name is markup: shown as text, never run.
  await script({ op: 'member', name: ODD });
  const { peer } = reports.findLast((m) => m.member).member;
  // The relay's own roster ("user N") may be drawn first; the accounts' names follow it.
  await until(p, (odd) => {
    const shown = [...document.querySelectorAll('#people-list .p-name')].map((e) => e.textContent);
    return shown.length === 2 && shown[1] === odd;
  }, ODD);
  const names = await p.$$eval('#people-list .p-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ['Ada (you)', ODD]);
  const subs = () => p.$$eval('#people-list .p-sub', (els) => els.map((e) => e.textContent));
  assert.deepEqual(await subs(), ['Owner', 'Musician']);  // nobody hosts yet
  assert.equal(await p.locator('#people-list img').count(), 0);
  assert.equal(await p.textContent('#s-count'), '2');
  assert.equal(await p.textContent('#s-status'), 'Nobody is hosting');
  await shot(p, 'session.png', '#people-list');

  // The device menu next to the Mic button lists the machine's devices; Escape closes it
  // and gives the focus back to the Mic button, where the single key M unmutes.
  await p.click('#btn-mic-arrow');
  await until(p, () => !document.getElementById('dev-menu').hidden && document.getElementById('dev-mic').options.length >= 1);
  assert.match(await p.$eval('#dev-mic', (s) => s.options[0].textContent), /^System default/);
  await shot(p, 'device-menu.png', '#dev-menu');
  await p.keyboard.press('Escape');
  await until(p, () => document.getElementById('dev-menu').hidden && document.activeElement.id === 'btn-mic');
  const keyed = reports.length;
  await p.keyboard.press('m');
  assert.deepEqual((await called('set_muted', keyed)).args, { muted: false });

  // That member's voice volume: a typed "1,5" on the 0..200 slider is rounded to 2.
  await p.click(`#people-list [data-vol="${peer}"]`);
  await p.dblclick('#people-list .range-num');
  const typed = reports.length;
  await p.fill('.range-edit', '1,5');
  await p.press('.range-edit', 'Enter');
  assert.deepEqual((await called('set_volume', typed)).args, { peer, volume: 0.02 });
  assert.equal(await p.inputValue('#people-list input[type="range"]'), '2');
  const nameBox = await p.locator('#people-list .person.open .p-name').boundingBox();
  assert.ok(nameBox && nameBox.width > 60, `the name keeps its room beside the open volume: ${JSON.stringify(nameBox)}`);
  // The list is not redrawn under a focused slider; the user moves on.
  await p.evaluate(() => document.activeElement.blur());

  // That member hosts and shares: H.264 from its encoder loop, decoded by WebCodecs.
  assert.equal(await p.getAttribute('#screen', 'data-decoder'), 'webcodecs');
  await script({ op: 'host' });
  await until(p, () => !document.getElementById('pic').hidden);
  await script({ op: 'screen', frames: 4 });
  await until(p, () => Number(document.getElementById('screen').dataset.frames) >= 1);
  assert.ok(await pictureColours(p) >= 6, 'the decoded picture shows the colour bars');
  assert.equal(await p.textContent('#screen-chip-name'), `${ODD}'s screen`);
  assert.deepEqual(await subs(), ['Owner', 'Sharing Display 1']);
  assert.equal(await p.getAttribute('#screen', 'aria-label'), `${ODD}'s screen`);
  // The cue over a picture that has not come yet goes once it has.
  await until(p, () => document.getElementById('pic-status').hidden);
  const screenImg = await shot(p, 'screen.png', '#pic');
  const stage = await p.locator('#stage').boundingBox();
  assert.ok(colours(screenImg, { x: Math.round(stage.x), y: Math.round(stage.y), w: Math.round(stage.width), h: Math.round(stage.height) }) >= 8);
  await called('set_view_need');

  // Control: a click on the middle of the picture and a key reach the sharer's injector
  // through the relay and the sharer's gate.
  await script({ op: 'grant' });
  await until(p, () => document.getElementById('screen').classList.contains('controlling'));
  const box = await p.locator('#pic').boundingBox();
  const L = await p.evaluate(() => document.getElementById('pic').getBoundingClientRect().toJSON());
  assert.deepEqual([box.width, box.height], [L.width, L.height]);
  const from = reports.length;
  // Everything the injector played since `from`, read afresh at each look.
  const injected = () => reports.slice(from).flatMap((m) => m.inject || []);
  await p.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await p.keyboard.press('KeyA');
  await reported(() => injected().some((e) => e.k === 'key' && e.usage === 4 && e.d === false), 'injected input', from);
  const played = injected();
  const down = played.find((e) => e.k === 'btn' && e.d);
  const up = played.find((e) => e.k === 'btn' && !e.d);
  assert.ok(down && up, JSON.stringify(played));
  assert.equal(down.b, 0);
  assert.ok(Math.abs(down.x - 32768) < 200 && Math.abs(down.y - 32768) < 200, JSON.stringify(down));
  assert.deepEqual(played.filter((e) => e.k === 'key'), [{ k: 'key', usage: 4, d: true }, { k: 'key', usage: 4, d: false }]);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

test('without a video decoder the core decodes, and a window reloaded in a session opens it at once', async () => {
  const from = reports.length;
  const { p, context, errors } = await open('main', { init: () => { delete window.VideoDecoder; } });
  await until(p, () => document.body.dataset.ready === '1');
  assert.equal(await p.getAttribute('body', 'data-view'), 'session');
  assert.equal(await p.textContent('#s-title'), 'Mix review');
  assert.deepEqual((await called('video_channel', from)).args.softwareDecode, true);
  assert.equal(await p.getAttribute('#screen', 'data-decoder'), 'core');
  await until(p, () => !document.getElementById('pic').hidden);
  await script({ op: 'screen', frames: 2 });
  await until(p, () => Number(document.getElementById('screen').dataset.frames) >= 1);
  assert.ok(await pictureColours(p) >= 6, 'the core-decoded picture shows the colour bars');
  await shot(p, 'screen-core.png', '#pic');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a page channel and a raw-body call', async () => {
  const { p, context, errors } = await open('main');
  await until(p, () => document.body.dataset.ready === '1');
  await p.evaluate(async () => {
    // The first screen picture (refinement tiles may come before it).
    const ch = new QVShell.Channel((bytes) => { if (bytes[0] === 1) window.__got = window.__got || Array.from(bytes.subarray(0, 2)).concat(bytes.length > 24); });
    await QVShell.invoke('video_channel', { channel: ch, softwareDecode: false });
  });
  await script({ op: 'screen', frames: 1 });
  await until(p, () => window.__got);
  // H.264, a key or delta flag (the stream is already running: the first picture on a new
  // channel need not be a key picture), a payload.
  const [kind, key, payload] = await p.evaluate(() => window.__got);
  assert.deepEqual([kind, payload], [1, true]);
  assert.ok(key === 0 || key === 1, `key flag ${key}`);
  assert.deepEqual(await p.evaluate(() => QVShell.rawInvoke('chat_hash', new Uint8Array([1, 2, 3, 4]), { 'X-Key': 'k1', 'x-done': '1' })),
    { sha256: '9f64a747e1b97f131fabb6b447296c9b6f0201e79fb3c5356e6c77e89b6a806a' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('the relay ends the session: back to the lobby with the reason', async () => {
  const { p, context, errors } = first;
  await script({ op: 'end' });
  await until(p, () => document.getElementById('live-word').textContent === 'Ended');
  await until(p, () => document.body.dataset.view === 'lobby');
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'The session has ended'));
  await shot(p, 'ended.png', '#lb-cards .scard');
  assert.deepEqual(errors, []);
  await context.close();
});

// A round trip this machine's loopback never shows: the ended session's window, reloaded,
// is handed one state with a 400 ms round trip (the only state that does not come from
// the core).
test('a long round trip: the delay pill and the connection details', async () => {
  await script({ op: 'still_joined' });  // the core says an ended session is no longer joined
  const { p, context, errors } = await open('main');
  await until(p, () => document.body.dataset.ready === '1' && document.body.dataset.view === 'session');
  const peers = [{ peer: 1, uid: 1, name: 'Ada', role: 'musician', me: true, muted: true, talk: true },
    { peer: 2, uid: 2, name: 'Bea', role: 'musician', host: true, muted: false, talk: true }];
  // On a loopback with no DAW sound playing here there is no delay to tell of.
  await script({ op: 'emit', name: 'state', payload: { status: 'live', stop_reason: '', me: 1, host: 2, host_name: 'Bea', peers, quality: { rtt_ms: 1, level: 'good', words: 'Excellent (delay 1 ms)' } } });
  await until(p, () => window.QVApp.state() && window.QVApp.state().quality && window.QVApp.state().quality.rtt_ms === 1);
  assert.equal(await p.isVisible('#delay-pill'), false);
  // The host's DAW plays here: the round trip's half and the playout's buffer.
  const daw = { host_uid: 2, host_name: 'Bea', enabled: true, view: { playing: true, buffer_ms: 30 } };
  await script({ op: 'emit', name: 'state', payload: { status: 'live', stop_reason: '', me: 1, host: 2, host_name: 'Bea', peers, daw, quality: { rtt_ms: 400, level: 'good', words: 'All good' } } });
  await until(p, () => document.getElementById('delay-pill').textContent === 'Delay 0.2 s');
  assert.equal(await p.getAttribute('#delay-pill', 'class'), 'pill good');
  await p.click('#delay-pill');
  await until(p, () => !document.getElementById('conn-pop').hidden);
  assert.match(await p.textContent('#conn-body'), /Round trip to Quorvel400 ms/);
  await p.keyboard.press('Escape');
  await until(p, () => document.getElementById('conn-pop').hidden);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the page\'s policy, the calling window\'s grants, argument errors and unknown names', async () => {
  const main = await open('main');
  const csp = main.response.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]+=' /);
  assert.match(csp, /style-src 'self' 'unsafe-inline' 'nonce-\d+'/);
  await until(main.p, () => document.body.dataset.ready === '1');
  // A rejection reads as its text wherever a page shows it; its kind sits beside it.
  const failure = (p, cmd, args) => p.evaluate(([c, a]) => QVShell.invoke(c, a).then(() => null,
    (e) => ({ text: String(e), message: e.message, shown: `${e}`, kind: e.kind })), [cmd, args]);
  const fail = async (p, cmd, args) => {
    const f = await failure(p, cmd, args);
    return f ? f.text : 'resolved';
  };
  const argError = 'invalid args `peer` for command `deny_control`: command deny_control missing required key peer';
  assert.deepEqual(await failure(main.p, 'deny_control', {}), { text: argError, message: argError, shown: argError, kind: 'failed' });
  assert.equal((await failure(main.p, 'Join', {})).kind, 'failed');
  assert.equal(await fail(main.p, 'Join', {}), 'Command Join not allowed by ACL');
  assert.equal(await fail(main.p, 'win_ctl', { action: 'Max' }), 'unknown action');

  const banner = await open('control-banner');
  assert.equal(await banner.p.evaluate(() => QVShell.window.label), 'control-banner');
  assert.equal(await fail(banner.p, 'deny_control', { peer: 1 }), 'Command deny_control not allowed by ACL');
  // Granted to the banner, and run on the (ended) session the core still holds.
  assert.equal(await fail(banner.p, 'revoke_control', { reason: 'x' }), 'resolved');

  // control-edge may not even listen: the page says so in one sentence.
  const edge = await open('control-edge');
  await until(edge.p, () => document.querySelector('.toast .t-title') !== null);
  assert.equal(await edge.p.textContent('.toast .t-title'), 'Command shell:event:listen not allowed by ACL');
  for (const w of [main, banner, edge]) await w.context.close();
});

test('settings, help, the shortcut list and an update offer', async () => {
  const { p, context, errors } = await open('main');
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await until(p, () => document.body.dataset.ready === '1' && document.body.dataset.view !== 'signin');

  // Settings: Ctrl+, opens the page; a change saves the whole group and survives a reload.
  await p.keyboard.press('Control+Comma');
  await until(p, () => !document.getElementById('pg-settings').hidden && document.getElementById('set-version').textContent !== '');
  const before = await p.isChecked('#set-aec');
  const from = reports.length;
  await p.click('#set-aec');
  const saved = await called('settings_set', from, (a) => a.settings && a.settings.aec === !before);
  assert.deepEqual(Object.keys(saved.args.settings).sort(), ['aec', 'camera', 'chat_alerts', 'ctl_marker', 'daw_audio', 'diag_upload',
    'fast_path', 'hw_encoder', 'join_sound', 'low_delay', 'mic', 'output', 'proxy', 'ptt', 'ptt_key', 'quality', 'share_frame',
    'single_keys', 'talk_duck_db', 'veil_on', 'window_glass']);
  await shot(p, 'settings.png', '#set-body');
  await p.keyboard.press('Escape');
  await until(p, () => document.getElementById('pg-settings').hidden);
  await p.reload();
  await until(p, () => document.body.dataset.ready === '1');
  await p.keyboard.press('Control+Comma');
  await until(p, () => document.getElementById('set-version').textContent !== '');
  await until(p, (want) => document.getElementById('set-aec').checked === want, !before);
  await p.keyboard.press('Escape');

  // Help: F1, a search over every topic, diagnostics on the clipboard.
  await p.keyboard.press('F1');
  await until(p, () => document.querySelectorAll('#help-list details').length > 20);
  await p.fill('#help-q', 'echo headphones');
  await until(p, () => document.querySelectorAll('#help-list details').length >= 1 && document.querySelectorAll('#help-list details').length < 5);
  assert.ok(await p.$eval('#help-list details', (d) => d.open && d.querySelector('mark') !== null));
  await shot(p, 'help.png', '#help-list');
  await p.fill('#help-q', 'zzzz-nothing');
  await until(p, () => /^Nothing found\. Try other words, or write to /.test(document.getElementById('help-list').textContent));
  await p.click('#help-diag');
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'Diagnostics copied'));
  const diag = await p.evaluate(() => navigator.clipboard.readText());
  assert.match(diag, /^Quorvel Session \S+ \(.+\)\nstatus: \S+\nrole: \S+\nconnection: /);

  // The shortcut list over Help, then back.
  await p.keyboard.press('Control+Slash');
  await until(p, () => !document.getElementById('dlg-keys').hidden);
  assert.equal(await p.$$eval('#keys-table tr', (r) => r.length), 21);
  await shot(p, 'shortcuts.png', '#keys-table');
  await p.keyboard.press('Escape');
  await until(p, () => document.getElementById('dlg-keys').hidden && !document.getElementById('pg-help').hidden);
  await p.keyboard.press('Escape');
  await until(p, () => document.getElementById('pg-help').hidden);

  // Page actions: the first attribute in the order of precedence decides; a topic button
  // outside the help topics does nothing.
  const acted = reports.length;
  await p.evaluate(() => {
    for (const [attrs, id] of [[{ 'data-give': '7', 'data-act': 'settings' }, 'x-give'], [{ 'data-cat': 'Plans' }, 'x-cat']]) {
      const b = document.createElement('button');
      b.id = id;
      b.textContent = id;
      for (const [k, v] of Object.entries(attrs)) b.setAttribute(k, v);
      document.getElementById('app').appendChild(b);
    }
  });
  await p.click('#x-give');
  assert.deepEqual((await called('give_host', acted)).args, { peer: 7 });
  assert.ok(reports.slice(acted).some((m) => m.call === 'dismiss_host_ask'));
  await p.click('#x-cat');
  assert.ok(await p.evaluate(() => document.getElementById('pg-settings').hidden && document.getElementById('pg-help').hidden));

  // An update the service announces shows its bar; "Later" puts that offer off.
  // In a session the More menu and the dot tell instead of the bar.
  await script({ op: 'emit', name: 'update-available', payload: { status: 'available', version: '99.0.0', plugin: '', notes: 'Faster pictures.' } });
  await until(p, () => !document.getElementById('more-update').hidden);
  // The ended session this window shows may send it to the lobby at any moment: what the
  // session view shows and the way back are read and taken in one turn of the page.
  const inSession = await p.evaluate(() => {
    if (document.body.dataset.view !== 'session') return null;
    const barHidden = document.getElementById('upd-bar').hidden;
    document.getElementById('s-back').click();
    return { barHidden };
  });
  if (inSession) assert.ok(inSession.barHidden);
  await until(p, () => !document.getElementById('upd-bar').hidden);
  assert.equal(await p.textContent('#upd-bar-text'), 'Update available: Quorvel Session 99.0.0');
  await shot(p, 'update-bar.png', '#upd-bar');
  await p.click('#upd-bar-now');
  await until(p, () => !document.getElementById('dlg-update').hidden);
  assert.match(await p.textContent('#upd-text'), /^Installs Quorvel Session 99\.0\.0 together\. The app restarts by itself\./);
  await p.keyboard.press('Escape');
  await p.click('#upd-bar-later');
  await until(p, () => document.getElementById('upd-bar').hidden);
  await script({ op: 'emit', name: 'update-available', payload: { status: 'available', version: '99.0.0', plugin: '' } });
  await script({ op: 'emit', name: 'update-available', payload: { status: 'available', version: '99.0.1', plugin: '' } });
  await until(p, () => document.getElementById('upd-bar-text').textContent.endsWith('99.0.1') && !document.getElementById('upd-bar').hidden);
  assert.deepEqual(errors, []);
  await context.close();
});

// The main window on the lobby with the page's own first session list in, so that a list
// the test scripts next is the one the page shows. A session still running from before
// opens the window on it; the lobby is one step back.
async function openLobby() {
  const opened = reports.length;
  const page = await open('main');
  const { p } = page;
  await until(p, () => ['lobby', 'signin', 'session'].includes(document.body.dataset.view));
  if (await p.evaluate(() => document.body.dataset.view === 'signin')) await shell.signIn(p);
  if (await p.evaluate(() => document.body.dataset.view === 'session')) await p.click('#s-back');
  await called('list_sessions', opened);
  await until(p, () => document.body.dataset.view === 'lobby' && (document.getElementById('lb-empty').hidden || !document.querySelector('#lb-empty .spinner')));
  return page;
}

// The service's list with sessions whose ids are broken (a stray byte, half a surrogate
// pair, a number, a wrong length) between good ones: those are left out, the good ones show.
test('a malformed session id from the service leaves out that session only', async () => {
  const { p, errors } = await openLobby();
  const rec = (sid, title) => `{"sid":${sid},"title":"${title}","role":"musician","owner":{"uid":5,"name":"Cy","handle":"cy"},"members":2,"live":true}`;
  const body = Buffer.concat([
    Buffer.from(`{"user":{"uid":1,"name":"Ada","handle":"ada"},"sessions":[${rec('"pages-kept-00000000001"', 'Kept one')},`),
    Buffer.from('{"sid":"pages-stray-00000000'), Buffer.from([0xff]), Buffer.from('","title":"Stray byte","role":"owner"},'),
    Buffer.from(`${rec('"pages-half-000000000\\ud800"', 'Half a pair')},${rec('12', 'A number')},`),
    Buffer.from(`${rec('"pages-long-00000000000001"', 'Too long')},${rec('"pages-kept-00000000002"', 'Kept two')}],"invites":[]}`),
  ]);
  const from = reports.length;
  await shell.service('answer_once', { method: 'GET', path: '/session/api/sessions', b64: body.toString('base64') });
  await p.evaluate(() => document.getElementById('lb-refresh').click());
  await called('list_sessions', from);
  await until(p, () => [...document.querySelectorAll('#lb-cards .scard .s-title > span[dir]')].map((e) => e.textContent).join('|') === 'Kept one|Kept two');
  assert.ok(await p.$eval('#lb-empty', (e) => e.hidden), 'no empty or error box');
  assert.deepEqual(errors, []);
  await p.context().close();
});

test('a command that fails as signed out signs the page out by its kind', async () => {
  const { p, errors } = await openLobby();

  // The service no longer knows the device: the next list fails signed out and the page
  // goes back to signing in, not to a "can't reach" box.
  const from = reports.length;
  await shell.service('answer_once', { method: 'GET', path: '/session/api/sessions', status: 401,
    b64: Buffer.from('{"error":"signed_out"}').toString('base64') });
  await p.evaluate(() => document.getElementById('lb-refresh').click());
  await called('list_sessions', from);
  await until(p, () => document.body.dataset.view === 'signin');
  await shot(p, 'signed-out-by-kind.png', '#si-go');
  assert.ok(!(await p.$eval('#lb-empty', (e) => e.textContent)).includes("Can't reach"));

  // What the page was given for it: the text it always had, the kind beside it.
  const seen = await p.evaluate(() => QVShell.invoke('inbox_poll', {}).then(() => null,
    (e) => ({ text: String(e), kind: e.kind })));
  assert.deepEqual(seen, { text: 'signed_out', kind: 'signed_out' });

  // Signing in again brings the lobby back.
  await shell.signIn(p);
  assert.deepEqual(errors, []);
  await p.context().close();
});
