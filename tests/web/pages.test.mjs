// Browser tests of the built-in pages: the real pages and the real dispatcher, carried by
// the test kit's browser shell (qv-webshell-host) and driven in Debian's Chromium with
// playwright-core. One browser serves every test. Waits are for states, never for time;
// screenshots are kept under the build folder's artifacts/web.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
};
const require = createRequire(path.join(need('QV_NODE_MODULES'), 'x.js'));
const { chromium } = require('playwright-core');
const artifacts = need('QV_ARTIFACTS');
mkdirSync(artifacts, { recursive: true });

let host;
let base;
let browser;

before(async () => {
  host = spawn(need('QV_WEBSHELL_HOST'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  base = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: host.stdout });
    lines.on('line', (l) => { if (l.startsWith('webshell ')) resolve(l.slice(9)); });
    host.on('exit', (code) => reject(new Error(`webshell host ended with ${code}`)));
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (host) {
    host.stdin.end();
    await new Promise((r) => host.once('exit', r));
  }
});

// A fresh page of `window` whose console errors (CSP refusals included) are collected.
async function open(window, page = 'index.html') {
  const context = await browser.newContext();
  const p = await context.newPage();
  const errors = [];
  p.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  p.on('pageerror', (e) => errors.push(String(e)));
  const response = await p.goto(`${base}${page}?window=${window}`);
  return { p, context, errors, response };
}

test('main page: a synchronous command, then its "state" event', async () => {
  const { p, context, errors, response } = await open('main');
  const csp = response.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]+=' /);
  assert.match(csp, /style-src 'self' 'unsafe-inline' 'nonce-\d+'/);
  await p.waitForFunction(() => document.body.dataset.ready === '1');
  assert.equal(await p.textContent('#version'), '0.4.12');
  await p.click('#hand');  // raise_hand -> the session -> "state" to every listening page
  await p.waitForFunction(() => document.body.dataset.state === 'live');
  await p.waitForFunction(() => document.getElementById('hand').textContent === 'Lower hand');
  assert.equal(await p.textContent('#status'), 'live');
  await p.screenshot({ path: path.join(artifacts, 'main.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('events reach every page that listens', async () => {
  const a = await open('main');
  const b = await open('main');
  await a.p.waitForFunction(() => document.body.dataset.ready === '1');
  await b.p.waitForFunction(() => document.body.dataset.ready === '1');
  await a.p.evaluate(() => QVShell.invoke('raise_hand', { up: false }));
  await b.p.waitForFunction(() => document.getElementById('hand').textContent === 'Raise hand');
  await a.p.waitForFunction(() => document.getElementById('hand').textContent === 'Raise hand');
  await a.context.close();
  await b.context.close();
});

test('the calling window\'s grants, argument errors and unknown names', async () => {
  const main = await open('main');
  await main.p.waitForFunction(() => document.body.dataset.ready === '1');
  const fail = (p, cmd, args) => p.evaluate(([c, a]) => QVShell.invoke(c, a).then(() => 'resolved', (e) => e), [cmd, args]);
  assert.equal(await fail(main.p, 'deny_control', {}),
    'invalid args `peer` for command `deny_control`: command deny_control missing required key peer');
  assert.equal(await fail(main.p, 'Join', {}), 'Command Join not allowed by ACL');
  assert.equal(await fail(main.p, 'join', { sid: 's' }), 'join is not available in this build');

  const banner = await open('control-banner');
  assert.equal(await banner.p.evaluate(() => QVShell.window.label), 'control-banner');
  assert.equal(await fail(banner.p, 'deny_control', { peer: 1 }), 'Command deny_control not allowed by ACL');
  assert.equal(await fail(banner.p, 'revoke_control', { reason: 'x' }), 'revoke_control is not available in this build');

  const edge = await open('control-edge');
  await edge.p.waitForFunction(() => document.getElementById('note').textContent !== '');
  assert.equal(await edge.p.textContent('#note'), 'Command shell:event:listen not allowed by ACL');
  for (const w of [main, banner, edge]) await w.context.close();
});

test('a page channel and a raw-body call', async () => {
  const { p, context, errors } = await open('main');
  await p.waitForFunction(() => document.body.dataset.ready === '1');
  const got = await p.evaluate(async () => {
    const ch = new QVShell.Channel((bytes) => { window.__got = Array.from(bytes); });
    await QVShell.invoke('video_channel', { channel: ch, softwareDecode: false });
    const raw = await QVShell.rawInvoke('chat_hash', new Uint8Array([1, 2, 3, 4]), { 'X-Key': 'k1', 'x-done': '1' });
    await new Promise((r) => { const t = () => (window.__got ? r() : requestAnimationFrame(t)); t(); });
    return { channel: window.__got, raw };
  });
  assert.deepEqual(got.channel, [1, 2, 3]);
  assert.deepEqual(got.raw, { key: 'k1', len: 4 });
  assert.deepEqual(errors, []);
  await context.close();
});
