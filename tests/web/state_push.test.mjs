// Browser test of what a state push costs the session view: the core pushes its state
// twice a second whether or not anything changed, and an idle session must not pay for
// redrawing or measuring the page each time. Against the real core in the test kit's
// browser shell: a joined session that the relay ended, reloaded, so the only states the
// page gets are the ones this test sends (through the shell's own event path). In the page
// the test counts DOM changes (a MutationObserver over the whole document) and layout
// reads (the sizes and rectangles the fits measure) while the page's clock stands still,
// so the clocks and countdowns have nothing to move either. Waits are for states (with a
// safety cap), never for time; a screenshot is kept under the build folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startShell } from './shellkit.mjs';

const shell = startShell({ prefix: 'qv-push-' });
const { script, until, shot, emit, called } = shell;

// Installed before the page's own scripts: `window.__probe.start()` begins counting DOM
// changes (by the nearest element with an id) and layout reads (by what was read),
// `stop()` ends it and gives both. `__freeze(on)` holds Date.now still.
function probe() {
  const counts = { on: false, reads: {}, changes: {} };
  const count = (what) => { if (counts.on) counts.reads[what] = (counts.reads[what] || 0) + 1; };
  const wrapGetter = (proto, name) => {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    Object.defineProperty(proto, name, { ...d, get() { count(name); return d.get.call(this); } });
  };
  for (const n of ['offsetWidth', 'offsetHeight', 'offsetTop', 'offsetLeft']) wrapGetter(HTMLElement.prototype, n);
  for (const n of ['clientWidth', 'clientHeight', 'scrollWidth', 'scrollHeight']) wrapGetter(Element.prototype, n);
  for (const n of ['getBoundingClientRect', 'getClientRects']) {
    const f = Element.prototype[n];
    Element.prototype[n] = function (...a) { count(n); return f.apply(this, a); };
  }
  const gcs = window.getComputedStyle;
  window.getComputedStyle = (...a) => { count('getComputedStyle'); return gcs.apply(window, a); };
  const note = (list) => {
    if (!counts.on) return;
    for (const m of list) {
      let e = m.target.nodeType === 1 ? m.target : m.target.parentElement;
      while (e && !e.id) e = e.parentElement;
      const k = `${e ? e.id : '?'}:${m.type}${m.attributeName ? `.${m.attributeName}` : ''}`;
      counts.changes[k] = (counts.changes[k] || 0) + 1;
    }
  };
  const observer = new MutationObserver(note);
  document.addEventListener('DOMContentLoaded', () => observer.observe(document.documentElement,
    { subtree: true, childList: true, attributes: true, characterData: true }));
  window.__probe = {
    start() { observer.takeRecords(); counts.reads = {}; counts.changes = {}; counts.on = true; },
    stop() { note(observer.takeRecords()); counts.on = false; return { reads: counts.reads, changes: counts.changes }; },
  };
  const realNow = Date.now;
  let frozen = 0;
  Date.now = () => frozen || realNow();
  window.__freeze = (on) => { frozen = on ? realNow() : 0; };
  // The next render of a state, and two display frames after it (the fits it asked for).
  window.__rendered = () => new Promise((resolve) => document.addEventListener('qv:rendered',
    () => requestAnimationFrame(() => requestAnimationFrame(resolve)), { once: true }));
}

const peers = [
  { peer: 1, uid: 1, name: 'Ada', role: 'owner', me: true, muted: true, talk: true },
  { peer: 2, uid: 2, name: 'Bea', role: 'musician', host: true, muted: false, talk: true },
  { peer: 3, uid: 3, name: 'Cleo', role: 'musician', muted: true, talk: true, control: true },
];
// Ada watches Bea's screen while Cleo controls it: the chips, the control notice and the
// view bar run along the top of the picture, and the overlay fit has work to do.
const viewing = (over = {}) => ({
  status: 'live', stop_reason: '', me: 1, my_role: 'owner', can_talk: true, can_host: true, muted: true,
  host: 2, host_name: 'Bea', screen_on: true, screen_w: 1920, screen_h: 1080, screen_label: 'Display 1',
  control_holder: 3, control_holder_name: 'Cleo', peers,
  quality: { rtt_ms: 40, level: 'good', words: 'All good', up_kbps: 30, down_kbps: 900 }, ...over,
});

// Sends `state` and waits until the page drew it and ran what it asked for after. The page
// listens for the render before the state is sent: the state travels by another way than
// this test's own calls, and a render that came first would be waited for in vain.
async function push(p, state) {
  await p.evaluate(() => { window.__drawn = window.__rendered(); });
  await emit('state', state);
  await p.evaluate(() => window.__drawn);
}
// What a push of `state` changed and read in the page.
async function costOf(p, state) {
  await p.evaluate(() => window.__probe.start());
  await push(p, state);
  return p.evaluate(() => window.__probe.stop());
}

test('a state push that changes nothing touches no DOM and measures nothing; one that changes what the fits measure re-runs them', async () => {
  await script({ op: 'add_session', session: { sid: 'quiet-push-00000000001', title: 'Quiet push', role: 'owner',
    owner: { uid: 1, name: 'Ada', handle: 'ada' }, members: 1, live: false, status: 'open' } });
  const first = await shell.openPage('main');
  await shell.signIn(first.p);
  await until(first.p, () => document.body.dataset.view === 'lobby' && [...document.querySelectorAll('#lb-cards .scard')].some((c) => c.textContent.includes('Quiet push')));
  await first.p.click('#lb-cards .scard:has-text("Quiet push") [data-card="join"]');
  await until(first.p, () => document.getElementById('live-word').textContent === 'Live');
  await script({ op: 'end' });
  await until(first.p, () => document.getElementById('live-word').textContent === 'Ended');
  await first.context.close();
  await script({ op: 'still_joined' });

  const { p, context, errors } = await shell.openPage('main', { setup: (c) => c.addInitScript(probe) });
  await until(p, () => document.body.dataset.ready === '1' && document.body.dataset.view === 'session');
  await push(p, viewing());
  await until(p, () => !document.getElementById('ctl-notice').hidden && !document.getElementById('viewbar').hidden &&
    document.getElementById('ctl-text').textContent.includes('Cleo'));
  // What the page does by itself settles before the clock stands still. No picture comes
  // here: the line over the picture that waits for one shows at its next check (every half
  // second). The device check (every 3 s) toasts a missing microphone or speakers once; by
  // its second question the first answer is drawn, and its toast then goes by itself.
  await until(p, () => /picture/.test(document.getElementById('pic-status').textContent) && !document.getElementById('pic-status').hidden);
  const asked = shell.reports.length;
  await called('audio_status', asked);
  await called('audio_status', shell.reports.findIndex((m, i) => i >= asked && m.call === 'audio_status') + 1);
  await until(p, () => !document.querySelector('#toasts .toast'));
  await p.evaluate(() => window.__freeze(true));
  await push(p, viewing());  // anything the frozen clock settles

  // The same state again, and again as a new object: nothing to write, nothing to measure.
  for (const [what, state] of [['the same state', viewing()], ['an equal state with its own copies', JSON.parse(JSON.stringify(viewing()))]]) {
    const cost = await costOf(p, state);
    assert.deepEqual(cost.changes, {}, `${what} changed the DOM`);
    assert.deepEqual(cost.reads, {}, `${what} read the layout`);
  }

  // A longer name in the control notice: the overlay fit measures again, and the notice
  // keeps clear of the view bar.
  const longer = await costOf(p, viewing({ control_holder_name: 'Cleo with a much longer name than fits beside the view bar' }));
  assert.ok(longer.changes['ctl-text:childList'], `the notice's text changed ${JSON.stringify(longer.changes)}`);
  assert.ok(longer.reads.scrollWidth, `the overlay fit ran again ${JSON.stringify(longer.reads)}`);
  const clear = () => p.evaluate(() => {
    const n = document.getElementById('ctl-notice').getBoundingClientRect();
    const v = document.getElementById('viewbar').getBoundingClientRect();
    return n.right <= v.left + 0.5 || n.top >= v.bottom - 0.5;
  });
  assert.ok(await clear(), 'the notice keeps clear of the view bar');

  // A narrower window changes the room beside the view bar: the fit runs for the new size.
  const before = await p.evaluate(() => getComputedStyle(document.getElementById('ov-chips')).getPropertyValue('--chips-max'));
  await p.evaluate(() => window.__probe.start());
  await p.setViewportSize({ width: 900, height: 600 });
  await until(p, (b) => getComputedStyle(document.getElementById('ov-chips')).getPropertyValue('--chips-max') !== b, before);
  const resized = await p.evaluate(() => window.__probe.stop());
  assert.ok(resized.reads.scrollWidth, `the overlay fit ran for the new size ${JSON.stringify(resized.reads)}`);
  assert.ok(await clear(), 'the notice keeps clear of the view bar in the narrower window');
  await shot(p, 'state-push-narrow.png', '#ctl-notice');

  await p.evaluate(() => window.__freeze(false));
  assert.deepEqual(errors, []);
  await context.close();
});
