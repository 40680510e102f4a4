// Helpers for the `kelpford mcp` e2e test: temporary app folders, the real
// `kelpford serve` on a free loopback port, the Go test relay, an MCP client
// of the official SDK over stdio, and a raw stdio session for input that a
// well-behaved client never sends.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { freePort, sleep } from '../common.mjs';

export { freePort };

export const KELPFORD_BIN = process.env.KELPFORD_BIN;
export const RELAY_BIN = process.env.KF_TEST_RELAY_BIN;

// The test's environment without KELPFORD_* variables.
export function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('KELPFORD_') && v !== undefined) env[k] = v;
  }
  return { ...env, ...extra };
}

const folders = [];
export function tempFolder() {
  const dir = mkdtempSync(join(tmpdir(), 'kf-mcp-e2e-'));
  folders.push(dir);
  return dir;
}
export function removeFolders() {
  for (const f of folders.splice(0)) rmSync(f, { recursive: true, force: true });
}

export function dataDir(folder) {
  return join(folder, '.kelpford', 'data');
}

export function readDeviceJson(folder) {
  const p = join(dataDir(folder), 'device.json');
  return existsSync(p) ? JSON.parse(readFileSync(p, 'utf8')) : {};
}



// `kelpford serve` in `folder`, answering on `url` once its health check does.
export async function startServe(folder) {
  const port = await freePort();
  const child = spawn(KELPFORD_BIN, ['serve', '--http', `127.0.0.1:${port}`], {
    cwd: folder,
    env: cleanEnv(),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`serve ended: ${err}`);
    try {
      const r = await fetch(`${url}/api/health`);
      if (r.status === 200) return { child, url, port, stop: () => stopChild(child) };
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  child.kill('SIGKILL');
  throw new Error(`serve did not start: ${err}`);
}

export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 10000);
  await done;
  clearTimeout(t);
}

// The Go test relay; `api`, `control`, `relay` (the --relay value).
export async function startRelay() {
  const child = spawn(RELAY_BIN, ['-exit-on-stdin-eof', '-quiet'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const rl = createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    rl.once('line', resolve);
    child.once('error', reject);
    child.once('exit', () => reject(new Error('the test relay ended')));
  });
  rl.close();
  const addrs = JSON.parse(line);
  const control = async (method, path, body) => {
    const r = await fetch(`${addrs.control}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (r.status >= 300) throw new Error(`control ${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : {};
  };
  return {
    ...addrs,
    child,
    control,
    stop: async () => {
      child.stdin.end();
      await stopChild(child);
    },
  };
}

// An SDK client connected to `kelpford mcp` started in `folder`.
export async function connectClient(folder, args = []) {
  const transport = new StdioClientTransport({
    command: KELPFORD_BIN,
    args: ['mcp', ...args],
    cwd: folder,
    env: cleanEnv(),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'kelpford-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

// Calls a tool; returns the result with `text` (the first text content)
// and, when the text is JSON, `json`.
export async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  const text = r.content?.[0]?.text ?? '';
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { ...r, text, json };
}

// `kelpford mcp` with raw pipes: send lines, read answer lines.
export function rawSession(folder) {
  const child = spawn(KELPFORD_BIN, ['mcp'], { cwd: folder, env: cleanEnv(), stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let stdoutText = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => {
    stdoutText += d;
    let nl;
    while ((nl = stdoutText.indexOf('\n')) >= 0) {
      lines.push(stdoutText.slice(0, nl));
      stdoutText = stdoutText.slice(nl + 1);
      while (waiters.length && lines.length) waiters.shift()(lines.shift());
    }
  });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return {
    child,
    exited,
    stderr: () => stderr,
    leftover: () => stdoutText,
    send(text) {
      return new Promise((resolve, reject) => child.stdin.write(text, (e) => (e ? reject(e) : resolve())));
    },
    next(ms = 30000) {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`no answer within ${ms} ms; stderr: ${stderr}`)), ms);
        waiters.push((l) => {
          clearTimeout(t);
          resolve(l);
        });
      });
    },
    pending: () => lines.length,
  };
}

// The highest resident memory of a process so far, in KiB.
export function peakRssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const m = status.match(/VmHWM:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

// Runs kelpford with arguments in `folder` to its end.
export function runKelpford(folder, args) {
  return spawnSync(KELPFORD_BIN, args, { cwd: folder, env: cleanEnv(), encoding: 'utf8', timeout: 60000 });
}
