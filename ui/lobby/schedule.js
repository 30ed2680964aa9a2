// The new-session dialog: a session started at once or scheduled up to 90 days ahead,
// with an optional length. On success the lobby's list reloads, a toast says what was
// made and the invite dialog opens for the new session. The time rules are plain
// functions (QVSchedule) so the page and the tests share them.
(() => {
  'use strict';
  const A = window.QVApp;
  if (!A) return;
  const { invoke, nice, toast, openModal, closeModal } = A;
  const $ = (id) => document.getElementById(id);
  const pad2 = (n) => String(n).padStart(2, '0');
  const HOUR = 3600000;
  const AHEAD_MS = 90 * 86400000;

  // "2026-11-12T22:00" (a date and time input's value) as local milliseconds, or NaN.
  function localMs(value) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(String(value || ''));
    if (!m) return NaN;
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
    return d.getFullYear() === Number(m[1]) && d.getMonth() === Number(m[2]) - 1 && d.getDate() === Number(m[3]) ? d.getTime() : NaN;
  }
  // Local milliseconds as a date and time input's value.
  function inputValue(ms) {
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  }
  // The local time with its offset from UTC: "2026-11-12T22:00:00+04:00".
  function withOffset(value) {
    const ms = localMs(value);
    if (Number.isNaN(ms)) return '';
    const east = -new Date(ms).getTimezoneOffset();
    const a = Math.abs(east);
    return `${value}:00${east < 0 ? '-' : '+'}${pad2(Math.floor(a / 60))}:${pad2(a % 60)}`;
  }
  // An empty time starts one hour from now, rounded down to the hour, plus an hour.
  function presetMs(now) {
    const d = new Date(now + HOUR);
    d.setMinutes(0, 0, 0);
    return d.getTime() + HOUR;
  }
  // The refusal of a chosen start, or '' when it is fine.
  function startProblem(value, now) {
    if (!value) return 'Pick the date and time it starts.';
    const ms = localMs(value);
    if (Number.isNaN(ms)) return 'Pick the date and time it starts.';
    if (ms - now < 60000) return 'Pick a time in the future.';
    if (ms - now > AHEAD_MS) return 'Sessions can be scheduled up to 90 days ahead.';
    return '';
  }
  function zoneName() {
    let z = '';
    try { z = Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch { z = ''; }
    return z ? z.replace(/_/g, ' ') : 'your time';
  }

  const HINT_NOW = 'You are the owner. Next you invite your contacts or anyone by handle.';
  const HINT_LATER = 'Everyone in it gets a reminder 10 minutes before. People can join from 10 minutes before the start.';
  let when = 'now';
  let busy = false;

  function choose(w, focus) {
    when = w === 'schedule' ? 'schedule' : 'now';
    const later = when === 'schedule';
    for (const b of document.querySelectorAll('#new-when [data-when]')) {
      const on = b.dataset.when === when;
      b.setAttribute('aria-checked', String(on));
      b.tabIndex = on ? 0 : -1;
      if (on && focus) b.focus();
    }
    $('new-create').textContent = later ? 'Schedule' : 'Create';
    $('new-sched').hidden = !later;
    $('new-hint').textContent = later ? HINT_LATER : HINT_NOW;
    if (later) {
      const t = Date.now();
      $('new-at').min = inputValue(t);
      $('new-at').max = inputValue(t + AHEAD_MS);
      if (!$('new-at').value) $('new-at').value = inputValue(presetMs(t));
    }
  }

  function openNew(choice) {
    $('new-title').value = '';
    $('new-at').value = '';
    $('new-len').value = '120';
    $('new-err').textContent = '';
    $('new-at-l').textContent = `Starts (${zoneName()})`;
    busy = false;
    $('new-create').disabled = false;
    choose(choice === 'schedule' ? 'schedule' : 'now', false);
    openModal($('dlg-new'), $('new-title'));
  }

  function refuse(text, field) {
    $('new-err').textContent = text;
    field.focus();
  }

  async function submit() {
    if (busy) return;
    const title = $('new-title').value.trim();
    if (!title) return refuse('Give the session a name.', $('new-title'));
    const args = { title };
    if (when === 'schedule') {
      const value = $('new-at').value;
      const problem = startProblem(value, Date.now());
      if (problem) return refuse(problem, $('new-at'));
      args.startsAt = withOffset(value);
      const len = $('new-len').value;
      if (len) args.durationMin = Number(len);
    }
    $('new-err').textContent = '';
    busy = true;
    $('new-create').disabled = true;
    let s;
    try {
      s = await invoke('session_create', args);
    } catch (e) {
      $('new-err').textContent = nice(e);
      return;
    } finally {
      busy = false;
      $('new-create').disabled = false;
    }
    closeModal($('dlg-new'));
    await A.reloadSessions(true);
    const row = s && typeof s.sid === 'string' ? s : null;
    if (row) A.keepSession(row);
    const name = (row && row.title) || title;
    const sch = window.QVPeople ? window.QVPeople.scheduleOf(row) : null;
    if (sch) toast('good', `${name} is scheduled`, `${window.QVPeople.startWords(sch.at)} - invite people now; they get a reminder 10 minutes before.`);
    else toast('good', `${name} is ready`, 'Invite people now, or join and invite from inside.');
    if (row && window.QVPeople) window.QVPeople.openInvite(row.sid, row);
  }

  $('dlg-new-form').addEventListener('submit', (e) => { e.preventDefault(); submit(); });
  $('new-title').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); submit(); }
  });
  $('new-when').addEventListener('click', (e) => {
    const b = e.target.closest('[data-when]');
    if (b) choose(b.dataset.when, true);
  });
  $('new-when').addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    choose(when === 'now' ? 'schedule' : 'now', true);
  });

  window.QVSchedule = Object.freeze({ openNew, localMs, inputValue, withOffset, presetMs, startProblem });
})();
