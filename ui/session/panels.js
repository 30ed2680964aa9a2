// QVPanels: the texts and rules of the session view's small panels (recording and its
// notices, the host's DAW transport, moderation, the DAW audio card and shared sounds).
// Pure functions of the state record and of times handed in; no page, clock or core.
// Loaded as a page script (global QVPanels) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVPanels = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const pad2 = (n) => String(n).padStart(2, '0');
  const list = (v) => (Array.isArray(v) ? v : []);
  // A member reference of the state: [peer, uid, name].
  const ref = (e) => ({ peer: Number(list(e)[0]) || 0, uid: Number(list(e)[1]) || 0, name: String(list(e)[2] == null ? '' : list(e)[2]) });

  // ---------------------------------------------------------------------------------
  // Recording

  const mayRecord = (st) => !!st && (st.my_role === 'owner' || st.my_role === 'cohost' || !!st.i_am_host);

  // The members recording, without this computer's own entry while it records.
  function othersRecording(st) {
    const all = list(st && st.recording).map(ref).filter((r) => r.peer);
    return st && st.my_rec ? all.filter((r) => r.peer !== st.me) : all;
  }
  const isAre = (n) => (n === 1 ? 'is' : 'are');
  const joinNames = (rs) => rs.map((r) => r.name).join(', ');
  const clock = (secs) => {
    const s = Math.max(0, Math.floor(Number(secs) || 0));
    return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
  };

  // The REC chip: {show, mine, text, title}.
  function recChip(st, secs, paused) {
    const others = othersRecording(st);
    const mine = !!(st && st.my_rec);
    const show = mine || others.length > 0;
    let text = '', title = '';
    if (mine) {
      text = `REC ${clock(secs)}${paused ? ' - paused, reconnecting' : ''}`;
      title = 'You are recording this session on your computer. Click to stop.';
    } else if (others.length === 1) {
      text = `REC - ${others[0].name} records`;
    } else if (others.length > 1) {
      text = `REC - ${others.length} people record`;
    }
    if (!mine && others.length) title = `${joinNames(others)} ${isAre(others.length)} recording this session on their computer.`;
    return { show, mine, text, title };
  }

  // What the page tells about the recorders of a new state, given the peer ids seen in the
  // previous one (null before the first state): {toasts: [{title, body}], announce: [{text,
  // urgent}], seen: the new set}.
  function recNotices(prevSeen, st) {
    const others = othersRecording(st);
    const seen = new Set(others.map((r) => r.peer));
    const out = { toasts: [], announce: [], seen };
    if (prevSeen == null) {
      if (others.length) {
        out.toasts.push({ title: `${joinNames(others)} ${isAre(others.length)} recording this session`, body: 'On their computer. You see REC at the top while it runs.' });
      }
      return out;
    }
    for (const r of others) {
      if (prevSeen.has(r.peer)) continue;
      out.toasts.push({ title: `${r.name} started recording`, body: 'This session is being recorded on their computer.' });
      out.announce.push({ text: `${r.name} started recording this session`, urgent: true });
    }
    for (const p of prevSeen) if (!seen.has(p)) out.announce.push({ text: 'Recording stopped', urgent: false });
    return out;
  }

  // Versions compared part by part as numbers; a missing version counts as 0.1.97.
  const versionParts = (v) => String(v || '0.1.97').split('.').slice(0, 3).map((x) => parseInt(x, 10) || 0).concat([0, 0, 0]).slice(0, 3);
  function olderThan(a, b) {
    const x = versionParts(a), y = versionParts(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i];
    return false;
  }
  const REC_MIN_VERSION = '0.1.99';

  // Why the recording dialog may not open: null, or {title, body}.
  function recBlock(st) {
    if (!mayRecord(st)) return { title: 'Recording is for the owner, co-hosts and the host', body: 'Ask one of them to record, or to make you host.' };
    const old = list(st.peers).filter((p) => p && !p.me && p.peer !== st.me && olderThan(p.ver || '0.1.97', REC_MIN_VERSION));
    if (!old.length) return null;
    let body = 'Recording needs Quorvel Session 0.1.99 or newer for everyone in the session, so they can see it is on.';
    if (old.length > 1) body += ` ${old.length - 1} more need it too.`;
    return { title: `${String(old[0].name || '')}'s app is older - ask them to update for recording`, body };
  }

  // "2026-03-07 09-05" from a local date.
  const stamp = (d) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}-${pad2(d.getMinutes())}`;

  // The toasts for a stop reply or a saved event: [{kind, title, body, folder}].
  function savedNotices(reply, reelsDir, isMac) {
    if (!reply || typeof reply !== 'object') return [];
    const files = list(reply.files).map(String);
    const out = [];
    if (reply.error) out.push({ kind: 'warn', title: 'Recording stopped', body: String(reply.error), folder: null });
    const reel = files.find((f) => f.endsWith(' - reels.mov'));
    let body = `${files.length} ${files.length === 1 ? 'file' : 'files'} in Music > Quorvel Session`;
    if (reel) body += `, the reels video in ${isMac ? 'Movies' : 'Videos'} > Quorvel Session`;
    out.push({ kind: 'info', title: 'Recording saved', body: `${body}.`, folder: reply.dir ? String(reply.dir) : null });
    if (reel) {
      const cut = Math.max(reel.lastIndexOf('/'), reel.lastIndexOf('\\'));
      out.push({ kind: 'info', title: 'Reels video saved', body: 'Vertical 9:16, ready to post.', folder: reelsDir || (cut > 0 ? reel.slice(0, cut) : reel) });
    }
    return out;
  }

  // ---------------------------------------------------------------------------------
  // The host's DAW transport

  // The position of a transport record that arrived at `arrivedMs` (local clock), at `nowMs`:
  // null, or {bar, beat, tag, fresh, q}.
  function transportPos(t, arrivedMs, nowMs) {
    if (!t || typeof t !== 'object' || !Number(t.bpm)) return null;
    const bpm = Number(t.bpm);
    const since = Math.max(0, nowMs - arrivedMs);
    let q = Number(t.ppq) || 0;
    if (t.playing) q += (since / 60000) * bpm;
    q = Math.max(0, q);
    const num = Number(t.num) || 4, den = Number(t.den) || 4;
    const perBar = Math.max(1, (num * 4) / den);
    const bar = Math.floor(q / perBar) + 1;
    const beat = Math.floor(q % perBar) + 1;
    return { bar, beat, tag: `${bar}.${beat}`, fresh: since < 8000 || !!t.playing, q };
  }
  function transportLabel(t, pos) {
    return `Host's DAW ${t.playing ? 'playing' : 'stopped'} at bar ${pos.bar} beat ${pos.beat}, ${Math.round(Number(t.bpm))} BPM${t.looping ? ', loop on' : ''}`;
  }
  const tempoText = (bpm) => `${(Math.round(Number(bpm) * 10) / 10).toFixed(1)} BPM`;
  const signature = (t) => (t && t.num && t.den ? `${t.num}/${t.den}` : '');

  // ---------------------------------------------------------------------------------
  // Moderation

  const isModerator = (st) => !!st && (st.my_role === 'owner' || st.my_role === 'cohost');
  const showHand = (st) => !!st && ((!isModerator(st) && !st.can_talk) || !!st.my_hand);
  const hands = (st) => list(st && st.hands).map(ref).filter((r) => r.peer);

  // ---------------------------------------------------------------------------------
  // DAW audio

  const myUid = (st) => {
    const me = list(st && st.peers).find((p) => p && (p.me || p.peer === st.me));
    return me ? Number(me.uid) || 0 : 0;
  };
  function parseDaw(st) {
    let d = st && st.daw;
    if (typeof d === 'string') { try { d = JSON.parse(d); } catch { d = null; } }
    return d && typeof d === 'object' ? d : {};
  }
  const pluginSeen = (ps) => !!ps && Number.isFinite(Number(ps.seen_ms)) && ps.seen_ms !== null && Number(ps.seen_ms) < 5000;

  // Whether the DAW's sound goes out, as one reading that the status line, the DAW card,
  // the empty stage, the people list and the delay pill all draw from. The state's DAW
  // record names the room's host as its sender whether or not a plug-in sends, and its
  // `playing` text names the stream from then on; what says sound really flows is, for the
  // user's own DAW, the plug-in on this computer reporting that it sends (`ps`, the last
  // plugin_status answer, and no DAW note), and for anyone else's, that it plays here (in the
  // app or in the plug-in). `heard` is the `heard` of the previous reading: a sender whose
  // sound flowed and no longer does reads "stopped", one that never sent "idle".
  // {mine, sender (uid, 0 for none), flows, plays (in the app, here), state ("none",
  // "idle", "sending", "stopped"), heard}.
  function dawSignal(st, ps, heard) {
    const d = parseDaw(st);
    const view = d.view && typeof d.view === 'object' ? d.view : {};
    const uid = myUid(st);
    const sender = Number(d.host_uid) || 0;
    const mine = !!st && (!!st.i_am_host || (!!uid && sender === uid));
    const flows = mine ? pluginSeen(ps) && ps.mode === 'send' && !st.daw_note : !!view.playing || !!d.plugin_playing;
    const who = mine ? uid || -1 : sender;
    let state;
    if (!mine && !sender) state = 'none';
    else if (flows) state = 'sending';
    else if (heard && heard === who) state = 'stopped';
    else state = 'idle';
    return {
      mine, sender, flows, state,
      plays: !mine && !!view.playing && d.enabled !== false && !d.plugin_playing,
      heard: flows || (heard && heard === who) ? who : 0,
    };
  }

  // The DAW card's texts: {mine, notSending, chip: {text, kind} | null, dot, format, line,
  // lineTitle, plugin: {text, note}, note, volume, sliderOff}, from the state, the plug-in's
  // status and the DAW reading (`sig`, from dawSignal).
  function dawCard(st, ps, sig) {
    const d = parseDaw(st);
    const view = d.view && typeof d.view === 'object' ? d.view : {};
    const { mine, flows } = sig || dawSignal(st, ps, 0);
    const notSending = mine && !flows;
    const enabled = d.enabled !== false;
    let chip;
    if (mine) chip = notSending ? { text: 'Not sending', kind: 'warn' } : { text: 'You are sending', kind: 'good' };
    else if (d.plugin_playing) chip = { text: 'In your plugin', kind: 'idle' };
    else if (!enabled) chip = { text: 'Muted here', kind: 'idle' };
    else if (view.playing) chip = { text: 'Playing', kind: 'good' };
    else if (sig && sig.state === 'stopped') chip = { text: 'Buffering', kind: 'warn' };
    else chip = { text: 'No DAW audio yet', kind: 'idle' };
    const dot = chip.kind;
    const chipShown = chip.text !== 'Playing' && chip.text !== 'You are sending';
    const playing = flows ? String(st.playing || '') : '';
    const m = /\(([^)]*)\)/.exec(playing);
    const format = playing ? (m ? `${m[1].replace(' lossless', '')} 48 kHz` : '48 kHz') : '';
    const seen = pluginSeen(ps);
    const dawName = ps && ps.daw ? String(ps.daw) : '';
    let line, lineTitle = '';
    if (notSending) line = "Your DAW audio isn't going out yet: put the Quorvel plugin on your master track and set it to Send.";
    else if (mine) line = 'You are sending DAW master';
    else if (flows) {
      line = `${d.host_name || 'Host'}'s DAW master`;
      lineTitle = `Plays ${d.plugin_playing ? `in your plugin${seen && dawName ? ` (${dawName})` : ''}` : 'in the app'}`;
    } else line = "When the host's Quorvel plugin sends the DAW master, it plays here.";
    let plugin = { text: '', note: false };
    if (mine && seen) {
      plugin.text = `Plugin: connected in ${dawName || 'your DAW'}${ps.mode ? ` (${ps.mode === 'send' ? 'Send' : 'Receive'})` : ''}`;
    } else if (mine) {
      plugin = { text: 'Plugin: not open in a DAW on this computer yet', note: true };
    } else if (d.plugin_playing) {
      plugin.text = `Plays in your plugin${seen && dawName ? ` in ${dawName}` : ''}`;
    }
    const vol = d.volume == null ? 1 : Number(d.volume);
    return {
      mine, notSending, chip: chipShown ? chip : null, dot, format, line, lineTitle, plugin,
      note: !mine && st.daw_note ? String(st.daw_note) : '',
      volume: Math.round((Number.isFinite(vol) ? vol : 1) * 100), enabled, sliderOff: !enabled || !!d.plugin_playing,
      pluginNotice: seen ? pluginNotice(ps) : '',
    };
  }

  function pluginNotice(ps) {
    if (!ps) return '';
    const daw = ps.daw ? String(ps.daw) : 'your DAW';
    switch (ps.advice) {
      case 'restart_daw':
        return `Plugin updated to ${ps.advice_version || ps.installed} - restart ${daw} (or remove and re-add the plugin) to use it. It still runs ${ps.loaded || 'the old one'}.`;
      case 'install_bundled':
        return `Plugin ${ps.advice_version} is ready on this computer - press Install plugin in Settings.`;
      case 'too_old':
        return `Plugin ${ps.loaded} is too old for this service, and no newer one is published yet.`;
      default:
        return '';
    }
  }

  // ---------------------------------------------------------------------------------
  // Shared sounds

  function maySound(st) {
    const role = st && st.my_role;
    switch (st && st.sound_policy) {
      case 'host': return !!st.i_am_host;
      case 'everyone': return true;
      default: return role !== 'listener';
    }
  }
  function parseSounds(st) {
    return list(st && st.sounds).map((v) => {
      if (typeof v === 'string') { try { return JSON.parse(v); } catch { return null; } }
      return v;
    }).filter((s) => s && typeof s === 'object' && Number(s.peer));
  }
  function mySound(st) {
    let s = st && st.my_sound;
    if (typeof s === 'string') { try { s = JSON.parse(s); } catch { s = null; } }
    return s && typeof s === 'object' ? s : null;
  }
  const mayStopSounds = (st) => !!st && (st.my_role === 'owner' || !!st.i_am_host);
  const soundMeter = (level) => Math.max(0, Math.min(1, (Number(level) || 0) * 1.4));
  const POLICY_WORDS = { host: 'Host only', musicians: 'Musicians and up', everyone: 'Everyone' };

  return Object.freeze({
    mayRecord, othersRecording, recChip, recNotices, olderThan, recBlock, stamp, savedNotices, clock,
    transportPos, transportLabel, tempoText, signature,
    isModerator, showHand, hands,
    dawSignal, dawCard, pluginNotice, pluginSeen, parseDaw,
    maySound, parseSounds, mySound, mayStopSounds, soundMeter, POLICY_WORDS,
  });
});
