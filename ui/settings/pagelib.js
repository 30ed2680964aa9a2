// QVPageLib: the pure pieces of the settings, help, updates and shortcut views: the help
// text's parser and search, version order, the device and push-to-talk lists, the
// shortcut table and the support texts. No DOM here; loaded as a page script (global
// QVPageLib) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVPageLib = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const esc = (s) => String(s == null ? '' : s).replace(/[&<>"']/g, (c) => ESC[c]);

  // ---------------------------------------------------------------------------------
  // Help text

  // Bold, code and https links between angle brackets, on text that is already escaped.
  // A link carries its address in data-url, so the page's action listener opens it.
  function inline(escaped) {
    return escaped
      .replace(/\*\*(.+?)\*\*/g, '<b>$1</b>')
      .replace(/`([^`]+)`/g, '<code>$1</code>')
      .replace(/&lt;(https:\/\/[^\s&]+(?:&amp;[^\s&]+)*)&gt;/g, (_, u) => `<a href="${u}" data-url="${u}">${u}</a>`);
  }

  // Answer lines to blocks: paragraphs, bullet lists, numbered lists.
  function blocks(lines) {
    const out = [];
    let para = [];
    let list = null;  // {kind: 'ul'|'ol', items: []}
    const endPara = () => { if (para.length) out.push(`<p>${inline(esc(para.join(' ')))}</p>`); para = []; };
    const endList = () => {
      if (list) out.push(`<${list.kind}>${list.items.map((i) => `<li>${inline(esc(i))}</li>`).join('')}</${list.kind}>`);
      list = null;
    };
    for (const raw of lines) {
      const line = raw.trim();
      const bullet = /^- (.*)$/.exec(line);
      const numbered = /^\d+\. (.*)$/.exec(line);
      if (!line) { endPara(); endList(); continue; }
      if (bullet || numbered) {
        endPara();
        const kind = bullet ? 'ul' : 'ol';
        if (list && list.kind !== kind) endList();
        if (!list) list = { kind, items: [] };
        list.items.push((bullet || numbered)[1]);
        continue;
      }
      endList();
      para.push(line);
    }
    endPara();
    endList();
    return out.join('');
  }

  // The help text to topics of entries, only those that show in the application.
  function parseFaq(text) {
    const src = String(text || '').replace(/<!--[\s\S]*?-->/g, '');
    const topics = [];
    let topic = null, entry = null;
    const finish = () => {
      if (!entry) return;
      if (entry.applies === null || entry.applies === 'app') {
        topic.entries.push({
          q: entry.q,
          html: blocks(entry.lines),
          tags: entry.tags,
          search: [entry.q, ...entry.lines, entry.tags].join(' ').toLowerCase(),
        });
      }
      entry = null;
    };
    for (const line of src.split(/\r?\n/)) {
      if (line.startsWith('## ')) {
        finish();
        topic = { title: line.slice(3).trim(), entries: [] };
        topics.push(topic);
      } else if (line.startsWith('### ')) {
        finish();
        if (topic) entry = { q: line.slice(4).trim(), lines: [], tags: '', applies: null };
      } else if (entry) {
        if (/^tags:/i.test(line)) entry.tags = line.slice(line.indexOf(':') + 1).trim();
        else if (line.startsWith('Applies to:')) entry.applies = line.slice(line.indexOf(':') + 1).trim().toLowerCase();
        else entry.lines.push(line);
      }
    }
    finish();
    return topics.filter((t) => t.entries.length);
  }

  const queryWords = (q) => String(q || '').trim().toLowerCase().split(/\s+/).filter(Boolean);

  // The topics to list for a query and a chosen topic (empty: all): each with its
  // matching entries, best score first (stable), topics in the text's order.
  function searchFaq(topics, query, chosen) {
    const words = queryWords(query);
    const out = [];
    for (const t of topics) {
      if (chosen && !words.length && t.title !== chosen) continue;
      const hits = [];
      t.entries.forEach((e, i) => {
        if (!words.every((w) => e.search.includes(w))) return;
        const q = e.q.toLowerCase(), tags = e.tags.toLowerCase();
        const score = words.reduce((s, w) => s + (q.includes(w) ? 4 : tags.includes(w) ? 2 : 1), 0);
        hits.push({ e, score, i });
      });
      hits.sort((a, b) => b.score - a.score || a.i - b.i);
      if (hits.length) out.push({ title: t.title, entries: hits.map((h) => h.e) });
    }
    return out;
  }

  // The text, escaped, with every occurrence of a query word marked (any letter case).
  function markWords(text, words) {
    const s = String(text || '');
    const ws = words.filter(Boolean).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    if (!ws.length) return esc(s);
    const re = new RegExp(`(${ws.join('|')})`, 'gi');
    let out = '', at = 0, m;
    while ((m = re.exec(s))) {
      if (!m[0]) { re.lastIndex++; continue; }
      out += esc(s.slice(at, m.index)) + `<mark>${esc(m[0])}</mark>`;
      at = m.index + m[0].length;
    }
    return out + esc(s.slice(at));
  }

  // ---------------------------------------------------------------------------------
  // Versions and update offers

  function versionParts(v) {
    const p = String(v || '').split('.');
    return [0, 1, 2].map((i) => { const n = parseInt(p[i], 10); return Number.isFinite(n) ? n : 0; });
  }
  // Whether version a is older than b; an empty version is never older.
  function older(a, b) {
    if (!a || !b) return false;
    const x = versionParts(a), y = versionParts(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i];
    return false;
  }
  // What an offer brings: the app and/or the plug-in, joined by " and ".
  function offerWhat(o, pluginWord) {
    const parts = [];
    if (o && o.version) parts.push(`Quorvel Session ${o.version}`);
    if (o && o.plugin) parts.push(`${pluginWord} ${o.plugin}`);
    return parts.join(' and ');
  }
  const offerKey = (o) => `${(o && o.version) || ''}${(o && o.plugin) || ''}`;

  // ---------------------------------------------------------------------------------
  // Settings helpers

  const DUCK = [0, 6, 12, 18];
  const duckValue = (v) => (DUCK.includes(Number(v)) ? Number(v) : 0);

  // The push-to-talk key list: value and name.
  function pttChoices(mac, pttDefault) {
    const auto = mac ? 'Right Option'
      : pttDefault === 'right_ctrl' ? 'Right Ctrl - your keyboard uses Right Alt as AltGr' : 'Right Alt';
    const list = [
      ['', `Automatic (${auto})`],
      ['right_alt', mac ? 'Right Option' : 'Right Alt'],
      ['right_ctrl', mac ? 'Right Control' : 'Right Ctrl'],
    ];
    if (mac) list.push(['right_cmd', 'Right Command']);
    list.push(['f13', 'F13'], ['f14', 'F14']);
    return list;
  }
  // The key in force and its name; an unknown key names the Right Alt entry.
  function pttName(mac, pttKey, pttDefault) {
    const key = pttKey || pttDefault || 'right_alt';
    const hit = pttChoices(mac, pttDefault).find(([v]) => v && v === key);
    return hit ? hit[1] : (mac ? 'Right Option' : 'Right Alt');
  }

  // A device list: "System default" (with the open device when that is the saved
  // choice), then the device names. Returns [value, label, selected].
  function deviceOptions(names, saved, open) {
    const s = saved || '';
    const first = !s && open ? `System default (${open})` : 'System default';
    const out = [['', first, !s]];
    for (const n of names || []) out.push([String(n), String(n), String(n) === s]);
    return out;
  }

  // The note under the device menu's lists (empty: hidden).
  function deviceNote(st) {
    if (!st) return '';
    const parts = [];
    if (st.mic_missing) parts.push(`The chosen microphone is not connected - using ${st.mic || 'none'}.`);
    if (st.out_missing) parts.push(`The chosen speakers are not connected - using ${st.output || 'none'}.`);
    return parts.join(' ');
  }
  // The Settings page's warning line (empty: hidden).
  function settingsWarning(st) {
    const parts = deviceNote(st) ? [deviceNote(st)] : [];
    if (st && st.bt_mono) parts.push('Bluetooth headphones switch to low-quality mono while their mic is on - use the built-in mic or wired headphones.');
    return parts.join(' ');
  }
  // The in-session device warning, by precedence, and its toast body.
  function sessionWarning(st) {
    if (!st) return null;
    if (st.mic_missing) return { text: `Your chosen microphone is not connected - using ${st.mic || 'none'}`, body: 'Pick another one from the arrow next to the Mic button.' };
    if (st.out_missing) return { text: `Your chosen speakers are not connected - using ${st.output || 'none'}`, body: 'Pick another one from the arrow next to the Mic button.' };
    if (!st.mic) return { text: 'No microphone found', body: 'The others cannot hear you. Connect a microphone, or pick one from the arrow next to the Mic button.' };
    if (!st.output) return { text: 'No speakers or headphones found', body: 'You cannot hear the others. Connect speakers or headphones, or pick them from the arrow next to the Mic button.' };
    if (st.bt_mono) return { text: 'Bluetooth headphones switch to low-quality mono while their mic is on - use the built-in mic or wired headphones', body: 'The DAW audio sounds like a phone call until then.' };
    return null;
  }
  const levelPercent = (lvl) => Math.min(100, Math.round((Number(lvl) || 0) * 600));

  // ---------------------------------------------------------------------------------
  // Keyboard shortcuts

  // The shortcut list: [action, keys, single key or ''].
  function shortcutRows(mac, ptt, singleKeys) {
    const mod = mac ? 'Cmd' : 'Ctrl', opt = mac ? 'Option' : 'Alt';
    const host = mac ? 'Control+Option+Shift' : 'Ctrl+Alt+Shift';
    const one = (k) => (singleKeys ? k : '');
    return [
      ['Microphone on / off', `${mod}+Shift+M`, one('M')],
      ['Push to talk (hold, also in your DAW)', ptt, ''],
      ['Camera on / off', `${mod}+Shift+O`, ''],
      ['Raise / lower hand', `${mod}+Shift+H`, ''],
      ['Ask for control / give control back', `${mod}+Shift+K`, ''],
      ['Get your keyboard back while you control', host, ''],
      ['Host: take control back', 'Hold Esc 1 s', ''],
      ['Leave the session', `${mod}+Shift+L`, ''],
      ['Full screen', mac ? 'Cmd+Ctrl+F' : 'F11', one('F')],
      ['Whole screen / Actual size', `${mod}+9 / ${mod}+${opt}+0`, ''],
      ['Zoom the picture in / out', `${mod}+${opt}+= / -  or  ${mod}+wheel`, ''],
      ['Move the picture', 'Hold Space and drag', ''],
      ['Point at a spot for everyone', singleKeys ? 'P' : 'Point button', ''],
      ['View modes 1 to 4', `${opt}+1..4`, ''],
      ['People panel', `${mod}+Shift+U`, ''],
      ['Show the controls over the picture', `${mod}+Shift+V`, ''],
      ['Next / previous area', 'F6 / Shift+F6', ''],
      ['Settings', `${mod}+,`, ''],
      ['Help', 'F1', ''],
      ['This list', `${mod}+/`, one('?')],
      ['Close a dialog, menu or panel', 'Esc', ''],
    ];
  }

  // ---------------------------------------------------------------------------------
  // Support texts

  // The permission lines of the diagnostics, from perm_diagnostics (null: failed).
  function permissionLines(d) {
    if (!d || typeof d !== 'object') return ['Permissions diagnostics: not available'];
    const yn = (b) => (b ? 'yes' : 'no');
    const or = (v) => (v === undefined || v === null || v === '' ? '-' : String(v));
    const note = (v, n) => `${or(v)}${n ? ` (${n})` : ''}`;
    if (!d.bundle) {
      return ['Permissions diagnostics', `app: ${or(d.exe)}`, `microphone: ${note(d.microphone, d.mic_note)}`,
        `camera: ${note(d.camera, d.cam_note)}`];
    }
    const sig = d.signature || (Array.isArray(d.authority) && d.authority.length ? d.authority.join(' < ') : '-');
    return [
      'Permissions diagnostics',
      `bundle: ${d.bundle}${d.translocated ? ' (TRANSLOCATED - move it to /Applications)' : ''}${d.in_applications ? '' : ' (not /Applications)'}`,
      `copies with this bundle id: ${Array.isArray(d.copies) && d.copies.length ? d.copies.join(' | ') : '-'}`,
      `identifier: ${or(d.identifier)}, team: ${or(d.team)}, signature: ${sig}`,
      `cdhash: ${or(d.cdhash)}, signature valid: ${yn(d.signature_valid)}`,
      `designated requirement: ${or(d.designated)}`,
      `pid ${or(d.pid)}, parent ${or(d.parent_pid)}`,
      `accessibility (live): ${yn(d.accessibility_live)}, post events (cached): ${yn(d.post_event_preflight)}`,
      `screen recording: preflight ${yn(d.screen_preflight)}, ScreenCaptureKit ${yn(d.screen_live)}`,
      `microphone: ${or(d.microphone)}, camera: ${or(d.camera)}`,
      `asked this run or before: ${Array.isArray(d.asked) && d.asked.length ? d.asked.join(', ') : '-'}`,
    ];
  }

  // The diagnostics text for support. `f` holds what the page knows: version, platform,
  // state (the session's record or null), viewName, webcodecs, pictures, peopleStatus,
  // plugin ({version, daw} or null), copies (plugin_copies or null), recent (diag_recent
  // text or ''), perm (perm_diagnostics or null).
  function diagnosticsText(f) {
    const s = f.state || null;
    const q = (s && s.quality) || {};
    const or = (v, d) => (v === undefined || v === null || v === '' ? d : v);
    const lines = [
      `Quorvel Session ${or(f.version, '?')} (${or(f.platform, '?')})`,
      `status: ${s ? or(s.status, '-') : or(f.viewName, '-')}`,
      `role: ${or(s && s.my_role, '-')}`,
      `connection: ${or(q.words, '-')}`,
      `rtt ${or(q.rtt_ms, '-')} ms, up ${or(q.up_kbps, 0)} / down ${or(q.down_kbps, 0)} kbit/s`,
      `media path: ${or(q.path, '-')}${q.path_detail ? ` (${q.path_detail})` : ''}`,
      `screen ${Math.round(Number(q.video_fps) || 0)} fps, target ${or(q.video_kbps_target, 0)} kbit/s, encoder ${or(q.encoder, '-')}`,
      `reconnects ${or(q.reconnects, 0)}`,
      `webcodecs ${f.webcodecs ? 'true' : 'false'}`,
      `pictures: ${Number(f.pictures) || 0} loaded, people list ${or(f.peopleStatus, '-')}`,
      `plugin in use: ${f.plugin ? `${or(f.plugin.version, '?')} in ${or(f.plugin.daw, 'a DAW')}` : 'not seen'}`,
    ];
    for (const c of Array.isArray(f.copies) ? f.copies : []) lines.push(`plugin on disk: ${or(c && c.version, '?')} - ${or(c && c.path, '')}`);
    lines.push('', String(f.recent || ''), ...permissionLines(f.perm));
    return lines.join('\n');
  }

  return Object.freeze({
    esc, parseFaq, searchFaq, queryWords, markWords, older, offerWhat, offerKey, duckValue, pttChoices, pttName,
    deviceOptions, deviceNote, settingsWarning, sessionWarning, levelPercent, shortcutRows, permissionLines,
    diagnosticsText,
  });
});
