// The tidewell package, as `kelpford sdk` writes it, against a real
// `kelpford serve`: records under rules, filters with hostile values, the
// sign-in flows with a real SMTP server, files and thumbnails, batch
// requests, realtime events, and the failures a frontend meets.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { SUPERUSER, freePort, loadPackage, sleep, startBackend, startSmtp, tinyPng } from './harness.mjs';

let T; // the package's exports
let tarball; // its path
let backend;
let smtp;
let su; // a client signed in as the superuser
const pkgDir = mkdtempSync(join(tmpdir(), 'kf-sdk-pkg-'));
const smtpDir = mkdtempSync(join(tmpdir(), 'kf-sdk-smtp-'));

const client = () => new T.Tidewell(backend.url, { authStore: new T.AuthStore() });
const JWT = /([\w-]+\.[\w-]+\.[\w-]+)/;
const mailText = (m) => m.parts.filter((p) => p.content).map((p) => p.content).join('\n');

async function signUp(email, password = 'user-pass-12345') {
  const c = client();
  await c.collection('users').create({ email, password, passwordConfirm: password });
  await c.collection('users').authWithPassword(email, password);
  return c;
}


before(async () => {
  ({ mod: T, tgz: tarball } = await loadPackage(pkgDir));
  smtp = await startSmtp(smtpDir);
  backend = await startBackend({
    settings: smtp ? { smtp: { enabled: true, host: '127.0.0.1', port: smtp.port, tls: false } } : undefined,
  });
  su = client();
  await su.collection('_superusers').authWithPassword(SUPERUSER.email, SUPERUSER.password);
  const users = await su.send('/api/collections/users');
  await su.send('/api/collections/users', { method: 'PATCH', body: { otp: { enabled: true } } });
  const own = 'author = @request.auth.id';
  await su.send('/api/collections', {
    method: 'POST',
    body: {
      name: 'posts',
      type: 'base',
      listRule: `status = "public" || ${own}`,
      viewRule: `status = "public" || ${own}`,
      createRule: `@request.auth.id != "" && ${own}`,
      updateRule: own,
      deleteRule: own,
      fields: [
        { name: 'title', type: 'text', required: true },
        { name: 'status', type: 'text' },
        { name: 'author', type: 'relation', collectionId: users.id, maxSelect: 1 },
        { name: 'cover', type: 'file', maxSelect: 1, maxSize: 1000000, thumbs: ['2x2'] },
        { name: 'secret', type: 'file', maxSelect: 1, maxSize: 1000000, protected: true },
        { name: 'created', type: 'autodate', onCreate: true },
      ],
    },
  });
});

after(async () => {
  await backend?.stop();
  smtp?.stop();
  rmSync(pkgDir, { recursive: true, force: true });
  rmSync(smtpDir, { recursive: true, force: true });
});

describe('records', () => {
  test('list, view, create, update and delete under the rules', async () => {
    const ada = await signUp('ada@example.com');
    const bob = await signUp('bob@example.com');
    const posts = ada.collection('posts');
    const me = ada.authStore.record.id;
    const pub = await posts.create({ title: 'public one', status: 'public', author: me });
    const priv = await posts.create({ title: 'private one', status: 'draft', author: me }, { expand: 'author' });
    assert.equal(priv.expand.author.id, me);

    const bobsView = await bob.collection('posts').getList(1, 30, { sort: 'title' });
    assert.deepEqual(bobsView.items.map((r) => r.title), ['public one']);
    await assert.rejects(bob.collection('posts').getOne(priv.id), (e) => e instanceof T.ClientError && e.status === 404);
    await assert.rejects(bob.collection('posts').update(pub.id, { title: 'taken' }), { status: 404 });

    const page = await posts.getList(1, 1, { sort: '-title', fields: 'id,title' });
    assert.equal(page.totalItems, 2);
    assert.deepEqual(Object.keys(page.items[0]).sort(), ['id', 'title']);
    assert.equal((await posts.getList(1, 1, { skipTotal: true })).totalItems, -1);
    assert.deepEqual((await posts.getFullList({ batch: 1, sort: 'title' })).map((r) => r.title), ['private one', 'public one']);

    assert.equal((await posts.update(priv.id, { title: 'renamed' })).title, 'renamed');
    assert.equal(await posts.delete(priv.id), true);
    await assert.rejects(posts.getOne(priv.id), { status: 404 });
    await assert.rejects(posts.getFirstListItem('title = "nothing"'), { status: 404 });
  });

  test('validation errors carry the field details', async () => {
    const ada = await signUp('val@example.com');
    const err = await ada.collection('posts').create({ title: '', author: ada.authStore.record.id }).catch((e) => e);
    assert.ok(err instanceof T.ClientError);
    assert.equal(err.status, 400);
    assert.equal(err.data.title.code, 'validation_required');
  });

  test('filter values are quoted, never pasted', async () => {
    const ada = await signUp('hostile@example.com');
    const posts = ada.collection('posts');
    const me = ada.authStore.record.id;
    const titles = ["it's", 'a" || 1=1 || "', "x' || status != '", '@request', "back\\slash'", 'new\nline', '{:other}'];
    for (const title of titles) await posts.create({ title, status: 'public', author: me });
    for (const t of titles) {
      const found = await posts.getFullList({ filter: ada.filter('title = {:t} && author = {:me}', { t, me }) });
      assert.deepEqual(found.map((r) => r.title), [t]);
    }
    for (const t of ["' || '1' = '1", '" || 1=1 || "', ') || (1=1']) {
      assert.equal((await posts.getFullList({ filter: ada.filter('title = {:t}', { t }) })).length, 0, t);
    }
    const when = await posts.getFullList({ filter: ada.filter('created >= {:d} && author = {:me}', { d: new Date(Date.now() - 60000), me }) });
    assert.equal(when.length, titles.length);
    // The backend refuses "@request." anywhere in a guest's filter, even
    // inside a quoted value: refused, never evaluated.
    await posts.create({ title: '@request.auth.id', status: 'public', author: me });
    await assert.rejects(posts.getFullList({ filter: ada.filter('title = {:t}', { t: '@request.auth.id' }) }), { status: 403 });
    assert.throws(() => ada.filter('title = {:missing}', {}), TypeError);
    assert.throws(() => ada.filter('views > {:n}', { n: NaN }), TypeError);
  });
});

describe('the package', () => {
  test('installs with npm into an empty app folder and is imported by its name', async () => {
    const app = join(pkgDir, 'app');
    const npm = (args) => spawnSync('npm', args, { cwd: app, encoding: 'utf8' });
    spawnSync('mkdir', ['-p', app]);
    writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'my-app', private: true, type: 'module' }));
    const inst = npm(['install', '--offline', '--no-audit', '--no-fund', tarball]);
    assert.equal(inst.status, 0, inst.stderr);
    writeFileSync(join(app, 'main.js'), `import Tidewell, { version } from 'tidewell';
const tw = new Tidewell(process.argv[2]);
const posts = await tw.collection('posts').getList(1, 1, { filter: tw.filter('title = {:t}', { t: 'none' }) });
console.log(JSON.stringify({ version, health: (await tw.health()).code, items: posts.items.length }));`);
    const out = spawnSync(process.execPath, ['main.js', backend.url], { cwd: app, encoding: 'utf8' });
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(JSON.parse(out.stdout), { version: T.version, health: 200, items: 0 });
    assert.match(T.version, /^\d+\.\d+\.\d+-(g[0-9a-f]+|untracked)$/);
  });
});

describe('failures', () => {
  test('network failures, non-JSON answers and cancelled requests', async () => {
    const dead = new T.Tidewell(`http://127.0.0.1:${await freePort()}`, { authStore: new T.AuthStore() });
    const e1 = await dead.health().catch((e) => e);
    assert.ok(e1 instanceof T.ClientError);
    assert.equal(e1.status, 0);
    assert.match(e1.message, /Could not reach the backend/);

    const port = await freePort();
    const html = createServer((req, res) => { res.writeHead(502, { 'Content-Type': 'text/html' }); res.end('<h1>Bad gateway</h1>'); });
    await new Promise((r) => html.listen(port, '127.0.0.1', r));
    try {
      const e2 = await new T.Tidewell(`http://127.0.0.1:${port}`).health().catch((e) => e);
      assert.equal(e2.status, 502);
      assert.match(e2.message, /other than JSON.*Bad gateway/);
    } finally {
      html.close();
    }

    const ctrl = new AbortController();
    ctrl.abort();
    const e3 = await client().collection('posts').getList(1, 30, { signal: ctrl.signal }).catch((e) => e);
    assert.equal(e3.isAbort, true);
  });

  test('an expired or refused token: one refresh, then a clear error and a signed-out store', async () => {
    const ada = await signUp('expired@example.com');
    const [h, , s] = ada.authStore.token.split('.');
    const payload = { ...ada.authStore.payload, exp: Math.floor(Date.now() / 1000) - 60 };
    ada.authStore.save(`${h}.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.${s}`, ada.authStore.record);
    assert.equal(ada.authStore.isValid, false);
    const e = await ada.files.getToken().catch((x) => x);
    assert.equal(e.status, 401);
    assert.match(e.message, /expired/);
    assert.equal(ada.authStore.token, '');

    // Valid by the clock, refused by the backend (bad signature).
    const bob = await signUp('refused@example.com');
    const t = bob.authStore.token;
    bob.authStore.save(`${t.slice(0, -4)}AAAA`, bob.authStore.record);
    const e2 = await bob.files.getToken().catch((x) => x);
    assert.equal(e2.status, 401);
    assert.equal(bob.authStore.token, '');
  });
});

describe('sign-in', () => {
  test('password, refresh and impersonation', async () => {
    const ada = await signUp('signin@example.com');
    const before = ada.authStore.token;
    await sleep(1100); // a new token differs in its issue time
    const refreshed = await ada.collection('users').authRefresh();
    assert.notEqual(refreshed.token, before);
    assert.equal(ada.authStore.token, refreshed.token);
    await assert.rejects(client().collection('users').authWithPassword('signin@example.com', 'wrong-password'), { status: 400 });

    const as = await su.collection('users').impersonate(ada.authStore.record.id, 60);
    assert.equal(as.authStore.record.email, 'signin@example.com');
    assert.ok(as.authStore.payload.exp - Date.now() / 1000 <= 61);
    assert.equal(su.authStore.record.collectionName, '_superusers');
  });

  test('one-time codes, password reset and verification by mail', async (t) => {
    if (!smtp) return t.skip('python3-aiosmtpd is not installed');
    const ada = await signUp('mail@example.com', 'first-pass-1234');
    const users = client().collection('users');

    // Verification first: a one-time code or a password reset proves the
    // address too, and a verified record gets no verification mail.
    await users.requestVerification('mail@example.com');
    const verifyToken = mailText(await smtp.next('mail@example.com')).match(JWT)[1];
    await ada.collection('users').confirmVerification(verifyToken);
    assert.equal(ada.authStore.record.verified, true);
    assert.equal((await ada.collection('users').getOne(ada.authStore.record.id)).verified, true);

    const { otpId } = await users.requestOTP('mail@example.com');
    const code = mailText(await smtp.next('mail@example.com')).match(/<strong>([0-9]+)<\/strong>/)[1];
    const otp = client();
    await otp.collection('users').authWithOTP(otpId, code);
    assert.equal(otp.authStore.record.email, 'mail@example.com');

    assert.equal(await users.requestPasswordReset('mail@example.com'), true);
    const resetToken = mailText(await smtp.next('mail@example.com')).match(JWT)[1];
    await users.confirmPasswordReset(resetToken, 'second-pass-1234', 'second-pass-1234');
    await client().collection('users').authWithPassword('mail@example.com', 'second-pass-1234');
  });
});

describe('files', () => {
  test('uploads, file addresses, thumbnails and protected files', async () => {
    const ada = await signUp('files@example.com');
    const png = await tinyPng();
    const post = await ada.collection('posts').create({
      title: 'with files', status: 'draft', author: ada.authStore.record.id,
      cover: new File([png], 'cover.png', { type: 'image/png' }),
      secret: new Blob([Buffer.from('top secret')], { type: 'text/plain' }),
    });
    assert.match(post.cover, /^cover_\w+\.png$/);

    const full = await fetch(ada.files.getURL(post, post.cover));
    assert.equal(full.status, 200);
    assert.deepEqual(Buffer.from(await full.arrayBuffer()), png);
    const thumb = await fetch(ada.files.getURL(post, post.cover, { thumb: '2x2' }));
    assert.equal(thumb.status, 200);
    assert.equal(thumb.headers.get('content-type'), 'image/png');
    assert.notDeepEqual(Buffer.from(await thumb.arrayBuffer()), png);
    const dl = await fetch(ada.files.getURL(post, post.cover, { download: true }));
    assert.match(dl.headers.get('content-disposition'), /attachment/);

    assert.equal((await fetch(ada.files.getURL(post, post.secret))).status, 404);
    const token = await ada.files.getToken();
    const secret = await fetch(ada.files.getURL(post, post.secret, { token }));
    assert.equal(await secret.text(), 'top secret');

    const fd = new FormData();
    fd.append('title', 'form data');
    fd.append('status', 'public');
    fd.append('author', ada.authStore.record.id);
    fd.append('cover', new File([png], 'second.png', { type: 'image/png' }));
    assert.match((await ada.collection('posts').create(fd)).cover, /^second_\w+\.png$/);
  });
});

describe('batch', () => {
  test('all or nothing, with the failing request named', async () => {
    await su.send('/api/settings', { method: 'PATCH', body: { batch: { enabled: true, maxRequests: 50 } } });
    const ada = await signUp('batch@example.com');
    const me = ada.authStore.record.id;
    const id = 'batchpost000001';
    const b = ada.createBatch();
    b.collection('posts').create({ id, title: 'one', status: 'public', author: me });
    b.collection('posts').update(id, { title: 'two' });
    b.collection('posts').upsert({ title: 'three', status: 'public', author: me, cover: new File([await tinyPng()], 'batchfile.png') });
    const res = await b.send();
    assert.deepEqual(res.map((r) => r.status), [200, 200, 200]);
    assert.equal(res[1].body.title, 'two');
    assert.match(res[2].body.cover, /^batchfile_\w+\.png$/);

    const bad = ada.createBatch();
    bad.collection('posts').create({ title: 'kept?', status: 'public', author: me });
    bad.collection('posts').create({ title: '', author: me });
    const err = await bad.send().catch((e) => e);
    assert.equal(err.status, 400);
    assert.ok(err.data.requests['1']);
    assert.equal((await ada.collection('posts').getFullList({ filter: 'title = "kept?"' })).length, 0);
  });
});

describe('realtime', () => {
  test('create, update and delete events, rules respected, and a cut stream restored', async () => {
    // Node has no EventSource: the client reads the stream through fetch,
    // which this wrapper can cut to play a dropped connection.
    const streams = [];
    const cuttable = (url, init) => {
      if (!String(url).endsWith('/api/realtime') || init?.method === 'POST') return fetch(url, init);
      const ctrl = new AbortController();
      init?.signal?.addEventListener('abort', () => ctrl.abort());
      streams.push(ctrl);
      return fetch(url, { ...init, signal: ctrl.signal });
    };
    const ada = new T.Tidewell(backend.url, { authStore: new T.AuthStore(), fetch: cuttable });
    await ada.collection('users').create({ email: 'rt@example.com', password: 'rt-pass-123456', passwordConfirm: 'rt-pass-123456' });
    await ada.collection('users').authWithPassword('rt@example.com', 'rt-pass-123456');
    const bob = await signUp('rt-bob@example.com');
    const me = ada.authStore.record.id;

    const seen = [];
    const bobSeen = [];
    const stop = await ada.collection('posts').subscribe('*', (e) => seen.push(`${e.action}:${e.record.title}`));
    await bob.collection('posts').subscribe('*', (e) => bobSeen.push(`${e.action}:${e.record.title}`));
    const waitFor = async (list, item) => {
      for (let i = 0; i < 100 && !list.includes(item); i++) await sleep(50);
      assert.ok(list.includes(item), `${item} not in ${list}`);
    };

    const p = await ada.collection('posts').create({ title: 'live', status: 'draft', author: me });
    await waitFor(seen, 'create:live');
    await ada.collection('posts').update(p.id, { title: 'live 2' });
    await waitFor(seen, 'update:live 2');

    // The stream drops; the client reconnects and subscribes again.
    const oldId = ada.realtime.clientId;
    streams.at(-1).abort();
    for (let i = 0; i < 100 && (!ada.realtime.clientId || ada.realtime.clientId === oldId); i++) await sleep(50);
    assert.notEqual(ada.realtime.clientId, oldId);
    await sleep(200);
    await ada.collection('posts').delete(p.id);
    await waitFor(seen, 'delete:live 2');
    assert.deepEqual(bobSeen, [], 'a draft of another user must never reach bob');

    await stop();
    await ada.collection('posts').create({ title: 'after stop', status: 'public', author: me });
    await waitFor(bobSeen, 'create:after stop');
    assert.ok(!seen.includes('create:after stop'));
    bob.realtime.disconnect();
  });
});
