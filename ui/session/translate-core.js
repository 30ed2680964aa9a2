// QVTranslateCore: the rules of live translation on the session page, without any page
// access: the store of caption lines (which ones show, which replace which), the parts of
// a caption, the people list's badge, and the lines of the translation panel. Loaded as
// a page script (global QVTranslateCore) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVTranslateCore = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';
  const KEEP = 4;  // lines shown at once
  const MAX_LINES = 40;  // lines remembered
  const LINGER_MS = 9000;  // how long a final line stays after its last change
  const LANG = Object.freeze({ en: 'English', ru: 'Russian' });
  const SERVER_VIA = 'quorvel';

  const newStore = () => ({ lines: new Map(), order: [] });
  const keyOf = (line) => `${line.peer}:${line.seq}`;

  // Takes a caption line at time now_ms; a device's late version of a line the server
  // already translated is refused. Reports whether the line was taken.
  function applyLine(store, line, now_ms) {
    if (!line || typeof line !== 'object') return false;
    const key = keyOf(line);
    const old = store.lines.get(key);
    if (old && old.via === SERVER_VIA && line.via !== SERVER_VIA) return false;
    store.lines.set(key, { ...line, at: now_ms, open: old ? !!old.open : false });
    if (!old) store.order.push(key);
    while (store.order.length > MAX_LINES) store.lines.delete(store.order.shift());
    return true;
  }
  function toggleOriginal(store, key) {
    const line = store.lines.get(key);
    if (line) line.open = !line.open;
  }
  // The lines to show: drafts, finals changed lately and opened ones; the last KEEP.
  function visible(store, now_ms) {
    const out = [];
    for (const key of store.order) {
      const line = store.lines.get(key);
      if (!line) continue;
      if (!line.fin || now_ms - line.at < LINGER_MS || line.open) out.push({ key, line });
    }
    return out.slice(-KEEP);
  }
  function lineView(line, name) {
    const who = String(name || 'Someone').slice(0, 40);
    const style = line.check ? 'check' : line.fin ? 'final' : 'draft';
    const tags = ['machine translation'];
    if (line.via === SERVER_VIA) tags.push('Quorvel server');
    if (line.skipped) tags.push('not voiced - too far behind');
    if (line.check) tags.push('check the original');
    const lang = LANG[line.orig_lang] || String(line.orig_lang || '');
    return { who, style, tags, origLabel: `Original (${lang})` };
  }
  const hasPeer = (list, peer) => Array.isArray(list) && list.some((p) => Number(p) === Number(peer));
  function badge(status, peer, translating) {
    if (!status) return '';
    if (hasPeer(status.server_peers, peer)) return 'translation: Quorvel server';
    if (translating && hasPeer(status.capable_peers, peer)) return 'translation: device';
    return '';
  }
  const needsConsent = (settings, next) => next !== 'off' && !(settings && settings.quality);
  function packLine(pack) {
    const p = pack || {};
    if (p.installed) return { text: `English and Russian installed (${p.installed.mb} MB)`, action: 'remove' };
    if (!p.configured) return { text: 'Language packs are not available in this build yet.', action: '' };
    if (p.downloading) return { text: `Downloading... ${Number(p.progress_mb) || 0} MB`, action: 'cancel' };
    return { text: 'English and Russian need a one-time download (about 1.7 GB).', action: 'download' };
  }
  function voiceHint(record, lang, mac) {
    const voices = record && record.voices;
    if (!voices || voices[lang]) return null;
    const name = LANG[lang] || String(lang);
    return mac ? `No ${name} system voice. Add one in System Settings > Accessibility > Spoken Content > System voice.`
      : `No ${name} voice on this PC. Add it in Settings > Time & language > Speech > Add voices.`;
  }
  // Whether the user's own words go through the server in this session.
  function wantsServer(record) {
    const r = record || {};
    const s = r.settings || {};
    return r.session_server === true || ((r.session_server === null || r.session_server === undefined) && s.quality === 'server');
  }
  function serverLine(record, status) {
    if (!wantsServer(record)) return 'Your words are translated on each listener\'s device.';
    if (status && status.server_on) return 'Your words (text only, never audio) go to the Quorvel translation server and are not kept.';
    if (status && status.note) return String(status.note);
    return 'Waiting for the translation server...';
  }
  const ENGINE_LINES = {
    restarting: 'Translation on this device stopped for a moment. Starting it again...',
    pack_error: 'The language pack on this computer is damaged. Remove it and download it again.',
    sandbox_error: 'Translation on this device could not start safely on this computer, so it stays off. Lines translated by the Quorvel server still show.',
    error: 'Translation on this device is off for this session.',
  };
  const engineLine = (status) => (status && Object.hasOwn(ENGINE_LINES, status.engine) ? ENGINE_LINES[status.engine] : '');
  function asrLine(record, status) {
    const s = record && record.settings;
    if (!s || s.asr === 'classic') return '';
    const installed = record.pack && record.pack.installed;
    if (installed && installed.streaming === false) return 'Streaming needs the updated language pack. Classic is used until then.';
    if (status && status.asr_fallback) return 'Streaming could not start on this computer. Classic is used for now.';
    return '';
  }

  return Object.freeze({
    newStore, applyLine, toggleOriginal, visible, lineView, badge, needsConsent, packLine, voiceHint, serverLine,
    engineLine, asrLine, wantsServer, KEEP, LINGER_MS, LANG,
  });
});
