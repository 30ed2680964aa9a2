// The shared-area overlay: a frame around what the viewers see, the points they make, and
// the controller's name beside the pointer while they control (when the marker is on).
(() => {
  'use strict';
  const S = window.QVShell;
  if (!S) return;
  const $ = (id) => document.getElementById(id);
  const pct = (v) => `${(v / 65535) * 100}%`;
  const seen = new Map();
  let ctlName = '';
  let timer = 0;
  let busy = false;

  function showPoint(p) {
    if (!Array.isArray(p) || p.length < 7) return;
    const [peer, , name, x, y, bar, ts] = p;
    const key = `${peer}:${ts}`;
    if (seen.has(key)) return;
    for (const [k, el] of [...seen]) {
      if (k.startsWith(`${peer}:`)) { el.remove(); seen.delete(k); }
    }
    const el = document.createElement('div');
    el.className = 'pt';
    el.style.left = pct(x);
    el.style.top = pct(y);
    const ring = document.createElement('div'); ring.className = 'ring';
    const dot = document.createElement('div'); dot.className = 'dot';
    const tag = document.createElement('div'); tag.className = 'name glass';
    tag.textContent = bar ? `${name} - bar ${bar}` : String(name);
    el.append(ring, dot, tag);
    document.body.append(el);
    seen.set(key, el);
    setTimeout(() => el.classList.add('out'), 2600);
    setTimeout(() => { el.remove(); if (seen.get(key) === el) seen.delete(key); }, 3100);
  }

  async function poll() {
    if (busy) return;
    busy = true;
    try {
      const r = await S.invoke('overlay_info');
      if (r) {
        $('frame').hidden = !r.frame;
        $('tag').hidden = !r.frame;
        const at = r.marker && ctlName ? r.pointer : null;
        if (!at) {
          $('who').hidden = true;
        } else {
          $('who').textContent = ctlName;
          $('who').style.left = pct(at[0]);
          $('who').style.top = pct(at[1]);
          $('who').hidden = false;
        }
      }
    } catch (_) {
      $('who').hidden = true;
    } finally {
      busy = false;
    }
  }

  S.listen('state', (e) => {
    const s = e.payload || {};
    for (const p of s.points || []) showPoint(p);
    ctlName = s.i_am_host && s.control_holder ? (s.control_holder_name || '') : '';
    if (ctlName && !timer) timer = setInterval(poll, 50);
    if (!ctlName && timer) { clearInterval(timer); timer = 0; $('who').hidden = true; }
    poll();
  });
  setTimeout(() => $('tag').classList.add('gone'), 6000);
})();
