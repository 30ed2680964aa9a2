// QVHostPage: the pure pieces of the session view's hosting and leaving pages: the share
// picker's start choice, card labels and arrow-key moves, what leaving puts at risk and
// the empty stage's level bars. No page access; loaded as a page script (global
// QVHostPage) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVHostPage = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const DAW_NAMES = ['fl studio', 'ableton', 'live 1', 'logic', 'cubase', 'nuendo', 'studio one', 'reaper', 'bitwig', 'pro tools'];
  const looksLikeDaw = (name) => { const n = String(name || '').toLowerCase(); return DAW_NAMES.some((d) => n.includes(d)); };

  // The capture sources of a `list_monitors` reply that are usable records, in order.
  function sources(reply) {
    const list = Array.isArray(reply) ? reply : reply && Array.isArray(reply.monitors) ? reply.monitors : [];
    return list.filter((s) => s && typeof s === 'object' && (typeof s.id === 'string' || typeof s.id === 'number'))
      .map((s) => ({ ...s, id: String(s.id), name: String(s.name == null ? '' : s.name), window: !!s.window }));
  }

  // The id the picker starts on: the source shared last when listed, else the primary
  // display, the first display, a window that looks like a DAW, the first window; '' when
  // there is nothing.
  function startChoice(list, last) {
    if (last && list.some((s) => s.id === last)) return last;
    const displays = list.filter((s) => !s.window), windows = list.filter((s) => s.window);
    const pick = displays.find((s) => s.primary) || displays[0] || windows.find((s) => looksLikeDaw(s.name)) || windows[0];
    return pick ? pick.id : '';
  }

  // A card's name: for a display its size and " (main)" for the primary one.
  const cardLabel = (s) => (s.window ? s.name : `${s.name} - ${Number(s.width) || 0}x${Number(s.height) || 0}${s.primary ? ' (main)' : ''}`);
  // The line under the large preview.
  const captionFor = (s) => `${s.window ? s.name : `${s.name} - ${Number(s.width) || 0}x${Number(s.height) || 0}`} - this is what the others will see`;

  // The card index an arrow key (or Home/End) moves to from `at` among `count` cards with
  // `perRow` a row; -1 for other keys.
  function gridMove(key, at, count, perRow) {
    if (!count) return -1;
    const row = Math.max(1, perRow | 0);
    const clamp = (i) => Math.min(count - 1, Math.max(0, i));
    switch (key) {
      case 'ArrowRight': return clamp(at + 1);
      case 'ArrowLeft': return clamp(at - 1);
      case 'ArrowDown': return clamp(at + row);
      case 'ArrowUp': return clamp(at - row);
      case 'Home': return 0;
      case 'End': return count - 1;
      default: return -1;
    }
  }

  const people = (n) => `${n} ${n === 1 ? 'person' : 'people'}`;
  const dawOf = (st) => {
    if (!st || !st.daw) return {};
    if (typeof st.daw === 'object') return st.daw;
    try { return JSON.parse(st.daw) || {}; } catch { return {}; }
  };

  // What leaving would do: { ask: false } to leave at once, else the dialog's text, the
  // member who could be made host (a `peers` entry, or null) and whether "End for
  // everyone" shows.
  function leavePlan(st) {
    if (!st || typeof st !== 'object') return { ask: false };
    const peers = Array.isArray(st.peers) ? st.peers : [];
    const host = !!st.i_am_host;
    const controlled = host && !!st.control_holder;
    const controlling = !!st.i_have_control;
    const sending = host && (!!st.sharing || !!dawOf(st).host_uid);
    const owner = st.my_role === 'owner';
    if (!sending && !controlled && !controlling && !owner) return { ask: false };
    const me = peers.find((p) => p && p.me);
    const others = new Set(peers.filter((p) => p && !p.me && (!me || p.uid !== me.uid)).map((p) => p.uid)).size;
    let text = '';
    if (host) {
      text = `Your screen and DAW audio stop for ${people(others)}.`;
      if (controlled) text += ` ${st.control_holder_name || 'Someone'} loses control of your computer.`;
    } else if (controlling) {
      text = `You give control back to ${st.host_name || 'the host'}.`;
    } else if (owner) {
      text = `The session stays open for ${people(others)}. End it to disconnect everyone.`;
    }
    const heir = host ? peers.find((p) => p && !p.me && !p.host && p.role !== 'listener') || null : null;
    return { ask: true, text, heir, end: owner };
  }

  // The empty stage's bar i of 56: height in pixels, animation length and its early start
  // in seconds.
  function bar(i) {
    const c = Math.abs(i - 27.5) / 27.5;
    const r = ((37 * i) % 17) / 17;
    return {
      height: Math.round(30 + (1 - c * c) * 140 * (0.6 + 0.4 * r)),
      seconds: Number((0.45 + ((53 * i) % 23) / 33).toFixed(2)),
      delay: Number((((29 * i) % 19) / 19).toFixed(2)),
    };
  }

  return Object.freeze({ looksLikeDaw, sources, startChoice, cardLabel, captionFor, gridMove, leavePlan, bar, dawOf });
});
