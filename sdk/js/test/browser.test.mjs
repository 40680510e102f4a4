// The package in a real browser: headless Chromium opens a page served by
// `kelpford serve` from its public folder that imports tidewell from the
// files of the tarball `kelpford sdk` writes, signs in, subscribes, and
// reports through a record what arrived over the browser's own
// EventSource; the test makes the changes in between.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { SUPERUSER, loadPackage, sleep, startBackend } from './harness.mjs';

const CHROMIUM = process.env.KF_CHROMIUM ?? '/usr/bin/chromium';
const scratch = mkdtempSync(join(tmpdir(), 'kf-sdk-browser-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>tidewell</title></head><body><script type="module">
import Tidewell from '/tidewell/index.js';
const p = new URLSearchParams(location.hash.slice(1));
const report = (kind, data) => fetch('/api/collections/reports/records', {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ kind, data }),
});
try {
  const tw = new Tidewell(location.origin);
  await tw.collection('users').authWithPassword(p.get('email'), p.get('password'));
  const got = [];
  await tw.collection('notes').subscribe('*', (e) => {
    got.push(e.action + ':' + e.record.text);
    if (e.record.text === 'last') {
      report('done', { got, eventSource: typeof EventSource === 'function', stored: !!localStorage.getItem('tidewell_auth') });
    }
  });
  await report('ready', { clientId: tw.realtime.clientId });
} catch (e) {
  await report('error', { message: String(e && e.message || e) });
}
</script></body></html>`;

test('headless Chromium: sign in, subscribe, and a create arrives through EventSource', { skip: !existsSync(CHROMIUM) && 'no chromium' }, async () => {
  const { mod: T } = await loadPackage(scratch);
  const b = await startBackend({
    beforeStart: (dir) => {
      mkdirSync(join(dir, 'dist'), { recursive: true });
      cpSync(join(scratch, 'package'), join(dir, 'dist', 'tidewell'), { recursive: true });
      writeFileSync(join(dir, 'dist', 'index.html'), PAGE);
    },
  });
  let browser;
  let browserErr = '';
  try {
    const su = new T.Tidewell(b.url, { authStore: new T.AuthStore() });
    await su.collection('_superusers').authWithPassword(SUPERUSER.email, SUPERUSER.password);
    const users = await su.send('/api/collections/users');
    await su.send('/api/collections', { method: 'POST', body: {
      name: 'notes', type: 'base', listRule: 'owner = @request.auth.id', viewRule: 'owner = @request.auth.id',
      fields: [{ name: 'text', type: 'text' }, { name: 'owner', type: 'relation', collectionId: users.id, maxSelect: 1 }] } });
    await su.send('/api/collections', { method: 'POST', body: {
      name: 'reports', type: 'base', createRule: '',
      fields: [{ name: 'kind', type: 'text' }, { name: 'data', type: 'json', maxSize: 100000 }] } });
    const password = 'browser-pass-1234';
    const me = await su.collection('users').create({ email: 'page@example.com', password, passwordConfirm: password });
    const other = await su.collection('users').create({ email: 'other@example.com', password, passwordConfirm: password });
    const reports = async () => (await su.collection('reports').getFullList()).filter((r) => r.kind);
    const waitFor = async (kind, what) => {
      for (let i = 0; i < 600; i++) {
        const r = (await reports()).find((x) => x.kind === kind || x.kind === 'error');
        if (r) {
          assert.notEqual(r.kind, 'error', `the page failed: ${JSON.stringify(r.data)}`);
          return r;
        }
        await sleep(100);
      }
      throw new Error(`waited for ${what}; chromium: ${browserErr.slice(-2000)}`);
    };

    browser = spawn(CHROMIUM, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', `--user-data-dir=${join(scratch, 'profile')}`,
      `${b.url}/#email=page%40example.com&password=${password}`,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    browser.stderr.on('data', (d) => { browserErr += d; });

    const ready = await waitFor('ready', 'the page to subscribe');
    assert.match(ready.data.clientId, /^[A-Za-z0-9]{40}$/);
    await su.collection('notes').create({ text: 'not yours', owner: other.id });
    await su.collection('notes').create({ text: 'first', owner: me.id });
    await su.collection('notes').create({ text: 'last', owner: me.id });
    const done = await waitFor('done', 'the page to report');
    assert.deepEqual(done.data, { got: ['create:first', 'create:last'], eventSource: true, stored: true });
  } finally {
    if (browser && browser.exitCode === null) {
      const gone = new Promise((r) => browser.once('exit', r));
      browser.kill('SIGTERM');
      await gone;
    }
    await b.stop();
  }
});
