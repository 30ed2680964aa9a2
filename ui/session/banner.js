// The remote-control banner: names the controller and offers "Stop". It shows the full text
// for 5 s, then the small pill; hovering shows the full text again unless the user asked
// for the pill to stay small. The window follows its content's size, stays centred where
// it was, and remembers where the user put it.
(() => {
  'use strict';
  const S = window.QVShell;
  const P = window.QVBannerPlace;
  if (!S || !P) return;
  const $ = (id) => document.getElementById(id);
  const W = (op, args) => S.window.call(op, args);
  const store = (key, value) => { try { localStorage.setItem(key, value); } catch (_) { /* no storage */ } };
  const stored = (key) => { try { return localStorage.getItem(key); } catch (_) { return null; } };
  let mode = 'full';
  let pinnedSmall = stored('qv.banner.pill') === '1';
  let shownName = '';
  let hoverT = 0;
  let movedT = 0;
  let moving = false;
  let shown = false;

  const overflow = () => { const t = $('t'); return t ? Math.max(0, t.scrollWidth - t.clientWidth) : 0; };
  // The script's own moves and resizes are not the user's: "moved" is ignored for 300 ms.
  const hold = () => { moving = true; setTimeout(() => { moving = false; }, 300); };

  async function resize() {
    try {
      const sf = await W('scale_factor').catch(() => null);
      const scale = P.textScale(window.devicePixelRatio, sf);
      const [pos, size] = await Promise.all([W('outer_position'), W('outer_size')]);
      const r = P.resized(mode, overflow(), scale, pos, size);
      hold();
      await W('set_size', { width: r.w, height: r.h });
      await W('set_position', { x: Math.max(0, r.x), y: Math.max(0, r.y) });
    } catch (_) { /* the banner keeps its size and place */ }
    if (!shown) {
      shown = true;
      W('show').catch(() => {});
    }
  }

  function switchTo(next) {
    if (next === mode) return;
    mode = next;
    // The content shrinks before the window; the window grows before the content.
    if (next === 'compact') { document.body.classList.add('compact'); resize(); }
    else resize().then(() => document.body.classList.remove('compact'));
  }

  S.listen('state', (e) => {
    const name = e.payload && e.payload.control_holder_name;
    if (typeof name === 'string' && name && name !== shownName) {
      shownName = name;
      $('t-name').textContent = name;
      $('t').title = `${name} is controlling your computer`;
      resize();
    }
  }).catch(() => {});
  $('stop').addEventListener('click', () => { S.invoke('revoke_control', { reason: 'stopped' }).catch(() => {}); });
  $('fold').addEventListener('click', () => {
    pinnedSmall = true;
    store('qv.banner.pill', '1');
    switchTo('compact');
  });
  $('t').addEventListener('dblclick', () => {
    pinnedSmall = false;
    store('qv.banner.pill', '0');
    switchTo('full');
  });
  document.addEventListener('mouseenter', () => { clearTimeout(hoverT); if (!pinnedSmall) switchTo('full'); });
  document.addEventListener('mouseleave', () => { clearTimeout(hoverT); hoverT = setTimeout(() => switchTo('compact'), 1200); });
  let ratio = window.devicePixelRatio;
  window.addEventListener('resize', () => {
    if (window.devicePixelRatio === ratio) return;
    ratio = window.devicePixelRatio;
    resize();
  });

  document.body.classList.remove('compact');
  setTimeout(() => switchTo('compact'), pinnedSmall ? 0 : 5000);
  setTimeout(() => { if (!shown) resize(); }, 700);

  // Where the user last put the banner, and the snap to the top of a screen.
  try {
    const at = JSON.parse(stored('qv.banner.pos') || 'null');
    if (at && Number.isFinite(at.x) && Number.isFinite(at.y)) { hold(); W('set_position', { x: Math.max(0, at.x), y: Math.max(0, at.y) }).catch(() => {}); }
  } catch (_) { /* no stored place */ }
  S.listen('shell:window:moved', () => {
    if (moving) return;
    clearTimeout(movedT);
    movedT = setTimeout(async () => {
      try {
        const pos = await W('outer_position');
        const mon = await W('current_monitor').catch(() => null);
        const y = P.snappedTop(pos.y, mon);
        if (y !== pos.y) { hold(); await W('set_position', { x: pos.x, y }); }
        store('qv.banner.pos', JSON.stringify({ x: Math.round(pos.x), y: Math.round(y) }));
      } catch (_) { /* the place is not remembered */ }
    }, 400);
  }).catch(() => {});
})();
