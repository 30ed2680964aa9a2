// QVHost: which host buttons a user sees under the room's "Host: owner decides" setting.
// The relay enforces the same rules; this only keeps the page from offering a button the
// relay would refuse. Pure logic over a `state` record: no page access; loaded as a page
// script (global QVHost) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVHost = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const role = (st) => (st && typeof st.my_role === 'string' ? st.my_role : '');

  // The owner or a co-host.
  const isMod = (st) => role(st) === 'owner' || role(st) === 'cohost';

  // A musician under the owner's rule who does not host: asks instead of taking over.
  const mustAsk = (st) => !!(st && st.host_lock) && !isMod(st) && !st.i_am_host && role(st) !== 'listener';

  // "stop", "asked", "ask" or "host".
  function hostButton(st, sharing) {
    if (sharing) return 'stop';
    if (mustAsk(st)) return st.host_asked ? 'asked' : 'ask';
    return 'host';
  }

  // Whether the user may hand the host role to `member` (a `peers` entry).
  function canGive(st, member) {
    if (!st || !member) return false;
    const allowed = isMod(st) || (!!st.i_am_host && !st.host_lock);
    return allowed && !member.host && !member.me && member.role !== 'listener';
  }

  // "Make musician": the owner, on a listener other than the user.
  const canPromote = (st, member) => role(st) === 'owner' && !!member && member.role === 'listener' && !member.me;

  // Taking the host role back after someone took it over, without asking.
  const canUndo = (st) => !!st && role(st) !== 'listener' && !mustAsk(st);

  // The requests to host whose peer id is not in `seen` (a Set of peer ids).
  function newAsks(st, seen) {
    const asks = st && Array.isArray(st.host_asks) ? st.host_asks : [];
    const peerOf = (a) => (Array.isArray(a) ? a[0] : a && a.peer);
    return asks.filter((a) => !(seen && seen.has(peerOf(a))));
  }

  // The host buttons on `member`'s row of the people list, in order: "Make host" when the
  // user may hand the role over (`asked` while that member asks to host), "Make musician"
  // when the user may promote the member and the session's id (`sid`) is known. `label` is
  // the button's accessible name.
  function rowButtons(st, member, sid) {
    if (!st || !member) return [];
    const name = String(member.name || '');
    const out = [];
    if (canGive(st, member)) {
      const peerOf = (a) => (Array.isArray(a) ? a[0] : a && a.peer);
      const asked = (Array.isArray(st.host_asks) ? st.host_asks : []).some((a) => peerOf(a) === member.peer);
      out.push({ kind: 'give', peer: member.peer, asked, label: `Make ${name} host${asked ? ' - asked to host' : ''}` });
    }
    if (sid && canPromote(st, member)) out.push({ kind: 'promote', uid: member.uid, asked: false, label: `Make ${name} a musician` });
    return out;
  }

  // The moderator's word button on `member`'s row, or null: an owner or co-host sees it on
  // anyone who is neither while only hosts can talk, and the owner always on a listener.
  // `give` while the member may not talk. A listener while everyone may talk is let in by
  // a voice permit (`permit`); otherwise the word is given or taken (`grant_speak`).
  function wordButton(st, member) {
    if (!st || !member || member.me) return null;
    const theyMod = member.role === 'owner' || member.role === 'cohost';
    const listener = member.role === 'listener';
    if (!((isMod(st) && !theyMod && !!st.mute_all) || (role(st) === 'owner' && listener))) return null;
    const give = !member.talk;
    const name = String(member.name || '');
    return { uid: member.uid, give, permit: listener && !st.mute_all, label: `${give ? 'Give word to' : 'Take word from'} ${name}` };
  }

  return Object.freeze({ isMod, mustAsk, hostButton, canGive, canPromote, canUndo, newAsks, rowButtons, wordButton });
});
