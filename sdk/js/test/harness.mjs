// A real `kelpford serve` in a temporary folder for the client's tests, the
// package taken from the tarball the program writes, and the SMTP peer.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readdirSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { freePort, runOk, sleep, sql } from '../../../tests/e2e/common.mjs';

export const BIN = process.env.KELPFORD_BIN;
export { freePort, sleep, sql };
export const run = (args, cwd) => runOk(BIN, args, cwd);
const here = dirname(fileURLToPath(import.meta.url));
const SMTP_PEER = join(here, '../../../tests/smtp/smtp_peer.py');
export const SUPERUSER = { email: 'root@example.com', password: 'superuser-pass-1234' };




// Writes the package with `kelpford sdk`, unpacks it, and imports it.
export async function loadPackage(dir) {
  const r0 = spawnSync(process.env.KF_SDK_BIN || BIN, ['sdk', '--out', dir], { cwd: dir, encoding: 'utf8' });
  assert.equal(r0.status, 0, r0.stderr);
  const out = r0.stdout;
  const tgz = readdirSync(dir).find((f) => /^tidewell-.*\.tgz$/.test(f));
  assert.ok(tgz, out);
  const r = spawnSync('tar', ['xzf', tgz], { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return { mod: await import(pathToFileURL(join(dir, 'package', 'index.js'))), tgz: join(dir, tgz) };
}

// The SMTP peer (Debian's python3 with aiosmtpd); null when it is missing.
export async function startSmtp(dir) {
  if (spawnSync('/usr/bin/python3', ['-c', 'import aiosmtpd']).status !== 0) return null;
  const port = await freePort();
  const proc = spawn('/usr/bin/python3', [SMTP_PEER, '--port', String(port), '--dir', dir], { stdio: 'ignore' });
  for (let i = 0; i < 100 && !existsSync(join(dir, 'ready')); i++) await sleep(50);
  assert.ok(existsSync(join(dir, 'ready')), 'the SMTP peer did not start');
  const seen = new Set();
  return {
    port,
    stop: () => proc.kill('SIGTERM'),
    // The next message to `to` (waits for it).
    async next(to) {
      for (let i = 0; i < 200; i++) {
        for (const f of readdirSync(dir).filter((n) => /^msg-\d+\.json$/.test(n)).sort()) {
          if (seen.has(f)) continue;
          const m = JSON.parse(readFileSync(join(dir, f), 'utf8'));
          if (m.envelope?.rcpt_tos?.includes(to) || JSON.stringify(m.headers).includes(to)) {
            seen.add(f);
            return m;
          }
        }
        await sleep(50);
      }
      throw new Error(`no mail to ${to}`);
    },
  };
}

// A backend in a new folder: a superuser, optional settings written before
// the start, then `serve` on a free port.
export async function startBackend({ settings, beforeStart } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kf-sdk-'));
  const data = join(dir, 'data');
  run(['--dir', data, 'superuser', 'create', SUPERUSER.email, SUPERUSER.password], dir);
  if (settings) {
    const json = JSON.stringify(settings).replace(/'/g, "''");
    sql(join(data, 'data.db'), `UPDATE _params SET value = json_patch(value, '${json}') WHERE id = 'settings'`);
  }
  await beforeStart?.(dir);
  const port = await freePort();
  const proc = spawn(BIN, ['--dir', data, 'serve', '--http', `127.0.0.1:${port}`], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${url}/api/health`)).ok) break;
    } catch { /* not up yet */ }
    assert.ok(i < 200, `serve did not start: ${stderr}`);
    await sleep(50);
  }
  return {
    dir, data, url, db: join(data, 'data.db'),
    logs: () => stderr,
    stop: async () => {
      proc.kill('SIGTERM');
      await new Promise((r) => proc.once('exit', r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A 4x3 RGB PNG, made here so that the tests carry no binary files.
export async function tinyPng() {
  const { deflateSync, crc32 } = await import('node:zlib');
  const crc = crc32 || ((buf) => {
    let c = ~0;
    for (const b of buf) { c ^= b; for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1)); }
    return ~c >>> 0;
  });
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td) >>> 0);
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(4, 0); ihdr.writeUInt32BE(3, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < 3; y++) rows.push(Buffer.from([0, ...Array(12).fill(y * 60)]));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}
