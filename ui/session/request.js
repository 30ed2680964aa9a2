// The control-request window: shows the request the core keeps for it and answers it.
// The default answer is to deny; allowing needs a click (or Space) on "Allow" or "Mouse only".
(() => {
  'use strict';
  const S = window.QVShell;
  if (!S) return;
  const $ = (id) => document.getElementById(id);
  let peer = 0;
  let picture = '';

  async function refresh() {
    let r;
    try { r = await S.invoke('control_request_info'); } catch (_) { return; }
    if (!r) return;
    peer = r.peer;
    if (typeof r.avatar === 'string' && r.avatar.startsWith('data:image/') && r.avatar !== picture) {
      const img = document.createElement('img');
      img.alt = '';
      img.src = r.avatar;
      $('ic').replaceChildren(img);
      picture = r.avatar;
    }
    $('t').textContent = `${r.name} wants to control your computer`;
    $('session-t').textContent = `Allow ${r.name} for this session (don't ask again)`;
    $('what').textContent = `Mouse and keyboard on ${r.display || 'the shared screen'}.`;
    $('left').textContent = `Denied by itself in ${r.left} s.`;
  }

  function deny() {
    if (!peer) return;
    S.invoke('deny_control', { peer }).catch(() => {});
  }
  async function allow(mouseOnly) {
    if (!peer) return;
    try {
      await S.invoke('allow_control', { peer, mouseOnly, forSession: $('session').checked });
    } catch (_) {
      $('left').textContent = 'Turn on Accessibility for Quorvel Session first.';
      S.invoke('focus_main').catch(() => {});
    }
  }

  $('deny').addEventListener('click', deny);
  $('allow').addEventListener('click', () => allow(false));
  $('mouse').addEventListener('click', () => allow(true));
  document.addEventListener('keydown', (e) => {
    const onAllow = document.activeElement === $('allow') || document.activeElement === $('mouse');
    if (e.key === 'Enter' && onAllow) { e.preventDefault(); return; }
    if (e.key === 'Escape' || e.key === 'Enter') { e.preventDefault(); deny(); }
  });
  refresh();
  setInterval(refresh, 1000);
  $('deny').focus();
})();
