// What the node e2e tests share: free loopback ports, temporary folders,
// running the binary, sqlite3 queries on a data folder, and tokens signed
// as the backend signs them.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Temporary folders named "<prefix>-<tag>-…", all removed by removeFolders().
export function tempFolders(prefix) {
  const folders = [];
  return {
    tempFolder(tag = 'tmp') {
      const dir = mkdtempSync(join(tmpdir(), `${prefix}-${tag}-`));
      folders.push(dir);
      return dir;
    },
    removeFolders() {
      for (const f of folders.splice(0)) rmSync(f, { recursive: true, force: true });
    },
  };
}

// Runs `bin args` in `cwd`; fails the test unless it exits with 0.
export function runOk(bin, args, cwd) {
  const r = spawnSync(bin, args, { cwd, encoding: 'utf8' });
  assert.equal(r.status, 0, `${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

export function sql(db, query) {
  const r = spawnSync('sqlite3', ['-json', db, query], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim() ? JSON.parse(r.stdout) : [];
}

const b64url = (b) => Buffer.from(b).toString('base64url');
// An HS256 token for a record, signed as the backend signs it: the record's
// tokenKey joined to the collection's secret for the token type.
export function mintToken(db, collection, id, { type = 'auth', expiresIn } = {}) {
  const secretKey = type === 'file' ? 'fileToken' : 'authToken';
  const [c] = sql(db, `SELECT id, name, json_extract(options, '$.${secretKey}.secret') AS secret,
    json_extract(options, '$.${secretKey}.duration') AS duration FROM _collections WHERE name = '${collection}'`);
  const [r] = sql(db, `SELECT tokenKey FROM "${c.name}" WHERE id = '${id}'`);
  const exp = Math.floor(Date.now() / 1000) + (expiresIn ?? c.duration);
  const claims = { exp, type, id, collectionId: c.id, refreshable: type === 'auth' };
  const input = `${b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${b64url(JSON.stringify(claims))}`;
  return `${input}.${createHmac('sha256', r.tokenKey + c.secret).update(input).digest('base64url')}`;
}
