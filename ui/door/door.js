// QVDoor: everything of the door lobby and its rooms that needs no document: the tiers of
// matching, the texts for the service's answers and states, the checks of the card form,
// the bodies and queries sent through the page command door_api, the room's event queue
// and the receipt split. It keeps no state of its own except the queues it makes. Whatever
// a member typed comes back as plain text: callers write it as text or escape it.
// Loaded as a page script after app.js (global QVDoor) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVDoor = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const SITE = 'quorvel.app';  // the service's web site, as user texts name it

  const str = (v) => (v == null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const list = (v) => (Array.isArray(v) ? v : []);
  const num = (v) => {
    if (typeof v === 'number') return Number.isFinite(v) ? v : NaN;
    if (typeof v !== 'string' || !v.trim()) return NaN;
    return Number(v.trim());
  };

  // ---------------------------------------------------------------------------------
  // Tables and fixed lines

  const TIERS = Object.freeze([
    { tier: 'exact', at: 0, label: 'Exact match', sub: 'Shared language and genre, DAW accepted', words: 'exact match', widen: '' },
    { tier: 'wider_genres', at: 30, label: 'Wider genres', sub: 'Neighbouring genres; everything else fits', words: 'neighbouring genre', widen: 'neighbouring genres' },
    { tier: 'any_daw', at: 60, label: 'Any DAW', sub: 'Another DAW; everything else fits', words: 'any DAW', widen: 'any DAW' },
    { tier: 'any_genre', at: 90, label: 'Any genre', sub: 'Your genres differ; everything else fits', words: 'any genre', widen: 'any genre' },
    { tier: 'any_language', at: 120, label: 'Any language', sub: 'No shared language - you both said any language is fine', words: 'any language', widen: 'any language' },
  ].map(Object.freeze));
  const TIER_INDEX = Object.freeze(Object.fromEntries(TIERS.map((t, i) => [t.tier, i])));

  const MODE_LABEL = Object.freeze({ write: 'Write', mix: 'Mix', jam: 'Jam', b2b: 'B2B' });
  const CONTRIB_LABEL = Object.freeze({
    beat: 'Beat and production', melody: 'Melody or topline', lyrics: 'Lyrics', vocal: 'Vocal performance', mix: 'Mixing',
  });
  const REPORT_CATS = Object.freeze([
    ['sexual', 'Sexual content'], ['harassment', 'Harassment or hate'], ['threats', 'Threats or violence'],
    ['underage', 'Looks under 18'], ['stolen_music', "Played music that isn't theirs"],
    ['impersonation', 'Pretends to be someone else'], ['spam', 'Spam or selling'], ['other', 'Something else'],
  ].map(([id, label]) => Object.freeze({ id, label })));

  const SPLIT_LINE = 'Quorvel does not decide or enforce splits; members agree between themselves.';
  const BUFFER_LINE = 'The last 30 seconds stay on this computer only, in case you report.';
  const ADULT_LINE = 'I am 18 or older';
  const RULES_LINE = 'I have read and accept the Zozi Vovi rules';
  const GONE = "That door isn't open any more.";

  const RELAX_WORDS = Object.freeze({
    any_language: 'Any language', any_daw: 'Any DAW', any_genre: 'Any genre', any_mode: 'any mode', any_role: 'anyone', all_tiers: 'all matches',
  });
  const READY_WIDEN = Object.freeze({
    exact: 'Looking for an exact match', wider_genres: 'Widening: neighbouring genres', any_daw: 'Widening: any DAW',
    any_genre: 'Widening: any genre', any_language: 'Widening: any language',
  });

  const CODE_WORDS = Object.freeze({
    no_such_door: GONE,
    knock_waiting: 'You are already waiting at another door - withdraw that knock first.',
    door_busy: 'Three people are already waiting at this door. Try another one, or again in a few minutes.',
    cooling_down: 'Take a short break - knocking and opening a door pause for up to 10 minutes.',
    round_limit: "That's a lot of people for one hour. Take a break and press Ready again later.",
    card_needed: 'Pick who you are and who you are looking for, then press Ready.',
    slow_down: 'Too many tries in a short time - wait a minute and try again.',
    no_such_knock: 'That knock is no longer there.',
    gone: 'That knock is no longer there.',
    no_such_session: 'That session is no longer there.',
    no_receipt: 'There is no receipt for this session.',
    session_live: 'Answers open once the session has ended.',
    changed: 'The receipt changed - here is the new version.',
    declare_first: 'Say what you contributed first.',
    locked: "Everyone accepted this receipt; it can't change any more.",
    invalid_split: 'The shares must add up to exactly 100%.',
    rules_changed: 'The Zozi Vovi rules changed - read them and tick the box again.',
    stranger_session: 'This opens once you both add each other as contacts.',
    not_owner: 'Only the session owner can do this.',
    not_live: "The session isn't live.",
    nowhere: 'Pick at least one place to send it to.',
    no_such_destination: 'That destination is gone - check Studio > Sessions > Broadcast.',
    not_configured: "Sending to other platforms isn't set up on Quorvel yet. Your Quorvel page works.",
  });

  const FORM_KEYS = Object.freeze([
    'my_role', 'seeking', 'mode', 'genres', 'onlyGenres', 'languages', 'anyLanguage', 'daws', 'sameDaw', 'bpm', 'key', 'note', 'hours',
  ]);

  const EVENT_KINDS = Object.freeze([
    'connected', 'disconnected', 'mic_on', 'mic_off', 'camera_on', 'camera_off', 'screen_on', 'screen_off',
    'control_ask', 'control_on', 'control_off', 'screen_ask',
  ]);

  // ---------------------------------------------------------------------------------
  // Tiers

  const tierOf = (door) => (isObj(door) && Object.hasOwn(TIER_INDEX, door.tier) ? door.tier : 'exact');
  const tierCounts = (doors) => {
    const n = TIERS.map(() => 0);
    for (const d of list(doors)) n[TIER_INDEX[tierOf(d)]] += 1;
    return n;
  };
  const elapsedOf = (s) => { const v = num(s); return Number.isFinite(v) ? v : 0; };

  // The tiers whose reveal time has passed, `elapsed` seconds after the search started.
  function revealed(elapsed) {
    const e = elapsedOf(elapsed);
    return TIERS.filter((t) => t.at <= e).map((t) => t.tier);
  }

  // The revealed tiers; while none of them has a door, the tiers up to the first one that
  // has doors show as well: a wider tier waits only while a narrower one has doors.
  function shownTiers(doors, elapsed) {
    const n = tierCounts(doors);
    const shown = revealed(elapsed);
    if (shown.some((t) => n[TIER_INDEX[t]] > 0)) return shown;
    const first = n.findIndex((c) => c > 0);
    if (first < 0) return shown;
    return TIERS.slice(0, Math.max(first + 1, shown.length)).map((t) => t.tier);
  }

  function groupDoors(doors, elapsed) {
    const shown = new Set(shownTiers(doors, elapsed));
    const out = [];
    for (const t of TIERS) {
      if (!shown.has(t.tier)) continue;
      const ds = list(doors).filter((d) => tierOf(d) === t.tier);
      if (ds.length) out.push({ tier: t.tier, label: t.label, sub: t.sub, doors: ds });
    }
    return out;
  }

  // The first tier not revealed yet that has doors and sits behind a narrower tier with
  // doors: it is what the search widens to next.
  function nextTier(doors, elapsed) {
    const n = tierCounts(doors);
    const e = elapsedOf(elapsed);
    for (let i = 0; i < TIERS.length; i++) {
      const t = TIERS[i];
      if (t.at <= e || n[i] === 0) continue;
      if (n.slice(0, i).some((c) => c > 0)) return { tier: t.tier, in: Math.ceil(t.at - e), words: t.widen };
    }
    return null;
  }

  function widenLine(doors, elapsed) {
    const next = nextTier(doors, elapsed);
    return next ? `Widening the search: ${next.words}` : '';
  }

  function emptyInfo(answer) {
    const a = isObj(answer) ? answer : {};
    const relax = [...new Set(list(a.relax).filter((r) => typeof r === 'string' && Object.hasOwn(RELAX_WORDS, r)))];
    const w = num(a.ready_waiting);
    const waiting = Number.isFinite(w) ? Math.min(9, Math.max(0, Math.floor(w))) : 0;
    const lines = [];
    if (waiting === 1) lines.push('Someone who fits you is waiting in Ready. Press Ready to meet them.');
    else if (waiting > 1) lines.push(`${waiting === 9 ? '9+' : waiting} people who fit you are waiting in Ready. Press Ready to meet one of them.`);
    if (relax.length) lines.push(`Zozi vovis fit you if you widen your search: ${relax.map((r) => RELAX_WORDS[r]).join(', ')}.`);
    if (!lines.length) lines.push('No zozi vovis fit you right now. Open your own door or press Ready - people who fit you are told you are there.');
    return { lines, waiting, relax };
  }

  function countLine(n) {
    const c = Math.max(0, Math.floor(num(n)) || 0);
    if (c === 0) return 'No doors fit you right now';
    if (c === 1) return '1 door open now';
    return `${c} doors open now`;
  }

  // ---------------------------------------------------------------------------------
  // Formatting

  function gmt(minutes) {
    if (typeof minutes !== 'number' || !Number.isFinite(minutes)) return '';
    const m = Math.round(minutes);
    const a = Math.abs(m);
    const mm = a % 60;
    return `GMT${m >= 0 ? '+' : '-'}${Math.floor(a / 60)}${mm ? `:${String(mm).padStart(2, '0')}` : ''}`;
  }

  const utcOffsetNow = () => -new Date().getTimezoneOffset();

  const timeMs = (t) => {
    if (t instanceof Date) return t.getTime();
    if (typeof t === 'number') return t;
    const v = Date.parse(str(t));
    return Number.isFinite(v) ? v : NaN;
  };

  // Minutes until `until`, rounded up; empty once past (or unreadable).
  function left(until, nowMs = Date.now()) {
    const ms = timeMs(until) - nowMs;
    if (!Number.isFinite(ms) || ms <= 0) return '';
    const mins = Math.ceil(ms / 60000);
    if (mins < 60) return `${mins} min left`;
    return `${Math.floor(mins / 60)} h ${mins % 60} min left`;
  }

  function answerLeft(seconds) {
    const s = Math.max(0, Math.floor(num(seconds)) || 0);
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} to answer`;
  }

  // One list of the service's choices: records with an id (or slug or code); a plain text
  // entry counts as a record whose id and name are that text.
  const choiceList = (choices, key) => list(isObj(choices) ? choices[key] : null)
    .map((c) => (typeof c === 'string' && c.trim() ? { id: c.trim(), name: c.trim() } : c))
    .filter((c) => isObj(c) && str(c.id || c.slug || c.code));
  const findChoice = (choices, key, id) => choiceList(choices, key).find((c) => str(c.id || c.slug || c.code) === str(id));

  // A choice's display name: its name, else its English name, else its label, else the id.
  function slugName(choices, key, id) {
    const c = findChoice(choices, key, id);
    return str((c && (c.name || c.english || c.label)) || id);
  }
  const langName = (choices, code) => slugName(choices, 'languages', code);

  function modeLabel(choices, mode) {
    const m = mode === 'feedback' ? 'mix' : str(mode);
    const c = findChoice(choices, 'modes', m);
    if (c && (c.name || c.label)) return str(c.name || c.label);
    return Object.hasOwn(MODE_LABEL, m) ? MODE_LABEL[m] : '';
  }

  // What a door card or a knock shows, from the door (or knock) record, the signed-in
  // member's profile and the service's choices. Every value is plain text.
  function cardFacts(item, me, choices) {
    const d = isObj(item) ? item : {};
    const u = isObj(d.member) ? d.member : isObj(d.user) ? d.user : {};
    const card = isObj(d.card) ? d.card : d;
    const match = isObj(d.match) ? d.match : isObj(card.match) ? card.match : {};
    const profile = isObj(me) ? me : {};
    const roles = list(u.roles);
    const role = card.my_role ? slugName(choices, 'roles', card.my_role) : roles.length ? slugName(choices, 'roles', roles[0]) : '';
    const langs = list(card.languages).map(str);
    const common = list(d.common_languages || card.common_languages).map(str);
    const myDaws = list(profile.daws).map(str);
    const dawNote = match.daw === 'same' ? 'same as yours'
      : match.daw === 'other' && myDaws.length ? `you use ${slugName(choices, 'daws', myDaws[0])}` : '';
    const genreNote = match.genre === 'near' ? 'neighbouring' : match.genre === 'none' ? 'different from yours' : '';
    const bpm = num(card.bpm);
    const tempo = [Number.isFinite(bpm) && bpm > 0 ? `${Math.round(bpm)} BPM` : '', str(card.key)].filter(Boolean).join(' · ');
    const stamp = num(u.stamp);
    return {
      name: str(u.name || u.handle),
      handle: str(u.handle),
      verified: !!u.verified,
      stamp: Number.isFinite(stamp) ? stamp : null,
      avatar: str(u.avatar),
      role,
      seeking: list(card.seeking).map((r) => slugName(choices, 'roles', r)).join(', '),
      mode: modeLabel(choices, card.mode),
      note: str(card.note),
      common: common.map((c) => langName(choices, c)),
      languages: langs.map((c) => langName(choices, c)),
      daws: list(card.daws).map((x) => slugName(choices, 'daws', x)),
      dawNote,
      genres: list(card.genres).map((x) => slugName(choices, 'genres', x)),
      genreNote,
      tempo,
      zone: gmt(typeof card.utc_offset === 'number' ? card.utc_offset : NaN),
      until: str(d.expires_at || d.until || card.expires_at),
    };
  }

  // ---------------------------------------------------------------------------------
  // Entrance

  function entrance(profile) {
    const p = isObj(profile) ? profile : {};
    const el = isObj(p.eligibility) ? p.eligibility : {};
    const needs = list(el.needs).map(str);
    const rules = isObj(p.rules) ? p.rules : {};
    const needAdult = !!p.adult_required && (!p.adult || needs.includes('adult'));
    const needRules = !rules.accepted || needs.includes('rules');
    const missing = [];
    if (needs.includes('languages') || !list(p.languages).length) missing.push('languages');
    if (needs.includes('roles') || !list(p.roles).length) missing.push('roles');
    const paused = !!(el.paused || p.paused);
    return {
      ok: !!el.eligible && !needAdult && !needRules && !missing.length,
      paused,
      pausedUntil: str(el.paused_until || p.paused_until),
      askAdult: needAdult,
      askRules: needRules,
      missing,
      rulesVersion: str(rules.version || p.rules_version),
      rulesUrl: str(rules.url || p.rules_url) || `https://${SITE}/session/open-door/rules/`,
      adultRequired: !!p.adult_required,
      waitUntil: needs.includes('account_age') ? str(el.available_from || p.available_from) : '',
    };
  }

  // `ticks` = {adult, rules, languages: picked codes}.
  function canContinue(ent, ticks) {
    const e = isObj(ent) ? ent : {};
    const t = isObj(ticks) ? ticks : {};
    if (e.paused || e.waitUntil) return false;
    if ((e.askAdult && !t.adult) || (e.askRules && !t.rules)) return false;
    const missing = list(e.missing);
    if (missing.includes('roles')) return false;
    if (missing.includes('languages') && !list(t.languages).length) return false;
    return true;
  }

  function enterHint(ent, ticks) {
    const e = isObj(ent) ? ent : {};
    const t = isObj(ticks) ? ticks : {};
    const missing = list(e.missing);
    if (e.paused) return 'Zozi Vovi is paused for your account while a moderator looks at reports.';
    if (missing.includes('roles')) return `Add at least one role in Studio > Profile on ${SITE}.`;
    if (missing.includes('languages') && !list(t.languages).length) return 'Pick at least one language you can talk in.';
    const boxes = [];
    if (e.askAdult && !t.adult) boxes.push('the age statement');
    if (e.askRules && !t.rules) boxes.push('the rules box');
    if (boxes.length) return `Tick ${boxes.join(' and ')} to continue.`;
    return '';
  }

  function profileBody(ent, ticks) {
    const e = isObj(ent) ? ent : {};
    const t = isObj(ticks) ? ticks : {};
    const body = { languages: list(t.languages).slice(0, 5), daws: list(t.daws).slice(0, 5) };
    if (e.askAdult && t.adult === true) body.adult = true;
    if (e.askRules && t.rules === true) { body.rules = true; body.rules_version = str(e.rulesVersion); }
    return body;
  }

  // ---------------------------------------------------------------------------------
  // Card

  const knownMode = (m) => (m === 'feedback' ? 'mix' : Object.hasOwn(MODE_LABEL, m) ? m : '');
  const texts = (v) => list(v).filter((x) => typeof x === 'string' && x !== '');
  // Control characters out, trimmed, at most 80 characters (by code point).
  const cleanNote = (s) => [...str(s).replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim()].slice(0, 80).join('').trim();

  function cardBody(form, utcOffset = utcOffsetNow()) {
    const f = isObj(form) ? form : {};
    const languages = texts(f.languages).slice(0, 5);
    const daws = texts(f.daws).slice(0, 5);
    const genres = texts(f.genres).slice(0, 3);
    const body = {
      my_role: str(f.my_role),
      seeking: texts(f.seeking).slice(0, 3),
      mode: knownMode(f.mode) || 'write',
      locks: { languages: f.anyLanguage !== true, daws: f.sameDaw === true && daws.length > 0, genres: f.onlyGenres === true && genres.length > 0 },
    };
    if (languages.length) body.languages = languages;
    body.daws = daws;
    body.genres = genres;
    const bpm = num(f.bpm);
    if (str(f.bpm).trim() && Number.isFinite(bpm)) body.bpm = Math.round(bpm);
    if (str(f.key).trim()) body.key = str(f.key).trim();
    const note = cleanNote(f.note);
    if (note) body.note = note;
    const h = num(f.hours);
    body.hours = Number.isFinite(h) ? Math.min(8, Math.max(1, Math.round(h))) : 3;
    body.utc_offset = utcOffset;
    return body;
  }

  function readyBody(form, utcOffset = utcOffsetNow()) {
    const f = isObj(form) ? form : {};
    if (!f.my_role) return { utc_offset: utcOffset };
    const body = cardBody(f, utcOffset);
    delete body.hours;
    return body;
  }

  const LINK = /https?:|www\.|\.com\b|@[\p{L}\p{N}]|[^\s@]+@[^\s@]+\.[^\s@]+/iu;
  // A phone number: at least 9 of digits, spaces, brackets, dots and hyphens, starting
  // (after an optional "+") and ending with a digit.
  const PHONE = /\+?\d[\d\s().-]{7,}\d/;

  function cardProblem(form) {
    const f = isObj(form) ? form : {};
    const seeking = texts(f.seeking);
    if (!f.my_role) return 'Pick who you are.';
    if (!seeking.length) return 'Pick who you are looking for (up to 3).';
    if (seeking.length > 3) return 'Up to 3 roles.';
    if (str(f.bpm).trim()) {
      const b = num(f.bpm);
      if (!Number.isFinite(b) || b < 40 || b > 300) return 'BPM must be between 40 and 300.';
    }
    const note = str(f.note);
    if ([...note].length > 80) return 'The note can be up to 80 characters.';
    if (LINK.test(note) || PHONE.test(note)) return 'No links, emails, handles or phone numbers in the note.';
    return '';
  }

  function doorsQuery(form, utcOffset = utcOffsetNow()) {
    const f = isObj(form) ? form : {};
    const q = {};
    if (f.my_role) q.role = str(f.my_role);
    const seeking = texts(f.seeking).slice(0, 10);
    if (seeking.length) q.seeking = seeking;
    if (f.anyLanguage === false) q.lock_languages = 1;
    if (f.sameDaw === true) q.lock_daws = true;
    const genres = texts(f.genres).slice(0, 3);
    if (genres.length) q.genres = genres;
    if (f.onlyGenres === true) q.lock_genres = true;
    if (knownMode(f.mode)) q.mode = knownMode(f.mode);
    const bpm = num(f.bpm);
    if (str(f.bpm).trim() && bpm >= 40 && bpm <= 300) q.bpm = Math.round(bpm);
    q.utc_offset = utcOffset;
    q.per = 50;
    return q;
  }

  // Toggles `value` in `items`: removing keeps at least `min`, adding stops at `max`.
  // Answers the new list and whether a removal was refused.
  function toggleChip(items, value, min = 0, max = Infinity) {
    const cur = list(items).slice();
    const at = cur.indexOf(value);
    if (at >= 0) {
      if (cur.length <= min) return { list: cur, kept: true };
      cur.splice(at, 1);
      return { list: cur, kept: false };
    }
    if (cur.length < max) cur.push(value);
    return { list: cur, kept: false };
  }

  function formSnapshot(form) {
    const f = isObj(form) ? form : {};
    const out = {};
    for (const k of FORM_KEYS) out[k] = Array.isArray(f[k]) ? f[k].slice() : f[k];
    return out;
  }

  // Takes back from a saved form only what still fits the member's profile today.
  function formRestore(saved, profile) {
    const s = isObj(saved) ? saved : {};
    const p = isObj(profile) ? profile : {};
    const myRoles = list(p.roles).map(str);
    const myLangs = list(p.languages).map(str);
    const myDaws = list(p.daws).map(str);
    const out = {};
    if (typeof s.my_role === 'string' && myRoles.includes(s.my_role)) out.my_role = s.my_role;
    if (Array.isArray(s.seeking)) out.seeking = texts(s.seeking).slice(0, 3);
    if (knownMode(s.mode)) out.mode = knownMode(s.mode);
    if (Array.isArray(s.genres)) out.genres = texts(s.genres).slice(0, 3);
    const langs = texts(s.languages).filter((l) => myLangs.includes(l));
    if (langs.length) out.languages = langs;
    if (Array.isArray(s.daws)) out.daws = texts(s.daws).filter((d) => myDaws.includes(d));
    for (const k of ['onlyGenres', 'anyLanguage', 'sameDaw']) if (typeof s[k] === 'boolean') out[k] = s[k];
    for (const k of ['bpm', 'key', 'note', 'hours']) if (typeof s[k] === 'string' || typeof s[k] === 'number') out[k] = [...str(s[k])].slice(0, 80).join('');
    return out;
  }

  // ---------------------------------------------------------------------------------
  // Ready

  function readyLine(ready) {
    const r = isObj(ready) ? ready : {};
    switch (r.state) {
      case 'waiting': return READY_WIDEN[Object.hasOwn(READY_WIDEN, r.widened) ? r.widened : 'exact'];
      case 'connected': {
        const p = isObj(r.partner) ? r.partner : {};
        return `Connected with ${str(p.name || p.handle) || 'someone'}`;
      }
      case 'ended': return 'The session ended. Press Ready to meet someone else.';
      case 'paused': return 'Take a short break - Ready pauses for 10 minutes after several quick Nexts in a row.';
      case 'expired': return 'Nobody who fits pressed Ready in the last 30 minutes. Press Ready to try again.';
      default: return '';
    }
  }

  function roundsLine(n) {
    const v = num(n);
    if (!Number.isFinite(v)) return '';
    if (v <= 0) return 'No more people this hour';
    if (v === 1) return '1 more person this hour';
    return `${v} more people this hour`;
  }

  const isReadyRow = (row) => isObj(row) && row.open_door === true && row.ready === true;

  // ---------------------------------------------------------------------------------
  // Answers

  const localDateTime = (t) => { const d = new Date(timeMs(t)); return Number.isFinite(d.getTime()) ? d.toLocaleString() : ''; };
  const localDate = (t) => { const d = new Date(timeMs(t)); return Number.isFinite(d.getTime()) ? d.toLocaleDateString() : ''; };

  // The words for a door_api answer that was not a success.
  function words(status, body) {
    const b = isObj(body) ? body : {};
    const code = typeof b.error === 'string' ? b.error : '';
    if (code === 'no_such_door') return GONE;
    if (code === 'paused') {
      const when = b.paused_until ? localDateTime(b.paused_until) : '';
      return when ? `Zozi Vovi is paused for your account until ${when}.` : 'Zozi Vovi is paused for your account until a moderator decides.';
    }
    if (code === 'not_eligible') {
      const needs = list(b.needs).map(str);
      if (needs.includes('rules')) return CODE_WORDS.rules_changed;
      if (needs.includes('account_age')) {
        const when = b.available_from ? localDate(b.available_from) : '';
        return when ? `Zozi Vovi opens for new accounts after a week - for you on ${when}.` : 'Zozi Vovi opens for new accounts after a week.';
      }
      if (needs.includes('adult')) return 'Zozi Vovi is for adults - confirm that you are 18 or older first.';
      if (needs.includes('languages') || needs.includes('roles')) return 'Add at least one language and one role to your profile first.';
    }
    if (typeof b.message === 'string' && b.message.trim()) return b.message;
    if (code && Object.hasOwn(CODE_WORDS, code)) return CODE_WORDS[code];
    if (status === 429) return CODE_WORDS.slow_down;
    if (status >= 500) return `${SITE} could not do that right now. Please try again.`;
    return "That didn't work. Please try again.";
  }

  // A 404 without a body, without an error code or with "not_found": the feature is off.
  function featureOff(status, body) {
    if (status !== 404) return false;
    if (!isObj(body)) return true;
    return !body.error || body.error === 'not_found';
  }

  // ---------------------------------------------------------------------------------
  // Room events

  function micLive(st) {
    if (!isObj(st) || !st.can_talk || st.status !== 'live') return false;
    return st.ptt ? !!st.ptt_held : !st.muted;
  }

  const iso = (t) => new Date(timeMs(t)).toISOString();
  const hostsAndShares = (st) => !!(isObj(st) && st.i_am_host && st.sharing);

  // The room events between two UiStates (`prev` may be null), at `now`.
  function stateEvents(prev, next, otherUid, now = Date.now()) {
    const a = isObj(prev) ? prev : {};
    const b = isObj(next) ? next : {};
    const at = iso(now);
    const uid = otherUid == null || otherUid === '' ? null : otherUid;
    const out = [];
    const ev = (kind, withUid) => out.push(withUid && uid != null ? { kind, uid, at } : { kind, at });
    const wasLive = a.status === 'live';
    const isLive = b.status === 'live';
    if (!wasLive && isLive) ev('connected');
    if (wasLive && !isLive) ev('disconnected');
    if ((wasLive || isLive) && micLive(a) !== micLive(b)) ev(micLive(b) ? 'mic_on' : 'mic_off');
    if (!!a.my_camera !== !!b.my_camera) ev(b.my_camera ? 'camera_on' : 'camera_off');
    if (hostsAndShares(a) !== hostsAndShares(b)) ev(hostsAndShares(b) ? 'screen_on' : 'screen_off');
    if (!a.control_requested && b.control_requested) ev('control_ask', true);
    if (!!a.i_have_control !== !!b.i_have_control) ev(b.i_have_control ? 'control_on' : 'control_off', true);
    return out;
  }

  const QUEUE_MAX = 300;
  const BATCH_MAX = 50;

  // The room's events waiting to go to the service, oldest first, at most 300.
  class EventQueue {
    constructor() { this.items = []; }
    push(...events) {
      for (const e of events) if (this.items.length < QUEUE_MAX) this.items.push(e);
    }
    take(n = BATCH_MAX) {
      const k = Math.max(0, Math.min(BATCH_MAX, Math.floor(num(n)) || 0));
      return this.items.splice(0, k);
    }
    // A batch that could not be delivered goes back in front, in its order.
    putBack(batch) {
      this.items = list(batch).concat(this.items).slice(0, QUEUE_MAX);
    }
    size() { return this.items.length; }
  }

  // Sends the queue's events for room `sid` in batches of at most 50 through `call`
  // (operation, args) -> {status} (door_api's answer). A full flush (`all`) first notes
  // the departure when the session is still live and sends until the queue is empty; a
  // periodic one sends one batch. A 429 answer, a server failure (5xx) or a failed call
  // puts the batch back in front and stops: those events were not delivered. Answers how
  // many events went out.
  async function flushEvents(queue, sid, call, { all = false, live = false, now = Date.now() } = {}) {
    if (all && live) queue.push({ kind: 'disconnected', at: iso(now) });
    let sent = 0;
    while (queue.size()) {
      const batch = queue.take(BATCH_MAX);
      let r = null;
      try { r = await call('room_events', { sid, events: batch }); } catch { r = null; }
      if (!r || r.status === 429 || !(r.status < 500)) { queue.putBack(batch); break; }
      sent += batch.length;
      if (!all) break;
    }
    return sent;
  }

  // ---------------------------------------------------------------------------------
  // Receipt

  const percentOf = (t) => num(typeof t === 'string' ? t.replace(',', '.') : t);

  // uid -> percent text to uid -> basis points, or null unless every share is a number
  // from 0 to 100 and they add up to exactly 100 %.
  function splitFromPercents(percents) {
    const entries = Object.entries(isObj(percents) ? percents : {});
    if (!entries.length) return null;
    const out = {};
    let sum = 0;
    for (const [uid, text] of entries) {
      const p = percentOf(text);
      if (!Number.isFinite(p) || p < 0 || p > 100) return null;
      const bp = Math.round(p * 100);
      out[uid] = bp;
      sum += bp;
    }
    return sum === 10000 ? out : null;
  }

  function splitTotal(percents) {
    let sum = 0;
    for (const t of Object.values(isObj(percents) ? percents : {})) {
      const p = percentOf(t);
      if (Number.isFinite(p)) sum += p;
    }
    return Math.round(sum * 100) / 100;
  }

  // `others` = the other parties ({name}); `accepted` = this member accepted this version.
  function receiptWaiting(state, accepted, others) {
    if (state === 'open') return 'The session is live - answers open once it has ended.';
    if (state === 'locked') return 'Everyone accepted. This receipt is locked and stays with each of you.';
    if (state === 'disputed') return 'Someone declined this version. Change it, or talk it through.';
    if (accepted) {
      const o = list(others);
      if (o.length === 1) return `Waiting for ${str(isObj(o[0]) ? o[0].name : '') || 'the other member'} to accept this version`;
      return 'Waiting for the others to accept this version';
    }
    return 'Waiting for both of you to accept this version';
  }

  return Object.freeze({
    SITE, TIERS, MODE_LABEL, CONTRIB_LABEL, REPORT_CATS, SPLIT_LINE, BUFFER_LINE, ADULT_LINE, RULES_LINE, GONE,
    RELAX_WORDS, READY_WIDEN, CODE_WORDS, FORM_KEYS, EVENT_KINDS,
    revealed, shownTiers, groupDoors, nextTier, widenLine, emptyInfo, countLine,
    gmt, utcOffsetNow, left, answerLeft, cardFacts, modeLabel, langName, slugName, choiceList,
    entrance, canContinue, enterHint, profileBody,
    cardBody, cardProblem, doorsQuery, toggleChip, formSnapshot, formRestore, readyBody,
    readyLine, roundsLine, isReadyRow,
    words, featureOff,
    micLive, stateEvents, EventQueue, flushEvents,
    splitFromPercents, splitTotal, receiptWaiting,
  });
});
