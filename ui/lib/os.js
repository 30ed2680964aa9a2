// Marks the platform on the root element (data-os "mac", "win" or "other") before the
// style sheet loads; a page address parameter os=mac or os=win overrides it.
(() => {
  'use strict';
  const asked = new URLSearchParams(location.search).get('os');
  const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
  const os = asked === 'mac' || asked === 'win' ? asked : /mac/i.test(p) ? 'mac' : /win/i.test(p) ? 'win' : 'other';
  document.documentElement.dataset.os = os;
})();
