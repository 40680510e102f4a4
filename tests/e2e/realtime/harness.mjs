// What the realtime tests share: a real `kelpford serve` in a temporary
// folder, API calls, sign-in, and stream clients (npm `eventsource`, and a
// plain fetch reader that sees every event whatever its name).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { EventSource } from 'eventsource';

import { freePort, sleep, tempFolders } from '../common.mjs';

export const BIN = process.env.KELPFORD_BIN;
export { freePort, sleep };
export const { tempFolder, removeFolders } = tempFolders('kf-realtime');

// Waits until `cond()` is true (polling), or fails with `what`.
export async function waitFor(cond, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A backend with a superuser; `pages` are files put into its public folder.
export async function startBackend({ pages } = {}) {
  const folder = tempFolder('serve');
  const r = spawnSync(BIN, ['superuser', 'create', 'su@example.com', '1234567890'], { cwd: folder, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  if (pages) {
    mkdirSync(join(folder, 'dist'), { recursive: true });
    for (const [name, text] of Object.entries(pages)) writeFileSync(join(folder, 'dist', name), text);
  }
  const port = await freePort();
  const child = spawn(BIN, ['serve', '--http', `127.0.0.1:${port}`], { cwd: folder, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    if (child.exitCode !== null || i > 300) throw new Error(`serve did not start: ${stderr}`);
    try {
      if ((await fetch(`${url}/api/health`)).status === 200) break;
    } catch {}
    await sleep(100);
  }
  const b = { folder, url, child, port, stderr: () => stderr };
  b.call = async (method, path, { token, json, raw, headers = {} } = {}) => {
    const h = { ...headers };
    if (token) h.Authorization = token;
    let body;
    if (json !== undefined) {
      h['Content-Type'] = 'application/json';
      body = JSON.stringify(json);
    } else if (raw !== undefined) {
      h['Content-Type'] = 'application/json';
      body = raw;
    }
    const res = await fetch(url + path, { method, headers: h, body });
    const text = await res.text();
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {}
    return { status: res.status, json: parsed, text };
  };
  b.login = async (collection, identity, password = '1234567890') => {
    const res = await b.call('POST', `/api/collections/${collection}/auth-with-password`, { json: { identity, password } });
    assert.equal(res.status, 200, res.text);
    return res.json.token;
  };
  b.suToken = await b.login('_superusers', 'su@example.com');
  b.collection = async (def) => {
    const res = await b.call('POST', '/api/collections', { token: b.suToken, json: def });
    assert.equal(res.status, 200, res.text);
    return res.json;
  };
  b.create = async (collection, json, token = b.suToken) => {
    const res = await b.call('POST', `/api/collections/${collection}/records`, { token, json });
    assert.equal(res.status, 200, res.text);
    return res.json;
  };
  b.update = async (collection, id, json, token = b.suToken) => {
    const res = await b.call('PATCH', `/api/collections/${collection}/records/${id}`, { token, json });
    assert.equal(res.status, 200, res.text);
    return res.json;
  };
  b.remove = async (collection, id, token = b.suToken) => {
    const res = await b.call('DELETE', `/api/collections/${collection}/records/${id}`, { token });
    assert.equal(res.status, 204, res.text);
  };
  b.user = async (email) => {
    const rec = await b.create('users', { email, password: '1234567890', passwordConfirm: '1234567890' });
    return { id: rec.id, token: await b.login('users', email) };
  };
  b.subscribe = (clientId, subscriptions, token) =>
    b.call('POST', '/api/realtime', { token, json: { clientId, subscriptions } });
  b.stop = async (signal = 'SIGTERM') => {
    if (child.exitCode !== null) return child.exitCode;
    const done = new Promise((r) => child.once('exit', (code, sig) => r(code ?? sig)));
    child.kill(signal);
    return done;
  };
  return b;
}

// A stream read with fetch: every event in order, the raw head, and
// whether the body ended cleanly.
export async function openStream(b, { headers = {} } = {}) {
  const ctl = new AbortController();
  const res = await fetch(`${b.url}/api/realtime`, { headers, signal: ctl.signal });
  const s = { res, events: [], ended: false, error: null, clientId: null };
  s.close = () => ctl.abort();
  const decoder = new TextDecoder();
  let buf = '';
  s.done = (async () => {
    try {
      for await (const chunk of res.body) {
        buf += decoder.decode(chunk, { stream: true });
        let at;
        while ((at = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, at);
          buf = buf.slice(at + 2);
          const ev = { raw: block };
          for (const line of block.split('\n')) {
            const colon = line.indexOf(':');
            const k = line.slice(0, colon);
            const v = line.slice(colon + 1);
            if (k === 'id') ev.id = v;
            else if (k === 'event') ev.name = v;
            else if (k === 'data') ev.data = JSON.parse(v);
          }
          s.events.push(ev);
        }
      }
      s.ended = true;
    } catch (e) {
      s.error = e;
    }
  })();
  await waitFor(() => s.events.length > 0 || s.ended || s.error, 'the connect event');
  assert.equal(s.events[0]?.name, 'TW_CONNECT', `first event: ${JSON.stringify(s.events[0])}`);
  s.clientId = s.events[0].data.clientId;
  // The messages after the connect event.
  s.messages = () => s.events.slice(1);
  return s;
}

// The npm EventSource client, listening to the given event names.
export async function openEventSource(b, names) {
  const es = new EventSource(`${b.url}/api/realtime`);
  const s = { es, events: [] };
  const connected = new Promise((resolve, reject) => {
    es.addEventListener('TW_CONNECT', (e) => {
      s.clientId = JSON.parse(e.data).clientId;
      s.lastEventId = e.lastEventId;
      resolve();
    });
    es.onerror = (e) => reject(new Error(`eventsource error: ${e.message}`));
  });
  for (const n of names) {
    es.addEventListener(n, (e) => s.events.push({ name: n, id: e.lastEventId, data: JSON.parse(e.data) }));
  }
  await connected;
  es.onerror = null;
  s.close = () => es.close();
  return s;
}
