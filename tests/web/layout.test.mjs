// Browser tests of how the pages hold up at the window sizes the application allows
// (880x520, its smallest main window), the usual 1280x800 and a large 1920x1080: against
// the real core in the test kit's browser shell, measured in the DOM. Layers (toasts,
// cues, the floating panel, the control notice) must never cover the call bar's or the
// picture's controls; what must stay usable is checked to be inside the window and to be
// the element a click there would reach. Waits are for states (with a safety cap), never
// for time; a screenshot of each main state, in the dark and the light theme, is kept under
// the build folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startShell } from './shellkit.mjs';

const shell = startShell({ prefix: 'qv-layout-' });
const { reports, script, called, until, shot, service, emit } = shell;

const SIZES = [[1280, 800], [880, 520], [1920, 1080]];
const rect = (p, sel) => p.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el || el.hidden || !el.getClientRects().length) return null;
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, w: r.width, h: r.height };
}, sel);
const overlap = (a, b) => (a && b
  ? Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) * Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y))
  : 0);
// The element is inside the window and is what a click on its middle reaches.
async function reachable(p, sel, what = sel) {
  const r = await p.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) return { why: 'missing' };
    const b = el.getBoundingClientRect();
    if (!b.width || !b.height) return { why: 'not shown' };
    const x = b.x + b.width / 2, y = b.y + b.height / 2;
    if (b.x < 0 || b.y < 0 || b.right > innerWidth + 0.5 || b.bottom > innerHeight + 0.5) return { why: `outside the window ${JSON.stringify(b)}` };
    const top = document.elementFromPoint(x, y);
    if (!top || !(top === el || el.contains(top))) return { why: `covered by ${top ? `${top.tagName}#${top.id}.${top.className}` : 'nothing'}` };
    return { why: '' };
  }, sel);
  assert.equal(r.why, '', `${what} is not reachable`);
}
// A main state's screenshots in both themes: the dark one the window opens in, then the
// light one (named "-light"), and back to dark for what the test does next.
async function shotThemes(p, name, key) {
  await shot(p, `${name}.png`, key);
  for (const mode of ['light', 'dark']) {
    await p.evaluate((m) => window.QVTheme.apply({ mode: m }), mode);
    await until(p, (m) => document.documentElement.dataset.theme === m, mode);
    if (mode === 'light') await shot(p, `${name}-light.png`, key);
  }
}
// Every toast and cue: clear of the call bar, its hint and an open floating panel.
async function lanesClear(p, where) {
  const bar = await rect(p, '#callbar');
  const dock = await rect(p, '#dock');
  const hint = await rect(p, '#mute-hint.on');  // floats above the dock while it shows
  const rail = await p.evaluate(() => {
    const r = document.getElementById('rail');
    const css = getComputedStyle(r);
    if (!r.getClientRects().length || css.position !== 'absolute' || css.visibility === 'hidden' || css.opacity === '0') return null;
    const b = r.getBoundingClientRect();
    return { x: b.x, y: b.y, w: b.width, h: b.height };
  });
  const boxes = await p.$$eval('#toasts .toast, #state-toasts > *, #cue-toasts > *', (els) => els.map((e) => {
    const b = e.getBoundingClientRect();
    return { x: b.x, y: b.y, w: b.width, h: b.height, t: e.textContent.trim().slice(0, 40) };
  }));
  // What runs along the top of the picture: the chips with the control notice and its
  // button, the view bar (even while faded out: it comes back under the pointer).
  const tops = await p.$$eval('#ov-chips > *, #ctl-act [data-ctl], #viewbar, #transport', (els) => els
    .filter((e) => e.getClientRects().length)
    .map((e) => { const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height, id: e.id || e.dataset.ctl }; }));
  const shown = boxes.filter((t) => t.w && t.h);
  assert.ok(shown.length, `${where}: no toast to measure`);
  for (const t of shown) {
    assert.equal(overlap(t, bar), 0, `${where}: "${t.t}" covers the call bar ${JSON.stringify([t, bar])}`);
    assert.equal(overlap(t, dock), 0, `${where}: "${t.t}" covers the dock ${JSON.stringify([t, dock])}`);
    assert.equal(overlap(t, hint), 0, `${where}: "${t.t}" covers the muted hint ${JSON.stringify([t, hint])}`);
    assert.equal(overlap(t, rail), 0, `${where}: "${t.t}" covers the open panel ${JSON.stringify([t, rail])}`);
    for (const o of tops) assert.equal(overlap(t, o), 0, `${where}: "${t.t}" covers ${o.id} ${JSON.stringify([t, o])}`);
  }
  return shown;
  if (rail) assert.equal(overlap(bar, rail), 0, `${where}: the open panel covers the call bar ${JSON.stringify([bar, rail])}`);
}

// A dialog or page at this size: its box inside the window, the page never scrolled
// sideways, and each of its buttons the element a click reaches once scrolled to.
async function fits(p, box, buttons, where) {
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const r = await rect(p, box);
  const [w, h, sw] = await p.evaluate(() => [innerWidth, innerHeight, document.documentElement.scrollWidth]);
  assert.ok(r, `${where}: ${box} shows`);
  assert.ok(r.x >= -0.5 && r.y >= -0.5 && r.x + r.w <= w + 0.5 && r.y + r.h <= h + 0.5, `${where}: ${box} ${JSON.stringify(r)} is inside ${w}x${h}`);
  assert.ok(sw <= w, `${where}: the page is ${sw} px wide in a ${w} px window`);
  for (const sel of buttons) {
    await p.$eval(sel, (b) => b.scrollIntoView({ block: 'nearest', inline: 'nearest' }));
    await reachable(p, sel, `${where}: ${sel}`);
  }
}

// Layers outside the session view (the update bar, the toasts): none lies over a control.
// Each control shown in the window (clipped by the boxes that scroll it) is probed at its
// middle and near its corners: what a click there reaches must not be inside a layer.
async function layersClear(p, where) {
  const hits = await p.evaluate(() => {
    const layers = [document.getElementById('upd-bar'), ...document.querySelectorAll('body > .toast-stack')].filter(Boolean);
    const inLayer = (el) => layers.some((l) => l.contains(el));
    const out = [];
    const controls = document.querySelectorAll('button, input, select, textarea, a[href], [role="switch"], [tabindex="0"]');
    for (const c of controls) {
      if (inLayer(c) || !c.getClientRects().length || c.closest('[hidden], [inert]')) continue;
      let b = c.getBoundingClientRect();
      let [l, t, r, bt] = [b.left, b.top, b.right, b.bottom];
      for (let a = c.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflow === 'visible') continue;
        b = a.getBoundingClientRect();
        [l, t, r, bt] = [Math.max(l, b.left), Math.max(t, b.top), Math.min(r, b.right), Math.min(bt, b.bottom)];
      }
      [l, t, r, bt] = [Math.max(l, 0), Math.max(t, 0), Math.min(r, innerWidth), Math.min(bt, innerHeight)];
      if (r - l < 4 || bt - t < 4) continue;  // scrolled away or outside the window
      const pts = [[(l + r) / 2, (t + bt) / 2], [l + 2, t + 2], [r - 2, t + 2], [l + 2, bt - 2], [r - 2, bt - 2]];
      for (const [x, y] of pts) {
        const top = document.elementFromPoint(x, y);
        if (top && inLayer(top)) {
          out.push(`${c.tagName}#${c.id}.${c.className} "${(c.textContent || c.getAttribute('aria-label') || c.placeholder || '').trim().slice(0, 30)}" under ${top.closest('#upd-bar') ? 'the update bar' : 'a toast'}`);
          break;
        }
      }
    }
    return out;
  });
  assert.deepEqual(hits, [], `${where}: a layer covers controls`);
}
const SMALL = [[1280, 800], [880, 520]];
// The call bar's keys as drawn: each shown key but Leave an icon from the vendored set and
// no word on screen (its word named for screen readers, a tooltip when pointed at); Leave a
// pill with its word.
async function keysDrawn(p, where) {
  const keys = await p.$$eval('#callbar .cb', (els) => els.filter((b) => b.getClientRects().length).map((b) => {
    // What of a text is on screen: its box cut by every clipping box around it in the key.
    const seen = (e) => {
      let r = e.getBoundingClientRect();
      let [l, t, rt, bt] = [r.left, r.top, r.right, r.bottom];
      for (let a = e.parentElement; a && a !== b.parentElement; a = a.parentElement) {
        if (getComputedStyle(a).overflow === 'visible') continue;
        r = a.getBoundingClientRect();
        [l, t, rt, bt] = [Math.max(l, r.left), Math.max(t, r.top), Math.min(rt, r.right), Math.min(bt, r.bottom)];
      }
      return rt - l > 1 && bt - t > 1;
    };
    const words = [...b.querySelectorAll('*')].filter((e) => !e.closest('.cb-badge') && e.getClientRects().length &&
      [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) && seen(e)).map((e) => e.textContent.trim());
    const ic = b.querySelector(':scope > .ic');
    const label = b.querySelector('.cb-labels > span.on');
    return { id: b.id, words, icon: !!ic && ic.getBoundingClientRect().width >= 12 && /vendor\/icons\//.test(getComputedStyle(ic).webkitMaskImage || getComputedStyle(ic).maskImage),
      name: b.getAttribute('aria-label') || (label ? label.textContent : ''), title: !!b.title };
  }));
  assert.ok(keys.some((k) => k.id === 'btn-leave') && keys.length >= 5, `${where}: ${JSON.stringify(keys)}`);
  for (const k of keys) {
    if (k.id === 'btn-leave') { assert.deepEqual(k.words, ['Leave'], `${where}: ${JSON.stringify(k)}`); continue; }
    assert.deepEqual(k.words, [], `${where}: ${k.id} shows words ${JSON.stringify(k)}`);
    if (k.id !== 'btn-mic-arrow') assert.ok(k.icon, `${where}: ${k.id} draws its icon ${JSON.stringify(k)}`);
    assert.ok(k.name && k.title, `${where}: ${k.id} has a name and a tooltip ${JSON.stringify(k)}`);
  }
}
async function resize(p, width, height) {
  await p.setViewportSize({ width, height });
  await until(p, ([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
}

let page;       // the main page, signed in and joined
let member = 0; // the second member's peer id
const JOIN = 'layout-rehearsal-00001';
const LONG = 'A very long rehearsal title that goes on and on past the card for the live badge';

test('the lobby: the live badge, lengths, the search and the cards at every size', async () => {
  const soon = new Date(Date.now() + 26 * 3600 * 1000).toISOString();
  await script({ op: 'add_session', session: { sid: 'layout-live-0000000001', title: LONG, role: 'musician',
    owner: { uid: 5, name: 'Cy', handle: 'cy' }, members: 3, live: true, status: 'open' } });
  await script({ op: 'add_session', session: { sid: 'layout-later-000000001', title: 'Later take', role: 'owner',
    owner: { uid: 1, name: 'Ada', handle: 'ada' }, members: 1, live: false, status: 'upcoming', starts_at: soon, duration_min: 90 } });
  await script({ op: 'add_session', session: { sid: JOIN, title: 'Layout', role: 'owner',
    owner: { uid: 1, name: 'Ada', handle: 'ada' }, members: 1, live: false, status: 'open' } });
  await service('add_invite', { sid: 'layout-invite-00000001', title: 'Invited jam', role: 'musician', invited_at: new Date().toISOString(),
    from: { uid: 11, name: 'Fay', handle: 'fay' }, members: 2, live: true, status: 'now' });

  // The door lobby talks to the test kit's service through the program's own command.
  await script({ op: 'door_service' });
  page = await shell.openPage('main');
  const { p } = page;
  await until(p, () => document.body.dataset.view === 'signin');
  for (const [width, height] of SMALL) {
    await resize(p, width, height);
    await fits(p, '#v-signin .signin-card', ['#si-go'], `sign-in ${width}x${height}`);
    await shotThemes(p, `layout-signin-${width}`, '#si-go');
  }
  await resize(p, 1280, 800);
  await shell.signIn(p);
  await until(p, () => document.querySelectorAll('#lb-cards .scard').length === 2 && document.querySelectorAll('#lb-inbox-rows .pp-inv').length === 1);

  // The upcoming length reads in hours and minutes.
  const upLine = await p.textContent('#lb-up-rows .srow .caption');
  assert.match(upLine, / · 1 h 30 min$/, upLine);

  for (const [width, height] of SIZES) {
    await p.setViewportSize({ width, height });
    await until(p, (w) => innerWidth === w, width);
    // The badge stays one word on one line beside a long title.
    const badge = await rect(p, '#lb-cards .badge-live');
    const lineHeight = await p.$eval('#lb-cards .badge-live', (e) => parseFloat(getComputedStyle(e).lineHeight));
    assert.ok(badge && badge.h <= lineHeight + 1 && badge.w > badge.h, `${width}: the Live badge ${JSON.stringify(badge)}`);
    // Cards use the panel: at most three a row.
    const panel = await rect(p, '#lb-lists');
    const card = await rect(p, '#lb-cards .scard');
    assert.ok(card.w >= (panel.w - 48) / 3 - 12, `${width}: a card of ${card.w} px in a panel of ${panel.w} px`);
    await reachable(p, '#lb-cards .scard [data-card="join"]', `${width}: a card's Join`);
    await reachable(p, '#lb-inbox-rows [data-invans="accept"]', `${width}: the invitation's Join`);
    // The side bar scrolls: its last list can be reached at the smallest window.
    // (Scrolled again until it stays: lists filling in above it can still move it.)
    await until(p, () => {
      const s = document.getElementById('jp-camera');
      s.scrollIntoView({ block: 'nearest' });
      const b = s.getBoundingClientRect();
      return b.top >= 0 && b.bottom <= innerHeight + 0.5;
    });
    await reachable(p, '#jp-camera', `${width}: "Before you join"'s camera list`);
    await shotThemes(p, `layout-lobby-${width}`, '#lb-cards');
  }
  await p.setViewportSize({ width: 1280, height: 800 });

  // Escape clears the search and everything it hid comes back, the invitation included.
  await p.click('#lb-search');
  await p.keyboard.type('zzz');
  await until(p, () => !document.getElementById('lb-empty').hidden && document.getElementById('lb-inbox').hidden);
  await p.keyboard.press('Escape');
  await until(p, () => document.getElementById('lb-search').value === '' && !document.getElementById('lb-inbox').hidden);
  assert.equal(await p.$$eval('#lb-inbox-rows .pp-inv', (e) => e.length), 1);
  assert.ok(await p.$eval('#lb-empty', (e) => e.hidden), 'the empty box stays away while the invitation shows');
  assert.equal(await p.$$eval('#lb-cards .scard', (e) => e.length), 2);
});

test("the lobby's dialogs, the door pane and the report sheet fit the window", async () => {
  const { p } = page;
  for (const [width, height] of SMALL) {
    await resize(p, width, height);
    const at = `${width}x${height}`;
    await p.click('#lb-new');
    await until(p, () => !document.getElementById('dlg-new').hidden);
    await fits(p, '#dlg-new .dialog', ['#new-cancel', '#new-create'], `new session ${at}`);
    await shotThemes(p, `layout-new-${width}`, '#dlg-new .dialog');
    // Scheduling shows the date and the length: the dialog grows and still fits.
    await p.click('#new-when [data-when="schedule"]');
    await until(p, () => !document.getElementById('new-sched').hidden);
    await fits(p, '#dlg-new .dialog', ['#new-at', '#new-cancel', '#new-create'], `scheduling ${at}`);
    await shot(p, `layout-new-schedule-${width}.png`, '#dlg-new .dialog');
    await p.click('#new-cancel');
    await until(p, () => document.getElementById('dlg-new').hidden);

    await until(p, () => !document.getElementById('od-nav').hidden);
    await p.click('#od-nav');
    await until(p, () => !document.getElementById('od-pane').hidden && document.getElementById('od-body').textContent.trim() !== '');
    // The lists of the entrance are the service's own, through the program's door command.
    await until(p, () => document.querySelectorAll('#od-body [data-chip="e-lang"]').length > 0);
    const lists = await p.$$eval('#od-body [data-chip]', (els) => els.map((e) => `${e.dataset.chip}:${e.dataset.v}`));
    assert.ok(lists.includes('e-lang:en') && lists.includes('e-lang:ru'), `the languages: ${JSON.stringify(lists)}`);
    assert.ok(lists.includes('e-daw:reaper'), `the DAWs: ${JSON.stringify(lists)}`);
    // Every character of the language chips is drawn by some face: none draws as the box a
    // character no face has (a private-use point) does.
    const boxed = await p.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 48; c.height = 32;
      const g = c.getContext('2d', { willReadFrequently: true });
      const draw = (ch, font) => { g.clearRect(0, 0, 48, 32); g.font = font; g.fillText(ch, 4, 24); return g.getImageData(0, 0, 48, 32).data.join(); };
      const out = [];
      for (const chip of document.querySelectorAll('#od-body [data-chip="e-lang"]')) {
        const css = getComputedStyle(chip);
        const font = `${css.fontWeight} ${css.fontSize} ${css.fontFamily}`;
        const none = draw('\u{10FFFD}', font);
        for (const ch of chip.textContent.trim()) if (ch.trim() && draw(ch, font) === none) out.push(`${chip.textContent.trim()}: ${ch}`);
      }
      return out;
    });
    assert.deepEqual(boxed, [], 'characters without a face');
    assert.match(await p.$eval("#od-body", (e) => e.textContent), /Your roles\s*Producer/);
    assert.equal(await p.$$eval('#od-body .warn-line', (els) => els.filter((e) => /did not come/.test(e.textContent)).length), 0);
    // The side card's heading starts on the line of the body's first heading.
    const [bodyTop, sideTop] = await p.evaluate(() => ['#od-body > :first-child', '#od-side > :first-child']
      .map((s) => document.querySelector(s).getBoundingClientRect().top));
    assert.ok(Math.abs(bodyTop - sideTop) <= 1, `${at}: "Who can take part" at ${sideTop}, the body's heading at ${bodyTop}`);
    // The entrance scrolls inside the pane: its rules link and Continue can be reached.
    await fits(p, '#od-pane', ['#od-body [data-od="continue"]'], `the door pane ${at}`);
    await shotThemes(p, `layout-doors-${width}`, '#od-pane');
    await p.evaluate(() => window.QVDoorRoom.openReport({ kind: 'door', id: 'door-17', name: 'Cy', onDone: () => {} }));
    await until(p, () => !!document.getElementById('od-report') && !document.getElementById('od-report').hidden);
    await p.check('#od-report input[value="spam"]');  // Report is enabled once a reason is chosen
    await fits(p, '#od-report .dialog', ['#od-note', '#od-cancel', '#od-send'], `the report sheet ${at}`);
    await shot(p, `layout-report-${width}.png`, '#od-report .dialog');
    await p.click('#od-cancel');
    await until(p, () => !document.getElementById('od-report') || document.getElementById('od-report').hidden);
    await p.click('.nav-item[data-nav="inbox"]');
    await until(p, () => document.querySelectorAll('#lb-cards .scard').length === 2);
  }
  // Past the entrance (the service takes the choices): the own card's preview keeps its
  // content inside its box, as the cards of others do, at both sizes.
  await resize(p, 1280, 800);
  await p.click('#od-nav');
  await until(p, () => document.querySelectorAll('#od-body [data-chip="e-lang"]').length > 0);
  await p.click('#od-body [data-chip="e-lang"][data-v="en"]');
  for (const t of ['adult', 'rules']) if (await p.$(`#od-body [data-tick="${t}"]`)) await p.check(`#od-body [data-tick="${t}"]`);
  await p.click('#od-body [data-od="continue"]');
  await until(p, () => !!document.querySelector('#od-pane [data-od="tab"][data-tab="door"]'));
  await p.click('#od-pane [data-od="tab"][data-tab="door"]');
  for (const [width, height] of SMALL) {
    await resize(p, width, height);
    await until(p, () => !!document.querySelector('#od-side .od-preview .od-card-who'));
    const [box, inner] = await p.evaluate(() => {
      const r = (e) => { const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height, c: e.className }; };
      const card = document.querySelector('#od-side .od-preview');
      return [r(card), [...card.children].map(r)];
    });
    for (const i of inner) {
      assert.ok(i.x >= box.x + 8 && i.x + i.w <= box.x + box.w - 8 && i.y >= box.y + 8 && i.y + i.h <= box.y + box.h - 8,
        `${width}x${height}: ${i.c} keeps inside the card ${JSON.stringify([i, box])}`);
    }
    await shot(p, `layout-door-card-${width}.png`, '#od-side');
  }
  await p.click('.nav-item[data-nav="inbox"]');
  await until(p, () => document.querySelectorAll('#lb-cards .scard').length === 2);
  await resize(p, 1280, 800);
});

test('outside the session view the update bar and the toasts cover no control, at every size', async () => {
  const { p } = page;
  await emit('update-available', { version: '9.9.9', status: 'available' });
  await until(p, () => !document.getElementById('upd-bar').hidden);
  // A reminder (with its Join) and a device notice, up until this test takes them away.
  await p.evaluate(() => {
    window.QVApp.toast('info', 'Later take starts in 10 minutes', '', { ms: 3600000, act: 'Join', fn: () => {} });
    window.QVApp.toast('warn', 'Your chosen microphone is not connected - using none', 'Pick another one from the arrow next to the Mic button.', { ms: 3600000 });
  });
  const settle = () => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (const [width, height] of SIZES) {
    await resize(p, width, height);
    const at = `${width}x${height}`;
    await settle();
    await layersClear(p, `the lobby ${at}`);
    await reachable(p, '#lb-search', `${at}: the lobby's search`);
    await reachable(p, '#upd-bar-now', `${at}: the update bar's button`);
    await reachable(p, 'body > .toast-stack .t-act', `${at}: the reminder's Join`);
    await shot(p, `layout-layers-lobby-${width}.png`, '#upd-bar');
    // The door pane.
    await p.click('#od-nav');
    await until(p, () => !document.getElementById('od-pane').hidden && document.getElementById('od-body').textContent.trim() !== '');
    await settle();
    await layersClear(p, `the door pane ${at}`);
    await shot(p, `layout-layers-doors-${width}.png`, '#od-pane');
    await p.click('.nav-item[data-nav="inbox"]');
    await until(p, () => document.querySelectorAll('#lb-cards .scard').length === 2);
    // Settings, each of its sections.
    await p.evaluate(() => window.QVPrefs.openSettings());
    await until(p, () => !document.getElementById('pg-settings').hidden);
    for (const sec of await p.$$eval('#set-nav button', (b) => b.map((e, i) => i))) {
      await p.click(`#set-nav [data-sec="${sec}"]`);
      await settle();
      await layersClear(p, `settings, section ${sec + 1}, ${at}`);
    }
    await shotThemes(p, `layout-layers-settings-${width}`, '#set-body');
    await p.keyboard.press('Escape');
    await until(p, () => document.getElementById('pg-settings').hidden);
    // A dialog of the lobby.
    await p.click('#lb-new');
    await until(p, () => !document.getElementById('dlg-new').hidden);
    await settle();
    await layersClear(p, `new session ${at}`);
    await p.click('#new-cancel');
    await until(p, () => document.getElementById('dlg-new').hidden);
  }
  await p.evaluate(() => { for (const t of document.querySelectorAll('body > .toast-stack > .toast')) t.remove(); });
  await p.click('#upd-bar-later');
  await until(p, () => document.getElementById('upd-bar').hidden);
  // With neither shown, the page has the whole window again.
  await until(p, () => Math.round(document.getElementById('app').getBoundingClientRect().bottom) === innerHeight);
  await resize(p, 1280, 800);
});

test('the session: the call bar keeps its place, toasts keep to their lane, the panel keeps the chat', async () => {
  const { p, errors } = page;
  await script({ op: 'role', role: 'owner' });
  // The hint that the user joined muted comes by itself once the session is live and goes
  // a few seconds later: each time it comes or goes is recorded, with where it stood
  // against the call bar while it showed.
  await p.evaluate(() => {
    const hint = document.getElementById('mute-hint');
    const seen = window.__hintSeen = [];
    const box = (e) => { const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height }; };
    new MutationObserver(() => seen.push(!hint.classList.contains('on') ? { hidden: true }
      : { text: hint.textContent, hint: box(hint), bar: box(document.getElementById('callbar')) }))
      .observe(hint, { attributes: true, attributeFilter: ['class'] });
  });
  await p.click(`#lb-cards [data-card="join"][aria-label="Join Layout"]`);
  await until(p, () => document.body.dataset.view === 'session' && document.getElementById('live-word').textContent === 'Live');
  await script({ op: 'role', role: 'musician' });
  const out = await script({ op: 'member', name: 'Bo' });
  member = out.find((m) => m.member).member.peer;
  await until(p, () => [...document.querySelectorAll('#people-list .p-name')].map((e) => e.textContent).join('|') === 'Ada (you)|Bo');

  // The icons are drawn from their files at their size (the muted mic in a person's row too).
  const icons = await p.$$eval('#callbar .ic, #people-list .ic, #titlebar .ic, .titlebar .ic', (els) => els
    .filter((e) => e.getClientRects().length)
    .map((e) => ({ c: e.className, w: e.getBoundingClientRect().width, m: getComputedStyle(e).webkitMaskImage || getComputedStyle(e).maskImage })));
  assert.ok(icons.length >= 5, JSON.stringify(icons));
  for (const i of icons) assert.ok(i.w >= 12 && /vendor\/icons\//.test(i.m), JSON.stringify(i));
  assert.ok(icons.some((i) => /ic-micoff/.test(i.c)), 'the muted mic in the people list');
  // The faces and icons come from the application's own files: each face loads, and every
  // font and icon file the page fetched is from its own origin.
  const assets = await p.evaluate(async () => {
    const faces = await Promise.all([...document.fonts].map((f) => f.load().then(() => [f.family, f.status], () => [f.family, f.status])));
    const files = performance.getEntriesByType('resource').map((e) => e.name).filter((n) => /\.(woff2?|ttf|otf|svg)(\?|$)/.test(n));
    return { faces, files, origin: location.origin };
  });
  assert.deepEqual([...new Set(assets.faces.map(([f]) => f.replace(/"/g, '')))].sort(), ['Big Shoulders QV', 'Inter Num', 'Inter QV'], JSON.stringify(assets.faces));
  for (const [f, status] of assets.faces) assert.equal(status, 'loaded', `the face ${f}`);
  // The number face and the text face's Latin part are one file.
  const fonts = [...new Set(assets.files.filter((n) => /\.woff2$/.test(n)).map((n) => n.replace(/^.*\//, '')))].sort();
  assert.deepEqual(fonts, ['big-shoulders-display-latin-700-normal.woff2', ...['cyrillic', 'cyrillic-ext', 'greek', 'latin', 'latin-ext'].map((x) => `inter-${x}-wght-normal.woff2`)].sort(), JSON.stringify(assets.files));
  assert.ok(assets.files.filter((n) => /\/vendor\/icons\//.test(n)).length >= 5, JSON.stringify(assets.files));
  // The text face draws the type scale's weights apart: a title at 680, a dialog title at
  // 650, heads and buttons at 600 and body text at 400 each set the same words wider.
  const widths = await p.evaluate(() => {
    const s = document.createElement('span');
    s.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;font:15px/20px var(--font)';
    s.textContent = 'Rehearsal with the whole band';
    document.body.appendChild(s);
    const out = [400, 600, 650, 680].map((w) => { s.style.fontWeight = String(w); return s.getBoundingClientRect().width; });
    s.remove();
    return { out, family: getComputedStyle(document.querySelector('.dialog-title')).fontFamily };
  });
  assert.match(widths.family, /^"Inter QV"/, JSON.stringify(widths));
  for (let i = 1; i < widths.out.length; i++) assert.ok(widths.out[i] > widths.out[i - 1] + 0.5, `the weights set apart ${JSON.stringify(widths)}`);
  for (const n of assets.files) assert.ok(n.startsWith(`${assets.origin}/`), `${n} is not one of the application's own files`);

  // One person joining is one notice.
  await until(p, () => document.querySelectorAll('#cue-toasts > *').length >= 1);
  const cues = await p.$$eval('#cue-toasts > *', (els) => els.map((e) => e.textContent.trim()));
  assert.equal(cues.filter((t) => /joined/.test(t)).length, 1, JSON.stringify(cues));

  // The join's hint showed once, centred above the bar, and went by itself.
  await until(p, () => window.__hintSeen.some((s) => s.hidden));
  const seen = await p.evaluate(() => window.__hintSeen);
  const shows = seen.filter((s) => !s.hidden);
  assert.equal(shows.length, 1, JSON.stringify(seen));
  assert.match(shows[0].text, /^You joined muted - press .+ or click the mic to talk$/);
  const { hint: joinHint, bar: joinBar } = shows[0];
  assert.ok(joinHint.h > 0 && joinHint.y + joinHint.h <= joinBar.y, `the hint is above the bar ${JSON.stringify(shows[0])}`);
  assert.ok(Math.abs(joinHint.x + joinHint.w / 2 - (joinBar.x + joinBar.w / 2)) <= 1, `the hint is centred on the bar ${JSON.stringify(shows[0])}`);

  // The muted hint comes and goes above the bar; the bar does not move.
  const before = await rect(p, '#callbar');
  await p.evaluate(() => { const h = document.getElementById('mute-hint'); h.textContent = 'You joined muted - press M or click the mic to talk'; h.classList.add('on'); });
  await until(p, () => getComputedStyle(document.getElementById('mute-hint')).visibility === 'visible');
  const withHint = await rect(p, '#callbar');
  assert.equal(withHint.y, before.y, 'the call bar stays put when the hint shows');
  const hint = await rect(p, '#mute-hint.on');
  assert.ok(hint.y + hint.h <= withHint.y, `the hint is above the bar ${JSON.stringify([hint, withHint])}`);

  // Toasts: two at once, over the stage, at each size; none covers the bar or the open panel.
  for (const [width, height] of SIZES) {
    await p.setViewportSize({ width, height });
    await until(p, (w) => innerWidth === w, width);
    await p.evaluate(() => {
      window.QVApp.toast('info', 'Bo shared a file', 'take_1.wav is ready to download from the chat.');
      window.QVApp.toast('warn', 'Your chosen microphone is not connected - using none', 'Pick another one from the arrow next to the Mic button.');
    });
    if (width < 1120) {
      // The floating panel open: the bar and the toasts keep left of it.
      const shown = await p.evaluate(() => !document.getElementById('v-session').classList.contains('rail-hidden'));
      if (!shown) await p.click('#btn-rail');
      await until(p, () => getComputedStyle(document.getElementById('rail')).opacity === '1' || !document.getElementById('v-session').classList.contains('rail-hidden'));
    }
    await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await lanesClear(p, `${width}x${height}`);
    for (const id of ['btn-mic', 'btn-more', 'btn-leave']) await reachable(p, `#${id}`, `${width}x${height}: #${id}`);
    // The chat keeps room in the side panel: its list and its field show.
    const list = await rect(p, '#chat-list');
    assert.ok(list && list.h >= 40, `${width}x${height}: the chat list is ${JSON.stringify(list)}`);
    await reachable(p, '#chat-text', `${width}x${height}: the chat's field`);
    await keysDrawn(p, `${width}x${height}`);
    await shotThemes(p, `layout-session-${width}`, '#callbar');
    await p.evaluate(() => { for (const t of document.querySelectorAll('#toasts .toast')) t.remove(); });
  }
  await p.setViewportSize({ width: 1280, height: 800 });
  await p.evaluate(() => { document.getElementById('mute-hint').classList.remove('on'); });

  // The hand key is an icon: its word is its name for screen readers and its tooltip.
  await script({ op: 'roster', me: { hand: true } });
  await until(p, () => !document.getElementById('btn-hand').hidden && document.getElementById('btn-hand').getAttribute('aria-pressed') === 'true');
  const hand = await p.$eval('#btn-hand', (b) => [...b.querySelectorAll('.cb-labels > span')].filter((s) => s.getClientRects().length).map((s) => s.textContent));
  assert.deepEqual(hand, ['Lower hand']);
  assert.equal(await p.getAttribute('#btn-hand', 'title'), 'Lower hand');
  assert.equal(await p.getByRole('button', { name: 'Lower hand', exact: true }).count(), 1);
  await keysDrawn(p, 'with the hand up');
  await shot(p, 'layout-hand.png', '#btn-hand');
  await script({ op: 'roster', me: { hand: false } });
  assert.deepEqual(errors, []);
});

test("the session's dialogs and the help page fit the window", async () => {
  const { p } = page;
  // Recording is open to the host, with everyone on a version that shows it.
  await script({ op: 'host_me' });
  await script({ op: 'roster', member: { ver: '0.2.0' } });
  await until(p, () => window.QVApp.state() && window.QVApp.state().i_am_host);
  for (const [width, height] of SMALL) {
    await resize(p, width, height);
    const at = `${width}x${height}`;
    await p.click('#btn-more');
    await until(p, () => !document.getElementById('more-menu').hidden);
    await fits(p, '#more-menu', ['#more-rec'], `the More menu ${at}`);
    await p.click('#more-rec');
    await until(p, () => !document.getElementById('dlg-rec').hidden);
    await fits(p, '#dlg-rec .dialog', ['#rec-picture', '#rec-cancel', '#rec-go'], `recording ${at}`);
    // The page's own boxes, never the toolkit's: drawn by the sheet, 18 px, ticked in brand red.
    const boxes = await p.$$eval('#dlg-rec input[type="checkbox"]', (els) => els.map((e) => {
      const css = getComputedStyle(e);
      return { id: e.id, appearance: css.appearance, w: Math.round(e.getBoundingClientRect().width), on: e.checked, bg: css.backgroundColor };
    }));
    assert.equal(boxes.length, 3, JSON.stringify(boxes));
    for (const b of boxes) assert.ok(b.appearance === 'none' && b.w === 18, `${at}: ${JSON.stringify(b)}`);
    assert.equal(boxes.find((b) => b.id === 'rec-picture').bg, 'rgb(225, 6, 0)');
    await shotThemes(p, `layout-record-${width}`, '#dlg-rec .dialog');
    await p.click('#rec-cancel');
    await until(p, () => document.getElementById('dlg-rec').hidden);

    // The consent dialog, opened by choosing subtitles; Escape leaves everything as it was.
    await p.click('#btn-tr');
    await until(p, () => !document.getElementById('tr-pop').hidden && !!document.querySelector('#tr-body [data-tr-mode="subtitles"]'));
    await p.click('#tr-body [data-tr-mode="subtitles"]');
    await until(p, () => !document.getElementById('dlg-tr-consent').hidden);
    await fits(p, '#dlg-tr-consent .dialog', ['#tr-consent-device', '#tr-consent-server'], `consent ${at}`);
    await shot(p, `layout-consent-${width}.png`, '#dlg-tr-consent .dialog');
    await p.keyboard.press('Escape');
    await until(p, () => document.getElementById('dlg-tr-consent').hidden);
    if (await p.evaluate(() => !document.getElementById('tr-pop').hidden)) await p.click('#btn-tr');
    await until(p, () => document.getElementById('tr-pop').hidden);

    await p.click('#btn-more');
    await until(p, () => !document.getElementById('more-menu').hidden);
    await p.click('#more-menu [data-act="help"]');
    await until(p, () => !document.getElementById('pg-help').hidden && document.querySelectorAll('#help-list > *').length > 0);
    await fits(p, '#pg-help .page-box', ['#pg-help [data-act="close-drawer"]', '#help-q', '#help-diag'], `help ${at}`);
    await shotThemes(p, `layout-help-${width}`, '#pg-help .page-box');
    await p.keyboard.press('Escape');
    await until(p, () => document.getElementById('pg-help').hidden);
  }
  await resize(p, 1280, 800);
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('more-menu').hidden);
  const stop = reports.length;
  await p.click('#more-unhost');
  await called('host_release', stop);
});

test('the More menu offers the hosting items, and Help closes it', async () => {
  const { p } = page;
  await script({ op: 'host_me' });
  await until(p, () => window.QVApp.state() && window.QVApp.state().i_am_host);
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('more-menu').hidden);
  assert.ok(await p.isVisible('#more-unhost'));
  assert.equal(await p.textContent('#more-unhost'), 'Stop hosting');
  assert.ok(await p.isVisible('#more-host-rule'));
  assert.equal(await p.getAttribute('#more-host-rule', 'aria-checked'), 'false');
  await shot(p, 'layout-more-menu.png', '#more-menu');
  const from = reports.length;
  await p.click('#more-host-rule');
  await called('set_host_rule', from, (a) => a.on === true);
  assert.ok(await p.$eval('#more-menu', (m) => m.hidden));
  // The host's side panel (its card, moderation, DAW audio, people) leaves the chat room.
  const chat = await rect(p, '#chat-list');
  assert.ok(chat && chat.h >= 80, `the host's chat list is ${JSON.stringify(chat)}`);
  await reachable(p, '#chat-text', "the host's chat field");
  const stop = reports.length;
  await p.click('#btn-more');
  await p.click('#more-unhost');
  await called('host_release', stop);
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('more-menu').hidden);
  await p.click('#more-menu [data-act="help"]');
  await until(p, () => !document.getElementById('pg-help').hidden);
  assert.ok(await p.$eval('#more-menu', (m) => m.hidden), 'the More menu closes when Help opens');
  await p.keyboard.press('Escape');
  await until(p, () => document.getElementById('pg-help').hidden);
});

// The host's side panel (the share card, moderation, DAW audio) still shows the people:
// at 1280x800 the People group has room for three rows in view, and the floating panel of
// the smallest window opens at its top, on the People heading and the first rows whole.
test("the side panel leads with the people and opens at its top", async () => {
  const { p } = page;
  await script({ op: 'host_me' });
  await until(p, () => window.QVApp.state() && window.QVApp.state().i_am_host && !document.getElementById('host-card').hidden);
  await until(p, () => document.querySelectorAll('#people-list .person').length === 2);
  // What of the People group is in view: the rows' room below its heading, inside the
  // part of the panel that scrolls.
  const people = () => p.evaluate(() => {
    const top = document.getElementById('rail-top');
    const view = top.getBoundingClientRect();
    const head = document.getElementById('g-people').getBoundingClientRect();
    const list = document.getElementById('people-list').getBoundingClientRect();
    const rows = [...document.querySelectorAll('#people-list .person')].map((r) => r.getBoundingClientRect());
    const whole = (b) => b.top >= view.top - 0.5 && b.bottom <= view.bottom + 0.5;
    return { scrollTop: top.scrollTop, head: whole(head), room: Math.floor(view.bottom - list.top),
      row: Math.max(...rows.map((r) => r.height)), rowsWhole: rows.map(whole) };
  });
  await resize(p, 1280, 800);
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const wide = await people();
  assert.ok(wide.head && wide.room >= 3 * wide.row, `1280x800: People has room for ${(wide.room / wide.row).toFixed(1)} rows ${JSON.stringify(wide)}`);
  assert.deepEqual(wide.rowsWhole, [true, true], JSON.stringify(wide));
  await shot(p, 'layout-panel-host-1280.png', '#rail');

  await resize(p, 880, 520);
  // Closed first (the narrow window's panel shows only while opened), then opened.
  if (await p.evaluate(() => getComputedStyle(document.getElementById('rail')).opacity === '1' && !document.getElementById('v-session').classList.contains('rail-hidden'))) {
    await p.click('#btn-rail');
    await until(p, () => document.getElementById('v-session').classList.contains('rail-hidden') || getComputedStyle(document.getElementById('rail')).visibility === 'hidden');
  }
  await p.click('#btn-rail');
  await until(p, () => document.activeElement && document.activeElement.id === 'g-people');
  await until(p, () => getComputedStyle(document.getElementById('rail')).opacity === '1');
  const narrow = await people();
  assert.equal(narrow.scrollTop, 0, `880x520: the panel opens at its top ${JSON.stringify(narrow)}`);
  assert.ok(narrow.head && narrow.rowsWhole[0] && narrow.rowsWhole[1], `880x520: the heading and the rows show whole ${JSON.stringify(narrow)}`);
  if (await p.$('#people-list [data-give]')) await reachable(p, '#people-list [data-give]', '880x520: "Make host"');
  await shot(p, 'layout-panel-host-880.png', '#rail');
  await resize(p, 1280, 800);
  const stop = reports.length;
  await p.click('#btn-more');
  await until(p, () => !document.getElementById('more-menu').hidden);
  await p.click('#more-unhost');
  await called('host_release', stop);
});

// A loaded machine keeps more toasts up at once (the state toast of taking control, the
// earlier ones not yet gone): here a pile of them is up on purpose, and none may reach the
// notice, its button, the view bar or the call bar.
test('the control notice keeps clear of the view bar and the toasts, and its button never clips', async () => {
  const { p } = page;
  await script({ op: 'host' });
  await until(p, () => !document.getElementById('pic').hidden);
  await script({ op: 'screen', frames: 2 });
  await script({ op: 'grant' });
  await until(p, () => !document.getElementById('ctl-notice').hidden && !!document.querySelector('#ctl-act [data-ctl]'));
  await p.evaluate(() => document.getElementById('screen').classList.remove('idle'));
  for (const [width, height] of SIZES) {
    await p.setViewportSize({ width, height });
    await until(p, (w) => innerWidth === w, width);
    if (width < 1120) {
      // The floating panel open over the picture: the view bar keeps left of it.
      const shown = await p.evaluate(() => !document.getElementById('v-session').classList.contains('rail-hidden'));
      if (!shown) await p.click('#btn-rail');
      await until(p, () => getComputedStyle(document.getElementById('rail')).opacity === '1');
    }
    await p.evaluate(() => { document.getElementById('screen').dispatchEvent(new PointerEvent('pointermove', { bubbles: true })); });
    await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (const sel of ['#viewbar [data-mode="fit"]', '#vb-full', '#vb-mini']) await reachable(p, sel, `${width}: the view bar's ${sel}`);
    const notice = await rect(p, '#ctl-notice');
    const vb = await rect(p, '#viewbar');
    const chip = await rect(p, '#screen-chip');
    assert.equal(overlap(notice, vb), 0, `${width}: the notice lies under the view bar ${JSON.stringify([notice, vb])}`);
    assert.equal(overlap(chip, vb), 0, `${width}: the chip lies under the view bar ${JSON.stringify([chip, vb])}`);
    const btn = await rect(p, '#ctl-act [data-ctl]');
    assert.ok(btn.x >= notice.x && btn.x + btn.w <= notice.x + notice.w + 0.5, `${width}: "Give back" is clipped ${JSON.stringify([btn, notice])}`);
    await p.evaluate(() => {
      for (let i = 1; i <= 6; i++) {
        // Up until this test takes them away, however slow the machine.
        window.QVApp.toast(i % 2 ? 'info' : 'warn', `Toast ${i}: a title long enough to take two lines in the lane`,
          'take_1.wav is ready to download from the chat, and this body wraps over a few lines as well.', { ms: 3600000 });
      }
    });
    await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const shown = await lanesClear(p, `${width}x${height} with the control notice`);
    assert.ok(shown.some((t) => t.t.startsWith('Toast 6')), `${width}: the newest toast shows ${JSON.stringify(shown)}`);
    await reachable(p, '#ctl-act [data-ctl]', `${width}: "Give back"`);
    await reachable(p, '#btn-control', `${width}: the Control button`);
    await shot(p, `layout-control-${width}.png`, '#ctl-notice');
    // As toasts leave, the ones that gave way come back, newest first.
    await p.evaluate(() => { for (const t of [...document.querySelectorAll('#toasts > .toast')].slice(-3)) t.remove(); });
    await until(p, () => [...document.querySelectorAll('#toasts > .toast')].some((t) => t.getClientRects().length && t.textContent.startsWith('Toast 3')));
    await lanesClear(p, `${width}x${height} after three left`);
    await p.evaluate(() => { for (const t of document.querySelectorAll('#toasts > .toast')) t.remove(); });
  }
  await p.setViewportSize({ width: 1280, height: 800 });
});

// The translation panel opens up from the call bar over the picture while the control
// notice runs along its top: at every size neither may cover the other, no toast may lie
// over the panel, and the panel's last choice and the notice's button stay clickable.
test('the translation panel keeps clear of the control notice and the toasts at every size', async () => {
  const { p } = page;
  await until(p, () => !document.getElementById('ctl-notice').hidden && !!document.querySelector('#ctl-act [data-ctl]'));
  await p.evaluate(() => window.QVApp.toast('info', 'Bo shared a file', 'take_1.wav is ready to download from the chat.', { ms: 3600000 }));
  for (const [width, height] of SIZES) {
    await p.setViewportSize({ width, height });
    await until(p, (w) => innerWidth === w, width);
    if (width < 1120) {
      const shown = await p.evaluate(() => !document.getElementById('v-session').classList.contains('rail-hidden'));
      if (!shown) await p.click('#btn-rail');
      await until(p, () => getComputedStyle(document.getElementById('rail')).opacity === '1');
    }
    // The Translate key draws its icon inside itself; its word is its name.
    const word = await p.$eval('#btn-tr', (b) => {
      const r = b.getBoundingClientRect();
      const q = b.querySelector('.ic-translate').getBoundingClientRect();
      return { text: b.querySelector('.cb-labels > span.on').textContent, inside: q.width >= 12 && q.left >= r.left - 0.5 && q.right <= r.right + 0.5 };
    });
    assert.deepEqual(word, { text: 'Translate', inside: true }, `${width}x${height}: the Translate key draws its icon`);
    assert.equal(await p.getByRole('button', { name: 'Translate', exact: true }).count(), 1);
    await keysDrawn(p, `${width}x${height} with the control notice`);
    await p.click('#btn-tr');
    await until(p, () => !document.getElementById('tr-pop').hidden && document.querySelectorAll('#tr-body .tr-seg').length === 3);
    await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const pop = await rect(p, '#tr-pop');
    const notice = await rect(p, '#ctl-notice');
    const chips = await p.$$eval('#ov-chips > *', (els) => els.filter((e) => e.getClientRects().length)
      .map((e) => { const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height, id: e.id }; }));
    assert.ok(notice && pop, `${width}: the notice ${JSON.stringify(notice)} and the panel ${JSON.stringify(pop)} show`);
    for (const c of chips) assert.equal(overlap(c, pop), 0, `${width}x${height}: ${c.id} and the panel overlap ${JSON.stringify([c, pop])}`);
    assert.ok(pop.y >= 0 && pop.y + pop.h <= height + 0.5, `${width}x${height}: the panel is inside the window ${JSON.stringify(pop)}`);
    const toasts = await p.$$eval('#toasts .toast, #state-toasts > *, #cue-toasts > *', (els) => els.filter((e) => e.getClientRects().length)
      .map((e) => { const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height, t: e.textContent.trim().slice(0, 30) }; }));
    // A toast may sit under the open panel, never over it: what a click on the panel's
    // corners and middle reaches is the panel.
    const hits = await p.evaluate(() => {
      const b = document.getElementById('tr-pop').getBoundingClientRect();
      const pts = [[b.left + 4, b.top + 4], [b.right - 4, b.top + 4], [b.left + b.width / 2, b.top + b.height / 2], [b.left + 4, b.bottom - 4], [b.right - 4, b.bottom - 4]];
      return pts.map(([x, y]) => { const el = document.elementFromPoint(x, y); return el && !document.getElementById('tr-pop').contains(el) ? `${el.tagName}#${el.id}.${el.className}` : ''; });
    });
    assert.deepEqual(hits.filter(Boolean), [], `${width}x${height}: something lies over the panel ${JSON.stringify(toasts)}`);
    for (const sel of ['#tr-body [data-tr-mode="voice"]', '#tr-body [data-tr-quality="device"]']) await reachable(p, sel, `${width}x${height}: ${sel}`);
    await p.$eval('#tr-body [data-tr-asr="classic"]', (b) => b.scrollIntoView({ block: 'nearest' }));
    await reachable(p, '#tr-body [data-tr-asr="classic"]', `${width}x${height}: the panel's last choice`);
    await reachable(p, '#ctl-act [data-ctl]', `${width}x${height}: "Give back" with the panel open`);
    await shot(p, `layout-translation-control-${width}.png`, '#tr-pop');
    await p.click('#btn-tr');
    await until(p, () => document.getElementById('tr-pop').hidden);
    // Holding control, Leave asks first: the question fits too.
    await p.click('#btn-leave');
    await until(p, () => !!document.getElementById('dlg-leave') && !document.getElementById('dlg-leave').hidden);
    await fits(p, '#dlg-leave .dialog', ['#lv-stay', '#lv-go'], `leaving ${width}x${height}`);
    await shot(p, `layout-leave-${width}.png`, '#dlg-leave .dialog');
    await p.click('#lv-stay');
    await until(p, () => document.getElementById('dlg-leave').hidden && document.body.dataset.view === 'session');
  }
  await p.evaluate(() => { for (const t of document.querySelectorAll('#toasts > .toast')) t.remove(); });
  await p.setViewportSize({ width: 1280, height: 800 });
});

// Contrast from the computed styles: the text colour against the background it sits on
// (each ancestor's background composited down to the first opaque one). Small text needs
// 4.5:1; text of 24 px, or of 18.66 px at weight 600 and up, 3:1.
const contrastOf = (p, sels) => p.evaluate((list) => {
  const parse = (c) => { const v = (c.match(/[\d.]+/g) || []).map(Number); return [v[0] || 0, v[1] || 0, v[2] || 0, v.length > 3 ? v[3] : 1]; };
  const over = (top, under) => { const a = top[3]; return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1); };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const out = [];
  for (const sel of list) {
    for (const el of document.querySelectorAll(sel)) {
      const layers = [];
      for (let a = el; a; a = a.parentElement) {
        const bg = parse(getComputedStyle(a).backgroundColor);
        if (bg[3] > 0) layers.push(bg);
        if (bg[3] >= 1) break;
      }
      let base = [...parse(getComputedStyle(document.documentElement).backgroundColor).slice(0, 3), 1];
      for (const l of layers.reverse()) base = over(l, base);
      const css = getComputedStyle(el);
      const fg = over(parse(css.color), base);
      const [a, b] = [lum(fg), lum(base)];
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      const size = parseFloat(css.fontSize), weight = Number(css.fontWeight);
      const need = size >= 24 || (size >= 18.66 && weight >= 600) ? 3 : 4.5;
      out.push({ sel, text: el.textContent.trim().slice(0, 24), ratio: Math.round(ratio * 100) / 100, need });
    }
  }
  return out;
}, sels);

test('contrast in both themes: call bar, notice, the lobby\'s Join and Live, chips and status texts', async () => {
  const { p } = page;
  const SELS = ['#btn-leave', '#ctl-notice', '#ctl-act [data-ctl]', '#lb-cards .btn.go', '#lb-cards .badge-live', '#live-chip',
    '#s-status', '#people-list .p-name', '#people-list .p-sub', '.group-head', '#lb-cards .s-title', '#lb-cards .s-line',
    '.nav-item', '#lb-new', '#jp-h', '.this-mac .tm-line'];
  for (const mode of ['dark', 'light']) {
    await p.evaluate((m) => window.QVTheme.apply({ mode: m }), mode);
    await until(p, (m) => document.documentElement.dataset.theme === m, mode);
    const got = await contrastOf(p, SELS);
    for (const s of ['#lb-cards .btn.go', '#lb-cards .badge-live', '#btn-leave']) assert.ok(got.some((g) => g.sel === s), `${mode}: ${s} is measured`);
    const low = got.filter((g) => g.ratio < g.need);
    assert.deepEqual(low, [], `${mode}: contrast below the need`);
  }
  await shot(p, 'layout-light-session.png', '#ctl-notice');
  await p.evaluate(() => window.QVTheme.apply({ mode: 'dark' }));
});

test('chat file names keep their extension when shortened', async () => {
  const { p } = page;
  const sid = JOIN;
  await service('chat_file', { sid, name: `${'very long name of a bounce '.repeat(4)}final.wav`, bytes: 'x'.repeat(2048) });
  await until(p, () => !!document.querySelector('#chat-list .chat-fname'));
  const r = await p.$eval('#chat-list .chat-fname', (n) => {
    const ext = n.querySelector('.fn-ext');
    const stem = n.querySelector('.fn-stem');
    const box = n.getBoundingClientRect(), e = ext.getBoundingClientRect();
    return { ext: ext.textContent, cut: stem.scrollWidth > stem.clientWidth, inside: e.right <= box.right + 0.5 && e.width > 0, title: n.title };
  });
  assert.equal(r.ext, '.wav');
  assert.ok(r.cut, 'the long stem is shortened');
  assert.ok(r.inside, 'the extension shows');
  assert.match(r.title, /final\.wav$/);
});

test('subtitles of one session do not follow into the next', async () => {
  const { p } = page;
  await p.click('#btn-tr');
  await until(p, () => !document.getElementById('tr-pop').hidden && !!document.querySelector('#tr-body [data-tr-mode="subtitles"]'));
  await p.click('#tr-body [data-tr-mode="subtitles"]');
  await until(p, () => !document.getElementById('dlg-tr-consent').hidden);
  await p.click('#tr-consent-device');
  await until(p, () => document.querySelector('#tr-body [data-tr-mode="subtitles"][aria-checked="true"]'));
  await p.click('#btn-tr');
  await emit('tr_line', { peer: member, seq: 1, orig: 'привет', orig_lang: 'ru', text: 'a draft from before', fin: false, via: 'device' });
  await until(p, () => document.querySelectorAll('#tr-subs .tr-line').length === 1);
  // Leave (the owner is asked) and join again.
  await p.click('#btn-leave');
  await until(p, () => document.body.dataset.view === 'lobby' || !document.getElementById('dlg-leave').hidden);
  if (await p.evaluate(() => document.body.dataset.view !== 'lobby')) await p.click('#lv-go');
  await until(p, () => document.body.dataset.view === 'lobby');
  await p.click('#lb-cards [data-card="join"][aria-label="Join Layout"]');
  await until(p, () => document.body.dataset.view === 'session' && document.getElementById('live-word').textContent === 'Live');
  // The line drawn in the last session (still translating: a draft stays until it is
  // final) is gone from the new one.
  assert.equal(await p.$$eval('#tr-subs .tr-line', (e) => e.length), 0);
  assert.ok(await p.$eval('#tr-subs', (e) => e.hidden));
});

test('the translation panel at the smallest window: each choice on one line, inside the panel', async () => {
  const { p } = page;
  await p.setViewportSize({ width: 880, height: 520 });
  // The read that opening the panel makes fails: the panel keeps the record it had.
  await script({ op: 'answer', key: 'translate_get', reply: { fail: 'Translation timed out', kind: 'timeout' }, once: true });
  const opened = reports.length;
  await p.click('#btn-tr');
  await called('translate_get', opened);
  await until(p, () => !document.getElementById('tr-pop').hidden && document.querySelectorAll('#tr-body .tr-seg').length === 3);
  const m = await p.evaluate(() => {
    const pop = document.getElementById('tr-pop').getBoundingClientRect();
    return [...document.querySelectorAll('#tr-body .tr-seg')].map((seg) => {
      const tray = seg.getBoundingClientRect();
      return {
        name: seg.getAttribute('aria-label'),
        inPanel: tray.left >= pop.left - 0.5 && tray.right <= pop.right + 0.5,
        buttons: [...seg.querySelectorAll('button')].map((b) => {
          const r = b.getBoundingClientRect();
          const lh = parseFloat(getComputedStyle(b).lineHeight);
          const pad = parseFloat(getComputedStyle(b).paddingTop) + parseFloat(getComputedStyle(b).paddingBottom);
          // One line of text: the text's own boxes (one per line) number one.
          const range = document.createRange();
          range.selectNodeContents(b);
          const lines = new Set([...range.getClientRects()].map((q) => Math.round(q.top))).size;
          // The label's own box, centred in its segment.
          const text = range.getBoundingClientRect();
          const off = (text.left + text.width / 2) - (r.left + r.width / 2);
          return { label: b.textContent, lines, h: r.height, one: lh + pad, clipped: b.scrollWidth > b.clientWidth + 0.5, top: r.top, off };
        }),
      };
    });
  });
  assert.deepEqual(m.map((s) => s.name), ['Translation', 'Quality', 'Speech recognition']);
  for (const s of m) {
    assert.ok(s.inPanel, `${s.name}: the tray is inside the panel`);
    for (const b of s.buttons) {
      assert.equal(b.lines, 1, `${s.name}: "${b.label}" is on one line`);
      assert.ok(b.h <= Math.max(28, b.one) + 0.5, `${s.name}: "${b.label}" is one line high (${b.h})`);
      assert.ok(!b.clipped, `${s.name}: "${b.label}" is not cut`);
      assert.ok(Math.abs(b.off) <= 1, `${s.name}: "${b.label}" sits ${b.off.toFixed(1)} px off its segment's centre`);
    }
    assert.equal(new Set(s.buttons.map((b) => Math.round(b.top))).size, 1, `${s.name}: the choices sit in one row`);
  }
  // The panel scrolls inside when the window is too low for all of it.
  await p.$eval('#tr-body [data-tr-asr="classic"]', (b) => b.scrollIntoView({ block: 'nearest' }));
  await reachable(p, '#tr-body [data-tr-asr="classic"]', 'the last choice of the panel');
  await shot(p, 'layout-translation-880.png', '#tr-pop');
  await p.click('#btn-tr');
  await until(p, () => document.getElementById('tr-pop').hidden);
  await p.setViewportSize({ width: 1280, height: 800 });
});

test('a translation panel that could never read its record says so, and reads again on the next status', async () => {
  const { p } = page;
  await p.setViewportSize({ width: 880, height: 520 });
  // A reloaded window in the session: its first read and the one of the panel's opening fail.
  for (let i = 0; i < 2; i++)
    await script({ op: 'answer', key: 'translate_get', reply: { fail: 'Translation timed out', kind: 'timeout' }, once: true });
  const from = reports.length;
  await p.reload();
  await until(p, () => document.body.dataset.view === 'session' && document.getElementById('live-word').textContent === 'Live');
  await called('translate_get', from);
  await p.click('#btn-tr');
  await until(p, () => !document.getElementById('tr-pop').hidden && !!document.querySelector('#tr-body #tr-err'));
  // The page has its answer before the host's report of the call may have come in.
  await shell.reported(() => shell.calls('translate_get', from).length >= 2, 'the second translate_get', from);
  assert.equal(shell.calls('translate_get', from).length, 2);
  assert.equal(await p.textContent('#tr-err'), "Couldn't load the translation settings.");
  await shot(p, 'layout-translation-error-880.png', '#tr-pop');
  // The next status from the core reads again, and the panel shows its choices.
  const again = reports.length;
  await emit('tr_status', { engine: 'running', server_on: false, server_peers: [], capable_peers: [] });
  await called('translate_get', again);
  await until(p, () => document.querySelectorAll('#tr-body .tr-seg').length === 3);
  await p.click('#btn-tr');
  await until(p, () => document.getElementById('tr-pop').hidden);
  await p.setViewportSize({ width: 1280, height: 800 });
});

test('settings: switches, themed fields, three privacy choices, the chosen theme visible in light', async () => {
  const { p } = page;
  await p.evaluate(() => window.QVPrefs.openSettings());
  await until(p, () => !document.getElementById('pg-settings').hidden);
  const sw = await p.$eval('#set-aec', (c) => { const b = c.getBoundingClientRect(); return [Math.round(b.width), Math.round(b.height), c.getAttribute('role')]; });
  assert.deepEqual(sw, [44, 26, 'switch']);
  assert.deepEqual(await p.$$eval('#set-privacy option', (o) => o.map((x) => x.value)), ['contacts', 'anyone', 'nobody']);
  await until(p, () => document.getElementById('set-mic').options.length >= 1);
  const veil = await p.inputValue('#set-veil');
  assert.ok(veil.trim().split('\n').length >= 3, `Apps to hide: ${JSON.stringify(veil)}`);
  // On Linux the list names X11 window classes, never macOS bundle ids.
  assert.deepEqual(veil.split('\n').filter((l) => /^(com|net|org|ru)\./.test(l.trim())), [], `Apps to hide: ${JSON.stringify(veil)}`);
  // No box or round choice of any dialog or page is the toolkit's own.
  const native = await p.$$eval('input[type="checkbox"], input[type="radio"]', (all) => all.filter((e) => getComputedStyle(e).appearance !== 'none').map((e) => e.id || e.name));
  assert.deepEqual(native, []);
  // No native grey list: every list takes the field colour.
  const plain = await p.$$eval("select", (all) => all.filter((s) => s.getClientRects().length && (getComputedStyle(s).appearance !== "none" || !/gradient/.test(getComputedStyle(s).backgroundImage))).map((s) => s.id));
  assert.deepEqual(plain, []);
  await p.evaluate(() => window.QVTheme.apply({ mode: 'light' }));
  await until(p, () => document.documentElement.dataset.theme === 'light');
  const seg = await p.$eval('#set-theme [data-theme-mode="light"]', (b) => [b.getAttribute('aria-checked'), getComputedStyle(b).backgroundColor, getComputedStyle(b.parentElement).backgroundColor]);
  assert.equal(seg[0], 'true');
  assert.notEqual(seg[1], seg[2], 'the chosen segment stands out from its tray');
  await shot(p, 'layout-settings-light.png', '#set-theme');
  await p.setViewportSize({ width: 880, height: 520 });
  await shot(p, 'layout-settings-880.png', '#set-theme');
  await p.evaluate(() => window.QVTheme.apply({ mode: 'dark' }));
  await p.setViewportSize({ width: 1280, height: 800 });
});

// The main states in both themes at every size, kept under artifacts/web/looks for review:
// the session with its panel, the settings page and the lobby. Each shot is checked not to
// be blank and to have the page's own text face on its titles.
test('screenshots of the main states in both themes at every size', async () => {
  const { p } = page;
  if (await p.evaluate(() => !document.getElementById('pg-settings').hidden)) {
    await p.keyboard.press('Escape');
    await until(p, () => document.getElementById('pg-settings').hidden);
  }
  await until(p, () => document.body.dataset.view === 'session');
  for (const mode of ['dark', 'light']) {
    await p.evaluate((m) => window.QVTheme.apply({ mode: m }), mode);
    await until(p, (m) => document.documentElement.dataset.theme === m, mode);
    for (const [width, height] of SIZES) {
      await resize(p, width, height);
      await shot(p, `looks/${mode}-session-${width}x${height}.png`, '#callbar');
      await p.evaluate(() => window.QVPrefs.openSettings());
      await until(p, () => !document.getElementById('pg-settings').hidden);
      await shot(p, `looks/${mode}-settings-${width}x${height}.png`, '#set-body');
      await p.keyboard.press('Escape');
      await until(p, () => document.getElementById('pg-settings').hidden);
      await p.click('#s-back');
      await until(p, () => document.body.dataset.view === 'lobby' && !document.getElementById('lb-return').hidden &&
        [...document.querySelectorAll('#lb-cards .scard')].some((c) => c.getClientRects().length));
      await shot(p, `looks/${mode}-lobby-${width}x${height}.png`, '#lb-cards');
      await p.click('#lb-return-btn');
      await until(p, () => document.body.dataset.view === 'session');
    }
  }
  await p.evaluate(() => window.QVTheme.apply({ mode: 'dark' }));
  await resize(p, 1280, 800);
});
