// The remote-control banner: names the controller and offers "Stop". It shows the full text
// for 5 s, then the small pill; hovering shows the full text again unless the user asked
// for the pill to stay small.
(() => {
  'use strict';
  const S = window.QVShell;
  if (!S) return;
  const $ = (id) => document.getElementById(id);
  let pinnedSmall = false;
  try { pinnedSmall = localStorage.getItem('qv.banner.pill') === '1'; } catch (_) { /* no storage */ }
  let shownName = '';
  let hoverT = 0;
  const compact = (on) => document.body.classList.toggle('compact', on);

  S.listen('state', (e) => {
    const name = e.payload && e.payload.control_holder_name;
    if (typeof name === 'string' && name && name !== shownName) {
      shownName = name;
      $('t-name').textContent = name;
      $('t').title = `${name} is controlling your computer`;
    }
  });
  $('stop').addEventListener('click', () => { S.invoke('revoke_control', { reason: 'stopped' }).catch(() => {}); });
  $('fold').addEventListener('click', () => {
    pinnedSmall = true;
    try { localStorage.setItem('qv.banner.pill', '1'); } catch (_) { /* no storage */ }
    compact(true);
  });
  $('t').addEventListener('dblclick', () => {
    pinnedSmall = false;
    try { localStorage.setItem('qv.banner.pill', '0'); } catch (_) { /* no storage */ }
    compact(false);
  });
  document.addEventListener('mouseenter', () => { clearTimeout(hoverT); if (!pinnedSmall) compact(false); });
  document.addEventListener('mouseleave', () => { clearTimeout(hoverT); hoverT = setTimeout(() => compact(true), 1200); });
  compact(false);
  setTimeout(() => compact(true), pinnedSmall ? 0 : 5000);
})();
