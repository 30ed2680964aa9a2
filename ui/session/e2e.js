// The encryption view: the "Encrypted" chip of an end-to-end encrypted session, its
// dialog with the security code, who is in the encrypted room and the warnings, and the
// setup of this computer's encryption key. It only shows what the core reports in the
// `e2e` record of each state; it decides nothing about security.
(() => {
  'use strict';
  const A = window.QVApp;
  if (!A) return;
  const $ = (id) => document.getElementById(id);
  const { put, attr, showEl, setClass } = window.QVDom;
  const esc = A.esc;

  const LIMITS = 'Voice and room data are encrypted on this computer and decrypted only by the devices in the session - not by Quorvel or its relay servers. ' +
    'Quorvel still sees who is in a session, when, and how much data flows. Anyone in a session can record what they hear. ' +
    "Voice and the host's DAW audio are encrypted (the Quorvel plugin gets its keys from this app, so keep the app open); " +
    'screen, cameras, shared sound and remote control are off in encrypted sessions for now. Chat and files are encrypted in transit and stored by Quorvel.';

  const chip = document.createElement('button');
  chip.type = 'button';
  chip.id = 'e2e-chip';
  chip.className = 'chip e2e-chip';
  chip.hidden = true;
  const live = $('live-chip');
  if (live) live.after(chip);

  const dlg = document.createElement('div');
  dlg.id = 'dlg-e2e';
  dlg.className = 'modal';
  dlg.setAttribute('role', 'dialog');
  dlg.setAttribute('aria-modal', 'true');
  dlg.setAttribute('aria-labelledby', 'dlg-e2e-h');
  dlg.hidden = true;
  dlg.innerHTML = '<div class="dialog wide"><h2 id="dlg-e2e-h" class="dialog-title">End-to-end encryption</h2>' +
    '<p id="e2e-state"></p>' +
    '<div id="e2e-code-box" class="e2e-code-box" hidden><p class="caption">Security code - the same for everyone in this room. Read it aloud to compare; it changes when someone joins or leaves.</p>' +
    '<div id="e2e-code" class="code e2e-code"></div><p id="e2e-prev" class="caption" hidden></p></div>' +
    '<p id="e2e-warn" class="warn-line" hidden></p><p id="e2e-plugin" class="caption" hidden></p>' +
    '<ul id="e2e-members" class="e2e-members"></ul>' +
    '<div id="e2e-setup" class="e2e-setup" hidden></div>' +
    `<p class="caption">${esc(LIMITS)}</p>` +
    '<div class="dialog-buttons"><button id="e2e-device" type="button" class="btn" hidden>Set up this computer</button><button id="e2e-close" type="button" class="btn primary">Close</button></div></div>';
  $('app').appendChild(dlg);

  const list = (v) => (Array.isArray(v) ? v : []);
  let st = null;
  let lastPlugin = '', lastWarning = '', lastForged = '';

  function nameOf(uid) {
    const p = list(st && st.peers).find((x) => x && String(x.uid) === String(uid));
    return p && p.name ? String(p.name) : `Member ${uid}`;
  }

  function renderChip() {
    const e = st && st.e2e && typeof st.e2e === 'object' ? st.e2e : null;
    const on = !!e && e.state !== 'off';
    // Every state comes here: only what changed is written.
    showEl(chip, on);
    if (!on) return;
    const problem = e.state === 'refused' || e.state === 'stopped' || list(e.forged).length > 0;
    const cls = `chip e2e-chip ${problem ? 'bad' : e.state === 'joining' ? 'warn' : 'good'}`;
    setClass(chip, cls);
    const text = e.state === 'encrypted' ? 'Encrypted' : e.state === 'joining' ? 'Securing...' : 'Not encrypted - stopped';
    put(chip, text);
    const label = e.state === 'encrypted' ? 'End-to-end encrypted. Show the security code.' : 'Encryption problem. Show details.';
    attr(chip, 'aria-label', label);
  }

  function fill() {
    const e = st && st.e2e && typeof st.e2e === 'object' ? st.e2e : {};
    const state = e.state;
    $('e2e-state').textContent = state === 'encrypted' ? 'This session is end-to-end encrypted.'
      : state === 'joining' ? 'Securing the connection...'
        : state === 'refused' ? (e.refusal || "Encryption is required but can't run here, so nothing is sent or played.")
          : state === 'stopped' ? 'Encryption stopped for this session.' : '';
    $('e2e-code-box').hidden = state !== 'encrypted';
    $('e2e-code').textContent = String(e.code || '');
    $('e2e-prev').hidden = !e.prev_code;
    $('e2e-prev').textContent = e.prev_code ? `Just changed. Before: ${e.prev_code}` : '';
    const unverified = list(e.unverified);
    const warn = e.warning ? String(e.warning)
      : unverified.length ? `Can't verify ${unverified.map(nameOf).join(', ')}: muted until their device proves its audio again.` : '';
    $('e2e-warn').hidden = !warn;
    $('e2e-warn').textContent = warn;
    $('e2e-plugin').hidden = !e.plugin_note;
    $('e2e-plugin').textContent = String(e.plugin_note || '');
    const recording = new Set(list(e.recording).map(String));
    const rows = list(e.members).filter(Array.isArray).map(([uid, devices, app]) => {
      const n = Number(devices) || 0;
      let text = `${n} ${n === 1 ? 'device' : 'devices'}`;
      if (app) text += ` · ${app}`;
      if (recording.has(String(uid))) text += ' · recording';
      return `<li><b dir="auto">${esc(nameOf(uid))}</b> <span class="caption">${esc(text)}</span></li>`;
    });
    for (const uid of list(e.waiting)) rows.push(`<li><b dir="auto">${esc(nameOf(uid))}</b> <span class="caption">waiting for encryption</span></li>`);
    $('e2e-members').innerHTML = rows.join('');
    $('e2e-device').hidden = state !== 'refused';
  }

  document.addEventListener('qv:state', (ev) => {
    st = ev.detail && typeof ev.detail === 'object' ? ev.detail : null;
    renderChip();
    const e = st && st.e2e && typeof st.e2e === 'object' ? st.e2e : null;
    if (!e) return;
    const note = String(e.plugin_note || '');
    if (note !== lastPlugin) {
      if (note) A.toast('warn', 'Update the Quorvel plugin', note, { ms: 15000 });
      lastPlugin = note;
    }
    const warning = String(e.warning || '');
    if (warning && warning !== lastWarning) {
      A.toast('warn', 'Encryption', warning, { ms: 12000 });
      lastWarning = warning;
    }
    const forged = list(e.forged).join(',');
    if (forged && forged !== lastForged) {
      A.toast('warn', 'Somebody tried to insert audio', `Audio claiming to be from ${list(e.forged).map(nameOf).join(', ')} did not come from their device. It is muted.`, { ms: 15000 });
    }
    lastForged = forged;
    if (!dlg.hidden) fill();
  });

  chip.addEventListener('click', () => {
    $('e2e-setup').hidden = true;
    fill();
    A.openModal(dlg, $('e2e-close'));
  });
  $('e2e-close').addEventListener('click', () => A.closeModal(dlg));

  // Setting up this computer's own encryption key.
  $('e2e-device').addEventListener('click', async () => {
    let r;
    try { r = await A.invoke('e2e_device'); } catch (err) { r = { status: 'error', message: A.nice(err) }; }
    const status = r && r.status;
    if (status === 'pending') {
      const box = $('e2e-setup');
      box.innerHTML = '<p>This computer needs its own encryption key. Open <b>/session/e2e/confirm</b> on the Quorvel site yourself and type this code there. ' +
        'Nobody from Quorvel will ever ask you for it.</p>' +
        `<div class="code e2e-code">${esc(r.code || '')}</div>` +
        `<p class="caption">Key fingerprint ${esc(r.fingerprint || '')} - the confirmation page shows the same.</p>`;
      box.hidden = false;
    } else if (status === 'active') {
      A.toast('ok', 'This computer is set up', 'Its encryption key is confirmed. Rejoin the session.');
    } else {
      A.toast('warn', "Encryption isn't available in this version", 'Update the app to join encrypted sessions.');
    }
  });
})();
