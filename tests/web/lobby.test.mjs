// The pure pieces of the door lobby pane (ui/door/door_lobby.js) and of the broadcast and viewer
// chat pages (ui/door/broadcast.js), run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const L = require('../../ui/door/door_lobby.js');
const B = require('../../ui/door/broadcast.js');

test('timer periods are clamped to their ranges', () => {
  const cases = [
    [{ heartbeat_every: 5 }, 10000], [{ heartbeat_every: 300 }, 60000], [{}, 30000], [null, 30000],
    [{ heartbeat_every: 'x' }, 30000], [{ heartbeat_every: 45 }, 45000], [{ heartbeat_every: '20' }, 20000],
  ];
  for (const [door, ms] of cases) assert.equal(L.heartbeatMs(door), ms, JSON.stringify(door));
  const polls = [[{ poll_every: 1 }, 2000], [{ poll_every: 99 }, 15000], [{}, 4000], [{ poll_every: null }, 4000], [{ poll_every: 7 }, 7000]];
  for (const [rec, ms] of polls) assert.equal(L.readyPollMs(rec), ms, JSON.stringify(rec));
});

test('a Ready wait that turns off counts as expired; other states pass through', () => {
  assert.equal(L.nextReady({ state: 'waiting' }, { state: 'off' }).state, 'expired');
  assert.equal(L.nextReady(null, { state: 'off' }).state, 'off');
  assert.equal(L.nextReady({ state: 'ended' }, { state: 'off' }).state, 'off');
  assert.equal(L.nextReady({ state: 'waiting' }, { state: 'connected', session: 's' }).state, 'connected');
  assert.equal(L.nextReady({ state: 'waiting' }, 'junk'), null);
});

test('knocks past their answer time are dropped, bad records too', () => {
  const t0 = Date.parse('2026-05-01T10:00:00Z');
  const knocks = [
    { id: 'k1', expires_at: '2026-05-01T09:59:59Z' },
    { id: 'k2', expires_at: '2026-05-01T10:04:00Z' },
    { expires_at: '2026-05-01T10:04:00Z' },
    'junk',
    { id: 'k3' },
  ];
  assert.deepEqual(L.liveKnocks(knocks, t0).map((k) => k.id), ['k2', 'k3']);
  assert.deepEqual(L.liveKnocks(null, t0), []);
});

test('member pictures only as inline images; initials otherwise', () => {
  assert.equal(L.safePicture('data:image/png;base64,AAAA'), 'data:image/png;base64,AAAA');
  for (const bad of ['https://x.example/a.png', 'javascript:alert(1)', 'data:text/html,<b>', '', null, 7]) assert.equal(L.safePicture(bad), '');
  assert.equal(L.initial('  ada'), 'A');
  assert.equal(L.initial(''), '?');
  assert.equal(L.initial(null), '?');
  assert.equal(L.initial('émile'), 'É');
});

test('small texts: doors open, partner notice, percent, hours, clock', () => {
  assert.equal(L.doorsOpenLine(0), '');
  assert.equal(L.doorsOpenLine(1), '1 zozi vovi fits you right now.');
  assert.equal(L.doorsOpenLine(4), '4 zozi vovis fit you right now.');
  assert.equal(L.doorsOpenLine(12), '9+ zozi vovis fit you right now.');
  assert.deepEqual(L.partnerNotice({ name: 'Bo', roles: ['Singer', 'Producer', 'Drummer'], genres: ['Pop'] }),
    { title: "You're with Bo", body: 'Singer, Producer - Pop' });
  assert.deepEqual(L.partnerNotice({ handle: 'bo' }), { title: "You're with bo", body: 'Say hi - your camera is off until you turn it on.' });
  assert.equal(L.partnerNotice(null).title, "You're with someone new");
  assert.equal(L.percentText(5000), '50%');
  assert.equal(L.percentText(3333), '33.33%');
  assert.equal(L.percentText(3330), '33.30%');
  assert.equal(L.percentText('x'), '-');
  assert.equal(L.hoursLine('1'), 'Closes by itself after 1 hour, or if this app is offline for 2 minutes.');
  assert.equal(L.hoursLine('12'), 'Closes by itself after 8 hours, or if this app is offline for 2 minutes.');
  assert.equal(L.mmss(65999), '1:05');
  assert.equal(L.mmss(-5), '0:00');
});

test('broadcast: feature off only for 404 without a code or with not_found', () => {
  const cases = [[404, null, true], [404, {}, true], [404, { error: 'not_found' }, true], [404, { error: 'no_such_session' }, false],
    [200, {}, false], [500, null, false]];
  for (const [s, b, off] of cases) assert.equal(B.featureOff(s, b), off, `${s} ${JSON.stringify(b)}`);
});

test('broadcast: the running record, its title and clock', () => {
  const row = { broadcast: { live: true, page: true, started_at: '2026-05-01T10:00:00Z' } };
  assert.equal(B.onAir(null, row), row.broadcast);
  assert.equal(B.onAir({ live: false }, row), null, 'a stop answer wins over an older row');
  assert.equal(B.onAir(null, { broadcast: { live: false } }), null);
  assert.deepEqual(B.onAir({ live: true, page: false }, null), { live: true, page: false });
  assert.equal(B.airTitle({ page: true }), "Live on the host's Quorvel page");
  assert.equal(B.airTitle({ page: true, destinations: [{ id: 'a' }] }), "Live on the host's Quorvel page and elsewhere");
  assert.equal(B.airTitle({ page: false, destinations: [{ id: 'a' }] }), 'This session is being broadcast');
  assert.equal(B.sinceText('2026-05-01T10:00:00Z', Date.parse('2026-05-01T10:12:07Z')), '12:07');
  assert.equal(B.sinceText('junk', Date.now()), '0:00');
});

test('broadcast: Go live needs a place, never in a stranger room, never twice', () => {
  const cases = [
    [{ page: true }, true], [{ link: true }, true], [{ picked: ['d1'] }, true], [{}, false], [{ picked: [] }, false],
    [{ page: true, stranger: true }, false], [{ picked: ['d1'], busy: true }, false],
  ];
  for (const [c, ok] of cases) assert.equal(B.canGoLive(c), ok, JSON.stringify(c));
  const dests = B.destinations({ destinations: [{ id: 'y1', name: 'My <b>channel</b>', kind: 'youtube', key_last4: 'abcd' }, { name: 'no id' }, 'junk', { id: 'r1', kind: 'rtmp', key_last4: '123456' }] });
  assert.deepEqual(dests.map((d) => d.id), ['y1', 'r1']);
  assert.equal(dests[1].name, 'r1');
  assert.equal(dests[1].last4, '3456');
  assert.deepEqual(['youtube', 'twitch', 'rtmp', ''].map(B.platformName), ['YouTube', 'Twitch', 'RTMP', 'RTMP']);
  assert.equal(B.goingLiveLine({ page: true, picked: ['y1', 'gone'] }, dests),
    'Going live now on my Quorvel page, My <b>channel</b>. This session is public while On air shows - anything you say or show can be seen by viewers.');
  assert.match(B.goingLiveLine({ link: true }, dests), /^Going live now on quorvel\.app for listeners with a link\. /);
});

test('viewer chat: merge keeps the newest 200, applies deletions, raises after', () => {
  const st = { list: [], after: 0 };
  const many = Array.from({ length: 250 }, (_, i) => ({ id: i + 1, name: `v${i + 1}`, text: 't' }));
  const added = B.mergeChat(st, { messages: many });
  assert.equal(st.list.length, 200);
  assert.equal(st.list[0].id, 51);
  assert.equal(st.list[199].id, 250);
  assert.equal(st.after, 250);
  assert.equal(added.length, 200);
  const again = B.mergeChat(st, { messages: [{ id: 250, text: 'dup' }, { id: 251, text: 'new', badge: 'evil' }, { id: 'x' }, null], deleted: [60, 61] });
  assert.deepEqual(again, [251]);
  assert.equal(st.list.length, 199);
  assert.ok(!st.list.some((m) => m.id === 60 || m.id === 61));
  assert.equal(st.list[st.list.length - 1].badge, '');
  assert.equal(st.after, 251);
});

test('viewer chat: moderation tools by who looks and whose message', () => {
  const host = { mod: true, host: true, handle: 'ada' };
  const mod = { mod: true, host: false, handle: 'max' };
  const viewer = { mod: false, can_chat: true, handle: 'vic' };
  const cases = [
    [host, { badge: 'mod', handle: 'max' }, 3], [mod, { badge: 'mod', handle: 'mia' }, 0], [mod, { badge: 'host', handle: 'ada' }, 0],
    [host, { badge: 'host', handle: 'ada' }, 0], [mod, { badge: '', handle: 'max' }, 0], [mod, { badge: '', handle: 'zed' }, 3],
    [viewer, { badge: '', handle: 'zed' }, 0], [null, { badge: '' }, 0],
  ];
  for (const [me, m, n] of cases) assert.equal(B.modTools(me, m).length, n, `${JSON.stringify(me)} on ${JSON.stringify(m)}`);
  assert.equal(B.chatState({ on: false }), ' · off');
  assert.equal(B.chatState({ on: true, slow: 30 }), ' · slow 30 s');
  assert.equal(B.chatState({ on: true, slow: 0 }), '');
  assert.equal(B.noteLine({ can_chat: true }), 'Viewers on quorvel.app see what you write here.');
  assert.equal(B.noteLine({}), 'From people watching on quorvel.app. Only the host and moderators write here.');
  assert.ok(B.isOwner({ my_role: 'owner' }, null));
  assert.ok(B.isOwner(null, { role: 'owner' }));
  assert.ok(!B.isOwner({ my_role: 'musician' }, { role: 'musician' }));
});
