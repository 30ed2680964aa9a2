// QVPresence: "joined" and "left" cues from successive `state` records. A member who
// drops and is back within GRACE makes no cue; the same cue for the same person repeats
// at most once every SAME; the user's own reconnect is no news. Pure logic with the time
// passed in: no page access, no clock; loaded as a page script (global QVPresence) and by
// node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVPresence = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const GRACE = 4000;  // ms a member may be gone before "left"
  const SAME = 8000;   // ms between two equal cues for one member

  class PresenceCues {
    constructor(opts = {}) {
      this.grace = Number.isFinite(opts.grace) ? opts.grace : GRACE;
      this.same = Number.isFinite(opts.same) ? opts.same : SAME;
      this.prev = null;          // uid -> name of the last live state; null before the first
      this.prevPeer = new Map(); // peer id -> uid of the last live state
      this.gone = new Map();     // uid -> { name, at }
      this.lastCue = new Map();  // `${kind}:${uid}` -> ms
    }

    // One state record (or nothing: a clock tick) at `nowMs`; the names to cue now.
    step(st, nowMs) {
      const out = { join: [], leave: [] };
      const cue = (kind, uid, name) => {
        const key = `${kind}:${uid}`;
        const last = this.lastCue.get(key);
        if (last !== undefined && nowMs - last < this.same) return;
        this.lastCue.set(key, nowMs);
        out[kind].push(name);
      };
      if (st && typeof st === 'object') {
        if (st.status === 'stopped') {
          this.prev = null;
          this.prevPeer = new Map();
          this.gone.clear();
        } else if (st.status === 'live') {
          const now = new Map();
          const peers = new Map();  // peer id -> uid
          for (const p of Array.isArray(st.peers) ? st.peers : []) {
            if (!p || p.me || p.uid === undefined || p.uid === null || p.uid === '') continue;
            if (!now.has(p.uid)) now.set(p.uid, typeof p.name === 'string' && p.name ? p.name : 'Someone');
            if (p.peer === undefined || p.peer === null || p.peer === '') continue;
            // A connection id given to two users names nobody.
            peers.set(p.peer, peers.has(p.peer) && peers.get(p.peer) !== p.uid ? null : p.uid);
          }
          for (const [peer, uid] of [...peers]) if (uid === null) peers.delete(peer);
          // One connection that the room names anew (its user id and name arrive after a
          // first provisional record) is the same person: neither joined nor left.
          const renamed = new Set();
          for (const [peer, uid] of peers) {
            const was = this.prevPeer.get(peer);
            if (was !== undefined && was !== uid && !now.has(was)) { renamed.add(uid); renamed.add(was); }
          }
          if (this.prev) {
            for (const [uid, name] of now) {
              if (this.prev.has(uid) || renamed.has(uid)) continue;
              if (this.gone.has(uid)) this.gone.delete(uid);
              else cue('join', uid, name);
            }
            for (const [uid, name] of this.prev) {
              if (!now.has(uid) && !this.gone.has(uid) && !renamed.has(uid)) this.gone.set(uid, { name, at: nowMs });
            }
          }
          this.prev = now;
          this.prevPeer = peers;
        }
      }
      for (const [uid, g] of [...this.gone]) {
        if (nowMs - g.at >= this.grace) {
          this.gone.delete(uid);
          cue('leave', uid, g.name);
        }
      }
      return out;
    }
  }

  return Object.freeze({ GRACE, SAME, PresenceCues });
});
