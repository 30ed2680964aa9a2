// The rules of live translation on the session page (ui/session/translate-core.js), run by node's
// own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const T = createRequire(import.meta.url)('../../ui/session/translate-core.js');
const line = (peer, seq, over) => ({ peer, seq, orig: 'привет', orig_lang: 'ru', text: 'hi', fin: false, via: 'device', ...over });

test('a late device line never replaces the server one; a server line replaces a device one', () => {
  const s = T.newStore();
  assert.equal(T.applyLine(s, line(1, 1, { text: 'device' }), 0), true);
  assert.equal(T.applyLine(s, line(1, 1, { text: 'server', via: 'quorvel' }), 10), true);
  assert.equal(T.applyLine(s, line(1, 1, { text: 'late device' }), 20), false);
  assert.equal(s.lines.get('1:1').text, 'server');
  assert.equal(s.lines.get('1:1').at, 10);
  assert.deepEqual(s.order, ['1:1']);
  // The same number from another peer is another line.
  assert.equal(T.applyLine(s, line(2, 1), 30), true);
  assert.deepEqual(s.order, ['1:1', '2:1']);
  assert.equal(T.applyLine(s, null, 40), false);
});

test('the 41st line drops the oldest and only the last four visible lines show', () => {
  const s = T.newStore();
  for (let i = 1; i <= 41; i++) T.applyLine(s, line(1, i), i);
  assert.equal(s.order.length, 40);
  assert.equal(s.lines.has('1:1'), false);
  assert.equal(s.order[0], '1:2');
  assert.deepEqual(T.visible(s, 100).map((v) => v.key), ['1:38', '1:39', '1:40', '1:41']);
});

test('a final line lingers 9 s after its last change unless its original is open', () => {
  const s = T.newStore();
  T.applyLine(s, line(1, 1, { fin: true }), 1000);
  T.applyLine(s, line(1, 2, { fin: true }), 1000);
  T.applyLine(s, line(1, 3), 1000);  // a draft stays
  const keys = (now) => T.visible(s, now).map((v) => v.key);
  assert.deepEqual(keys(1000 + T.LINGER_MS - 1), ['1:1', '1:2', '1:3']);
  T.toggleOriginal(s, '1:2');
  assert.deepEqual(keys(1000 + T.LINGER_MS), ['1:2', '1:3']);
  // A change starts the time again and keeps the line open.
  T.applyLine(s, line(1, 2, { fin: true, text: 'hello' }), 20000);
  assert.equal(s.lines.get('1:2').open, true);
  T.toggleOriginal(s, '1:2');
  assert.deepEqual(keys(20000 + T.LINGER_MS - 1), ['1:2', '1:3']);
  assert.deepEqual(keys(20000 + T.LINGER_MS), ['1:3']);
  T.toggleOriginal(s, 'nobody:0');  // unknown keys are ignored
});

test('the parts of a caption', () => {
  const cases = [
    [line(1, 1), 'Bea', { who: 'Bea', style: 'draft', tags: ['machine translation'], origLabel: 'Original (Russian)' }],
    [line(1, 1, { fin: true, via: 'quorvel', orig_lang: 'en' }), '', { who: 'Someone', style: 'final', tags: ['machine translation', 'Quorvel server'], origLabel: 'Original (English)' }],
    [line(1, 1, { fin: true, check: true, skipped: true, orig_lang: 'de' }), 'N'.repeat(50),
      { who: 'N'.repeat(40), style: 'check', tags: ['machine translation', 'not voiced - too far behind', 'check the original'], origLabel: 'Original (de)' }],
  ];
  for (const [l, name, want] of cases) assert.deepEqual(T.lineView(l, name), want);
});

test('badges, consent and the panel lines', () => {
  const status = { server_peers: [3], capable_peers: [4, 3] };
  assert.deepEqual([T.badge(null, 3, true), T.badge(status, 3, false), T.badge(status, 4, true), T.badge(status, 4, false), T.badge(status, 5, true)],
    ['', 'translation: Quorvel server', 'translation: device', '', '']);
  assert.deepEqual([T.needsConsent({ quality: '' }, 'subtitles'), T.needsConsent({ quality: '' }, 'off'), T.needsConsent({ quality: 'device' }, 'voice'), T.needsConsent(null, 'voice')],
    [true, false, false, true]);

  assert.deepEqual(T.packLine({ installed: { mb: 1650 }, configured: true }), { text: 'English and Russian installed (1650 MB)', action: 'remove' });
  assert.deepEqual(T.packLine({ installed: null, configured: false }), { text: 'Language packs are not available in this build yet.', action: '' });
  assert.deepEqual(T.packLine({ configured: true, downloading: true }), { text: 'Downloading... 0 MB', action: 'cancel' });
  assert.deepEqual(T.packLine({ configured: true, downloading: true, progress_mb: 42 }), { text: 'Downloading... 42 MB', action: 'cancel' });
  assert.deepEqual(T.packLine({ configured: true }), { text: 'English and Russian need a one-time download (about 1.7 GB).', action: 'download' });

  assert.equal(T.voiceHint({}, 'ru', false), null);
  assert.equal(T.voiceHint({ voices: { ru: true } }, 'ru', false), null);
  assert.equal(T.voiceHint({ voices: { ru: false } }, 'ru', false), 'No Russian voice on this PC. Add it in Settings > Time & language > Speech > Add voices.');
  assert.equal(T.voiceHint({ voices: {} }, 'en', true), 'No English system voice. Add one in System Settings > Accessibility > Spoken Content > System voice.');

  const rec = (quality, session_server) => ({ settings: { quality }, session_server });
  assert.equal(T.serverLine(rec('device', null), { server_on: true }), 'Your words are translated on each listener\'s device.');
  assert.equal(T.serverLine(rec('server', false), { server_on: true }), 'Your words are translated on each listener\'s device.');
  assert.equal(T.serverLine(rec('server', null), { server_on: true }), 'Your words (text only, never audio) go to the Quorvel translation server and are not kept.');
  assert.equal(T.serverLine(rec('device', true), { note: 'Server busy' }), 'Server busy');
  assert.equal(T.serverLine(rec('server', undefined), null), 'Waiting for the translation server...');

  assert.equal(T.engineLine({ engine: 'pack_error' }), 'The language pack on this computer is damaged. Remove it and download it again.');
  assert.equal(T.engineLine({ engine: 'running' }), '');
  assert.equal(T.engineLine({ engine: 'constructor' }), '');
  assert.equal(T.engineLine(null), '');

  assert.equal(T.asrLine(null, null), '');
  assert.equal(T.asrLine({ settings: { asr: 'classic' }, pack: { installed: { streaming: false } } }, { asr_fallback: true }), '');
  assert.equal(T.asrLine({ settings: { asr: 'streaming' }, pack: { installed: { streaming: false } } }, null), 'Streaming needs the updated language pack. Classic is used until then.');
  assert.equal(T.asrLine({ settings: { asr: 'streaming' }, pack: { installed: null } }, { asr_fallback: true }), 'Streaming could not start on this computer. Classic is used for now.');
  assert.equal(T.asrLine({ settings: { asr: 'streaming' }, pack: {} }, {}), '');
});
