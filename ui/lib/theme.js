// QVTheme: the colour theme of every window, chosen before the style sheet loads and kept
// in step across windows through local storage ("qv.theme": {mode, size}). Raises the
// DOM event "qv-theme" with {choice, theme} after every change.
(() => {
  'use strict';
  const KEY = 'qv.theme';
  const MODES = Object.freeze(['dark', 'light', 'auto']);
  const DEF = Object.freeze({ mode: 'dark', size: 14 });
  const dark = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  // A stored choice made readable; older forms are mapped, unknown fields dropped.
  function migrate(raw) {
    let v = raw;
    if (typeof v === 'string') { try { v = JSON.parse(v); } catch { v = null; } }
    if (!v || typeof v !== 'object' || Array.isArray(v)) v = {};
    let mode = v.mode;
    if (mode === 'palette') mode = ['paper', 'latte', 'ice'].includes(v.palette) ? 'light' : 'dark';
    else if (mode === 'system') mode = 'auto';
    else if (!MODES.includes(mode)) mode = 'dark';
    const size = typeof v.size === 'number' && v.size >= 10 && v.size <= 24 ? v.size : DEF.size;
    return { mode, size };
  }

  let choice = DEF;
  const painted = () => (choice.mode === 'auto' ? (!dark || dark.matches || !window.matchMedia('(prefers-color-scheme: light)').matches ? 'dark' : 'light') : choice.mode);

  function paint() {
    const theme = painted();
    const root = document.documentElement;
    root.dataset.theme = theme;
    root.style.colorScheme = theme;
    document.dispatchEvent(new CustomEvent('qv-theme', { detail: { choice: { ...choice }, theme } }));
  }
  function store() { try { localStorage.setItem(KEY, JSON.stringify(choice)); } catch { /* storage refused */ } }
  function read() { try { return localStorage.getItem(KEY); } catch { return null; } }

  function apply(partial) {
    choice = migrate({ ...choice, ...(partial || {}) });
    paint();
    store();
    return { ...choice };
  }

  choice = migrate(read());
  paint();
  store();
  if (dark) dark.addEventListener('change', () => { if (choice.mode === 'auto') paint(); });
  window.addEventListener('storage', (e) => {
    if (e.key !== KEY) return;
    choice = migrate(e.newValue);
    paint();
  });
  window.QVTheme = Object.freeze({ apply, get: () => ({ ...choice }), MODES, DEF, migrate });
})();
