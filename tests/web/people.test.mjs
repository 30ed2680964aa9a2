// Browser test of the people and chat pages against the real core, through the test
// kit's browser shell (qv-webshell-host) and its service and relay: the inbox in the
// lobby, contacts, requests, blocks and privacy, the invite dialog (search, invite,
// a refusal, withdraw), then a session's chat: text with markup and a link, an upload in
// 8 MiB slices and a download that breaks off and resumes. Names and texts with markup
// must show as text. Waits are for states (with a safety cap), never for time;
// screenshots are kept under the build folder's artifacts/web.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startShell } from './shellkit.mjs';

let downloads;
const shell = startShell({
  prefix: 'qv-web-people-',
  env: (home) => {
    downloads = path.join(home, 'Downloads');
    mkdirSync(downloads);
    return { XDG_DOWNLOAD_DIR: downloads };
  },
});
const { reports, reported, script, service, called, calls, until, shot, texts } = shell;

const JAM = 'jam-session-0000000001';
const ODD = '<img src=x onerror=window.__pwned=1>';
let page;

test('the inbox, contacts, requests, blocks, privacy and the invite dialog', async () => {
  await service('add_user', { uid: 7, handle: 'bob', name: 'Bob <i>B</i>' });
  await service('add_user', { uid: 9, handle: 'dee', name: 'Dee', blocked: true, message: 'Dee takes invites from contacts only' });
  await service('add_user', { uid: 12, handle: 'hal', name: 'Hal' });
  await service('add_user', { uid: 8, handle: 'cara', name: `Cara ${ODD}` });
  await service('add_contact', { uid: 8, handle: 'cara', name: `Cara ${ODD}`, invites: 'anyone' });
  await service('request_in', { user: { uid: 10, handle: 'eve', name: 'Eve <b>E</b>' }, sent_at: new Date().toISOString() });
  await service('add_invite', { sid: 'late-jam-0000000000001', title: 'Late <b>jam</b>', role: 'musician', invited_at: new Date().toISOString(),
    from: { uid: 11, name: 'Fay', handle: 'fay' }, members: 2, live: true, status: 'now' });
  await script({ op: 'add_session', session: { sid: JAM, title: 'Jam <u>night</u>', role: 'owner', owner: { uid: 1, name: 'Ada', handle: 'ada' },
    members: 1, live: false, status: 'open', invite_url: `https://quorvel.net/session/join/${JAM}/key123` } });

  page = await shell.openPage('main', {
    setup: (context) => context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: shell.base }),
  });
  const { p, context, errors } = page;
  await shell.signIn(p);

  // The inbox: the invitation and the contact request as lobby rows, names as text.
  await until(p, () => document.querySelectorAll('#lb-inbox-rows .srow').length === 2 && !document.getElementById('lb-inbox').hidden);
  const rows = await texts(p, '#lb-inbox-rows .srow .pp-who');
  assert.match(rows[0], /^Fay invited you to Late <b>jam<\/b>/);
  assert.match(rows[1], /^Eve <b>E<\/b> wants to add you as a contact/);
  assert.equal(await p.textContent('#lb-people-n'), '1');
  await shot(p, 'people-inbox.png', '#lb-inbox');

  // Contacts: opens on Requests while one waits; accept it.
  await p.click('#lb-people');
  await until(p, () => !document.getElementById('dlg-contacts').hidden && document.querySelector('#ct-list [data-ct="accept"]'));
  assert.equal(await p.getAttribute('#ct-tab-requests', 'aria-selected'), 'true');
  let from = reports.length;
  await p.click('#ct-list [data-ct="accept"]');
  assert.deepEqual((await called('contact_answer', from)).args, { uid: 10, action: 'accept' });
  await until(p, () => document.getElementById('ct-status').textContent === 'You and Eve <b>E</b> are contacts now.');

  // Contacts tab: block Cara after the confirmation in place, then lift it on Blocked.
  await p.click('#ct-tab-contacts');
  await until(p, () => document.querySelectorAll('#ct-list .pp-person').length === 2);
  const cara = p.locator('#ct-list [data-ct="block"][data-uid="8"]');
  await cara.click();
  assert.equal(await cara.textContent(), 'Block?');
  from = reports.length;
  await cara.click();
  assert.deepEqual((await called('block_member', from)).args, { uid: 8 });
  await until(p, (odd) => document.getElementById('ct-status').textContent === `Cara ${odd} is blocked.`, ODD);
  await p.click('#ct-tab-blocked');
  await until(p, () => document.querySelector('#ct-list [data-ct="unblock"]'));
  await shot(p, 'people-blocked.png', '#dlg-contacts .dialog');
  await p.click('#ct-list [data-ct="unblock"]');
  await until(p, (odd) => document.getElementById('ct-status').textContent === `Cara ${odd} is unblocked.`, ODD);

  // A request by handle, and who may invite the user.
  await p.fill('#ct-q', '@hal');
  await p.press('#ct-q', 'Enter');
  await until(p, () => document.getElementById('ct-status').textContent === 'Request sent to @hal. They become a contact when they accept.');
  await p.fill('#ct-q', 'not a handle');
  await p.click('#ct-add');
  await until(p, () => document.getElementById('ct-status').textContent === 'Type a Quorvel handle, like @guestdj.');
  await until(p, () => !document.getElementById('ct-privacy').disabled);
  from = reports.length;
  await p.selectOption('#ct-privacy', 'nobody');
  assert.deepEqual((await called('privacy_set', from)).args, { sessionInvites: 'nobody' });
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'Saved'));
  await shot(p, 'people-contacts.png', '#dlg-contacts .dialog');
  await p.click('#ct-close');

  // The invite dialog from the session's menu: Bob is invited, Dee refuses invitations.
  await p.click(`[data-card="menu"][data-sid="${JAM}"], #lb-cards [data-card="menu"]`);
  await p.click('[data-card="invite"]');
  await until(p, () => !document.getElementById('dlg-invite').hidden);
  assert.equal(await p.textContent('#dlg-invite-h'), 'Invite to Jam <u>night</u>');
  await p.fill('#inv-q', '@bo');
  await until(p, () => document.querySelector('#inv-list [data-section="search"] [data-inv-pick="bob"]'));
  await p.click('#inv-list [data-inv-pick="bob"]');
  await p.fill('#inv-q', 'dee');
  await until(p, () => document.querySelector('#inv-list [data-inv-pick="dee"]'));
  await p.click('#inv-list [data-inv-pick="dee"]');
  assert.equal(await p.textContent('#inv-send'), 'Send 2 invites');
  from = reports.length;
  await p.click('#inv-send');
  await until(p, () => !document.getElementById('inv-blocked').hidden);
  assert.deepEqual(calls('session_invite', from).map((m) => m.args), [
    { sid: JAM, handle: 'bob', role: 'musician' }, { sid: JAM, handle: 'dee', role: 'musician' }]);
  assert.equal(await p.textContent('#inv-blocked-text'), 'Dee takes invites from contacts only');
  assert.equal(await p.textContent('#inv-status'), '1 invite sent.');
  assert.deepEqual(await texts(p, '#inv-sent li'), ['@bob invited Withdraw']);
  await shot(p, 'people-invite.png', '#dlg-invite .dialog');
  from = reports.length;
  await p.click('#inv-sent [data-withdraw="bob"]');
  assert.deepEqual((await called('invite_withdraw', from)).args, { sid: JAM, uid: 7 });
  await until(p, () => document.getElementById('inv-status').textContent === 'Invite to @bob withdrawn.');
  await p.click('#inv-link');
  await until(p, () => document.getElementById('inv-status').textContent === 'Invite link copied - anyone with it can ask to join.');
  await p.click('#inv-close');

  // Declining the invitation in the inbox removes it for good.
  from = reports.length;
  await p.click('#lb-inbox-rows [data-invans="decline"]');
  assert.deepEqual((await called('invite_answer', from)).args, { sid: 'late-jam-0000000000001', accept: false });
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((t) => t.textContent === 'Invitation declined'));
  // Announced once and gone for good: both keys are kept per account.
  const kept = await p.evaluate(() => Object.fromEntries(Object.keys(localStorage).filter((k) => /\.(inv|req)\.(seen|gone)$/.test(k))
    .map((k) => [k.replace(/^qv\.a\.[0-9a-f_]*\./, ''), JSON.parse(localStorage.getItem(k))])));
  assert.equal(kept['inv.seen'].length, 1);
  assert.match(kept['inv.seen'][0], /^late-jam-0000000000001\|/);
  assert.deepEqual(kept['inv.gone'], kept['inv.seen']);
  assert.equal(kept['req.seen'].length, 1);
  assert.match(kept['req.seen'][0], /^10\|/);
  assert.equal(await p.locator('#lb-inbox-rows .pp-inv').count(), 0);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

test('the inbox lets go of an invitation or a request the service no longer has', async () => {
  const { p, errors } = page;
  const OVER = 'over-jam-0000000000001';
  const asJson = (o) => Buffer.from(JSON.stringify(o)).toString('base64');
  await service('add_invite', { sid: OVER, title: 'Over <i>soon</i>', role: 'musician', invited_at: new Date().toISOString(),
    from: { uid: 14, name: 'Gil', handle: 'gil' }, members: 2, live: true, status: 'now' });
  await service('request_in', { user: { uid: 13, handle: 'ivy', name: 'Ivy' }, sent_at: new Date().toISOString() });
  await p.evaluate(() => document.dispatchEvent(new CustomEvent('qv:view', { detail: 'lobby' })));
  await until(p, () => document.querySelectorAll('#lb-inbox-rows .srow').length === 2);
  const toastWith = (title, body) => until(p, ([t, b]) => [...document.querySelectorAll('.toast')].some((el) =>
    el.querySelector('.t-title').textContent === t && (el.querySelector('.t-body') || {}).textContent === b), [title, body]);

  // The session ended before the user accepted: the invitation goes, and the toast says why.
  await service('answer_once', { method: 'POST', path: `/session/api/invites/${OVER}/accept`, status: 410, b64: asJson({ error: 'ended' }) });
  let from = reports.length;
  await p.click(`#lb-inbox-rows [data-invans="accept"][data-sid="${OVER}"]`);
  assert.deepEqual((await called('invite_answer', from)).args, { sid: OVER, accept: true });
  await toastWith('That invitation is no longer there', 'The session has ended.');
  await until(p, () => document.querySelectorAll('#lb-inbox-rows .srow').length === 1 && !document.querySelector('#lb-inbox-rows .pp-inv'));
  await shot(p, 'people-inbox-ended.png', '#lb-inbox');

  // The request was withdrawn meanwhile, in the service's own words: the row goes too.
  await service('answer_once', { method: 'POST', path: '/session/api/contacts/requests/13/accept', status: 404,
    b64: asJson({ error: 'no_request', message: 'Ivy withdrew the request.' }) });
  from = reports.length;
  await p.click('#lb-inbox-rows [data-reqans="accept"][data-uid="13"]');
  assert.deepEqual((await called('contact_answer', from)).args, { uid: 13, action: 'accept' });
  await toastWith('Could not answer', 'Ivy withdrew the request.');
  await until(p, () => document.querySelectorAll('#lb-inbox-rows .srow').length === 0);
  assert.deepEqual(errors, []);
});

test('the chat: text and a link, an upload in slices, a download that resumes', async () => {
  const { p, errors } = page;
  const joined = reports.length;
  await p.click(`#lb-cards [data-card="join"]`);
  await until(p, () => document.body.dataset.view === 'session');
  await called('chat_list', joined, (a) => a.sid === JAM);
  await until(p, () => /No messages yet/.test(document.getElementById('chat-list').textContent));

  // Text with markup and a link: shown as text, the link opens through the core.
  await p.fill('#chat-text', 'Listen <b>here</b>: https://example.org/mix.');
  await p.press('#chat-text', 'Enter');
  await until(p, () => document.querySelector('#chat-list .chat-text'));
  assert.equal(await p.textContent('#chat-list .chat-text a'), 'example.org/mix');
  assert.match(await p.textContent('#chat-list .chat-text'), /^Listen <b>here<\/b>: example\.org\/mix Copy link\.$/);
  let from = reports.length;
  await p.click('#chat-list .chat-text a');
  await reported((m) => m.open === 'https://example.org/mix', 'the link opened', from);

  // A file of two slices: hashed slice by slice, announced, sent in two chunks.
  const bytes = Buffer.alloc(9 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) & 0xff;
  from = reports.length;
  await p.setInputFiles('#chat-file', { name: 'take <1>.wav', mimeType: 'audio/wav', buffer: bytes });
  await until(p, () => document.querySelector('#chat-list [data-file]'));
  assert.equal(calls('chat_hash', from).length, 2);
  assert.equal(calls('chat_upload_chunk', from).length, 2);
  assert.equal((await called('chat_upload_start', from)).args.size, bytes.length);
  const fid = await p.getAttribute('#chat-list [data-file]', 'data-file');
  assert.equal(await p.textContent('#chat-list .chat-fname'), 'take _1_.wav');

  // A program is refused at once, never hashed.
  from = reports.length;
  await p.setInputFiles('#chat-file', { name: 'setup.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ') });
  await until(p, () => /setup\.exe was not sent\. Programs and installers are blocked/.test(document.getElementById('chat-list').textContent));
  assert.equal(calls('chat_hash', from).length, 0);

  // The download breaks off after 5 MB, the core tries again and resumes from there.
  await service('cut_download', { id: fid, cut_after: 5000000 });
  await p.evaluate(() => {
    const el = document.getElementById('chat-list');
    new MutationObserver(() => { if (/Connection dropped - trying again \(1 of 3\)/.test(el.textContent)) window.__retried = true; })
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  from = reports.length;
  await p.click('#chat-list [data-dl="ask"]');
  assert.deepEqual((await called('chat_download', from)).args, { fid, name: 'take _1_.wav', size: bytes.length, mode: 'ask' });
  await until(p, () => /Saved to Downloads/.test(document.getElementById('chat-list').textContent));
  assert.equal(await p.evaluate(() => window.__retried), true);
  assert.ok(readFileSync(path.join(downloads, 'take _1_.wav')).equals(bytes));
  await p.click('#chat-list [data-dl="show"]');
  await reported((m) => m.reveal === path.join(downloads, 'take _1_.wav'), 'the saved file revealed', from);
  await shot(p, 'chat.png', '#grp-chat');

  // Quoting: a 3,990-character reply under a 20-character quote line is over the limit.
  await p.hover('#chat-list .chat-text');
  await p.click('#chat-list .chat-tools [data-reply]');
  await until(p, () => !document.getElementById('chat-quote').hidden);
  const line = await p.evaluate(() => QVChat.quoteLine({ author: { name: 'Ada' }, text: 'x'.repeat(10) }).line);
  assert.equal(line, '> Ada: ' + 'x'.repeat(10));
  await p.evaluate(() => {
    const f = document.getElementById('chat-text');
    f.value = 'y'.repeat(3990);
    f.dispatchEvent(new Event('input'));
  });
  const counted = await p.textContent('#chat-count');
  assert.ok(Number(counted.split(' / ')[0]) > 4000, counted);
  assert.equal(await p.isDisabled('#chat-send'), true);
  await p.click('#chat-unquote');

  // Unread messages while the side panel is hidden: the bottom bar's chat button shows the
  // count and the panel's switch a dot; the stored read mark stays where it was.
  const seenMark = () => p.evaluate((sid) => {
    const k = Object.keys(localStorage).find((x) => x.startsWith('qv.a.') && x.endsWith(`.chat.seen.${sid}`));
    return k ? Number(localStorage.getItem(k)) : null;
  }, JAM);
  const lastId = () => p.$$eval('#chat-list .chat-msg', (m) => Math.max(...m.map((e) => Number(e.dataset.id))));
  const readBefore = await seenMark();
  assert.equal(readBefore, await lastId());
  await p.click('#btn-rail');
  await until(p, () => document.getElementById('v-session').classList.contains('rail-hidden') && !document.getElementById('btn-chat').hidden);
  assert.equal(await p.isVisible('#faces'), true);
  assert.equal(await p.isVisible('#chat-badge'), false);
  from = reports.length;
  await service('chat_messages', { sid: JAM, texts: ['one', 'two', 'three <b>'], author: { uid: 7, name: 'Bob', handle: 'bob' } });
  await until(p, () => document.getElementById('chat-badge').textContent === '3 unread');
  assert.equal(await p.textContent('#chat-unread'), '3 unread');
  assert.equal(await p.isVisible('.rail-dot'), true);
  assert.equal(await seenMark(), readBefore);
  await called('set_unread', from, (a) => a.count === 3);
  await shot(p, 'chat-unread-bar.png', '#btn-chat');

  // The chat button opens the panel on the chat: the focus is in the message field, the
  // messages are read and the mark holds the last one.
  from = reports.length;
  await p.click('#btn-chat');
  await until(p, () => !document.getElementById('v-session').classList.contains('rail-hidden') && document.activeElement.id === 'chat-text');
  await until(p, () => document.getElementById('chat-badge').hidden && document.getElementById('chat-unread').hidden);
  assert.equal(await p.isVisible('#btn-chat'), false);
  assert.equal(await p.isVisible('#faces'), false);
  assert.equal(await p.isVisible('.rail-dot'), false);
  const read = await lastId();
  assert.ok(read > readBefore);
  assert.equal(await seenMark(), read);
  await called('set_unread', from, (a) => a.count === 0);
  await shot(p, 'chat-opened.png', '#grp-chat');

  // Showing the panel with its own switch marks what came meanwhile as seen too.
  await p.click('#btn-rail');
  await until(p, () => !document.getElementById('btn-chat').hidden);
  await service('chat_messages', { sid: JAM, texts: ['four', 'five'], author: { uid: 7, name: 'Bob', handle: 'bob' } });
  await until(p, () => document.getElementById('chat-badge').textContent === '2 unread');
  assert.equal(await seenMark(), read);
  await p.click('#btn-rail');
  await until(p, () => document.getElementById('chat-unread').hidden && !document.querySelector('.rail-dot:not([hidden])'));
  assert.equal(await seenMark(), await lastId());
  assert.equal(await lastId(), read + 2);

  // In a narrow window the panel floats over the picture and shows only while opened: the
  // chat button opens it on the chat, which is then seen.
  await p.setViewportSize({ width: 1000, height: 800 });
  await until(p, () => document.getElementById('v-session').classList.contains('rail-hidden') && !document.getElementById('btn-chat').hidden);
  await service('chat_messages', { sid: JAM, texts: ['six'], author: { uid: 7, name: 'Bob', handle: 'bob' } });
  await until(p, () => document.getElementById('chat-badge').textContent === '1 unread');
  await shot(p, 'chat-unread-narrow.png', '#btn-chat');
  await p.click('#btn-chat');
  await until(p, () => !document.getElementById('v-session').classList.contains('rail-hidden') && document.activeElement.id === 'chat-text');
  await until(p, () => document.getElementById('chat-badge').hidden);
  assert.equal(await seenMark(), read + 3);
  await shot(p, 'chat-opened-narrow.png', '#grp-chat');
  await p.keyboard.press('Escape');
  await p.setViewportSize({ width: 1280, height: 800 });

  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});

test('an upload the service has lost starts over on the next try', async () => {
  const { p, errors } = page;
  // The service hands out a file it then does not know: the first slice is refused as gone.
  const lost = { id: 'lost-file-1', name: 'lost.wav', size: 4000, received: 0, complete: false, uploader: 1, deleted: false };
  await service('answer_once', { method: 'POST', path: `/session/api/sessions/${JAM}/files`, status: 201,
    b64: Buffer.from(JSON.stringify({ file: lost, chunk_size: 65536 })).toString('base64') });
  const bytes = Buffer.alloc(4000, 7);
  const cards = () => p.locator('#chat-list [data-file]').count();
  const before = await cards();
  let from = reports.length;
  await p.setInputFiles('#chat-file', { name: 'lost.wav', mimeType: 'audio/wav', buffer: bytes });
  await until(p, () => document.querySelector('#chat-list .chat-up.failed [data-up="retry"]'));
  assert.equal(calls('chat_upload_chunk', from).length, 1, 'a lost file is not sent again at once');
  await shot(p, 'chat-upload-lost.png', '#grp-chat');

  // Trying again hashes and starts a new upload, which goes through.
  from = reports.length;
  await p.click('#chat-list .chat-up.failed [data-up="retry"]');
  await until(p, (n) => document.querySelectorAll('#chat-list [data-file]').length === n + 1, before);
  assert.equal(calls('chat_hash', from).length, 1);
  assert.equal(calls('chat_upload_start', from).length, 1);
  assert.equal(calls('chat_upload_chunk', from).length, 1);
  assert.deepEqual(errors, []);
  await page.context.close();
});

// Another member writes, then this user sends before the page has polled again: the own
// message comes back from the send with the higher id. A second page of the same session
// has its WebSocket passed through the test, which holds the answer of one chat poll (read
// from the service before the other member wrote) until the own message is shown; the next
// polls must still bring the other member's message.
test('a message another member wrote just before this user sent one is fetched all the same', async () => {
  const BEA = { uid: 21, name: 'Bea', handle: 'bea' };
  const lists = new Set();  // ids of the page's chat_list calls
  let hold = null;          // set: the next chat_list answer is handed to it instead of the page
  const { p, errors, context } = await shell.openPage('main', {
    setup: (ctx) => ctx.routeWebSocket(/\/__ws/, (ws) => {
      const server = ws.connectToServer();
      const parsed = (m) => { try { return typeof m === 'string' ? JSON.parse(m) : null; } catch { return null; } };
      ws.onMessage((m) => {
        const v = parsed(m);
        if (v && v.t === 'call' && v.cmd === 'chat_list') lists.add(v.id);
        server.send(m);
      });
      server.onMessage((m) => {
        const v = parsed(m);
        if (hold && v && v.t === 'reply' && lists.has(v.id)) {
          const take = hold;
          hold = null;
          take(() => ws.send(m));
          return;
        }
        ws.send(m);
      });
    }),
  });
  await until(p, () => document.body.dataset.view === 'session' && document.querySelectorAll('#chat-list .chat-msg').length > 0);
  const release = await new Promise((resolve) => { hold = resolve; });
  await service('chat_messages', { sid: JAM, texts: ['Loud and clear, go ahead'], author: BEA });
  await p.fill('#chat-text', 'Ready when you are');
  await p.press('#chat-text', 'Enter');
  const shown = () => p.$$eval('#chat-list .chat-msg .chat-text', (els) => els.map((e) => e.textContent.trim()));
  await until(p, () => [...document.querySelectorAll('#chat-list .chat-text')].some((e) => e.textContent.startsWith('Ready when you are')));
  assert.equal((await shown()).includes('Loud and clear, go ahead'), false, 'the held poll read the service before Bea wrote');
  release();
  await until(p, () => [...document.querySelectorAll('#chat-list .chat-text')].some((e) => e.textContent.startsWith('Loud and clear')));
  // In the service's order: Bea's message above the user's own.
  const order = (await shown()).filter((t) => /^(Loud and clear|Ready when you are)/.test(t));
  assert.deepEqual(order, ['Loud and clear, go ahead', 'Ready when you are']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the rules behind the pages: quotes, sizes, kinds, schedule texts, reminders once', async () => {
  const context = await shell.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await context.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  await p.goto(`${shell.base}index.html?window=main`);
  await until(p, () => document.body.dataset.ready === '1' && window.QVChat && window.QVPeople);
  const got = await p.evaluate(() => {
    const C = window.QVChat;
    const P = window.QVPeople;
    const long = 'N'.repeat(61);
    const at = (min) => Date.now() + min * 60000 + 20000;
    return {
      quote: C.splitQuote('> Bo: take two\n> is better\n\nagreed'),
      longName: C.splitQuote(`> ${long}: hi\nok`),
      onlyQuote: C.splitQuote('> just a quote'),
      cut: C.quoteLine({ author: { name: 'A:b\nc' }, text: 'z'.repeat(200) }).said.length,
      kinds: ['Mix.WAV', 'song', 'setup.exe', '.wav', 'a.logicx', 'x.sh'].map(C.allowedKind),
      sizes: [C.sizeText(512), C.sizeText(2048), C.sizeText(5 * 1048576), C.sizeText(150 * 1048576), C.sizeText(2 ** 30)],
      pair: [C.pairText(14 * 1048576, 22 * 1048576), C.pairText(2048, 4096), C.pairText(1.5 * 1048576, 3.25 * 1048576)],
      link: C.linkify('see https://www.example.org/a?b=1). <x>'),
      lengths: [90, 120, 45, 0].map(P.lengthText),
      countdowns: [P.countdown(at(61)), P.countdown(at(25 * 60)), P.countdown(at(5))],
      handles: ['@guest.dj', 'a b', '', 'x'.repeat(41)].map(P.validHandle),
    };
  });
  assert.deepEqual(got.quote, { who: 'Bo', said: 'take two is better', rest: 'agreed', quoted: true });
  assert.equal(got.longName.who, '');
  assert.equal(got.onlyQuote.quoted, false);
  assert.equal(got.cut, 160);
  assert.deepEqual(got.kinds, [true, false, false, false, true, false]);
  assert.deepEqual(got.sizes, ['512 B', '2 KB', '5.0 MB', '150 MB', '1.00 GB']);
  assert.deepEqual(got.pair, ['14 of 22 MB', '2 KB of 4 KB', '1.5 of 3.3 MB']);
  assert.match(got.link, /^see <a href="#" data-link="https:\/\/www\.example\.org\/a\?b=1" [^>]*>example\.org\/a\?b=1<\/a> .*\)\. &lt;x&gt;$/);
  assert.deepEqual(got.lengths, ['1 h 30 min', '2 h', '45 min', '']);
  assert.deepEqual(got.countdowns, ['1 h 1 min', '1 d 1 h', '5 min']);
  assert.deepEqual(got.handles, [true, false, false, false]);

  // A reminder from the inbox is given once, however often the inbox brings it.
  await service('add_reminder', { sid: JAM, title: 'Jam <u>night</u>', starts_at: new Date(Date.now() + 5 * 60000).toISOString(), starts_in: 300 });
  const from = reports.length;
  const reminders = () => p.$$eval('.toast .t-title', (els) => els.filter((e) => e.textContent === 'Jam <u>night</u> starts in 10 minutes').length);
  await p.evaluate(() => window.QVPeople.pollInbox(true));
  await until(p, () => [...document.querySelectorAll('.toast .t-title')].some((e) => e.textContent === 'Jam <u>night</u> starts in 10 minutes'));
  await p.evaluate(() => window.QVPeople.pollInbox(true));
  assert.ok(calls('inbox_poll', from).length >= 2);
  assert.equal(await reminders(), 1);
  assert.equal(calls('notify_user', from).filter((m) => /starts in 10 minutes/.test(m.args.title)).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});
