// The session panels' rules and texts (ui/session/panels.js), run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const P = createRequire(import.meta.url)('../../ui/session/panels.js');

test('the REC chip names the others recording and leaves out this computer while it records', () => {
  const cases = [
    { name: 'nobody', st: { me: 5, recording: [] }, want: { show: false, text: '', title: '' } },
    { name: 'one other', st: { me: 5, recording: [[7, 2, 'Bo']] }, want: { show: true, text: 'REC - Bo records', title: 'Bo is recording this session on their computer.' } },
    { name: 'two others', st: { me: 5, recording: [[7, 2, 'Bo'], [8, 3, 'Cy']] }, want: { show: true, text: 'REC - 2 people record', title: 'Bo, Cy are recording this session on their computer.' } },
    { name: 'mine with own entry', st: { me: 5, my_rec: true, recording: [[5, 1, 'Ada']] }, secs: 725, want: { show: true, text: 'REC 12:05', title: 'You are recording this session on your computer. Click to stop.' } },
    { name: 'mine paused', st: { me: 5, my_rec: true, recording: [[5, 1, 'Ada'], [7, 2, 'Bo']] }, secs: 187, paused: true, want: { show: true, text: 'REC 3:07 - paused, reconnecting', title: 'You are recording this session on your computer. Click to stop.' } },
    { name: 'own entry without my_rec counts as another', st: { me: 5, recording: [[5, 1, 'Ada']] }, want: { show: true, text: 'REC - Ada records', title: 'Ada is recording this session on their computer.' } },
    { name: 'broken entries are dropped', st: { me: 5, recording: ['x', null, [0, 0, 'nobody']] }, want: { show: false, text: '', title: '' } },
  ];
  for (const c of cases) {
    const got = P.recChip(c.st, c.secs || 0, !!c.paused);
    assert.deepEqual({ show: got.show, text: got.text, title: got.title }, c.want, c.name);
  }
});

test('recording notices: one toast naming everybody first, then starts and stops one by one', () => {
  const first = P.recNotices(null, { me: 1, recording: [[7, 2, 'Bo'], [8, 3, 'Cy']] });
  assert.deepEqual(first.toasts, [{ title: 'Bo, Cy are recording this session', body: 'On their computer. You see REC at the top while it runs.' }]);
  assert.deepEqual(first.announce, []);
  const quiet = P.recNotices(null, { me: 1, recording: [] });
  assert.deepEqual([quiet.toasts, quiet.announce, [...quiet.seen]], [[], [], []]);

  const next = P.recNotices(first.seen, { me: 1, recording: [[8, 3, 'Cy'], [9, 4, 'Di']] });
  assert.deepEqual(next.toasts, [{ title: 'Di started recording', body: 'This session is being recorded on their computer.' }]);
  assert.deepEqual(next.announce, [{ text: 'Di started recording this session', urgent: true }, { text: 'Recording stopped', urgent: false }]);
  assert.deepEqual([...next.seen].sort(), [8, 9]);
  // The own recording never gives a notice.
  const own = P.recNotices(new Set(), { me: 1, my_rec: true, recording: [[1, 1, 'Ada']] });
  assert.deepEqual([own.toasts, own.announce], [[], []]);
});

test('who may open the recording dialog, and the update toast for older apps', () => {
  const peers = (...vers) => [{ peer: 1, me: true, name: 'Ada', ver: '0.1.80' }, ...vers.map((v, i) => ({ peer: 10 + i, name: `M${i}`, ver: v }))];
  const cases = [
    { name: 'listener', st: { my_role: 'listener', peers: peers('0.2.0') }, title: 'Recording is for the owner, co-hosts and the host' },
    { name: 'musician host', st: { my_role: 'musician', i_am_host: true, peers: peers('0.2.0') }, title: null },
    { name: 'owner, all new (own version ignored)', st: { my_role: 'owner', peers: peers('0.1.99', '1.0.0') }, title: null },
    { name: 'member without a version', st: { my_role: 'cohost', peers: peers(undefined) }, title: "M0's app is older - ask them to update for recording", body: 'Recording needs Quorvel Session 0.1.99 or newer for everyone in the session, so they can see it is on.' },
    { name: 'three old, numbers not text', st: { my_role: 'owner', peers: peers('0.1.98', '0.1.100', '0.0.200', '') }, title: "M0's app is older - ask them to update for recording", body: 'Recording needs Quorvel Session 0.1.99 or newer for everyone in the session, so they can see it is on. 2 more need it too.' },
  ];
  for (const c of cases) {
    const got = P.recBlock(c.st);
    assert.equal(got ? got.title : null, c.title, c.name);
    if (c.body) assert.equal(got.body, c.body, c.name);
  }
  assert.equal(P.stamp(new Date(2026, 2, 7, 9, 5)), '2026-03-07 09-05');
});

test('saved notices: the count, the reels line and folders, and an error with no files', () => {
  assert.deepEqual(P.savedNotices({ files: [], dir: '', error: 'The disk is full - recording stopped.' }, '', false), [
    { kind: 'warn', title: 'Recording stopped', body: 'The disk is full - recording stopped.', folder: null },
    { kind: 'info', title: 'Recording saved', body: '0 files in Music > Quorvel Session.', folder: null },
  ]);
  assert.deepEqual(P.savedNotices({ files: ['/m/a.mov'], dir: '/m' }, '', true).map((n) => n.body), ['1 file in Music > Quorvel Session.']);
  const reels = P.savedNotices({ files: ['/m/a.mov', '/v/Q/x - reels.mov'], dir: '/m', error: '' }, '', false);
  assert.deepEqual(reels.map((n) => [n.title, n.body, n.folder]), [
    ['Recording saved', '2 files in Music > Quorvel Session, the reels video in Videos > Quorvel Session.', '/m'],
    ['Reels video saved', 'Vertical 9:16, ready to post.', '/v/Q'],
  ]);
  assert.equal(P.savedNotices({ files: ['C:\\v\\x - reels.mov'] }, '/kept', true)[1].folder, '/kept');
  assert.equal(P.savedNotices({ files: ['C:\\v\\x - reels.mov'] }, '', true)[1].folder, 'C:\\v');
  assert.deepEqual(P.savedNotices(null, '', false), []);
});

test('transport position: bars and beats by signature, playing time and freshness', () => {
  const cases = [
    { name: '120 BPM 4/4 playing 2 s ago at 8', t: { bpm: 120, ppq: 8, playing: true, num: 4, den: 4 }, ago: 2000, tag: '4.1', fresh: true },
    { name: '6/8 counts 3 beats a bar', t: { bpm: 90, ppq: 7, playing: false, num: 6, den: 8 }, ago: 0, tag: '3.2', fresh: true },
    { name: 'no signature counts 4', t: { bpm: 90, ppq: 7, playing: false }, ago: 0, tag: '2.4', fresh: true },
    { name: 'stopped and older than 8 s', t: { bpm: 100, ppq: 0, playing: false, num: 4, den: 4 }, ago: 8000, tag: '1.1', fresh: false },
    { name: 'negative position starts at bar 1', t: { bpm: 100, ppq: -3, playing: false }, ago: 0, tag: '1.1', fresh: true },
    { name: 'odd signature never below one beat', t: { bpm: 100, ppq: 5, playing: false, num: 1, den: 16 }, ago: 0, tag: '6.1', fresh: true },
  ];
  for (const c of cases) {
    const got = P.transportPos(c.t, 1000, 1000 + c.ago);
    assert.equal(got.tag, c.tag, c.name);
    assert.equal(got.fresh, c.fresh, c.name);
  }
  assert.equal(P.transportPos(null, 0, 0), null);
  assert.equal(P.transportPos({ bpm: 0, ppq: 4 }, 0, 0), null);
  const t = { bpm: 119.96, ppq: 8, playing: false, looping: true, num: 3, den: 4 };
  assert.equal(P.transportLabel(t, P.transportPos(t, 0, 0)), "Host's DAW stopped at bar 3 beat 3, 120 BPM, loop on");
  assert.equal(P.tempoText(119.96), '120.0 BPM');
  assert.deepEqual([P.signature(t), P.signature({ num: 3 })], ['3/4', '']);
});

test('moderation: who sees the hand button', () => {
  const cases = [
    { st: { my_role: 'musician', can_talk: false }, hand: true },
    { st: { my_role: 'musician', can_talk: true }, hand: false },
    { st: { my_role: 'listener', can_talk: true, my_hand: true }, hand: true },
    { st: { my_role: 'owner', can_talk: false }, hand: false },
    { st: { my_role: 'cohost', can_talk: true, my_hand: true }, hand: true },
  ];
  for (const c of cases) assert.equal(P.showHand(c.st), c.hand, JSON.stringify(c.st));
  assert.deepEqual(P.hands({ hands: [[3, 9, 'Bo'], 'junk', [0, 1, 'x']] }), [{ peer: 3, uid: 9, name: 'Bo' }]);
});

test('the DAW card for the sender and for listeners', () => {
  const me = { peer: 1, me: true, uid: 11 };
  const host = { my_role: 'musician', i_am_host: true, peers: [me], playing: '', daw_note: '', daw: { host_uid: 11, enabled: true, volume: 1, view: {} } };
  let c = P.dawCard(host, null);
  assert.equal(c.chip.text, 'Not sending');
  assert.equal(c.line, "Your DAW audio isn't going out yet: put the Quorvel plugin on your master track and set it to Send.");
  assert.deepEqual(c.plugin, { text: 'Plugin: not open in a DAW on this computer yet', note: true });
  c = P.dawCard({ ...host, i_am_host: false, playing: 'DAW master (Opus lossless)' }, { seen_ms: 300, daw: 'Ardour', mode: 'send' });
  assert.equal(c.chip, null);  // "You are sending" is said by the line
  assert.equal(c.line, 'You are sending DAW master');
  assert.equal(c.format, 'Opus 48 kHz');
  assert.equal(c.plugin.text, 'Plugin: connected in Ardour (Send)');

  const listener = { my_role: 'listener', peers: [{ peer: 2, me: true, uid: 22 }], playing: 'Host DAW', daw_note: 'Weak link',
    daw: JSON.stringify({ host_uid: 11, host_name: 'Bo', enabled: true, volume: 0.5, plugin_playing: true, view: { playing: true } }) };
  c = P.dawCard(listener, { seen_ms: 100, daw: 'Reaper', advice: 'too_old', loaded: '1.0.0' });
  assert.deepEqual([c.chip.text, c.line, c.lineTitle, c.plugin.text, c.note, c.volume, c.sliderOff, c.format],
    ['In your plugin', "Bo's DAW master", 'Plays in your plugin (Reaper)', 'Plays in your plugin in Reaper', 'Weak link', 50, true, '48 kHz']);
  assert.equal(c.pluginNotice, 'Plugin 1.0.0 is too old for this service, and no newer one is published yet.');
  // A plug-in not seen lately gives no notice and no DAW name.
  c = P.dawCard(listener, { seen_ms: 5000, daw: 'Reaper', advice: 'too_old', loaded: '1.0.0' });
  assert.deepEqual([c.pluginNotice, c.lineTitle], ['', 'Plays in your plugin']);

  const chips = [
    // [DAW record, uid whose sound flowed before, chip]
    [{ enabled: false, host_uid: 11 }, 0, 'Muted here'],
    [{ enabled: true, host_uid: 11, view: { playing: true } }, 0, null],
    [{ enabled: true, host_uid: 11, view: { playing: false } }, 11, 'Buffering'],
    [{ enabled: true, host_uid: 11, view: { playing: false } }, 0, 'No DAW audio yet'],
    [{ enabled: true, host_uid: 11, view: { playing: false } }, 12, 'No DAW audio yet'],
    [{ enabled: true, host_uid: 0 }, 0, 'No DAW audio yet'],
    ['not json', 0, 'No DAW audio yet'],
  ];
  for (const [daw, heard, want] of chips) {
    const st = { my_role: 'musician', peers: [{ peer: 2, me: true, uid: 22 }], daw };
    const got = P.dawCard(st, null, P.dawSignal(st, null, heard)).chip;
    assert.equal(got ? got.text : null, want, JSON.stringify([daw, heard]));
  }
  // A host named with no sound flowing: no stream named, no format.
  const idle = { ...listener, daw: { host_uid: 11, host_name: 'Bo', enabled: true, view: { playing: false } } };
  c = P.dawCard(idle, null, P.dawSignal(idle, null, 0));
  assert.deepEqual([c.line, c.format], ["When the host's Quorvel plugin sends the DAW master, it plays here.", '']);
  assert.equal(P.dawCard({ peers: [], daw: { enabled: false, plugin_playing: false } }, null).sliderOff, true);
  assert.equal(P.dawCard({ peers: [], daw: {} }, null).volume, 100);
});

test('the DAW reading: one answer to "does DAW sound flow" for the sender and for listeners', () => {
  const host = { i_am_host: true, peers: [{ peer: 1, me: true, uid: 11 }], daw: { host_uid: 11, enabled: true, view: {} } };
  const viewer = (daw) => ({ peers: [{ peer: 2, me: true, uid: 22 }], daw: { enabled: true, ...daw } });
  const sending = { seen_ms: 800, mode: 'send', daw: 'Ardour' };
  const cases = [
    // [name, state, plugin status, heard before, state, flows, plays, heard after]
    ['host, no plug-in', host, null, 0, 'idle', false, false, 0],
    ['host, plug-in sends', host, sending, 0, 'sending', true, false, 11],
    ['host, plug-in receives', host, { ...sending, mode: 'receive' }, 0, 'idle', false, false, 0],
    ['host, plug-in stopped', host, { ...sending, seen_ms: 5200 }, 11, 'stopped', false, false, 11],
    ['host, a DAW note', { ...host, daw_note: 'not yet' }, sending, 11, 'stopped', false, false, 11],
    ['nobody hosts', viewer({ host_uid: 0 }), null, 0, 'none', false, false, 0],
    ['host named, nothing arrives', viewer({ host_uid: 11, view: { playing: false } }), null, 0, 'idle', false, false, 0],
    ['plays here', viewer({ host_uid: 11, view: { playing: true } }), null, 0, 'sending', true, true, 11],
    ['plays in the plug-in', viewer({ host_uid: 11, plugin_playing: true }), null, 0, 'sending', true, false, 11],
    ['muted here', viewer({ host_uid: 11, enabled: false, view: { playing: true } }), null, 0, 'sending', true, false, 11],
    ['stopped', viewer({ host_uid: 11, view: { playing: false } }), null, 11, 'stopped', false, false, 11],
    ['another host since', viewer({ host_uid: 12, view: { playing: false } }), null, 11, 'idle', false, false, 0],
  ];
  for (const [name, st, ps, heard, state, flows, plays, after] of cases) {
    const g = P.dawSignal(st, ps, heard);
    assert.deepEqual([g.state, g.flows, g.plays, g.heard], [state, flows, plays, after], name);
  }
});

test('plug-in notices by advice', () => {
  assert.equal(P.pluginNotice({ advice: 'restart_daw', installed: '2.1.0', daw: 'Bitwig' }),
    'Plugin updated to 2.1.0 - restart Bitwig (or remove and re-add the plugin) to use it. It still runs the old one.');
  assert.equal(P.pluginNotice({ advice: 'restart_daw', advice_version: '2.2.0', loaded: '2.0.0' }),
    'Plugin updated to 2.2.0 - restart your DAW (or remove and re-add the plugin) to use it. It still runs 2.0.0.');
  assert.equal(P.pluginNotice({ advice: 'install_bundled', advice_version: '2.2.0' }), 'Plugin 2.2.0 is ready on this computer - press Install plugin in Settings.');
  assert.equal(P.pluginNotice({ advice: 'download' }), '');
});

test('shared sounds: who may share, who may stop, rows and meters', () => {
  const cases = [
    ['host', { my_role: 'owner' }, false], ['host', { my_role: 'listener', i_am_host: true }, true],
    ['musicians', { my_role: 'listener' }, false], ['musicians', { my_role: 'musician' }, true], [undefined, { my_role: 'cohost' }, true],
    ['everyone', { my_role: 'listener' }, true],
  ];
  for (const [policy, st, want] of cases) assert.equal(P.maySound({ ...st, sound_policy: policy }), want, `${policy} ${st.my_role}`);
  assert.deepEqual([P.mayStopSounds({ my_role: 'cohost' }), P.mayStopSounds({ my_role: 'owner' }), P.mayStopSounds({ my_role: 'musician', i_am_host: true })], [false, true, true]);
  const rows = P.parseSounds({ sounds: [JSON.stringify({ peer: 4, name: 'Bo', label: 'Synth' }), '{broken', { peer: 0 }, { peer: 6, name: 'Cy' }] });
  assert.deepEqual(rows.map((r) => r.peer), [4, 6]);
  assert.deepEqual([P.soundMeter(0.5), P.soundMeter(2), P.soundMeter('x')], [0.7, 1, 0]);
  assert.deepEqual(P.mySound({ my_sound: '{"active":true,"label":"Synth"}' }), { active: true, label: 'Synth' });
});
