// "Before you join": the lobby's panel where the microphone, speakers and camera are chosen
// and tried before joining. The camera preview stays on this computer; nothing measures the
// microphone here. Every Join of the page asks this panel how to join (QVJoinPanel).
// Reaches the core through QVApp only.
(() => {
  'use strict';
  const A = window.QVApp;
  if (!A) return;
  const { invoke, nice, toast } = A;
  const quiet = (cmd, args) => invoke(cmd, args || {}).catch(() => null);
  const $ = (id) => document.getElementById(id);
  const { setMarkup } = window.QVDom;
  if (!$('jp-panel')) return;

  let micOn = false, camOn = false, opened = false;
  let stream = null;
  let camGen = 0;  // a newer camera start makes an older one's stream stale

  function option(value, text, selected) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    o.selected = !!selected;
    return o;
  }
  function drawMic() {
    const b = $('jp-mic');
    b.setAttribute('aria-pressed', micOn ? 'true' : 'false');
    b.textContent = micOn ? 'Mic on' : 'Mic off';
    b.setAttribute('aria-label', micOn ? 'Mic on - you join talking' : 'Mic off - you join muted');
    $('jp-mic-hint').hidden = micOn;
  }
  function drawCam() {
    const b = $('jp-cam');
    b.setAttribute('aria-pressed', camOn ? 'true' : 'false');
    b.textContent = camOn ? 'Camera on' : 'Camera off';
    const playing = !!stream;
    $('jp-video').hidden = !playing;
    $('jp-cam-caption').textContent = playing ? 'Preview - only you see this' : 'Camera off';
  }
  function stopPreview() {
    camGen++;
    if (stream) for (const t of stream.getTracks()) t.stop();
    stream = null;
    $('jp-video').srcObject = null;
    drawCam();
  }
  async function startPreview() {
    stopPreview();
    if (!camOn) return;
    const gen = camGen;
    const id = $('jp-camera').value;
    const md = navigator.mediaDevices;
    try {
      if (!md || !md.getUserMedia) throw new Error('This window cannot use a camera.');
      const s = await md.getUserMedia({ audio: false, video: { width: 640, height: 360, ...(id ? { deviceId: { exact: id } } : {}) } });
      if (gen !== camGen || !camOn) { for (const t of s.getTracks()) t.stop(); return; }
      stream = s;
      const v = $('jp-video');
      v.muted = true;
      v.srcObject = s;
      v.play().catch(() => {});
    } catch (e) {
      if (gen !== camGen) return;
      camOn = false;
      toast('warn', 'The camera did not start', nice(e));
    }
    drawCam();
  }

  async function fillCameras(saved) {
    const sel = $('jp-camera');
    const md = navigator.mediaDevices;
    try {
      if (!md || !md.enumerateDevices) throw new Error('no devices');
      const cams = (await md.enumerateDevices()).filter((d) => d.kind === 'videoinput');
      const list = [option('', cams.length ? 'Default camera' : 'No camera', !saved)];
      cams.forEach((c, i) => list.push(option(c.deviceId, c.label || `Camera ${i + 1}`, c.deviceId === saved)));
      sel.replaceChildren(...list);
    } catch {
      sel.replaceChildren(option('', 'No camera access', true));
    }
  }
  // The user's picture, as the account button shows it once the lobby knows the user.
  const drawAv = () => setMarkup($('jp-av'), A.userAv(A.user()));
  if ($('acct-av')) new MutationObserver(drawAv).observe($('acct-av'), { childList: true, subtree: true, characterData: true, attributes: true });
  async function fill() {
    drawAv();
    if (!opened) { opened = true; micOn = false; }
    drawMic();
    drawCam();
    const [s, dev] = await Promise.all([quiet('settings_get'), quiet('audio_devices')]);
    const settings = s || {};
    const fillList = (sel, names, saved) => sel.replaceChildren(option('', 'System default', !saved),
      ...(Array.isArray(names) ? names : []).map((n) => option(String(n), String(n), String(n) === saved)));
    fillList($('jp-mic-list'), dev && dev.inputs, settings.mic || '');
    fillList($('jp-out-list'), dev && dev.outputs, settings.output || '');
    await fillCameras(settings.camera || '');
    const perms = await quiet('permission_rows');
    const row = perms && Array.isArray(perms.rows) ? perms.rows.find((r) => r && r.id === 'microphone') : null;
    $('jp-perm').hidden = !row || row.state === 'granted' || row.state === 'not_needed';
  }
  $('jp-mic').addEventListener('click', () => { micOn = !micOn; drawMic(); });
  $('jp-cam').addEventListener('click', () => { camOn = !camOn; if (camOn) startPreview(); else stopPreview(); });
  $('jp-mic-list').addEventListener('change', (e) => quiet('settings_set', { settings: { mic: e.target.value } }));
  $('jp-out-list').addEventListener('change', (e) => quiet('settings_set', { settings: { output: e.target.value } }));
  $('jp-camera').addEventListener('change', (e) => {
    quiet('settings_set', { settings: { camera: e.target.value } });
    if (stream) startPreview();
  });
  $('jp-fix').addEventListener('click', async () => {
    const prefs = window.QVPrefs;
    if (!prefs || !(await prefs.showPermissions(['microphone']))) return;
    const dlg = $('dlg-perm');
    const watch = new MutationObserver(() => { if (dlg.hidden) { watch.disconnect(); fill(); } });
    watch.observe(dlg, { attributes: true, attributeFilter: ['hidden'] });
  });
  document.addEventListener('qv:lobby', () => { fill(); });
  if (A.view() === 'lobby') fill();  // the lobby opened before this script ran
  // The preview lives only while the lobby shows.
  document.addEventListener('qv:state', () => { if (A.view() !== 'lobby' && stream) stopPreview(); });

  window.QVJoinPanel = Object.freeze({
    // How to join: {unmute, camera}; the preview stops.
    beforeJoin: (opts) => {
      const camera = camOn && !(opts && opts.noCamera);
      stopPreview();
      return { unmute: micOn, camera };
    },
    fill,
  });
})();
