// The pure pieces of the settings, help, updates and shortcut views (ui/settings/pagelib.js) and
// the shipped help text, run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const L = createRequire(import.meta.url)('../../ui/settings/pagelib.js');

const SAMPLE = `<!-- a comment with
### a heading that is not one -->
Lines before the first topic are ignored.
## Start
Lines before the first entry are ignored.
### How do I join?
TAGS: enter, room
Press **Join** on the session.
It opens \`~/Music\` and <https://quorvel.app/help?a=1&b=2>.

- first <b>step</b>
- second
1. one
2. two
### Plug-in only
Applies to: plugin
Not shown.
### Two places
Applies to: app, plugin
Not shown either.
## Empty topic
### Only in the plug-in
Applies to: Plugin
Hidden.
## Sound
### Why is the delay long?
Applies to: APP
Tags: latency
The delay depends on the join distance.
### What about echo?
Echo cancellation helps with delay on speakers.
`;

test('the help text: topics, entries, tags, places and answer blocks', () => {
  const topics = L.parseFaq(SAMPLE);
  assert.deepEqual(topics.map((t) => [t.title, t.entries.map((e) => e.q)]), [
    ['Start', ['How do I join?']],
    ['Sound', ['Why is the delay long?', 'What about echo?']],
  ]);
  const e = topics[0].entries[0];
  assert.equal(e.tags, 'enter, room');
  assert.equal(e.html,
    '<p>Press <b>Join</b> on the session. It opens <code>~/Music</code> and ' +
    '<a href="https://quorvel.app/help?a=1&amp;b=2" data-url="https://quorvel.app/help?a=1&amp;b=2">https://quorvel.app/help?a=1&amp;b=2</a>.</p>' +
    '<ul><li>first &lt;b&gt;step&lt;/b&gt;</li><li>second</li></ul><ol><li>one</li><li>two</li></ol>');
  assert.ok(e.search.includes('how do i join?') && e.search.includes('enter, room'));
  assert.ok(!/TAGS/.test(e.html));
});

test('search: every word must match, question beats tags beats answer, a query searches every topic', () => {
  const topics = L.parseFaq(SAMPLE);
  const titles = (r) => r.map((t) => [t.title, t.entries.map((e) => e.q)]);
  assert.deepEqual(titles(L.searchFaq(topics, '', 'Sound')), [['Sound', ['Why is the delay long?', 'What about echo?']]]);
  assert.deepEqual(titles(L.searchFaq(topics, '  DELAY ', 'Start')), [['Sound', ['Why is the delay long?', 'What about echo?']]]);
  assert.deepEqual(titles(L.searchFaq(topics, 'delay echo', '')), [['Sound', ['What about echo?']]]);
  assert.deepEqual(titles(L.searchFaq(topics, 'latency', '')), [['Sound', ['Why is the delay long?']]]);
  assert.deepEqual(L.searchFaq(topics, 'nothing-like-this', ''), []);
  // An answer-only word (1) ranks below a question word (4), whatever the order in the text.
  const t = L.parseFaq('## T\n### First\nspeakers here\n### Speakers second\nx\n');
  assert.deepEqual(titles(L.searchFaq(t, 'speakers', '')), [['T', ['Speakers second', 'First']]]);
  assert.equal(L.markWords('Echo <and> ECHO', ['echo']), '<mark>Echo</mark> &lt;and&gt; <mark>ECHO</mark>');
  assert.equal(L.markWords('a.b', ['.']), 'a<mark>.</mark>b');
});

test('the shipped help text has its topics and shows only the application\'s entries', () => {
  const text = readFileSync(new URL('../../ui/vendor/faq.md', import.meta.url), 'utf8');
  const topics = L.parseFaq(text);
  assert.deepEqual(topics.map((t) => t.title), ['Getting started', 'Sessions and invites', 'Audio quality and delay',
    'DAW setup', 'Voice and screen', 'Remote control and safety', 'Troubleshooting', 'Privacy and security', 'Plans']);
  const all = (text.match(/^### /gm) || []).length;
  const shown = topics.reduce((n, t) => n + t.entries.length, 0);
  assert.ok(shown < all, `${shown} of ${all}`);
  for (const t of topics) for (const e of t.entries) assert.ok(e.html.length > 0, e.q);
});

test('versions compare as numbers over three parts; an empty version is never older', () => {
  const cases = [
    ['0.1.98', '0.1.100', true], ['0.1.100', '0.1.98', false], ['0.4.12', '0.4.20', true], ['1', '0.9.9', false],
    ['0.4', '0.4.0', false], ['0.4', '0.4.1', true], ['', '9.9.9', false], ['0.4.12', '', false], ['0.4.13', '0.4.13', false],
  ];
  for (const [a, b, want] of cases) assert.equal(L.older(a, b), want, `${a} < ${b}`);
  assert.equal(L.offerWhat({ plugin: '1.4.0' }, 'plugin'), 'plugin 1.4.0');
  assert.equal(L.offerWhat({ version: '0.5.0', plugin: '1.4.0' }, 'the plugin'), 'Quorvel Session 0.5.0 and the plugin 1.4.0');
  assert.equal(L.offerKey({ version: '0.4.13' }), '0.4.13');
});

test('settings lists: devices, push-to-talk keys, lowering and the level', () => {
  assert.deepEqual(L.deviceOptions(['USB Mic', 'Built-in'], '', 'Built-in'),
    [['', 'System default (Built-in)', true], ['USB Mic', 'USB Mic', false], ['Built-in', 'Built-in', false]]);
  assert.deepEqual(L.deviceOptions(['USB Mic'], 'USB Mic', 'USB Mic')[0], ['', 'System default', false]);
  assert.deepEqual(L.pttChoices(false, 'right_ctrl').map(([v]) => v), ['', 'right_alt', 'right_ctrl', 'f13', 'f14']);
  assert.equal(L.pttChoices(false, 'right_ctrl')[0][1], 'Automatic (Right Ctrl - your keyboard uses Right Alt as AltGr)');
  assert.equal(L.pttChoices(false, '')[0][1], 'Automatic (Right Alt)');
  assert.ok(L.pttChoices(true, '').some(([v]) => v === 'right_cmd'));
  assert.equal(L.pttName(false, '', 'right_ctrl'), 'Right Ctrl');
  assert.equal(L.pttName(false, 'nonsense', ''), 'Right Alt');
  assert.deepEqual([0, 6, 9, 12, 18, 'x', -6].map(L.duckValue), [0, 6, 0, 12, 18, 0, 0]);
  assert.deepEqual([0, 0.05, 0.2, null].map(L.levelPercent), [0, 30, 100, 0]);
});

test('device warnings: the menu note, the settings line and the session warning by precedence', () => {
  assert.equal(L.deviceNote({ mic_missing: true, out_missing: true, output: 'HDMI' }),
    'The chosen microphone is not connected - using none. The chosen speakers are not connected - using HDMI.');
  assert.equal(L.deviceNote({ mic: 'x' }), '');
  assert.match(L.settingsWarning({ bt_mono: true }), /^Bluetooth headphones switch/);
  assert.equal(L.sessionWarning({ mic: 'Built-in', output: 'Speakers' }), null);
  // No device could be opened: the page says so instead of showing a live microphone.
  for (const [st, text] of [
    [{ mic: '', output: 'Speakers' }, 'No microphone found'],
    [{ mic: '', output: '' }, 'No microphone found'],
    [{ mic: 'Built-in', output: '' }, 'No speakers or headphones found'],
  ]) assert.equal(L.sessionWarning(st).text, text);
  assert.equal(L.sessionWarning({ mic_missing: true, out_missing: true, bt_mono: true, mic: 'Built-in' }).text,
    'Your chosen microphone is not connected - using Built-in');
  assert.equal(L.sessionWarning({ out_missing: true, bt_mono: true }).text, 'Your chosen speakers are not connected - using none');
  assert.equal(L.sessionWarning({ bt_mono: true, mic: 'Built-in', output: 'Speakers' }).body, 'The DAW audio sounds like a phone call until then.');
});

test('the shortcut list follows the system, the push-to-talk key and single keys', () => {
  const pc = L.shortcutRows(false, 'Right Alt', true);
  assert.equal(pc.length, 21);
  assert.deepEqual(pc[0], ['Microphone on / off', 'Ctrl+Shift+M', 'M']);
  assert.deepEqual(pc[8], ['Full screen', 'F11', 'F']);
  assert.equal(pc[10][1], 'Ctrl+Alt+= / -  or  Ctrl+wheel');
  const mac = L.shortcutRows(true, 'Right Option', false);
  assert.deepEqual(mac[0], ['Microphone on / off', 'Cmd+Shift+M', '']);
  assert.equal(mac[12][1], 'Point button');
  assert.equal(mac[5][1], 'Control+Option+Shift');
});

test('diagnostics text and its permission lines', () => {
  const text = L.diagnosticsText({
    version: '0.4.12', platform: 'Linux x86_64', state: { status: 'joined', my_role: 'musician', quality: { words: 'Good', rtt_ms: 42, path: 'quic', path_detail: 'udp 443', video_fps: 29.6, encoder: 'openh264' } },
    webcodecs: true, pictures: 3, peopleStatus: 'ok', plugin: { version: '1.2.0' },
    copies: [{ version: '1.2.0', path: '/home/a/.vst3/Q.vst3' }, {}], recent: 'recent lines', perm: null,
  });
  assert.deepEqual(text.split('\n'), [
    'Quorvel Session 0.4.12 (Linux x86_64)', 'status: joined', 'role: musician', 'connection: Good',
    'rtt 42 ms, up 0 / down 0 kbit/s', 'media path: quic (udp 443)', 'screen 30 fps, target 0 kbit/s, encoder openh264',
    'reconnects 0', 'webcodecs true', 'pictures: 3 loaded, people list ok', 'plugin in use: 1.2.0 in a DAW',
    'plugin on disk: 1.2.0 - /home/a/.vst3/Q.vst3', 'plugin on disk: ? - ', '', 'recent lines',
    'Permissions diagnostics: not available',
  ]);
  const lobby = L.diagnosticsText({ viewName: 'lobby', perm: { exe: '/usr/bin/q', microphone: 'granted', mic_note: 'not needed', camera: 'granted' } });
  assert.deepEqual(lobby.split('\n').slice(1, 4), ['status: lobby', 'role: -', 'connection: -']);
  assert.deepEqual(lobby.split('\n').slice(-4), ['Permissions diagnostics', 'app: /usr/bin/q', 'microphone: granted (not needed)', 'camera: granted']);
  const mac = L.permissionLines({ bundle: '/x.app', translocated: true, in_applications: false, authority: ['a', 'b'], signature_valid: true, asked: [] });
  assert.equal(mac[1], 'bundle: /x.app (TRANSLOCATED - move it to /Applications) (not /Applications)');
  assert.equal(mac[3], 'identifier: -, team: -, signature: a < b');
  assert.equal(mac[10], 'asked this run or before: -');
});
