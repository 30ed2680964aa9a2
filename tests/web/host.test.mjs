// The host rules (ui/session/hostrule-core.js) and the presence cues (ui/session/presence-core.js), run
// by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const H = require('../../ui/session/hostrule-core.js');
const P = require('../../ui/session/presence-core.js');

test('the host button under each role and rule', () => {
  const cases = [
    // [state, sharing, button, mustAsk]
    [{ my_role: 'musician', host_lock: true }, false, 'ask', true],
    [{ my_role: 'musician', host_lock: true, host_asked: true }, false, 'asked', true],
    [{ my_role: 'musician', host_lock: true, i_am_host: true }, false, 'host', false],
    [{ my_role: 'musician', host_lock: true, i_am_host: true }, true, 'stop', false],
    [{ my_role: 'musician', host_lock: false }, false, 'host', false],
    [{ my_role: 'cohost', host_lock: true }, false, 'host', false],
    [{ my_role: 'owner', host_lock: true }, false, 'host', false],
    [{ my_role: 'listener', host_lock: true }, false, 'host', false],
    [{}, false, 'host', false],
    [null, false, 'host', false],
  ];
  for (const [st, sharing, button, ask] of cases) {
    assert.equal(H.hostButton(st, sharing), button, JSON.stringify(st));
    assert.equal(H.mustAsk(st), ask, JSON.stringify(st));
  }
  assert.deepEqual(['owner', 'cohost', 'musician', 'listener', undefined].map((r) => H.isMod({ my_role: r })), [true, true, false, false, false]);
});

test('who may give the host role, promote a listener or take the role back', () => {
  const musician = { peer: 2, uid: 20, role: 'musician' };
  const listener = { peer: 3, uid: 30, role: 'listener' };
  const host = { peer: 4, uid: 40, role: 'musician', host: true };
  const me = { peer: 1, uid: 10, role: 'owner', me: true };
  const owner = { my_role: 'owner', host_lock: true };
  const hostingMusician = { my_role: 'musician', i_am_host: true, host_lock: false };
  const lockedHost = { my_role: 'musician', i_am_host: true, host_lock: true };
  const cases = [
    // [state, member, canGive, canPromote]
    [owner, musician, true, false],
    [owner, listener, false, true],
    [owner, host, false, false],
    [owner, me, false, false],
    [{ my_role: 'cohost', host_lock: true }, musician, true, false],
    [{ my_role: 'cohost' }, listener, false, false],
    [hostingMusician, musician, true, false],
    [lockedHost, musician, false, false],
    [{ my_role: 'musician' }, musician, false, false],
    [{ my_role: 'owner' }, { ...listener, me: true }, false, false],
  ];
  for (const [st, m, give, promote] of cases) {
    assert.equal(H.canGive(st, m), give, `give ${JSON.stringify([st, m])}`);
    assert.equal(H.canPromote(st, m), promote, `promote ${JSON.stringify([st, m])}`);
  }
  assert.equal(H.canGive(owner, null), false);
  assert.deepEqual([owner, { my_role: 'musician', host_lock: true }, { my_role: 'musician' }, { my_role: 'listener' }].map(H.canUndo),
    [true, false, true, false]);
});

test("the host buttons on a member's row: Make host (stronger when asked), Make musician with a session", () => {
  const bea = { peer: 2, uid: 20, name: 'Bea <b>', role: 'musician' };
  const cy = { peer: 3, uid: 30, name: 'Cy', role: 'listener' };
  const me = { peer: 1, uid: 10, name: 'Ada', role: 'owner', me: true };
  const owner = { my_role: 'owner', host_lock: true, host_asks: [[2, 20, 'Bea <b>']] };
  const sid = 'jam-session-0000000001';
  const cases = [
    // [name, state, member, sid, buttons as kind:label]
    ['owner, musician who asked', owner, bea, sid, ['give:Make Bea <b> host - asked to host']],
    ['owner, musician (asks as records)', { ...owner, host_asks: [{ peer: 2 }] }, bea, sid, ['give:Make Bea <b> host - asked to host']],
    ['owner, musician, no asks', { my_role: 'owner' }, bea, '', ['give:Make Bea <b> host']],
    ['owner, listener', owner, cy, sid, ['promote:Make Cy a musician']],
    ['owner, listener, no session id', owner, cy, '', []],
    ['owner, own row', owner, me, sid, []],
    ['owner, the host', owner, { ...bea, host: true }, sid, []],
    ['co-host, musician', { my_role: 'cohost', host_lock: true }, bea, sid, ['give:Make Bea <b> host']],
    ['co-host, listener', { my_role: 'cohost' }, cy, sid, []],
    ['hosting musician, open rule', { my_role: 'musician', i_am_host: true }, bea, sid, ['give:Make Bea <b> host']],
    ['hosting musician, owner decides', { my_role: 'musician', i_am_host: true, host_lock: true }, bea, sid, []],
    ['listener', { my_role: 'listener' }, bea, sid, []],
    ['no state', null, bea, sid, []],
    ['no member', owner, null, sid, []],
  ];
  for (const [name, st, m, s, want] of cases) {
    assert.deepEqual(H.rowButtons(st, m, s).map((b) => `${b.kind}:${b.label}`), want, name);
  }
  const [give] = H.rowButtons(owner, bea, sid);
  assert.deepEqual([give.peer, give.asked], [2, true]);
  assert.equal(H.rowButtons(owner, cy, sid)[0].uid, 30);
});

test("the word button on a member's row: who sees it, give or take, permit or grant", () => {
  const bea = { peer: 2, uid: 20, name: 'Bea', role: 'musician', talk: true };
  const cy = { peer: 3, uid: 30, name: 'Cy', role: 'listener', talk: false };
  const dee = { peer: 4, uid: 40, name: 'Dee', role: 'cohost', talk: true };
  const me = { peer: 1, uid: 10, name: 'Ada', role: 'owner', me: true, talk: true };
  const cases = [
    // [name, state, member, button as give|take:permit|grant:label, or null]
    ['owner, musician, only hosts talk', { my_role: 'owner', mute_all: true }, bea, 'take:grant:Take word from Bea'],
    ['owner, muted musician', { my_role: 'owner', mute_all: true }, { ...bea, talk: false }, 'give:grant:Give word to Bea'],
    ['owner, musician, everyone talks', { my_role: 'owner' }, bea, null],
    ['owner, listener, everyone talks', { my_role: 'owner' }, cy, 'give:permit:Give word to Cy'],
    ['owner, listener let in', { my_role: 'owner' }, { ...cy, talk: true }, 'take:permit:Take word from Cy'],
    ['owner, listener, only hosts talk', { my_role: 'owner', mute_all: true }, cy, 'give:grant:Give word to Cy'],
    ['co-host, listener, everyone talks', { my_role: 'cohost' }, cy, null],
    ['co-host, listener, only hosts talk', { my_role: 'cohost', mute_all: true }, cy, 'give:grant:Give word to Cy'],
    ['owner, co-host', { my_role: 'owner', mute_all: true }, dee, null],
    ['owner, own row', { my_role: 'owner', mute_all: true }, me, null],
    ['musician', { my_role: 'musician', mute_all: true }, cy, null],
    ['no state', null, bea, null],
  ];
  for (const [name, st, m, want] of cases) {
    const b = H.wordButton(st, m);
    assert.equal(b && `${b.give ? 'give' : 'take'}:${b.permit ? 'permit' : 'grant'}:${b.label}`, want, name);
    if (b) assert.equal(b.uid, m.uid, name);
  }
});

test('new requests to host are those not seen yet', () => {
  const st = { host_asks: [[5, 50, 'Bea'], [6, 60, 'Cy'], { peer: 7, name: 'Dee' }] };
  assert.deepEqual(H.newAsks(st, new Set([5])), [[6, 60, 'Cy'], { peer: 7, name: 'Dee' }]);
  assert.deepEqual(H.newAsks(st, new Set()).length, 3);
  assert.deepEqual(H.newAsks({}, new Set()), []);
  assert.deepEqual(H.newAsks({ host_asks: 'x' }, new Set()), []);
});

// A live state with the user (uid 1) and the other members named.
const live = (...names) => ({
  status: 'live',
  peers: [{ peer: 1, uid: 1, name: 'Me', me: true }, ...names.map((n) => ({ peer: n.length + 10, uid: n, name: n }))],
});

test('presence cues: grace for blips, a cue after the grace, the user\'s own reconnect is silent', () => {
  assert.equal(P.GRACE, 4000);
  assert.equal(P.SAME, 8000);
  const c = new P.PresenceCues();
  const none = { join: [], leave: [] };
  assert.deepEqual(c.step(live('Bea', 'Cy'), 0), none, 'the first live state cues nobody');
  assert.deepEqual(c.step(live('Bea', 'Cy', 'Dee'), 1000), { join: ['Dee'], leave: [] });
  // Bea drops and is back 3 s later: nothing.
  assert.deepEqual(c.step(live('Cy', 'Dee'), 2000), none);
  assert.deepEqual(c.step(null, 4000), none);
  assert.deepEqual(c.step(live('Bea', 'Cy', 'Dee'), 5000), none);
  assert.deepEqual(c.step(null, 7000), none);
  // Cy goes for good: "left" once the grace is over, on a clock tick.
  assert.deepEqual(c.step(live('Bea', 'Dee'), 8000), none);
  assert.deepEqual(c.step(null, 11999), none);
  assert.deepEqual(c.step(null, 12000), { join: [], leave: ['Cy'] });
  assert.deepEqual(c.step(null, 13000), none);
  // The user's own reconnect: whoever is still there is no news, and the one who really
  // joined meanwhile is.
  assert.deepEqual(c.step({ ...live('Bea', 'Dee'), status: 'reconnecting' }, 14000), none);
  assert.deepEqual(c.step({ ...live(), status: 'connecting' }, 15000), none);
  assert.deepEqual(c.step(live('Bea', 'Dee', 'Eve'), 16000), { join: ['Eve'], leave: [] });
  // A stopped session forgets everybody: the next live state cues nobody.
  assert.deepEqual(c.step({ status: 'stopped', peers: [] }, 17000), none);
  assert.deepEqual(c.step(live('Fay'), 18000), none);
});

test('presence cues: a flapping member makes one "left" and one "joined" within the repeat time', () => {
  const c = new P.PresenceCues();
  c.step(live('Bea'), 0);
  const seen = [];
  const at = (st, t) => { const r = c.step(st, t); seen.push(...r.join.map((n) => `+${n}@${t}`), ...r.leave.map((n) => `-${n}@${t}`)); };
  at(live(), 1000);
  at(null, 5000);          // gone 4 s: left
  at(live('Bea'), 5500);   // back: joined
  at(live(), 6000);
  at(null, 10500);         // gone again more than 4 s, within 8 s of the first "left"
  at(live('Bea'), 11000);  // back again within 8 s of the first "joined"
  assert.deepEqual(seen, ['-Bea@5000', '+Bea@5500']);
  // After the repeat time the cues come again.
  at(live(), 14000);
  at(null, 18000);
  at(live('Bea'), 18500);
  assert.deepEqual(seen, ['-Bea@5000', '+Bea@5500', '-Bea@18000', '+Bea@18500']);
});

test('presence cues: names, members without a user id, own settings', () => {
  const c = new P.PresenceCues({ grace: 100, same: 0 });
  c.step({ status: 'live', peers: [] }, 0);
  const r = c.step({ status: 'live', peers: [{ uid: 5 }, { uid: 6, name: '' }, { peer: 9, name: 'No id' }, { uid: 7, name: 'Gus' }, { uid: 7, name: 'Gus' }] }, 10);
  assert.deepEqual(r, { join: ['Someone', 'Someone', 'Gus'], leave: [] });
  assert.deepEqual(c.step({ status: 'live', peers: [] }, 20), { join: [], leave: [] });
  assert.deepEqual(c.step(null, 120), { join: [], leave: ['Someone', 'Someone', 'Gus'] });
  // Records that are not states are clock ticks.
  assert.deepEqual(new P.PresenceCues().step('x', 0), { join: [], leave: [] });
});

test('presence cues: a connection named anew is one person, neither joined twice nor left', () => {
  const c = new P.PresenceCues({ grace: 100, same: 0 });
  const me = { peer: 1, uid: 1, name: 'Me', me: true };
  const none = { join: [], leave: [] };
  c.step({ status: 'live', peers: [me] }, 0);
  // The room first names the new connection provisionally, then with its user.
  assert.deepEqual(c.step({ status: 'live', peers: [me, { peer: 2, uid: 102, name: 'user 2' }] }, 10), { join: ['user 2'], leave: [] });
  assert.deepEqual(c.step({ status: 'live', peers: [me, { peer: 2, uid: 7, name: 'Bo' }] }, 20), none);
  assert.deepEqual(c.step(null, 500), none);
  // A different connection with a new user is news; the old user's going is too.
  assert.deepEqual(c.step({ status: 'live', peers: [me, { peer: 3, uid: 8, name: 'Cy' }] }, 600), { join: ['Cy'], leave: [] });
  assert.deepEqual(c.step(null, 800), { join: [], leave: ['Bo'] });
});

const K = require('../../ui/session/host-core.js');

test('the share picker starts on the source shared last, the main display, a display, a DAW window, a window', () => {
  const d1 = { id: '1', name: 'Display 1', width: 1920, height: 1080 };
  const d2 = { id: '2', name: 'Display 2', width: 2560, height: 1440, primary: true };
  const note = { id: 'w:7', name: 'Notes - todo', window: true };
  const ableton = { id: 'w:9', name: 'ABLETON Live 12 Suite - Set', window: true };
  const cases = [
    [[d1, d2, note, ableton], 'w:7', 'w:7'],
    [[d1, d2, note, ableton], 'w:404', '2'],      // the last one is gone: the main display
    [[d1, note, ableton], '', '1'],               // no main display: the first display, not the DAW
    [[note, ableton], '', 'w:9'],                 // no displays: the window that looks like a DAW
    [[note, { id: 'w:3', name: 'Reaper v7', window: true }], null, 'w:3'],
    [[note], '', 'w:7'],
    [[], 'x', ''],
  ];
  for (const [list, last, want] of cases) assert.equal(K.startChoice(list, last), want, JSON.stringify([list.map((s) => s.id), last]));
  assert.deepEqual(['FL Studio 21', 'Logic Pro', 'Live 12', 'Bitwig Studio', 'Pro Tools', 'Studio One 6', 'Nuendo', 'Cubase 13', 'Mail'].map(K.looksLikeDaw),
    [true, true, true, true, true, true, true, true, false]);
  assert.equal(K.cardLabel(d2), 'Display 2 - 2560x1440 (main)');
  assert.equal(K.cardLabel(d1), 'Display 1 - 1920x1080');
  assert.equal(K.cardLabel(note), 'Notes - todo');
  assert.equal(K.captionFor(d2), 'Display 2 - 2560x1440 - this is what the others will see');
  assert.equal(K.captionFor(ableton), 'ABLETON Live 12 Suite - Set - this is what the others will see');
  // Replies: odd entries are dropped, ids become text.
  assert.deepEqual(K.sources([d1, null, { name: 'no id' }, { id: 5, name: 'Five', window: 1 }]).map((s) => [s.id, s.window]), [['1', false], ['5', true]]);
  assert.deepEqual(K.sources({ monitors: [d1] }).length, 1);
  assert.deepEqual(K.sources('nope'), []);
});

test('arrow keys in the picker grid', () => {
  const cases = [
    // [key, at, count, perRow, want]
    ['ArrowRight', 0, 5, 3, 1], ['ArrowRight', 4, 5, 3, 4], ['ArrowLeft', 0, 5, 3, 0], ['ArrowLeft', 2, 5, 3, 1],
    ['ArrowDown', 1, 5, 3, 4], ['ArrowDown', 3, 5, 3, 4], ['ArrowUp', 4, 5, 3, 1], ['ArrowUp', 1, 5, 3, 0],
    ['Home', 3, 5, 3, 0], ['End', 0, 5, 3, 4], ['ArrowDown', 0, 5, 0, 1], ['Enter', 0, 5, 3, -1], ['ArrowDown', 0, 0, 3, -1],
  ];
  for (const [key, at, count, row, want] of cases) assert.equal(K.gridMove(key, at, count, row), want, `${key} from ${at}`);
});

test('what leaving puts at risk', () => {
  const me = { peer: 1, uid: 1, name: 'Ada', me: true, role: 'owner' };
  const bea = { peer: 2, uid: 2, name: 'Bea', role: 'listener' };
  const cy = { peer: 3, uid: 3, name: 'Cy', role: 'musician' };
  const cyPhone = { peer: 4, uid: 3, name: 'Cy', role: 'musician' };
  const dee = { peer: 5, uid: 4, name: 'Dee', role: 'musician' };
  const room = [me, bea, cy, cyPhone, dee];
  // A member who neither hosts nor controls and is not the owner leaves at once.
  assert.deepEqual(K.leavePlan({ my_role: 'musician', peers: room }), { ask: false });
  assert.deepEqual(K.leavePlan(null), { ask: false });
  // The owner who neither hosts nor controls is asked; three others (distinct users).
  assert.deepEqual(K.leavePlan({ my_role: 'owner', peers: room }),
    { ask: true, text: 'The session stays open for 3 people. End it to disconnect everyone.', heir: null, end: true });
  assert.equal(K.leavePlan({ my_role: 'owner', peers: [me, cy] }).text, 'The session stays open for 1 person. End it to disconnect everyone.');
  // A sharing host while someone controls; the first member who is not a listener may take over.
  const hosting = K.leavePlan({ my_role: 'musician', i_am_host: true, sharing: true, control_holder: 3, control_holder_name: 'Cy', peers: room });
  assert.equal(hosting.text, 'Your screen and DAW audio stop for 3 people. Cy loses control of your computer.');
  assert.equal(hosting.heir, cy);
  assert.equal(hosting.end, false);
  // Sending only the DAW's sound is a risk too; a host that sends nothing is not.
  assert.equal(K.leavePlan({ my_role: 'cohost', i_am_host: true, daw: '{"host_uid":1}', peers: [me, bea] }).text, 'Your screen and DAW audio stop for 1 person.');
  assert.equal(K.leavePlan({ my_role: 'cohost', i_am_host: true, daw: '{"host_uid":1}', peers: [me, bea] }).heir, null);
  assert.deepEqual(K.leavePlan({ my_role: 'cohost', i_am_host: true, daw: 'not json', peers: room }), { ask: false });
  // A controller gives control back.
  assert.deepEqual(K.leavePlan({ my_role: 'musician', i_have_control: true, host_name: 'Dee', peers: room }),
    { ask: true, text: 'You give control back to Dee.', heir: null, end: false });
});

test('the empty stage\'s level bars', () => {
  assert.equal(K.bar(0).height, 30);
  assert.equal(K.bar(55).height, 30);
  for (let i = 0; i < 56; i++) {
    const b = K.bar(i);
    assert.ok(b.height >= 30 && b.height <= 170, `bar ${i}: ${b.height}`);
    assert.ok(b.seconds >= 0.45 && b.seconds <= 0.45 + 22 / 33 + 0.005 && b.delay >= 0 && b.delay < 1, JSON.stringify(b));
  }
  // Bar 27: c = 0.5/27.5, r = (999 mod 17)/17 = 13/17.
  const c = 0.5 / 27.5;
  assert.equal(K.bar(27).height, Math.round(30 + (1 - c * c) * 140 * (0.6 + 0.4 * 13 / 17)));
  assert.deepEqual([K.bar(1).seconds, K.bar(1).delay], [Number((0.45 + 7 / 33).toFixed(2)), Number((10 / 19).toFixed(2))]);
});
