// What the tidewell client adds to a call: `getOne` through the package as
// `kelpford sdk` writes it, against a bare `fetch` of the same URL and
// JSON.parse of the answer, side by side in alternating rounds against one
// `kelpford serve` (64 calls in flight on each side, Node's keep-alive).
// Also reports the packed package's size.
//
//   node bench/sdk_bench.mjs [BUILD_DIR]        (default: build)
//   ROUNDS (5) and CALLS (4000 per round and side) change the run; SDK=source
//   takes the package from this checkout's sdk/js instead of the program.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const build = resolve(process.argv[2] || 'build');
const BIN = join(build, 'cmd/kelpford/kelpford');
const rounds = Number(process.env.ROUNDS || 5);
const calls = Number(process.env.CALLS || 4000);
const inFlight = 64;
const dir = mkdtempSync(join(tmpdir(), 'kf-sdk-bench-'));

const port = await new Promise((r) => { const s = createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
spawnSync(BIN, ['sdk', '--out', dir]);
const tgz = readdirSync(dir).find((f) => f.endsWith('.tgz'));
spawnSync('tar', ['xzf', tgz], { cwd: dir });
// SDK=source measures sdk/js/index.js of this checkout instead (no rebuild).
const sdkFile = process.env.SDK === 'source' ? new URL('../sdk/js/index.js', import.meta.url) : pathToFileURL(join(dir, 'package/index.js'));
const { Tidewell, AuthStore } = await import(sdkFile);

const email = 'bench@example.com';
const password = 'bench-pass-123456';
spawnSync(BIN, ['--dir', join(dir, 'data'), 'superuser', 'create', email, password]);
const server = spawn(BIN, ['--dir', join(dir, 'data'), 'serve', '--http', `127.0.0.1:${port}`], { cwd: dir, stdio: 'ignore' });
const url = `http://127.0.0.1:${port}`;
for (;;) { try { if ((await fetch(`${url}/api/health`)).ok) break; } catch { /* starting */ } await new Promise((r) => setTimeout(r, 50)); }

try {
  const su = new Tidewell(url, { authStore: new AuthStore() });
  await su.collection('_superusers').authWithPassword(email, password);
  await su.send('/api/collections', { method: 'POST', body: { name: 'notes', type: 'base', listRule: '', viewRule: '', fields: [{ name: 'title', type: 'text' }, { name: 'body', type: 'text' }] } });
  const rec = await su.collection('notes').create({ title: 'hello', body: 'x'.repeat(300) });

  const tw = new Tidewell(url, { authStore: new AuthStore() });
  const target = tw.buildURL(`/api/collections/notes/records/${rec.id}`);
  const sides = {
    sdk: () => tw.collection('notes').getOne(rec.id),
    fetch: async () => { const r = await fetch(target); if (!r.ok) throw new Error(String(r.status)); return JSON.parse(await r.text()); },
  };
  const runSide = async (fn) => {
    let next = 0;
    const t0 = process.hrtime.bigint();
    await Promise.all(Array.from({ length: inFlight }, async () => { while (next++ < calls) await fn(); }));
    return Number(process.hrtime.bigint() - t0) / 1e6 / calls; // ms per call
  };
  for (const fn of Object.values(sides)) await runSide(fn); // warm-up
  const best = { sdk: Infinity, fetch: Infinity };
  for (let i = 1; i <= rounds; i++) {
    for (const [name, fn] of (i % 2 ? Object.entries(sides) : Object.entries(sides).reverse())) {
      const ms = await runSide(fn);
      best[name] = Math.min(best[name], ms);
      console.log(`round ${i} ${name.padEnd(5)} ${(1000 / ms).toFixed(0)} calls/s`);
    }
  }
  const size = statSync(join(dir, tgz)).size;
  console.log(`\nbest of ${rounds} (${calls} calls per round, ${inFlight} in flight):`);
  console.log(`getOne through tidewell ${(1000 / best.sdk).toFixed(0)} calls/s, bare fetch ${(1000 / best.fetch).toFixed(0)} calls/s`);
  console.log(`cost ratio (time per call, tidewell / fetch): ${(best.sdk / best.fetch).toFixed(3)}x  (target <= 1.1x)`);
  console.log(`packed package ${tgz}: ${size} bytes gzipped (target < 15360)`);
} finally {
  server.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
