// Browser tests of the cameras against the real core: the main page in the test kit's
// browser shell (qv-webshell-host) with the application's dispatcher, commands and App,
// driven in Debian's Chromium with its fake camera. The test plays the service, a second
// member (an engine session of its own that reports the camera pictures it receives and,
// when asked, sends them back as its own camera) and the relay's room logic over the
// host's standard input. The user's own camera goes out through the core to that member
// and into a recording's reels movie (read back with ffprobe and ffmpeg); the member's
// camera comes back into the strip. Waits are for states (with a safety cap), never for
// time; a screenshot of each main state is kept under the build folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startShell, artifacts } from './shellkit.mjs';

// The recording folders follow the home folder, not the machine's own settings.
const shell = startShell({
  prefix: 'qv-cam-',
  env: () => ({ XDG_MUSIC_DIR: undefined, XDG_VIDEOS_DIR: undefined }),
  browserArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
});
const { reports, reported, script, called, until, shot } = shell;

const open = (window, { init } = {}) =>
  shell.openPage(window, { setup: init && ((context) => context.addInitScript(init)) });

// Distinct colours (3 bits a channel) and the mean brightness of what a tile shows.
const tileLook = (p, tile) => p.evaluate((which) => {
  const src = document.querySelector(`#cams-grid [data-tile="${which}"] .cam-pic`);
  if (!src) return { colours: 0, mean: 0 };
  const w = src.videoWidth || src.width, h = src.videoHeight || src.height;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  g.drawImage(src, 0, 0);
  const d = g.getImageData(0, 0, w, h).data;
  const seen = new Set();
  let sum = 0;
  for (let i = 0; i < d.length; i += 4) {
    seen.add(((d[i] >> 5) << 6) | ((d[i + 1] >> 5) << 3) | (d[i + 2] >> 5));
    sum += (d[i] + d[i + 1] + d[i + 2]) / 3;
  }
  return { colours: seen.size, mean: sum / (d.length / 4) };
}, tile);

// The camera pictures the member has received from the user so far.
const memberSeen = () => {
  const last = reports.findLast((m) => m.member_camera);
  return last ? last.member_camera.n : -1;
};

const tileNames = (p) => p.$$eval('#cams-grid .cam-tile .cam-name', (els) => els.map((e) => e.textContent));

let page;  // the user's page, open through the whole file
let me = 0, peer = 0;

test('in a session the camera button is offered and the strip waits for a camera', async () => {
  page = await open('main');
  const { p } = page;
  await shell.signIn(p);
  await reported((m) => typeof m.open === 'string', 'the approval page opened');
  // The room knows the user as its owner (who may record), the member as a musician.
  await script({ op: 'role', role: 'owner' });
  const created = reports.length;
  await p.click('#lb-new');
  // A title that names no camera: any message that does comes from the camera.
  await p.fill('#new-title', 'Late set');
  await p.click('#new-create');
  // A new session opens its invite dialog; it is joined from its card.
  await until(p, () => !document.getElementById('dlg-invite').hidden);
  await p.click('#inv-close');
  await p.click('#lb-cards [data-card="join"][aria-label="Join Late set"]');
  await called('join', created);
  await until(p, () => document.getElementById('live-word').textContent === 'Live');
  assert.equal(await p.evaluate(() => QVApp.state().my_role), 'owner');
  await script({ op: 'role', role: 'musician' });
  await script({ op: 'member', name: 'Bea' });
  ({ peer, you: me } = reports.findLast((m) => m.member).member);
  await until(p, () => [...document.querySelectorAll('#people-list .p-name')].length === 2);

  await until(p, () => document.getElementById('btn-camera').title === 'Camera on or off (Ctrl+Shift+O)');
  assert.equal(await p.getAttribute('#btn-camera', 'aria-pressed'), 'false');
  assert.equal(await p.getAttribute('#btn-camera', 'aria-disabled'), 'false');
  assert.equal(await p.isVisible('#btn-camera'), true);
  assert.equal(await p.isHidden('#cams'), true);
});

test('a saved camera that is gone falls back to the default one, whose pictures reach the other member', async () => {
  const { p, errors } = page;
  await p.evaluate(() => QVShell.invoke('settings_set', { settings: { camera: 'unplugged-camera-id' } }));
  const from = reports.length;
  await p.keyboard.press('Control+Shift+KeyO');
  await called('settings_get', from);
  await until(p, () => !document.getElementById('cams').hidden && document.querySelector('#cams-grid [data-tile="own"] video'));
  await until(p, () => document.querySelector('#cams-grid [data-tile="own"] video').readyState >= 2);
  assert.deepEqual(await tileNames(p), ['You']);
  assert.equal(await p.getAttribute('#btn-camera', 'aria-pressed'), 'true');
  assert.equal(await p.locator('.toast', { hasText: 'Camera' }).count(), 0, 'no message for the fallback');
  await called('send_camera', from);

  // The member gets the user's pictures through the relay: 320 x 180, a keyframe first.
  const first = await reported((m) => m.member_camera && m.member_camera.from === me, 'the member saw the camera', from);
  assert.deepEqual(first.member_camera, { from: me, n: 0, key: true, w: 320, h: 180 });
  await until(p, (id) => window.QVApp.state() && (window.QVApp.state().cameras || []).includes(id), me);
  const look = await tileLook(p, 'own');
  assert.ok(look.colours >= 2 && look.mean > 10, `the own preview shows the camera: ${JSON.stringify(look)}`);
  // The new session's message has gone by itself: the picture shows the strip whole.
  await until(p, () => !document.querySelector('.toast'));
  await shot(p, 'camera-own.png', '#cams');
  assert.deepEqual(errors, []);
});

test("the user's own camera is in the recording's reels movie", async () => {
  const { p } = page;
  // The room confirms the recording as it would.
  const asked = p.evaluate(() => QVShell.invoke('rec_start', { picture: false, stems: false, reels: true }));
  await script({ op: 'confirm_rec' });
  const started = await asked;
  assert.ok(started.reels_dir, JSON.stringify(started));
  // Three seconds of camera pictures (a keyframe among them) go out while it records.
  const at = memberSeen();
  await reported(() => memberSeen() >= at + 45, 'camera pictures while recording');
  const stopped = await p.evaluate(() => QVShell.invoke('rec_stop'));
  const reel = stopped.files.find((f) => f.startsWith(started.reels_dir));
  assert.ok(reel, JSON.stringify(stopped));
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-count_frames', '-of', 'json', reel]));
  const video = probe.streams.find((s) => s.codec_type === 'video');
  assert.ok(video, JSON.stringify(probe));
  assert.equal(video.codec_name, 'h264');
  assert.deepEqual([video.width, video.height], [720, 1280]);
  assert.ok(Number(video.nb_read_frames) >= 10, `frames: ${video.nb_read_frames}`);
  // The last picture, small and grey: the camera's picture is the reel's only source, so
  // its rows are lit where a reel without it would be black. Every picture is decoded and
  // the last kept: on a busy machine the last one may come more than a moment before the
  // movie's end, where a seek from the end would find none.
  const all = execFileSync('ffmpeg', ['-v', 'error', '-i', reel, '-vf', 'scale=72:128', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'],
    { maxBuffer: 64 << 20 });
  assert.ok(all.length >= 72 * 128 && all.length % (72 * 128) === 0, `decoded ${all.length} bytes`);
  const gray = all.subarray(all.length - 72 * 128);
  const rowMeans = Array.from({ length: 128 }, (_, y) => gray.subarray(y * 72, (y + 1) * 72).reduce((a, v) => a + v, 0) / 72);
  const lit = rowMeans.filter((m) => m > 40).length;
  assert.ok(lit >= 20, `the reel shows the camera: ${lit} lit rows of 128 (${rowMeans.map(Math.round).join(' ')})`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-sseof', '-0.5', '-i', reel, '-frames:v', '1', path.join(artifacts, 'camera-reel.png')]);
});

test("the other member's camera shows in the strip after its first keyframe", async () => {
  const { p, errors } = page;
  await script({ op: 'echo_camera' });
  await until(p, (id) => {
    const c = document.querySelector(`#cams-grid [data-tile="${id}"] canvas`);
    return c && Number(c.dataset.frames) >= 2;
  }, String(peer));
  assert.deepEqual(await tileNames(p), ['You', 'BBea']);  // the member's initial, then the name
  const look = await tileLook(p, String(peer));
  assert.ok(look.colours >= 2 && look.mean > 10, `the member's tile shows its camera: ${JSON.stringify(look)}`);
  assert.equal(await p.getAttribute('#cams', 'aria-label'), 'Cameras');
  await until(p, () => !document.querySelector('.toast'));  // the recording's message has gone by itself
  await shot(p, 'camera-strip.png', `#cams-grid [data-tile="${peer}"]`);

  // A room that hides a stranger's camera: "Show video" until the user presses it.
  await p.evaluate(() => {
    window.__opened = [];
    const hidden = new Set([2]);
    QVApp.setCamGate({ hidden: (uid) => hidden.has(uid), open: (uid) => { window.__opened.push(uid); hidden.delete(uid); } });
  });
  const show = `#cams-grid [data-tile="${peer}"] .cam-show`;
  await until(p, (sel) => document.querySelector(sel), show);
  await p.locator(show).waitFor({ state: 'visible' });  // laid out, not only in the document
  assert.equal(await p.textContent(show), 'Show video');
  assert.equal(await p.getAttribute(show, 'title'), 'Their camera is on. It stays hidden until you choose to see it.');
  assert.equal(await p.locator(`#cams-grid [data-tile="${peer}"] canvas`).count(), 0);
  await shot(p, 'camera-gated.png', show);
  await p.click(show);
  await until(p, (id) => document.querySelector(`#cams-grid [data-tile="${id}"] canvas`), String(peer));
  assert.deepEqual(await p.evaluate(() => window.__opened), [2]);
  await p.evaluate(() => QVApp.setCamGate(null));
  assert.deepEqual(errors, []);
});

test('the strip drags to the edges of the picture, keeps its place, and Hide does not drag', async () => {
  const { p } = page;
  const screen = await p.locator('#screen').boundingBox();
  const grip = await p.locator('#cams-grip span').boundingBox();
  // Far beyond the bottom-right corner: flush with the right and bottom edges.
  await p.mouse.move(grip.x + 5, grip.y + 5);
  await p.mouse.down();
  await p.mouse.move(screen.x + screen.width + 400, screen.y + screen.height + 400, { steps: 4 });
  await p.mouse.up();
  let strip = await p.locator('#cams').boundingBox();
  assert.ok(Math.abs(strip.x + strip.width - (screen.x + screen.width)) < 1.5, JSON.stringify({ strip, screen }));
  assert.ok(Math.abs(strip.y + strip.height - (screen.y + screen.height)) < 1.5, JSON.stringify({ strip, screen }));
  // Beyond the top-left corner: flush with the left and top edges.
  const g2 = await p.locator('#cams-grip span').boundingBox();
  await p.mouse.move(g2.x + 5, g2.y + 5);
  await p.mouse.down();
  await p.mouse.move(screen.x - 300, screen.y - 300, { steps: 4 });
  await p.mouse.up();
  strip = await p.locator('#cams').boundingBox();
  assert.ok(Math.abs(strip.x - screen.x) < 1.5 && Math.abs(strip.y - screen.y) < 1.5, JSON.stringify({ strip, screen }));
  // Somewhere in the middle, remembered.
  const g3 = await p.locator('#cams-grip span').boundingBox();
  await p.mouse.move(g3.x + 5, g3.y + 5);
  await p.mouse.down();
  await p.mouse.move(g3.x + 205, g3.y + 125, { steps: 4 });
  await p.mouse.up();
  const kept = JSON.parse(await p.evaluate(() => localStorage.getItem('qv.cams.pos')));
  assert.deepEqual(kept, { x: 200, y: 120 });
  await shot(p, 'camera-strip-moved.png', '#cams');

  // Hide: no drag, the place stays, the strip goes; the Settings switch brings it back.
  await p.click('#cams-grip [data-act="hide-cams"]');
  await until(p, () => document.getElementById('cams').hidden);
  assert.equal(await p.evaluate(() => localStorage.getItem('qv.cams.hidden')), '1');
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('qv.cams.pos'))), kept);
  await p.evaluate(() => { const s = document.getElementById('set-show_cams'); s.checked = true; s.dispatchEvent(new Event('change')); });
  await until(p, () => !document.getElementById('cams').hidden);
  assert.equal(await p.evaluate(() => localStorage.getItem('qv.cams.hidden')), '0');

  // The small window shows no strip; the full window shows it again.
  await p.evaluate(() => window.QVRec.setMini(true));
  await until(p, () => getComputedStyle(document.getElementById('cams')).display === 'none');
  await p.evaluate(() => window.QVRec.setMini(false));
  await until(p, () => getComputedStyle(document.getElementById('cams')).display !== 'none');

  // A new page of the same window (a restart) puts the strip at the remembered place.
  const again = await page.context.newPage();
  await again.goto(`${shell.base}index.html?window=main`);
  await until(again, () => document.body.dataset.ready === '1');
  assert.deepEqual(await again.$eval('#cams', (el) => [el.style.left, el.style.top, el.style.right, el.style.bottom]), ['200px', '120px', 'auto', 'auto']);
  await again.close();
});

test('stopping the camera tells the core, and the member camera goes with the session', async () => {
  const { p, errors } = page;
  const from = reports.length;
  await p.click('#btn-camera');
  await called('camera_off', from);
  assert.equal(await p.getAttribute('#btn-camera', 'aria-pressed'), 'false');
  await until(p, () => !document.querySelector('#cams-grid [data-tile="own"]'));
  // The member echoed the user's pictures only: with none coming, its tile goes too.
  await until(p, () => document.getElementById('cams').hidden);
  assert.deepEqual(errors, []);
});

test('a camera that another program holds is explained, with the way to the settings', async () => {
  const busy = await open('main', {
    init: () => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Could not start video source', 'NotReadableError'));
    },
  });
  const { p } = busy;
  await until(p, () => document.body.dataset.view === 'session' && document.getElementById('btn-camera').getAttribute('aria-disabled') === 'false');
  const from = reports.length;
  await p.click('#btn-camera');
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'Camera is busy'));
  const toast = p.locator('.toast', { hasText: 'Camera is busy' });
  assert.equal(await toast.locator('.t-body').textContent(), 'Another app is using it - close Zoom, Teams, OBS, the Camera app or a browser tab with the camera, then try again.');
  assert.equal(await p.getAttribute('#btn-camera', 'aria-pressed'), 'false');
  await shot(p, 'camera-busy.png', '.toast >> visible=true');
  await toast.locator('.t-act').click();
  assert.deepEqual((await called('open_permission_settings', from)).args, { kind: 'camera' });
  assert.equal(reports.slice(from).some((m) => m.call === 'send_camera'), false);
  await busy.context.close();
});

test('a page without a video encoder says the camera is not available', async () => {
  const old = await open('main', { init: () => { delete window.VideoEncoder; } });
  const { p } = old;
  // The session's state has reached the page (its shortcuts act on it), and the button says why not.
  await until(p, () => document.body.dataset.view === 'session' && !!window.QVApp.state() && document.getElementById('btn-camera').getAttribute('aria-disabled') === 'true');
  const reason = 'Camera needs a web view with camera access and an H.264 video encoder.';
  assert.equal(await p.getAttribute('#btn-camera', 'title'), reason);
  const from = reports.length;
  await p.keyboard.press('Control+Shift+KeyO');
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'Camera not available'));
  assert.equal(await p.locator('.toast', { hasText: 'Camera not available' }).locator('.t-body').textContent(), reason);
  assert.equal(reports.slice(from).some((m) => m.call === 'settings_get'), false);
  await old.context.close();
});

test('leaving the session stops a running camera', async () => {
  const { p, errors } = page;
  const from = reports.length;
  await p.click('#btn-camera');
  await called('send_camera', from);
  await until(p, () => document.querySelector('#cams-grid [data-tile="own"] video'));
  const left = reports.length;
  // The owner is asked before leaving.
  await p.click('#btn-leave');
  await until(p, () => !document.getElementById('dlg-leave').hidden);
  await p.click('#lv-go');
  await called('camera_off', left);
  await until(p, () => document.body.dataset.view === 'lobby');
  assert.equal(await p.getAttribute('#btn-camera', 'aria-pressed'), 'false');
  assert.equal(await p.isHidden('#cams'), true);
  await called('leave', left);
  assert.equal(await p.evaluate(() => QVCams.on()), false);
  assert.deepEqual(errors, []);
});
