// Browser tests of the session view's hosting and leaving pages against the real core, in
// the test kit's browser shell (qv-webshell-host) with its synthetic screens: asking for
// control as a viewer, taking the host role over from a second member, the share picker
// and sharing through the real share code (the member sees it through the relay),
// answering control requests, hands, the side panel, leaving and ending the session, and
// the encryption view. The test plays the service's approval, the second member and the
// relay's room logic over the host's standard input and reads back every command the
// pages called. One browser serves every test; the tests run in order. Waits are for
// states (with a safety cap), never for time; a screenshot of each main state is kept
// under the build folder's artifacts/web (names starting with "host-").
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { politeLog, startShell } from './shellkit.mjs';

const shell = startShell({ prefix: 'qv-host-' });
const { reports, reported, script, called, calls, until, shot } = shell;

// A page of the shell; `__shown(id)` in it tells whether the element with that id shows
// (neither it nor a parent is hidden).
const open = (window) => shell.openPage(window, {
  setup: (context) => context.addInitScript(() => {
    window.__shown = (id) => { const el = document.getElementById(id); return !!el && !el.hidden && !el.closest('[hidden]'); };
  }),
});
const label = (p, id) => p.$eval(`#${id} .cb-labels span.on`, (e) => e.textContent);

let first;

test('control as a viewer, taking over the host role, the share picker and sharing', async () => {
  first = await open('main');
  const { p, errors } = first;
  await shell.signIn(p);
  // The user owns the session she creates.
  await script({ op: 'role', role: 'owner' });
  const created = reports.length;
  await p.click('#lb-new');
  await p.fill('#new-title', 'Band call');
  await p.click('#new-create');
  // A new session opens its invite dialog; it is joined from its card.
  await until(p, () => !document.getElementById('dlg-invite').hidden);
  await p.click('#inv-close');
  await p.click('#lb-cards [data-card="join"][aria-label="Join Band call"]');
  await called('join', created);
  await until(p, () => document.getElementById('live-word').textContent === 'Live');
  await script({ op: 'member', name: 'Bea' });
  await until(p, () => [...document.querySelectorAll('#people-list .p-name')].some((e) => e.textContent === 'Bea'));
  // A cue for the member who came (the test relay may name her "user N" first, under a
  // user id of its own).
  await until(p, () => [...document.querySelectorAll('#cue-toasts .cue')].some((c) => / joined$/.test(c.textContent)));

  // The stage waits with its 56 level bars, the outer ones 30 pixels high.
  assert.equal(await p.locator('#empty-screen .levels i').count(), 56);
  assert.deepEqual(await p.$$eval('#empty-screen .levels i', (b) => [b[0].style.height, b[55].style.height]), ['30px', '30px']);

  // Bea hosts and shares: the viewer's control button asks, then cancels.
  await script({ op: 'host' });
  await until(p, () => __shown('btn-control'));
  assert.equal(await label(p, 'btn-control'), 'Control');
  let from = reports.length;
  await p.click('#btn-control');
  await called('request_control', from);
  await until(p, () => document.getElementById('btn-control').classList.contains('req'));
  assert.match(await label(p, 'btn-control'), /^Wait \d+ s$/);
  await shot(p, 'host-control-wait.png', '#btn-control');
  from = reports.length;
  await politeLog(p);  // a later announcement (the host's name, the picture) may replace this one
  await p.click('#btn-control');
  await called('cancel_control_request', from);
  await until(p, () => window.__polite.includes('Control request cancelled.'));
  await until(p, () => !document.getElementById('btn-control').classList.contains('req'));

  // Taking over from Bea is asked first; Cancel has the focus.
  assert.equal(await label(p, 'btn-host'), 'Share screen');
  await p.click('#btn-host');
  await until(p, () => __shown('dlg-takeover') && document.activeElement.id === 'to-cancel');
  assert.equal(await p.textContent('#to-text'), "Bea's screen and DAW audio stop for everyone, and yours go out instead. Bea can take it back.");
  await shot(p, 'host-takeover.png', '#dlg-takeover .dialog');
  from = reports.length;
  await p.click('#to-go');
  await called('host_request', from);
  await script({ op: 'host_me' });

  // The role arrives with nothing shared: the picker opens by itself on the main display,
  // with every source's thumbnail and the live preview.
  await until(p, () => __shown('dlg-share') && document.querySelectorAll('#sh-grid .share-card[data-thumb="1"]').length === 3);
  assert.deepEqual(await p.$$eval('#sh-grid .head', (h) => h.map((e) => e.textContent)), ['Displays', 'One window']);
  assert.deepEqual(await p.$$eval('#sh-grid .share-name', (n) => n.map((e) => e.textContent)),
    ['Display 1 - 640x360 (main)', 'Display 2 - 640x360', 'Ableton Live 12 - Mix review']);
  // A long name shows whole on the card, " (main)" included: it wraps, nothing is cut.
  const whole = await p.$eval('#sh-grid .share-name', (e) => {
    const was = e.textContent;
    e.textContent = 'Built-in display of the studio desk - 2560x1440 (main)';
    const box = e.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(e);
    const inside = [...range.getClientRects()].every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.bottom <= box.bottom + 0.5);
    const out = { inside, overflow: e.scrollWidth > e.clientWidth + 0.5 || e.scrollHeight > e.clientHeight + 0.5 };
    e.textContent = was;
    return out;
  });
  assert.deepEqual(whole, { inside: true, overflow: false });
  await until(p, () => document.activeElement.dataset.id === '1' && document.getElementById('sh-preview').dataset.source === '1');
  assert.equal(await p.textContent('#sh-caption'), 'Display 1 - 640x360 - this is what the others will see');
  assert.deepEqual(await p.$$eval('#sh-grid .share-card', (c) => c.map((e) => e.tabIndex)), [0, -1, -1]);
  // The thumbnails differ: each card shows its own source.
  const greens = await p.$$eval('#sh-grid .share-card canvas', (cs) => cs.map((c) => c.getContext('2d').getImageData(160, 100, 1, 1).data[1]));
  assert.equal(new Set(greens).size, 3, JSON.stringify(greens));
  await shot(p, 'host-picker.png', '#dlg-share .dialog');

  // Arrow keys, Home and End choose and focus; Enter shares the choice.
  for (const [key, want] of [['ArrowRight', '2'], ['End', 'w:42'], ['Home', '1'], ['ArrowRight', '2']]) {
    await p.keyboard.press(key);
    await until(p, (id) => document.activeElement.dataset.id === id && document.querySelector('.share-card.selected').dataset.id === id, want);
  }
  await until(p, () => document.getElementById('sh-preview').dataset.source === '2');
  from = reports.length;
  await p.keyboard.press('Enter');
  assert.deepEqual((await called('start_share', from)).args, { monitor: '2' });
  await until(p, () => !__shown('dlg-share'));
  assert.equal(await p.evaluate(() => localStorage.getItem('qv.lastshare')), '2');

  // The share runs through the real share code: Bea sees it through the relay.
  await script({ op: 'watch' });
  assert.equal(reports.findLast((m) => m.watch).watch.label, 'Display 2');
  await until(p, () => document.getElementById('hc-chip').textContent === 'Shared');
  // The host card names the user's own share (not the screen Bea shared before).
  assert.equal(await p.textContent('#hc-desc'), 'Display 2. Nobody controls it.');
  assert.equal(await label(p, 'btn-host'), 'Stop sharing');
  await shot(p, 'host-sharing.png', '#host-card');

  // "Change" opens the picker on the source shared last; Escape closes it and the
  // preview stops asking.
  await p.click('#hc-change');
  await until(p, () => __shown('dlg-share') && document.activeElement.dataset && document.activeElement.dataset.id === '2');
  await p.keyboard.press('Escape');
  await until(p, () => !__shown('dlg-share'));
  assert.deepEqual(errors, []);
});

test('answering control requests: Enter on Allow does nothing, Escape denies, Mouse only allows', async () => {
  const { p, errors } = first;
  const { peer } = reports.findLast((m) => m.member).member;
  await script({ op: 'ask_control' });
  await until(p, () => __shown('dlg-control') && document.activeElement.id === 'cr-deny');
  assert.equal(await p.textContent('#dlg-control-h'), 'Bea wants to control your computer');
  await shot(p, 'host-control-request.png', '#dlg-control .dialog');
  let from = reports.length;
  await p.focus('#cr-allow');
  await p.keyboard.press('Enter');
  await p.focus('#cr-mouse');
  await p.keyboard.press('Enter');
  await p.keyboard.press('Escape');
  assert.deepEqual((await called('deny_control', from)).args, { peer });
  assert.deepEqual(calls('allow_control', from), []);
  await until(p, () => !__shown('dlg-control'));
  // The page has seen the request go before the next one comes.
  await until(p, () => window.QVApp.state() && !(window.QVApp.state().control_requests || []).length);

  await script({ op: 'ask_control' });
  await until(p, () => __shown('dlg-control'));
  await p.check('#cr-always');
  from = reports.length;
  await p.click('#cr-mouse');
  assert.deepEqual((await called('allow_control', from)).args, { peer, mouseOnly: true, forSession: true });
  await until(p, () => !__shown('dlg-control'));
  assert.deepEqual(errors, []);
});

test('lowering a hand, the side panel and its faces, and the leave dialog of a sharing owner', async () => {
  const { p, errors } = first;
  // A hand the room shows as raised: the owner's bar offers to lower it.
  await script({ op: 'roster', me: { host: true, hand: true } });
  await until(p, () => __shown('btn-hand') && document.getElementById('btn-hand').getAttribute('aria-pressed') === 'true');
  assert.equal(await p.getAttribute('#btn-hand', 'aria-label'), 'Lower hand');
  await shot(p, 'host-hand.png', '#btn-hand');
  const from = reports.length;
  await p.click('#btn-hand');
  assert.deepEqual((await called('raise_hand', from)).args, { up: false });
  await script({ op: 'roster', me: { host: true, hand: false } });
  await until(p, () => !__shown('btn-hand'));

  // The side panel hides (kept across starts); the faces row takes its place.
  await p.click('#btn-rail');
  await until(p, () => document.getElementById('v-session').classList.contains('rail-hidden') && __shown('faces'));
  assert.equal(await p.evaluate(() => localStorage.getItem('qv.panel.off')), '1');
  assert.deepEqual(await p.$$eval('#btn-rail', (b) => [b[0].getAttribute('aria-label'), b[0].getAttribute('aria-expanded')]), ['Show side panel', 'false']);
  // Each face: the name, and its dot and title as the member's state says.
  const faces = await p.$$eval('#faces .face', (f) => f.map((e) => [e.title, e.className]));
  const want = await p.evaluate(() => window.QVApp.state().peers.map((m) => (m.muted || m.talk === false ? [`${m.name} - muted`, 'face muted'] : [m.name, 'face quiet'])));
  assert.deepEqual(faces, want);
  assert.deepEqual(faces.map((f) => f[0].split(' - ')[0]), ['Ada', 'Bea']);
  await shot(p, 'host-panel-hidden.png', '#faces');
  await p.keyboard.press('Control+Shift+KeyU');
  await until(p, () => !document.getElementById('v-session').classList.contains('rail-hidden') && !__shown('faces'));
  assert.equal(await p.evaluate(() => localStorage.getItem('qv.panel.off')), null);

  // Leaving while sharing is asked; Stay keeps the session.
  await p.click('#btn-leave');
  await until(p, () => __shown('dlg-leave') && document.activeElement.id === 'lv-stay');
  assert.match(await p.textContent('#lv-text'), /^Your screen and DAW audio stop for 1 person\./);
  assert.equal(await p.textContent('#lv-heir'), 'Make Bea host');
  assert.ok(await p.isVisible('#lv-end'), await p.evaluate(() => JSON.stringify([window.QVApp.state().my_role, window.QVApp.state().peers])));
  await shot(p, 'host-leave.png', '#dlg-leave .dialog');
  await p.click('#lv-stay');
  await until(p, () => !__shown('dlg-leave'));
  assert.equal(await p.getAttribute('body', 'data-view'), 'session');
  assert.deepEqual(errors, []);
});

test("the people list's host buttons: Make musician on a listener, Make host on a member who asked", async () => {
  const { p, errors } = first;
  const sid = (await called('join')).args.sid;
  const { peer } = reports.findLast((m) => m.member).member;
  const row = '#people-list .person[data-uid="2"]';
  const sub = () => p.textContent(`${row} .p-sub`);
  // Bea is in the room as a listener: the owner may make her a musician, not host.
  await shell.service('set_members', { sid, members: [{ uid: 1, name: 'Ada', handle: 'ada', role: 'owner' }, { uid: 2, name: 'Bea', handle: 'bea', role: 'listener' }] });
  await script({ op: 'roster', me: { host: true }, member: { role: 'listener' } });
  await until(p, () => document.querySelector('#people-list .person[data-uid="2"] [data-promote]'));
  assert.equal(await p.getAttribute(`${row} [data-promote]`, 'aria-label'), 'Make Bea a musician');
  assert.equal(await p.textContent(`${row} [data-promote]`), 'Make musician');
  assert.equal(await p.locator(`${row} [data-give]`).count(), 0);
  assert.equal(await p.locator('#people-list .person[data-uid="1"] .p-acts').count(), 0);
  await shot(p, 'host-people-listener.png', '#grp-people');
  let from = reports.length;
  await p.click(`${row} [data-promote]`);
  assert.deepEqual((await called('set_member_role', from)).args, { sid, uid: 2, role: 'musician' });
  await until(p, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Made a musician') && t.textContent.includes('They reconnect by themselves in a moment.')));
  // The service now holds her as a musician.
  const listed = await p.evaluate((s) => window.QVApp.invoke('members', { sid: s }), sid);
  assert.deepEqual(listed.members.map((m) => [m.uid, m.role]), [[1, 'owner'], [2, 'musician']]);

  // Back as a musician, she asks to host: her row says so and "Make host" is the strong one.
  await script({ op: 'roster', me: { host: true } });
  await script({ op: 'relay', json: { t: 'host_ask', peer, uid: 2, name: 'Bea' } });
  await until(p, () => {
    const b = document.querySelector('#people-list .person[data-uid="2"] [data-give]');
    return b && b.classList.contains('primary');
  });
  assert.equal(await p.getAttribute(`${row} [data-give]`, 'aria-label'), 'Make Bea host - asked to host');
  assert.equal(await p.textContent(`${row} [data-give]`), 'Make host');
  assert.equal(await p.locator(`${row} [data-promote]`).count(), 0);
  assert.equal(await sub(), 'Asks to host');
  // The owner is told once, with the same action in the toast.
  const asks = p.locator('.toast', { hasText: 'Bea asks to host' });
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'Bea asks to host'));
  assert.equal(await asks.locator('.t-body').textContent(), 'Their screen and DAW audio would go out instead.');
  assert.equal(await asks.locator('.t-act').textContent(), 'Make host');
  await shot(p, 'host-people-asked.png', '#grp-people');

  // Making her host: the request is dismissed and the relay is asked to hand her the role.
  from = reports.length;
  await p.click(`${row} [data-give]`);
  assert.deepEqual((await called('dismiss_host_ask', from)).args, { peer });
  assert.deepEqual((await called('give_host', from)).args, { peer });
  const saw = (await script({ op: 'relay_saw', t: 'host_give' })).find((m) => m.relay_saw).relay_saw;
  assert.equal(saw.peer, peer);
  // The relay names her host; she shares, and the user, who gave the role, is told no
  // "took over".
  await script({ op: 'host' });
  await until(p, () => {
    const r = document.querySelector('#people-list .person[data-uid="2"]');
    return r && r.querySelector('.host-tag') && /^Sharing /.test(r.querySelector('.p-sub').textContent);
  });
  assert.equal(await p.locator(`${row} .p-acts`).count(), 0);
  assert.equal(await p.evaluate(() => window.QVApp.state().i_am_host), false);
  await shot(p, 'host-people-given.png', '#grp-people');
  assert.equal(await p.locator('.toast', { hasText: 'took over hosting' }).count(), 0);
  assert.equal(await asks.count(), 1);

  // The role comes back to the user; when Bea takes it over unasked, the toast offers Undo,
  // which asks for the role again and opens the share picker once it is back.
  await script({ op: 'host_me' });
  await until(p, () => window.QVApp.state().i_am_host);
  await script({ op: 'host' });
  const over = p.locator('.toast', { hasText: 'Bea took over hosting' });
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'Bea took over hosting'));
  assert.equal(await over.locator('.t-body').textContent(), 'Your screen and DAW audio stopped going out.');
  await shot(p, 'host-took-over.png', '.toast >> visible=true');
  from = reports.length;
  await over.locator('.t-act', { hasText: 'Undo' }).click();
  await called('host_request', from);
  await script({ op: 'host_me' });
  await until(p, () => __shown('dlg-share'));
  await p.keyboard.press('Escape');
  await until(p, () => !__shown('dlg-share'));
  assert.deepEqual(errors, []);
});

test('ending the session for everyone leaves to the lobby', async () => {
  const { p, errors } = first;
  const sid = (await called('join')).args.sid;
  await p.keyboard.press('Control+Shift+KeyL');
  await until(p, () => __shown('dlg-leave'));
  const from = reports.length;
  await p.click('#lv-end');
  assert.deepEqual((await called('end_session', from)).args, { sid });
  await called('leave', from);
  await until(p, () => document.body.dataset.view === 'lobby');
  await shot(p, 'host-ended.png', '#v-lobby');
  assert.deepEqual(errors, []);
  await first.context.close();
});

test('asking to host, raising a hand, and the encryption view: the chip, the security code, warnings once, setting up this computer', async () => {
  // A session joined again and ended by the relay: the core holds it, and a reloaded
  // window shows the states the shell sends it.
  await script({ op: 'add_session', session: { sid: 'secret-room-0000000001', title: 'Secret room', role: 'owner', owner: { uid: 1, name: 'Ada', handle: 'ada' }, members: 1, live: false, status: 'open' } });
  const lobby = await open('main');
  await until(lobby.p, () => document.body.dataset.view === 'lobby' && [...document.querySelectorAll('#lb-cards .s-title')].some((t) => t.textContent === 'Secret room'));
  const from = reports.length;
  await lobby.p.click('#lb-cards .scard:has-text("Secret room") [data-card="join"]');
  assert.equal((await called('join', from)).args.sid, 'secret-room-0000000001');
  await until(lobby.p, () => document.getElementById('live-word').textContent === 'Live');
  await script({ op: 'end' });
  await until(lobby.p, () => document.getElementById('live-word').textContent === 'Ended');
  await lobby.context.close();
  await script({ op: 'still_joined' });

  const { p, context, errors } = await open('main');
  await until(p, () => document.body.dataset.ready === '1' && document.body.dataset.view === 'session');
  const peers = [{ peer: 1, uid: 1, name: 'Ada', role: 'owner', me: true, talk: true }, { peer: 2, uid: 2, name: 'Bea', role: 'musician', talk: true }];
  const e2e = { state: 'encrypted', code: '4721 0938 5512', prev_code: '1187 4420 9031', epoch: 3, members: [[1, 1, 'Quorvel Session 2.4'], [2, 2, '']],
    waiting: [7], forged: [], unverified: [], recording: [2], refusal: '', warning: "Bea's key changed.", plugin_note: '' };
  const state = (e) => ({ status: 'live', me: 1, my_role: 'owner', peers, e2e: e });

  // Under "Host: owner decides" a musician asks to host, once.
  const musician = (asked) => ({ status: 'live', me: 1, my_role: 'musician', can_host: true, host_lock: true, host_asked: asked, peers });
  await script({ op: 'emit', name: 'state', payload: musician(false) });
  await until(p, () => __shown('btn-host') && document.querySelector('#btn-host .cb-labels span.on').textContent === 'Ask to host');
  const asking = reports.length;
  await p.click('#btn-host');
  await called('host_ask', asking);
  await script({ op: 'emit', name: 'state', payload: musician(true) });
  await until(p, () => document.querySelector('#btn-host .cb-labels span.on').textContent === 'Asked to host' && document.getElementById('btn-host').disabled);
  assert.equal(calls('host_request', asking).length, 0);
  // A musician who may not talk raises a hand.
  await until(p, () => __shown('btn-hand'));
  const raising = reports.length;
  await p.click('#btn-hand');
  assert.deepEqual((await called('raise_hand', raising)).args, { up: true });
  await script({ op: 'emit', name: 'state', payload: state(e2e) });
  await until(p, () => __shown('e2e-chip') && document.getElementById('e2e-chip').textContent === 'Encrypted');
  assert.equal(await p.getAttribute('#e2e-chip', 'aria-label'), 'End-to-end encrypted. Show the security code.');
  assert.match(await p.getAttribute('#e2e-chip', 'class'), /\bgood\b/);
  // The same warning again shows no second toast.
  await script({ op: 'emit', name: 'state', payload: state({ ...e2e }) });
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].filter((t) => t.textContent === 'Encryption').length === 1);
  await p.click('#e2e-chip');
  await until(p, () => __shown('dlg-e2e') && document.activeElement.id === 'e2e-close');
  assert.equal(await p.textContent('#e2e-state'), 'This session is end-to-end encrypted.');
  assert.equal(await p.textContent('#e2e-code'), '4721 0938 5512');
  assert.equal(await p.textContent('#e2e-prev'), 'Just changed. Before: 1187 4420 9031');
  assert.equal(await p.textContent('#e2e-warn'), "Bea's key changed.");
  assert.deepEqual(await p.$$eval('#e2e-members li', (l) => l.map((e) => e.textContent)),
    ['Ada 1 device · Quorvel Session 2.4', 'Bea 2 devices · recording', 'Member 7 waiting for encryption']);
  assert.ok(!(await p.isVisible('#e2e-device')));
  await shot(p, 'host-e2e.png', '#dlg-e2e .dialog');
  assert.equal([...(await p.$$eval('.toast .t-title', (t) => t.map((e) => e.textContent)))].filter((t) => t === 'Encryption').length, 1);

  // Audio that did not come from a device, and a refusal: the problem chip, and the
  // setup of this computer's key against the service.
  await script({ op: 'emit', name: 'state', payload: state({ ...e2e, state: 'refused', warning: '', forged: [2], unverified: [2] }) });
  await until(p, () => document.getElementById('e2e-chip').textContent === 'Not encrypted - stopped');
  assert.equal(await p.getAttribute('#e2e-chip', 'aria-label'), 'Encryption problem. Show details.');
  await until(p, () => [...document.querySelectorAll('.toast .t-body')].some((t) => t.textContent === 'Audio claiming to be from Bea did not come from their device. It is muted.'));
  assert.equal(await p.textContent('#e2e-state'), "Encryption is required but can't run here, so nothing is sent or played.");
  assert.equal(await p.textContent('#e2e-warn'), "Can't verify Bea: muted until their device proves its audio again.");
  assert.ok(!(await p.isVisible('#e2e-code-box')));
  const asked = reports.length;
  await p.click('#e2e-device');
  await called('e2e_device', asked);
  await until(p, () => __shown('e2e-setup'));
  assert.match(await p.textContent('#e2e-setup'), /QV-1234/);
  assert.match(await p.textContent('#e2e-setup'), /Key fingerprint ab12 cd34 ef56 7890 - the confirmation page shows the same\./);
  assert.match(await p.textContent('#e2e-setup'), /Nobody from Quorvel will ever ask you for it\./);
  await shot(p, 'host-e2e-setup.png', '#dlg-e2e .dialog');
  await p.click('#e2e-close');
  await until(p, () => !__shown('dlg-e2e'));
  assert.deepEqual(errors, []);
  await context.close();
});
