// The door lobby's page logic (ui/door/door.js), run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const D = createRequire(import.meta.url)('../../ui/door/door.js');

const doors = (...tiers) => tiers.map((tier, i) => ({ id: `d${i}`, tier }));

test('tiers show by time, and a wider tier waits only while a narrower one has doors', () => {
  const cases = [
    // [doors, elapsed, shown, groups, widen line]
    [doors('any_daw'), 5, ['exact', 'wider_genres', 'any_daw'], ['any_daw'], ''],
    [doors('exact', 'any_genre'), 40, ['exact', 'wider_genres'], ['exact'], 'Widening the search: any genre'],
    [doors('exact', 'any_genre'), 90, ['exact', 'wider_genres', 'any_daw', 'any_genre'], ['exact', 'any_genre'], ''],
    [[], 0, ['exact'], [], ''],
    [[], 200, ['exact', 'wider_genres', 'any_daw', 'any_genre', 'any_language'], [], ''],
    // An unknown tier counts as exact.
    [[{ id: 'x', tier: 'sideways' }, { id: 'y' }], 0, ['exact'], ['exact'], ''],
    [doors('wider_genres', 'any_language'), 0, ['exact', 'wider_genres'], ['wider_genres'], 'Widening the search: any language'],
  ];
  for (const [ds, t, shown, groups, widen] of cases) {
    assert.deepEqual(D.shownTiers(ds, t), shown, `shown at ${t}`);
    assert.deepEqual(D.groupDoors(ds, t).map((g) => g.tier), groups, `groups at ${t}`);
    assert.equal(D.widenLine(ds, t), widen, `widen at ${t}`);
  }
  assert.deepEqual(D.nextTier(doors('exact', 'any_genre'), 40), { tier: 'any_genre', in: 50, words: 'any genre' });
  assert.equal(D.nextTier(doors('any_daw'), 5), null);
  const g = D.groupDoors([{ id: 'a', tier: 'exact' }, { id: 'b', tier: 'wider_genres' }, { id: 'c', tier: 'exact' }], 30);
  assert.deepEqual(g.map((x) => [x.label, x.sub, x.doors.map((d) => d.id)]), [
    ['Exact match', 'Shared language and genre, DAW accepted', ['a', 'c']],
    ['Wider genres', 'Neighbouring genres; everything else fits', ['b']],
  ]);
});

test('empty list and count lines', () => {
  assert.deepEqual(D.emptyInfo({ ready_waiting: 1 }).lines, ['Someone who fits you is waiting in Ready. Press Ready to meet them.']);
  assert.deepEqual(D.emptyInfo({ ready_waiting: 40, relax: ['any_daw', 'made_up', 'any_role'] }).lines, [
    '9+ people who fit you are waiting in Ready. Press Ready to meet one of them.',
    'Zozi vovis fit you if you widen your search: Any DAW, anyone.',
  ]);
  assert.deepEqual(D.emptyInfo({ ready_waiting: 3 }).lines, ['3 people who fit you are waiting in Ready. Press Ready to meet one of them.']);
  assert.deepEqual(D.emptyInfo({ ready_waiting: -2, relax: 'any_daw' }).lines,
    ['No zozi vovis fit you right now. Open your own door or press Ready - people who fit you are told you are there.']);
  assert.deepEqual(D.emptyInfo(null).relax, []);
  assert.deepEqual([0, 1, 2, 17].map(D.countLine), ['No doors fit you right now', '1 door open now', '2 doors open now', '17 doors open now']);
});

test('time zones, time left and answer countdowns', () => {
  assert.deepEqual([330, -60, 0, -570, 345].map(D.gmt), ['GMT+5:30', 'GMT-1', 'GMT+0', 'GMT-9:30', 'GMT+5:45']);
  assert.equal(D.gmt('60'), '');
  assert.equal(D.gmt(NaN), '');
  const now = Date.parse('2026-03-01T10:00:00Z');
  assert.equal(D.left('2026-03-01T10:00:01Z', now), '1 min left');
  assert.equal(D.left('2026-03-01T10:59:00Z', now), '59 min left');
  assert.equal(D.left('2026-03-01T11:00:00Z', now), '1 h 0 min left');
  assert.equal(D.left('2026-03-01T12:30:30Z', now), '2 h 31 min left');
  assert.equal(D.left('2026-03-01T09:00:00Z', now), '');
  assert.equal(D.left('not a time', now), '');
  assert.deepEqual([299.7, 61, 5, -3].map(D.answerLeft), ['4:59 to answer', '1:01 to answer', '0:05 to answer', '0:00 to answer']);
});

const CHOICES = {
  roles: [{ id: 'producer', name: 'Producer' }, { id: 'singer', name: 'Singer' }],
  languages: [{ id: 'de', name: 'Deutsch', english: 'German' }, { id: 'fr', english: 'French' }],
  daws: [{ id: 'ableton', name: 'Ableton Live' }, { id: 'reaper', name: 'Reaper' }],
  genres: [{ id: 'house', name: 'House' }],
  modes: [{ id: 'jam', name: 'Jam session' }],
};

test('choice lists take records with an id and plain texts; nothing else', () => {
  const choices = { languages: ['en', { code: 'ru', name: 'Russian' }, { name: 'No id' }, '  ', 7, null, ' de '], daws: 'reaper' };
  assert.deepEqual(D.choiceList(choices, 'languages'), [{ id: 'en', name: 'en' }, { code: 'ru', name: 'Russian' }, { id: 'de', name: 'de' }]);
  assert.deepEqual(D.choiceList(choices, 'daws'), []);
  assert.deepEqual(D.choiceList(null, 'languages'), []);
  assert.equal(D.langName(choices, 'ru'), 'Russian');
  assert.equal(D.langName(choices, 'en'), 'en');
});

test('card facts name things by the choices and keep what members typed as plain text', () => {
  const door = {
    id: 'd1',
    expires_at: '2026-03-01T12:00:00Z',
    member: { uid: 7, name: '<b>Ann</b>', handle: 'ann', verified: true, stamp: 12, avatar: 'data:image/png;base64,AA', roles: ['singer'] },
    card: {
      seeking: ['producer', 'drummer'], mode: 'feedback', note: '<img src=x onerror=alert(1)>', languages: ['de', 'fr', 'xx'],
      common_languages: ['de'], daws: ['reaper'], genres: ['house'], bpm: 120.4, key: 'A minor', utc_offset: 60,
      match: { daw: 'other', genre: 'near' },
    },
  };
  const f = D.cardFacts(door, { daws: ['ableton'] }, CHOICES);
  assert.equal(f.name, '<b>Ann</b>');
  assert.equal(f.note, '<img src=x onerror=alert(1)>');
  assert.equal(f.role, 'Singer');  // the card names none: the member's first role
  assert.equal(f.seeking, 'Producer, drummer');
  assert.equal(f.mode, 'Mix');
  assert.deepEqual(f.common, ['Deutsch']);
  assert.deepEqual(f.languages, ['Deutsch', 'French', 'xx']);
  assert.deepEqual([f.daws, f.dawNote, f.genres, f.genreNote], [['Reaper'], 'you use Ableton Live', ['House'], 'neighbouring']);
  assert.equal(f.tempo, '120 BPM · A minor');
  assert.equal(f.zone, 'GMT+1');
  assert.equal(f.until, '2026-03-01T12:00:00Z');
  assert.deepEqual([f.verified, f.stamp, f.handle], [true, 12, 'ann']);
  const g = D.cardFacts({ member: { handle: 'bo' }, card: { my_role: 'producer', mode: 'jam', match: { daw: 'same', genre: 'none' } } }, {}, CHOICES);
  assert.deepEqual([g.name, g.role, g.mode, g.dawNote, g.genreNote, g.zone, g.stamp], ['bo', 'Producer', 'Jam session', 'same as yours', 'different from yours', '', null]);
  assert.equal(D.cardFacts(null, null, null).name, '');
  assert.equal(D.modeLabel({}, 'b2b'), 'B2B');
  assert.equal(D.modeLabel({}, 'dance'), '');
});

test('entrance: what to ask, what is missing, and what is sent', () => {
  const base = { eligibility: { eligible: true, needs: [] }, adult_required: true, adult: true, rules: { accepted: true, version: '3' }, languages: ['de'], roles: ['singer'] };
  const ok = D.entrance(base);
  assert.equal(ok.ok, true);
  assert.equal(ok.rulesUrl, 'https://quorvel.app/session/open-door/rules/');
  assert.equal(D.canContinue(ok, {}), true);
  assert.equal(D.enterHint(ok, {}), '');

  const fresh = D.entrance({ ...base, eligibility: { eligible: false, needs: ['rules'] }, adult: false, roles: [], languages: [], rules: { accepted: true, version: '4', url: 'https://x.test/r' } });
  assert.deepEqual([fresh.ok, fresh.askAdult, fresh.askRules, fresh.missing, fresh.rulesVersion, fresh.rulesUrl],
    [false, true, true, ['languages', 'roles'], '4', 'https://x.test/r']);
  assert.equal(D.canContinue(fresh, { adult: true, rules: true, languages: ['de'] }), false);
  assert.equal(D.enterHint(fresh, {}), 'Add at least one role in Studio > Profile on quorvel.app.');

  const noLang = D.entrance({ ...base, languages: [], adult: false, rules: {} });
  const hints = [
    [{}, 'Pick at least one language you can talk in.'],
    [{ languages: ['de'] }, 'Tick the age statement and the rules box to continue.'],
    [{ languages: ['de'], adult: true }, 'Tick the rules box to continue.'],
    [{ languages: ['de'], rules: true }, 'Tick the age statement to continue.'],
    [{ languages: ['de'], rules: true, adult: true }, ''],
  ];
  for (const [ticks, hint] of hints) {
    assert.equal(D.enterHint(noLang, ticks), hint);
    assert.equal(D.canContinue(noLang, ticks), hint === '');
  }
  const paused = D.entrance({ ...base, eligibility: { eligible: false, paused: true, needs: [] } });
  assert.equal(D.enterHint(paused, {}), 'Zozi Vovi is paused for your account while a moderator looks at reports.');
  assert.equal(D.canContinue(paused, {}), false);
  const young = D.entrance({ ...base, eligibility: { eligible: false, needs: ['account_age'], available_from: '2026-05-01T00:00:00Z' } });
  assert.equal(young.waitUntil, '2026-05-01T00:00:00Z');
  assert.equal(D.canContinue(young, {}), false);

  // Unticked boxes are never sent; languages and DAWs at most 5.
  const six = ['a', 'b', 'c', 'd', 'e', 'f'];
  assert.deepEqual(D.profileBody(noLang, { languages: six, daws: six, adult: false }), { languages: six.slice(0, 5), daws: six.slice(0, 5) });
  assert.deepEqual(D.profileBody(noLang, { languages: ['de'], adult: true, rules: true }), { languages: ['de'], daws: [], adult: true, rules: true, rules_version: '' });
  assert.deepEqual(D.profileBody(ok, { languages: ['de'], adult: true, rules: true }), { languages: ['de'], daws: [] });
});

const FORM = {
  my_role: 'singer', seeking: ['producer'], mode: 'jam', genres: ['house'], onlyGenres: false, languages: ['de'],
  anyLanguage: false, daws: ['reaper'], sameDaw: true, bpm: '', key: '', note: '', hours: '2',
};

test('card body: bounds, locks and the note', () => {
  const body = D.cardBody(FORM, 60);
  assert.deepEqual(body, {
    my_role: 'singer', seeking: ['producer'], mode: 'jam', locks: { languages: true, daws: true, genres: false },
    languages: ['de'], daws: ['reaper'], genres: ['house'], hours: 2, utc_offset: 60,
  });
  const cases = [
    [{ hours: '12' }, (b) => b.hours, 8],
    [{ hours: '' }, (b) => b.hours, 3],
    [{ hours: '0' }, (b) => b.hours, 1],
    [{ daws: [], sameDaw: true }, (b) => [b.daws, b.locks.daws], [[], false]],
    [{ genres: [], onlyGenres: true }, (b) => [b.genres, b.locks.genres], [[], false]],
    [{ genres: ['a', 'b', 'c', 'd'], onlyGenres: true }, (b) => [b.genres, b.locks.genres], [['a', 'b', 'c'], true]],
    [{ anyLanguage: true, languages: [] }, (b) => [b.locks.languages, 'languages' in b], [false, false]],
    [{ mode: 'feedback' }, (b) => b.mode, 'mix'],
    [{ mode: 'dance' }, (b) => b.mode, 'write'],
    [{ seeking: ['a', 'b', 'c', 'd'] }, (b) => b.seeking, ['a', 'b', 'c']],
    [{ bpm: '97.6' }, (b) => b.bpm, 98],
    [{ bpm: 'fast' }, (b) => 'bpm' in b, false],
    [{ key: 'C major' }, (b) => b.key, 'C major'],
    [{ note: '  hi\u0007 there\n ' }, (b) => b.note, 'hi there'],
    [{ note: ' \u0001 ' }, (b) => 'note' in b, false],
    [{ note: 'x'.repeat(100) }, (b) => b.note.length, 80],
  ];
  for (const [change, pick, want] of cases) assert.deepEqual(pick(D.cardBody({ ...FORM, ...change }, 0)), want, JSON.stringify(change));
  // Ready sends the card without its hours, or only the offset without a role.
  const ready = D.readyBody(FORM, -300);
  assert.equal('hours' in ready, false);
  assert.equal(ready.utc_offset, -300);
  assert.equal(ready.my_role, 'singer');
  assert.deepEqual(D.readyBody({ ...FORM, my_role: '' }, 120), { utc_offset: 120 });
});

test('card problems, first that applies', () => {
  const cases = [
    [{ my_role: '' }, 'Pick who you are.'],
    [{ seeking: [] }, 'Pick who you are looking for (up to 3).'],
    [{ seeking: ['a', 'b', 'c', 'd'] }, 'Up to 3 roles.'],
    [{ bpm: '39' }, 'BPM must be between 40 and 300.'],
    [{ bpm: '301' }, 'BPM must be between 40 and 300.'],
    [{ bpm: 'slow' }, 'BPM must be between 40 and 300.'],
    [{ bpm: '40' }, ''],
    [{ note: 'x'.repeat(81) }, 'The note can be up to 80 characters.'],
    [{ note: 'x'.repeat(80) }, ''],
    [{ note: 'call me on 0171 234 5678' }, 'No links, emails, handles or phone numbers in the note.'],
    [{ note: 'ring +44 (20) 7946-0958 tonight' }, 'No links, emails, handles or phone numbers in the note.'],
    [{ note: 'see https://x.example' }, 'No links, emails, handles or phone numbers in the note.'],
    [{ note: 'www.mysite' }, 'No links, emails, handles or phone numbers in the note.'],
    [{ note: 'find me at beats.com' }, 'No links, emails, handles or phone numbers in the note.'],
    [{ note: 'dm @ann' }, 'No links, emails, handles or phone numbers in the note.'],
    [{ note: 'mail a.b@c.de' }, 'No links, emails, handles or phone numbers in the note.'],
    [{ note: 'the company band' }, ''],
    [{ note: 'meet @ 8' }, ''],
    [{ note: '128 bpm, 4/4, 12345678' }, ''],
    [{ note: 'lofi beats in D minor, 90 bpm' }, ''],
  ];
  for (const [change, want] of cases) assert.equal(D.cardProblem({ ...FORM, ...change }), want, JSON.stringify(change));
});

test('doors query, chips and the saved form', () => {
  assert.deepEqual(D.doorsQuery({ ...FORM, bpm: '120.4' }, 30), {
    role: 'singer', seeking: ['producer'], lock_languages: 1, lock_daws: true, genres: ['house'], mode: 'jam', bpm: 120, utc_offset: 30, per: 50,
  });
  assert.deepEqual(D.doorsQuery({ anyLanguage: true, bpm: '500', mode: 'x' }, 0), { utc_offset: 0, per: 50 });
  assert.equal('lock_languages' in D.doorsQuery({}, 0), false);  // only when explicitly off

  assert.deepEqual(D.toggleChip(['a', 'b'], 'a', 1, 3), { list: ['b'], kept: false });
  assert.deepEqual(D.toggleChip(['a'], 'a', 1, 3), { list: ['a'], kept: true });
  assert.deepEqual(D.toggleChip(['a', 'b', 'c'], 'd', 0, 3), { list: ['a', 'b', 'c'], kept: false });
  assert.deepEqual(D.toggleChip([], 'd', 0, 3), { list: ['d'], kept: false });

  const snap = D.formSnapshot(FORM);
  snap.seeking.push('mutated');
  assert.deepEqual(FORM.seeking, ['producer']);
  const restored = D.formRestore({
    my_role: 'drummer', seeking: ['a', 'b', 'c', 'd'], mode: 'feedback', genres: ['g1', 'g2', 'g3', 'g4'], languages: ['de', 'xx'],
    daws: ['reaper', 'gone'], onlyGenres: 'yes', anyLanguage: true, sameDaw: false, note: 'n'.repeat(200), bpm: 120, key: 'A',
  }, { roles: ['singer'], languages: ['de'], daws: ['reaper'] });
  assert.deepEqual(restored, {
    seeking: ['a', 'b', 'c'], mode: 'mix', genres: ['g1', 'g2', 'g3'], languages: ['de'], daws: ['reaper'],
    anyLanguage: true, sameDaw: false, note: 'n'.repeat(80), bpm: '120', key: 'A',
  });
  assert.equal('languages' in D.formRestore({ languages: ['xx'] }, { languages: ['de'] }), false);
  assert.equal(D.formRestore({ my_role: 'singer' }, { roles: ['singer'] }).my_role, 'singer');
});

test('Ready lines, rounds and rows', () => {
  const cases = [
    [{ state: 'waiting', widened: 'any_daw' }, 'Widening: any DAW'],
    [{ state: 'waiting', widened: 'sideways' }, 'Looking for an exact match'],
    [{ state: 'waiting' }, 'Looking for an exact match'],
    [{ state: 'connected', partner: { name: '<i>Bo</i>' } }, 'Connected with <i>Bo</i>'],
    [{ state: 'connected', partner: { handle: 'bo' } }, 'Connected with bo'],
    [{ state: 'connected' }, 'Connected with someone'],
    [{ state: 'ended' }, 'The session ended. Press Ready to meet someone else.'],
    [{ state: 'paused' }, 'Take a short break - Ready pauses for 10 minutes after several quick Nexts in a row.'],
    [{ state: 'expired' }, 'Nobody who fits pressed Ready in the last 30 minutes. Press Ready to try again.'],
    [{ state: 'off' }, ''],
    [null, ''],
  ];
  for (const [r, want] of cases) assert.equal(D.readyLine(r), want);
  assert.deepEqual([-1, 0, 1, 5, 'x'].map(D.roundsLine), ['No more people this hour', 'No more people this hour', '1 more person this hour', '5 more people this hour', '']);
  assert.equal(D.isReadyRow({ open_door: true, ready: true }), true);
  assert.equal(D.isReadyRow({ open_door: true, ready: false }), false);
  assert.equal(D.isReadyRow({ open_door: false, ready: true }), false);
});

test('answer words, knock codes and the switched-off feature', () => {
  const cases = [
    [404, { error: 'no_such_door', message: 'door 5 closed by owner' }, "That door isn't open any more."],
    [409, { error: 'knock_waiting' }, 'You are already waiting at another door - withdraw that knock first.'],
    [409, { error: 'door_busy' }, 'Three people are already waiting at this door. Try another one, or again in a few minutes.'],
    [404, { error: 'gone' }, 'That knock is no longer there.'],
    [404, { error: 'no_such_knock' }, 'That knock is no longer there.'],
    [403, { error: 'paused' }, 'Zozi Vovi is paused for your account until a moderator decides.'],
    [403, { error: 'not_eligible', needs: ['rules', 'adult'] }, 'The Zozi Vovi rules changed - read them and tick the box again.'],
    [403, { error: 'not_eligible', needs: ['account_age'] }, 'Zozi Vovi opens for new accounts after a week.'],
    [403, { error: 'not_eligible', needs: ['adult'] }, 'Zozi Vovi is for adults - confirm that you are 18 or older first.'],
    [403, { error: 'not_eligible', needs: ['roles'] }, 'Add at least one language and one role to your profile first.'],
    [400, { error: 'invalid_split', message: 'Shares must total 10000' }, 'Shares must total 10000'],
    [400, { error: 'invalid_split' }, 'The shares must add up to exactly 100%.'],
    [429, null, 'Too many tries in a short time - wait a minute and try again.'],
    [429, { error: 'round_limit' }, "That's a lot of people for one hour. Take a break and press Ready again later."],
    [503, null, 'quorvel.app could not do that right now. Please try again.'],
    [500, { error: 'weird' }, 'quorvel.app could not do that right now. Please try again.'],
    [400, { error: 'weird' }, "That didn't work. Please try again."],
  ];
  for (const [status, body, want] of cases) assert.equal(D.words(status, body), want, `${status} ${JSON.stringify(body)}`);
  const until = D.words(403, { error: 'paused', paused_until: '2026-03-01T10:00:00Z' });
  assert.match(until, /^Zozi Vovi is paused for your account until .+\.$/);
  assert.notEqual(until, 'Zozi Vovi is paused for your account until a moderator decides.');
  assert.match(D.words(403, { error: 'not_eligible', needs: ['account_age'], available_from: '2026-03-08T00:00:00Z' }), /^Zozi Vovi opens for new accounts after a week - for you on .+\.$/);

  const off = [[404, null, true], [404, {}, true], [404, { error: 'not_found' }, true], [404, { error: 'no_such_door' }, false], [403, null, false], [200, {}, false]];
  for (const [status, body, want] of off) assert.equal(D.featureOff(status, body), want, `${status} ${JSON.stringify(body)}`);
});

const live = { status: 'live', can_talk: true, muted: true, ptt: false, ptt_held: false, my_camera: false, i_am_host: false, sharing: false, control_requested: false, i_have_control: false };

test('room events from two states', () => {
  const now = Date.parse('2026-03-01T10:00:00Z');
  const kinds = (a, b) => D.stateEvents(a, b, 42, now).map((e) => (e.uid ? `${e.kind}:${e.uid}` : e.kind));
  assert.deepEqual(kinds(null, { ...live, status: 'connecting' }), []);
  assert.deepEqual(kinds({ ...live, status: 'connecting' }, { ...live, muted: false }), ['connected', 'mic_on']);
  assert.deepEqual(kinds(live, { ...live, status: 'ended', muted: false }), ['disconnected']);
  assert.deepEqual(kinds({ ...live, muted: false }, { ...live, status: 'ended' }), ['disconnected', 'mic_off']);
  assert.deepEqual(kinds(live, { ...live, ptt: true, ptt_held: true }), ['mic_on']);
  assert.deepEqual(kinds(live, { ...live, ptt: true, muted: false }), []);  // push-to-talk: the key counts
  assert.deepEqual(kinds({ ...live, muted: false }, { ...live, muted: false, can_talk: false }), ['mic_off']);
  assert.deepEqual(kinds({ ...live, status: 'connecting', muted: false }, { ...live, status: 'connecting' }), []);
  assert.deepEqual(kinds(live, { ...live, my_camera: true }), ['camera_on']);
  assert.deepEqual(kinds(live, { ...live, i_am_host: true }), []);
  assert.deepEqual(kinds({ ...live, i_am_host: true }, { ...live, i_am_host: true, sharing: true }), ['screen_on']);
  assert.deepEqual(kinds({ ...live, i_am_host: true, sharing: true }, live), ['screen_off']);
  assert.deepEqual(kinds(live, { ...live, control_requested: true }), ['control_ask:42']);
  assert.deepEqual(kinds({ ...live, control_requested: true }, { ...live, i_have_control: true }), ['control_on:42']);
  assert.deepEqual(kinds({ ...live, i_have_control: true }, live), ['control_off:42']);
  const [ev] = D.stateEvents(live, { ...live, my_camera: true }, 42, now);
  assert.deepEqual(ev, { kind: 'camera_on', at: '2026-03-01T10:00:00.000Z' });
  assert.deepEqual(D.stateEvents(live, { ...live, control_requested: true }, null, now), [{ kind: 'control_ask', at: '2026-03-01T10:00:00.000Z' }]);
});

test('event queue bounds', () => {
  const q = new D.EventQueue();
  for (let i = 0; i < 320; i++) q.push({ kind: 'mic_on', n: i });
  assert.equal(q.size(), 300);
  const first = q.take(80);
  assert.deepEqual([first.length, first[0].n, first[49].n], [50, 0, 49]);
  q.putBack(first);
  assert.equal(q.size(), 300);
  assert.equal(q.take(1)[0].n, 0);
  q.putBack([{ n: -1 }, { n: -2 }]);
  assert.equal(q.size(), 300);  // the first 300 stay; the last one falls off
  assert.deepEqual(q.take(3).map((e) => e.n), [-1, -2, 1]);
  assert.deepEqual(new D.EventQueue().take(), []);
});

// A fake door_api: answers from a list in turn, recording every call.
function service(answers) {
  const calls = [];
  const call = async (op, args) => {
    calls.push({ op, n: args.events.map((e) => e.n), sid: args.sid, kinds: args.events.map((e) => e.kind) });
    const a = answers.shift();
    if (a instanceof Error) throw a;
    return { status: a === undefined ? 200 : a, body: {} };
  };
  return { calls, call };
}
const filled = (n) => { const q = new D.EventQueue(); for (let i = 0; i < n; i++) q.push({ kind: 'mic_on', n: i, at: 't' }); return q; };

test('event batches: periodic and full flushes, 429 and failures put the batch back in order', async () => {
  // A periodic flush sends one batch of 50.
  let q = filled(120);
  let s = service([]);
  assert.equal(await D.flushEvents(q, 'S1', s.call), 50);
  assert.deepEqual([s.calls.length, s.calls[0].op, s.calls[0].sid, q.size()], [1, 'room_events', 'S1', 70]);

  // A full flush sends until empty.
  s = service([]);
  assert.equal(await D.flushEvents(q, 'S1', s.call, { all: true }), 70);
  assert.deepEqual(s.calls.map((c) => c.n.length), [50, 20]);
  assert.equal(q.size(), 0);

  // 429 on the second batch: the first went out, the second is back in front, in order.
  q = filled(120);
  s = service([200, 429]);
  assert.equal(await D.flushEvents(q, 'S1', s.call, { all: true }), 50);
  assert.equal(s.calls.length, 2);
  assert.equal(q.size(), 70);
  assert.deepEqual(q.items.slice(0, 50).map((e) => e.n), s.calls[1].n);
  assert.deepEqual(q.items.map((e) => e.n), [...Array(70).keys()].map((i) => i + 50));

  // A failed call and a server failure keep the batch as well; a refused batch (4xx) is dropped.
  for (const answer of [new Error('offline'), 503]) {
    q = filled(10);
    s = service([answer]);
    assert.equal(await D.flushEvents(q, 'S1', s.call, { all: true }), 0);
    assert.deepEqual(q.items.map((e) => e.n), [...Array(10).keys()]);
  }
  q = filled(10);
  s = service([400]);
  await D.flushEvents(q, 'S1', s.call);
  assert.equal(q.size(), 0);

  // Leaving a live session notes the departure last.
  q = filled(2);
  s = service([]);
  await D.flushEvents(q, 'S2', s.call, { all: true, live: true });
  assert.deepEqual(s.calls[0].kinds, ['mic_on', 'mic_on', 'disconnected']);
  // Nothing queued: nothing sent.
  s = service([]);
  assert.equal(await D.flushEvents(new D.EventQueue(), 'S2', s.call, { all: true }), 0);
  assert.equal(s.calls.length, 0);
});

test('receipt split and waiting lines', () => {
  assert.deepEqual(D.splitFromPercents({ 1: '33.33', 2: '33.33', 3: '33.34' }), { 1: 3333, 2: 3333, 3: 3334 });
  assert.deepEqual(D.splitFromPercents({ 1: '50', 2: '50,0' }), { 1: 5000, 2: 5000 });
  assert.deepEqual(D.splitFromPercents({ 1: '100', 2: '0' }), { 1: 10000, 2: 0 });
  for (const bad of [{ 1: '50', 2: '49,9' }, {}, { 1: '101', 2: '-1' }, { 1: 'half', 2: '50' }, { 1: '' , 2: '100' }, null])
    assert.equal(D.splitFromPercents(bad), null, JSON.stringify(bad));
  assert.equal(D.splitTotal({ 1: '33,5', 2: 'x', 3: '10' }), 43.5);
  assert.equal(D.splitTotal({ 1: '33.33', 2: '33.33', 3: '33.34' }), 100);
  const cases = [
    [['open', false, []], 'The session is live - answers open once it has ended.'],
    [['locked', true, []], 'Everyone accepted. This receipt is locked and stays with each of you.'],
    [['disputed', true, []], 'Someone declined this version. Change it, or talk it through.'],
    [['pending', true, [{ name: 'Bo' }]], 'Waiting for Bo to accept this version'],
    [['pending', true, [{}]], 'Waiting for the other member to accept this version'],
    [['pending', true, [{ name: 'A' }, { name: 'B' }]], 'Waiting for the others to accept this version'],
    [['pending', false, [{ name: 'Bo' }]], 'Waiting for both of you to accept this version'],
  ];
  for (const [args, want] of cases) assert.equal(D.receiptWaiting(...args), want);
});

test('tables keep their order and words', () => {
  assert.deepEqual(D.REPORT_CATS.map((c) => c.id), ['sexual', 'harassment', 'threats', 'underage', 'stolen_music', 'impersonation', 'spam', 'other']);
  assert.equal(D.REPORT_CATS[7].label, 'Something else');
  assert.deepEqual(D.TIERS.map((t) => t.at), [0, 30, 60, 90, 120]);
  assert.equal(Object.isFrozen(D.CODE_WORDS), true);
});
