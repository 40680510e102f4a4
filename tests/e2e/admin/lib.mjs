// Helpers of the administration tests: a `kelpford serve` on a temporary
// app folder with a superuser and a token for it, JSON calls, sqlite3.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { freePort, mintToken, runOk, sleep, sql, tempFolders } from '../common.mjs';

export const BIN = process.env.KELPFORD_BIN;
export { freePort, mintToken, sleep, sql };
export const { tempFolder, removeFolders } = tempFolders('kf-admin');

export const run = (args, cwd) => runOk(BIN, args, cwd);



// Changes the stored settings document before the server starts.
export function patchStoredSettings(db, fn) {
  const [row] = sql(db, `SELECT value FROM _params WHERE id = 'settings'`);
  const v = JSON.parse(row.value);
  fn(v);
  sql(db, `UPDATE _params SET value = '${JSON.stringify(v).replaceAll("'", "''")}' WHERE id = 'settings'`);
}

// A serving backend with a superuser ("su") and a regular user ("user").
export async function startBackend({ tag = 'app', env = {}, beforeServe } = {}) {
  const folder = tempFolder(tag);
  const data = join(folder, '.kelpford', 'data');
  const db = join(data, 'data.db');
  run(['superuser', 'create', 'su@example.com', '1234567890'], folder);
  if (beforeServe) await beforeServe(db);
  const port = await freePort();
  const child = spawn(BIN, ['serve', '--http', `127.0.0.1:${port}`], {
    cwd: folder,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  let stdout = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => (stdout += d));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    if (child.exitCode !== null || i > 300) throw new Error(`serve did not start: ${stderr}`);
    try {
      if ((await fetch(`${url}/api/health`)).status === 200) break;
    } catch {}
    await sleep(100);
  }
  const [su] = sql(db, `SELECT id FROM _superusers`);
  const b = { folder, data, db, url, child, suId: su.id, suToken: mintToken(db, '_superusers', su.id) };
  b.output = () => ({ stdout, stderr });
  b.call = async (method, path, { token = b.suToken, json, form, headers: extra = {}, raw } = {}) => {
    const headers = { ...extra };
    if (token) headers.Authorization = token;
    let body = raw;
    if (json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(json);
    } else if (form) {
      body = form;
    }
    const r = await fetch(url + path, { method, headers, body });
    const buf = Buffer.from(await r.arrayBuffer());
    let parsed;
    try {
      parsed = JSON.parse(buf.toString('utf8'));
    } catch {}
    return { status: r.status, headers: r.headers, buf, json: parsed };
  };
  b.ok = async (method, path, opts) => {
    const r = await b.call(method, path, opts);
    assert.ok(r.status >= 200 && r.status < 300, `${method} ${path}: ${r.status} ${r.buf.toString()}`);
    return r;
  };
  b.collection = async (def) => (await b.ok('POST', '/api/collections', { json: def })).json;
  const user = await b.ok('POST', '/api/collections/users/records', {
    json: { email: 'u@example.com', password: '1234567890', passwordConfirm: '1234567890' },
  });
  b.userId = user.json.id;
  b.userToken = mintToken(db, 'users', user.json.id);
  b.stop = async () => {
    if (child.exitCode !== null) return;
    const done = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await done;
  };
  return b;
}
