// A real browser: headless Chromium opens a page served by `kelpford serve`
// from its public folder. The page uses the browser's own EventSource,
// subscribes through fetch with a user's token, and reports what it
// received by creating a record; the test makes the changes in between.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

import { startBackend, removeFolders, tempFolder, waitFor } from './harness.mjs';

const CHROMIUM = process.env.KF_CHROMIUM ?? '/usr/bin/chromium';

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>realtime</title></head>
<body><pre id="log"></pre><script>
const params = new URLSearchParams(location.hash.slice(1));
const token = params.get('token');
const received = [];
const report = (kind, data) => fetch('/api/collections/reports/records', {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ kind, data }),
});
const es = new EventSource('/api/realtime');
es.addEventListener('TW_CONNECT', async (e) => {
  const { clientId } = JSON.parse(e.data);
  const res = await fetch('/api/realtime', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify({ clientId, subscriptions: ['notes/*'] }),
  });
  await report('ready', { status: res.status, clientId, lastEventId: e.lastEventId });
});
es.addEventListener('notes/*', (e) => {
  const m = JSON.parse(e.data);
  received.push({ action: m.action, id: m.record.id, text: m.record.text });
  document.getElementById('log').textContent = JSON.stringify(received);
  if (m.action === 'delete') report('done', received);
});
es.onerror = () => report('error', received);
</script></body></html>`;

after(removeFolders);

test('headless Chromium receives create, update and delete, and never a denied record', { skip: !existsSync(CHROMIUM) && 'no chromium' }, async () => {
  const b = await startBackend({ pages: { 'index.html': PAGE } });
  let browser;
  try {
    const users = (await b.call('GET', '/api/collections/users', { token: b.suToken })).json.id;
    await b.collection({
      name: 'notes', type: 'base', listRule: 'owner = @request.auth.id', viewRule: 'owner = @request.auth.id',
      fields: [{ name: 'text', type: 'text' }, { name: 'owner', type: 'relation', collectionId: users, maxSelect: 1 }],
    });
    await b.collection({
      name: 'reports', type: 'base', createRule: '',
      fields: [{ name: 'kind', type: 'text' }, { name: 'data', type: 'json', maxSize: 100000 }],
    });
    const me = await b.user('me@example.com');
    const other = await b.user('other@example.com');
    const reports = async () => (await b.call('GET', '/api/collections/reports/records', { token: b.suToken })).json.items;

    const profile = tempFolder('chromium');
    browser = spawn(CHROMIUM, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
      `${b.url}/#token=${encodeURIComponent(me.token)}`,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    let browserErr = '';
    browser.stderr.on('data', (d) => (browserErr += d));

    await waitFor(async () => (await reports()).some((r) => r.kind === 'ready'), 'the page to subscribe', 60000).catch((e) => {
      throw new Error(`${e.message}; chromium: ${browserErr.slice(-2000)}`);
    });
    const ready = (await reports()).find((r) => r.kind === 'ready');
    assert.equal(ready.data.status, 204);
    assert.match(ready.data.clientId, /^[A-Za-z0-9]{40}$/);
    assert.equal(ready.data.lastEventId, ready.data.clientId);

    const mine = await b.create('notes', { text: 'mine', owner: me.id });
    const theirs = await b.create('notes', { text: 'theirs', owner: other.id });
    await b.update('notes', theirs.id, { text: 'theirs, changed' });
    await b.update('notes', mine.id, { text: 'mine, changed' });
    await b.remove('notes', theirs.id);
    await b.remove('notes', mine.id);

    await waitFor(async () => (await reports()).some((r) => r.kind !== 'ready'), 'the page to report', 30000);
    const done = (await reports()).find((r) => r.kind !== 'ready');
    assert.equal(done.kind, 'done');
    assert.deepEqual(done.data, [
      { action: 'create', id: mine.id, text: 'mine' },
      { action: 'update', id: mine.id, text: 'mine, changed' },
      { action: 'delete', id: mine.id, text: 'mine, changed' },
    ]);
  } finally {
    if (browser && browser.exitCode === null) {
      const gone = new Promise((r) => browser.once('exit', r));
      browser.kill('SIGTERM');
      await gone;
    }
    await b.stop();
  }
});
