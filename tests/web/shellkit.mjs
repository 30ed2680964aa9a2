// The browser tests' harness: one test kit browser shell (qv-webshell-host, the real core
// against the test kit's service and relay) with a fresh home folder, and one Chromium,
// for a whole test file. Everything the host reports (each command the pages called, each
// order's "done") is kept in `reports`; the waits are for states with a safety cap, never
// for time, and on the cap they say where the page stood.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { readPng, colours } from './png.mjs';

export const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
};
const require = createRequire(path.join(need('QV_NODE_MODULES'), 'x.js'));
export const { chromium } = require('playwright-core');
export const artifacts = need('QV_ARTIFACTS');
mkdirSync(artifacts, { recursive: true });
export const CAP_MS = 30000;  // safety cap of every wait
// The cap on an order to the host: above the host's own cap on what it waits for in the
// engine (a minute), so that the host says what never came.
export const ORDER_CAP_MS = 90000;

// Collects, in the page, every text the polite live region is given (window.__polite): a
// later announcement replaces the region's text, so a test looks for its text in the log.
export const politeLog = (p) => p.evaluate(() => {
  const el = document.getElementById('sr-polite');
  window.__polite = [];
  new MutationObserver(() => { if (el.textContent) window.__polite.push(el.textContent); })
    .observe(el, { childList: true, characterData: true, subtree: true });
});

// Registers the file's start and end. `prefix` names the home folder; `env(home)` adds to
// the host's environment; `browserArgs` add to Chromium's switches.
export function startShell({ prefix = 'qv-web-', env = () => ({}), browserArgs = [] } = {}) {
  const reports = [];
  const waiters = new Set();
  let host;
  let base;
  let home;
  let browser;

  before(async () => {
    home = mkdtempSync(path.join(os.tmpdir(), prefix));
    const vars = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'), ...env(home) };
    for (const [k, v] of Object.entries(vars)) if (v === undefined) delete vars[k];
    host = spawn(need('QV_WEBSHELL_HOST'), [], { stdio: ['pipe', 'pipe', 'inherit'], env: vars });
    base = await new Promise((resolve, reject) => {
      // A start slowed by a loaded machine gets twice the usual cap; never an open wait.
      const cap = setTimeout(() => reject(new Error(`the webshell host did not start within ${2 * CAP_MS} ms`)), 2 * CAP_MS);
      const lines = readline.createInterface({ input: host.stdout });
      lines.on('line', (l) => {
        if (l.startsWith('webshell ')) { clearTimeout(cap); return resolve(l.slice(9)); }
        let m;
        try { m = JSON.parse(l); } catch { return; }
        reports.push(m);
        for (const w of [...waiters]) w();
      });
      host.on('exit', (code) => { clearTimeout(cap); reject(new Error(`webshell host ended with ${code}`)); });
    });
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', ...browserArgs],
    });
  });

  // The end never waits without a cap: a host that already ended (a crash) or one that
  // does not end would keep the runner alive until ctest kills it, and with it the report
  // still on its way to the pipe.
  after(async () => {
    if (process.env.QV_WEB_DEBUG) console.error(JSON.stringify(reports.slice(-40)));
    const capped = (promise) => new Promise((resolve) => {
      const cap = setTimeout(() => resolve(false), CAP_MS);
      promise.then(() => { clearTimeout(cap); resolve(true); }, () => { clearTimeout(cap); resolve(true); });
    });
    const stuck = [];
    if (browser && !(await capped(browser.close()))) stuck.push('the browser did not close');
    if (host) {
      const ended = host.exitCode !== null || host.signalCode !== null
        ? Promise.resolve()
        : new Promise((r) => host.once('exit', r));
      host.stdin.end();
      if (!(await capped(ended))) {
        host.kill('SIGKILL');
        stuck.push(`the webshell host did not end within ${CAP_MS} ms of its input closing`);
      }
    }
    if (home) rmSync(home, { recursive: true, force: true });
    assert.deepEqual(stuck, [], 'the shell ends cleanly');
  });

  // The first report from `from` on that `pred` accepts.
  function reported(pred, what, from = 0, capMs = CAP_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < reports.length; i++) {
          if (pred(reports[i])) { waiters.delete(check); clearTimeout(cap); resolve(reports[i]); return true; }
        }
        return false;
      };
      const cap = setTimeout(() => { waiters.delete(check); reject(new Error(`never reported: ${what}`)); }, capMs);
      if (!check()) waiters.add(check);
    });
  }
  // One order to the host; resolves with what it reported while carrying it out.
  async function script(line) {
    const from = reports.length;
    host.stdin.write(`${JSON.stringify(line)}\n`);
    await reported((m) => m.done === line.op, `done ${line.op}`, from, ORDER_CAP_MS);
    const error = reports.slice(from).find((m) => m.error);
    assert.equal(error, undefined, `${line.op}: ${error && error.error}`);
    return reports.slice(from);
  }
  // Waits for a state; on the cap the page's text and the last calls say where it stood.
  async function until(p, fn, arg) {
    try {
      return await p.waitForFunction(fn, arg, { timeout: CAP_MS });
    } catch (e) {
      const seen = await p.evaluate(() => document.body.innerText.slice(0, 1200)).catch(() => '');
      throw new Error(`${e.message}\npage: ${seen}\nlast: ${JSON.stringify(reports.slice(-12))}`);
    }
  }
  // A screenshot kept under the artifacts, checked not to be blank. Running animations are
  // finished first, so a dialog still fading in is shown as it ends up.
  async function shot(p, name, key) {
    assert.ok(await p.isVisible(key), `${name}: ${key} is not visible`);
    const img = readPng(await p.screenshot({ path: path.join(artifacts, name), animations: 'disabled' }));
    assert.ok(colours(img) > 12, `${name} looks blank`);
    return img;
  }

  // A page of the shell in a browser context of its own: `options` add to the context's
  // (a 1280x800 viewport), `setup(context)` runs before the page opens (init scripts,
  // permissions). The page's console errors (CSP refusals included) and uncaught exceptions
  // collect in `errors`; `response` is the answer to the page's own request.
  async function openPage(window = 'main', { setup, ...options } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    if (setup) await setup(context);
    const p = await context.newPage();
    const errors = [];
    p.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    p.on('pageerror', (e) => errors.push(String(e)));
    const response = await p.goto(`${base}index.html?window=${window}`);
    return { p, context, errors, response };
  }
  // Signs in from the sign-in view: the button, the approval once the page polls for it,
  // and the lobby. Resolves with the index of the first report after the button press.
  async function signIn(p) {
    await until(p, () => document.body.dataset.view === 'signin');
    const start = reports.length;
    await p.click('#si-go');
    await reported((m) => m.call === 'signin_poll', 'call signin_poll', start);
    await script({ op: 'approve' });
    await until(p, () => document.body.dataset.view === 'lobby');
    return start;
  }

  return {
    reports, reported, script, until, shot, openPage, signIn,
    service: (call, json) => script({ op: 'service', call, json }),
    emit: (name, payload) => script({ op: 'emit', name, payload }),
    called: (cmd, from = 0, pred = () => true) => reported((m) => m.call === cmd && pred(m.args || {}), `call ${cmd}`, from),
    calls: (cmd, from = 0) => reports.slice(from).filter((m) => m.call === cmd),
    texts: (p, sel) => p.$$eval(sel, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim())),
    get host() { return host; },
    get base() { return base; },
    get home() { return home; },
    get browser() { return browser; },
  };
}
