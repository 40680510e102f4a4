// Files on the real binary: uploads with records, replacing and removing
// files, downloads, thumbnails, protected files and file tokens, and bad
// input; the same cases run with the local storage folder and with an S3
// bucket (s3rver behind a front that checks every request's signature).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';

import { freePort, mintToken, runOk, sleep, sql, tempFolders } from '../common.mjs';
import { startS3 } from './s3/front.mjs';

const BIN = process.env.KELPFORD_BIN;
const IMAGES_BIN = process.env.KF_TEST_IMAGES_BIN;
const S3 = { accessKey: 'kf-test-key', secret: 'kf-test-secret', region: 'eu-test-1', bucket: 'kf-files' };
// Sources above this many pixels are not made into thumbnails.
const MAX_PIXELS = 1000000;

const { tempFolder, removeFolders } = tempFolders('kf-files');
const run = (args, cwd) => runOk(BIN, args, cwd);

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

function imageInfo(bytes) {
  const dir = tempFolder('img');
  const p = join(dir, 'x');
  spawnSync('sh', ['-c', `cat > ${p}`], { input: bytes });
  const r = spawnSync(IMAGES_BIN, ['info', p], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const [size, loader] = r.stdout.trim().split(' ');
  return { size, loader };
}

// Every file under `dir` (relative paths).
function walk(dir, base = dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p, base) : [p.slice(base.length + 1)];
  });
}

// One backend: a kelpford serve with its storage, a superuser, a user and
// the test collections.
async function startBackend(kind) {
  const folder = tempFolder(kind);
  const data = join(folder, '.kelpford', 'data');
  const db = join(data, 'data.db');
  run(['superuser', 'create', 'su@example.com', '1234567890'], folder);
  let s3;
  let s3dir;
  if (kind === 's3') {
    s3dir = tempFolder('s3rver');
    s3 = await startS3({ dir: s3dir, ...S3, buckets: [S3.bucket] });
    setS3(db, { endpoint: `http://127.0.0.1:${s3.port}` });
  }
  const port = await freePort();
  const child = spawn(BIN, ['serve', '--http', `127.0.0.1:${port}`], {
    cwd: folder,
    env: { ...process.env, TW_THUMBS_MAX_SOURCE_PIXELS: String(MAX_PIXELS) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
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
  const [su] = sql(db, `SELECT id FROM _superusers`);
  const suToken = mintToken(db, '_superusers', su.id);
  const b = { kind, folder, data, db, url, child, s3, suToken, storage: join(data, 'storage') };
  b.call = async (method, path, { token = suToken, json, form } = {}) => {
    const headers = {};
    if (token) headers.Authorization = token;
    let body;
    if (json) {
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
  const coll = async (def) => {
    const r = await b.call('POST', '/api/collections', { json: def });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    return r.json;
  };
  b.docs = await coll({
    name: 'docs', type: 'base', listRule: '', viewRule: '', createRule: '', updateRule: '',
    fields: [
      { name: 'title', type: 'text' },
      { name: 'files', type: 'file', maxSelect: 5, maxSize: 1 << 20, thumbs: ['20x0', '0x30', '10x10t', '10x10b', '10x10f'] },
      { name: 'cover', type: 'file', maxSelect: 1, mimeTypes: ['image/png', 'image/jpeg'] },
      { name: 'big', type: 'file', maxSelect: 1, maxSize: 20 << 20 },
    ],
  });
  b.secret = await coll({
    name: 'secret', type: 'base', listRule: null, viewRule: "@request.auth.id != ''", createRule: null,
    fields: [{ name: 'doc', type: 'file', maxSelect: 1, protected: true }],
  });
  const user = await b.call('POST', '/api/collections/users/records', {
    json: { email: 'u@example.com', password: '1234567890', passwordConfirm: '1234567890' },
  });
  assert.equal(user.status, 200, JSON.stringify(user.json));
  b.userToken = mintToken(db, 'users', user.json.id);
  b.stop = async () => {
    const done = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await done;
    if (s3) await s3.stop();
  };
  // The stored objects under a record (thumbnails included).
  b.stored = (collectionId, recordId) => {
    if (kind === 'local') return walk(join(b.storage, collectionId, recordId)).filter((f) => !f.endsWith('.attrs'));
    const dir = join(s3dir, S3.bucket, collectionId, recordId);
    return walk(dir).filter((f) => f.endsWith('._S3rver_object')).map((f) => f.replace(/\._S3rver_object$/, ''));
  };
  return b;
}

function setS3(db, over) {
  const s3 = { enabled: true, bucket: S3.bucket, region: S3.region, endpoint: '', accessKey: S3.accessKey, secret: S3.secret, forcePathStyle: true, ...over };
  const [row] = sql(db, `SELECT value FROM _params WHERE id = 'settings'`);
  const v = JSON.parse(row.value);
  v.s3 = s3;
  const text = JSON.stringify(v).replaceAll("'", "''");
  sql(db, `UPDATE _params SET value = '${text}' WHERE id = 'settings'`);
}

let images;
before(() => {
  const dir = tempFolder('images');
  const r = spawnSync(IMAGES_BIN, ['make', dir], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  images = Object.fromEntries(readdirSync(dir).map((n) => [n, readFileSync(join(dir, n))]));
});
after(removeFolders);

function form(fields, files) {
  const f = new FormData();
  for (const [k, v] of fields) f.append(k, v);
  for (const [k, name, bytes, type] of files) f.append(k, new Blob([bytes], { type: type ?? 'application/octet-stream' }), name);
  return f;
}

for (const kind of ['local', 's3']) {
  describe(`files with the ${kind} storage`, () => {
    let b;
    before(async () => {
      b = await startBackend(kind);
    });
    after(async () => b && (await b.stop()));

    test('uploads are stored under clean names and served back whole', async () => {
      const r = await b.call('POST', '/api/collections/docs/records', {
        form: form([['title', 'one']], [
          ['files', 'My Photo!.PNG', images['image.png'], 'image/png'],
          ['files', 'a.txt', 'hello text'],
          ['files', 'drawing.svg', '<svg xmlns="http://www.w3.org/2000/svg"/>'],
          ['cover', 'photo.jpg', images['photo.jpg'], 'image/jpeg'],
        ]),
      });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const [png, txt, svg] = r.json.files;
      assert.match(png, /^my_photo_[a-z0-9]{10}\.PNG$/);
      assert.match(txt, /^a[a-z0-9]{10}_[a-z0-9]{10}\.txt$/);
      assert.match(r.json.cover, /^photo_[a-z0-9]{10}\.jpg$/);
      const base = `/api/files/docs/${r.json.id}`;

      const cases = [
        // name, query, content type, disposition
        [png, '', 'image/png', 'inline'],
        [png, '?download=1', 'image/png', 'attachment'],
        [txt, '', 'text/plain; charset=us-ascii', 'attachment'],
        [svg, '', 'image/svg+xml', 'attachment'],
      ];
      for (const [name, query, type, disposition] of cases) {
        const d = await b.call('GET', `${base}/${name}${query}`, { token: null });
        assert.equal(d.status, 200, name);
        assert.equal(d.headers.get('content-type'), type, name);
        assert.equal(d.headers.get('content-disposition'), `${disposition}; filename="${name}"`);
        assert.equal(d.headers.get('content-security-policy'), "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
        assert.equal(d.headers.get('cache-control'), 'max-age=2592000, stale-while-revalidate=86400');
      }
      assert.deepEqual((await b.call('GET', `${base}/${png}`)).buf, images['image.png']);
      const range = await fetch(`${b.url}${base}/${txt}`, { headers: { Range: 'bytes=6-' } });
      assert.equal(range.status, 206);
      assert.equal(await range.text(), 'text');
      assert.equal((await b.call('GET', `${base}/nothere.png`)).status, 404);
    });

    test('replacing and removing files deletes the old ones with their thumbnails', async () => {
      const r = await b.call('POST', '/api/collections/docs/records', {
        form: form([], [['files', 'x.png', images['image.png']], ['files', 'y.png', images['image.png']], ['cover', 'c.png', images['image.png']]]),
      });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const { id } = r.json;
      const [x, y] = r.json.files;
      const oldCover = r.json.cover;
      assert.equal((await b.call('GET', `/api/files/docs/${id}/${oldCover}?thumb=100x100`)).status, 200);
      assert.ok(b.stored(b.docs.id, id).includes(`thumbs_${oldCover}/100x100_${oldCover}`));

      const up = await b.call('PATCH', `/api/collections/docs/records/${id}`, {
        form: form([['files-', x]], [['files+', 'z.png', images['image.png']], ['cover', 'new.png', images['image.png']]]),
      });
      assert.equal(up.status, 200, JSON.stringify(up.json));
      assert.equal(up.json.files.length, 2);
      assert.equal(up.json.files[0], y);
      assert.match(up.json.files[1], /^z[a-z0-9]{10}_[a-z0-9]{10}\.png$/);
      assert.notEqual(up.json.cover, oldCover);
      const stored = b.stored(b.docs.id, id).sort();
      assert.deepEqual(stored, [up.json.cover, ...up.json.files].sort());

      // Keeping a listed name and adding an upload under the plain key.
      const keep = await b.call('PATCH', `/api/collections/docs/records/${id}`, {
        form: form([['files', y]], [['files', 'w.png', images['image.png']]]),
      });
      assert.equal(keep.status, 200, JSON.stringify(keep.json));
      assert.equal(keep.json.files[0], y);
      assert.equal(keep.json.files.length, 2);
      // Removing a name the record does not have changes nothing.
      const missing = await b.call('PATCH', `/api/collections/docs/records/${id}`, { json: { 'files-': ['nope.png'] } });
      assert.equal(missing.status, 200);
      assert.deepEqual(missing.json.files, keep.json.files);

      assert.equal((await b.call('DELETE', `/api/collections/docs/records/${id}`)).status, 204);
      assert.deepEqual(b.stored(b.docs.id, id), []);
    });

    test('a file larger than one upload part and one read window arrives whole', async () => {
      // 13 MiB: two 6 MiB parts and a rest on S3, two 8 MiB read windows.
      const big = randomBytes(13 << 20);
      const r = await b.call('POST', '/api/collections/docs/records', { form: form([], [['big', 'big.bin', big]]) });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const path = `/api/files/docs/${r.json.id}/${r.json.big}`;
      const d = await b.call('GET', path);
      assert.equal(d.status, 200);
      assert.equal(sha256(d.buf), sha256(big));
      const from = (8 << 20) - 10;
      const part = await fetch(b.url + path, { headers: { Range: `bytes=${from}-${from + 19}` } });
      assert.equal(part.status, 206);
      assert.equal(part.headers.get('content-range'), `bytes ${from}-${from + 19}/${big.length}`);
      assert.deepEqual(Buffer.from(await part.arrayBuffer()), big.subarray(from, from + 20));
    });

    test('thumbnails in every size form, made once, the original served when none can be made', async () => {
      const r = await b.call('POST', '/api/collections/docs/records', {
        form: form([], [
          ['files', 'p.png', images['image.png']],
          ['files', 'photo.jpg', images['photo.jpg']],
          ['files', 'anim.gif', images['anim.gif']],
          ['files', 'i.webp', images['image.webp']],
          ['files', 'broken.png', images['corrupt.png']],
        ]),
      });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const [png, jpg, gif, webp, broken] = r.json.files;
      const base = `/api/files/docs/${r.json.id}`;
      const cases = [
        // file, thumb, size, loader of the answer
        [png, '100x100', '100x100', 'pngload'],
        [png, '20x0', '20x13', 'pngload'],
        [png, '0x30', '45x30', 'pngload'],
        [png, '10x10t', '10x10', 'pngload'],
        [png, '10x10b', '10x10', 'pngload'],
        [png, '10x10f', '10x7', 'pngload'],
        [jpg, '20x0', '20x30', 'jpegload'], // EXIF orientation 6: shown as 40x60
        [gif, '20x0', '20x13', 'gifload'],
        [webp, '20x0', '20x13', 'pngload'],
        [png, '7x7', '30x20', 'pngload'], // not configured: the original
        [broken, '100x100', null, null], // not decodable: the original
      ];
      for (const [file, thumb, size, loader] of cases) {
        const d = await b.call('GET', `${base}/${file}?thumb=${thumb}`, { token: null });
        assert.equal(d.status, 200, `${file} ${thumb}`);
        if (size === null) {
          assert.deepEqual(d.buf, images['corrupt.png']);
          continue;
        }
        assert.deepEqual(imageInfo(d.buf), { size, loader }, `${file} ${thumb}`);
      }
      // The 100x100 thumbnail was stored once; broken had none stored.
      const stored = b.stored(b.docs.id, r.json.id);
      assert.ok(stored.includes(`thumbs_${png}/100x100_${png}`));
      assert.ok(!stored.some((f) => f.startsWith(`thumbs_${broken}/`)));

      // Concurrent first requests of one thumbnail make it once.
      if (b.s3) {
        const key = `thumbs_${jpg}/10x10t_${jpg}`;
        const before = b.s3.log.filter((l) => l.method === 'PUT' && l.url.includes(encodeURIComponent(key).replaceAll('%2F', '/'))).length;
        const all = await Promise.all(Array.from({ length: 8 }, () => b.call('GET', `${base}/${jpg}?thumb=10x10t`, { token: null })));
        for (const d of all) assert.deepEqual(imageInfo(d.buf).size, '10x10');
        const puts = b.s3.log.filter((l) => l.method === 'PUT' && l.url.includes(encodeURIComponent(key).replaceAll('%2F', '/'))).length;
        assert.equal(puts - before, 1);
      }
    });

    test('an image over the pixel limit is served whole', async () => {
      const r = await b.call('POST', '/api/collections/docs/records', { form: form([], [['files', 'big.png', images['big.png']]]) });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const d = await b.call('GET', `/api/files/docs/${r.json.id}/${r.json.files[0]}?thumb=100x100`);
      assert.equal(d.status, 200);
      assert.equal(imageInfo(d.buf).size, '1200x1000');
    });

    test('protected files need a file token of a record the view rule admits', async () => {
      const r = await b.call('POST', '/api/collections/secret/records', { form: form([], [['doc', 'secret.txt', 'top secret']]) });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const path = `/api/files/secret/${r.json.id}/${r.json.doc}`;
      const t = await b.call('POST', '/api/files/token', { token: b.userToken });
      assert.equal(t.status, 200);
      const [user] = sql(b.db, `SELECT id FROM users`);
      const cases = [
        ['no token', '', 404],
        ['not a token', '?token=abc', 404],
        ['an auth token instead of a file token', `?token=${b.userToken}`, 404],
        ['an expired file token', `?token=${mintToken(b.db, 'users', user.id, { type: 'file', expiresIn: -60 })}`, 404],
        ['the issued file token', `?token=${t.json.token}`, 200],
        ['a superuser file token', `?token=${(await b.call('POST', '/api/files/token')).json.token}`, 200],
      ];
      for (const [name, query, status] of cases) {
        const d = await b.call('GET', path + query, { token: null });
        assert.equal(d.status, status, name);
        if (status === 200) assert.equal(d.buf.toString(), 'top secret');
      }
      const guest = await b.call('POST', '/api/files/token', { token: null });
      assert.equal(guest.status, 401);
    });

    test('bad uploads write no record and leave no file', async () => {
      const countBefore = sql(b.db, 'SELECT count(*) AS n FROM docs')[0].n;
      const big = Buffer.alloc((1 << 20) + 1, 'a');
      const cases = [
        ['over maxSize', form([], [['files', 'big.bin', big]]), 'files', 'validation_file_size_limit'],
        ['a type the field does not take', form([], [['cover', 'c.png', 'plain text']]), 'cover', 'validation_invalid_mime_type'],
        ['too many files', form([], Array.from({ length: 6 }, (_, i) => ['files', `f${i}.txt`, 'x'])), 'files', 'validation_too_many_files'],
        ['a name the record never had', form([['files', 'other.png']], []), 'files', 'validation_invalid_file'],
      ];
      for (const [name, body, field, code] of cases) {
        const r = await b.call('POST', '/api/collections/docs/records', { form: body });
        assert.equal(r.status, 400, name);
        assert.equal(r.json.message, 'Failed to create record.', name);
        assert.equal(r.json.data[field]?.code, code, `${name}: ${JSON.stringify(r.json)}`);
      }
      assert.equal(sql(b.db, 'SELECT count(*) AS n FROM docs')[0].n, countBefore);

      // Names that try to leave the record's folder are cleaned.
      const tricky = ['../../escape.txt', 'back\\slash.txt', '...', 'nul\u0000.txt', 'naïve résumé.txt'];
      const r = await b.call('POST', '/api/collections/docs/records', { form: form([], tricky.map((n) => ['files', n, 'x'])) });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      for (const n of r.json.files) assert.match(n, /^[a-z0-9_]+(\.[A-Za-z0-9_.*+=#-]+)?$/);
      assert.deepEqual(b.stored(b.docs.id, r.json.id).sort(), [...r.json.files].sort());
    });

    test('a body over the collection limit is refused with 413', async () => {
      // The declared length alone is enough: the answer comes before the body.
      const size = 33554432 + 5 * (1 << 20) + (5 << 20) + (20 << 20) + 1;
      const status = await new Promise((resolve, reject) => {
        const sock = connect(Number(new URL(b.url).port), '127.0.0.1', () => {
          sock.write(`POST /api/collections/docs/records HTTP/1.1\r\nHost: x\r\nAuthorization: ${b.suToken}\r\n` +
            `Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: ${size}\r\n\r\n`);
        });
        let got = '';
        sock.on('data', (d) => {
          got += d;
          const m = /^HTTP\/1\.1 (\d+)/.exec(got);
          if (m) {
            sock.destroy();
            resolve(Number(m[1]));
          }
        });
        sock.on('error', reject);
      });
      assert.equal(status, 413);
    });
  });
}

describe('S3 failures', () => {
  const cases = [
    // name, settings override, expectation
    ['a wrong secret (refused by the signature check)', { secret: 'not-the-secret' }],
    ['a missing bucket', { bucket: 'no-such-bucket' }],
    ['an endpoint nobody answers', { endpoint: 'http://127.0.0.1:1' }],
  ];
  for (const [name, over] of cases) {
    test(`${name}: the upload fails and no record is written`, async () => {
      const folder = tempFolder('s3fail');
      const db = join(folder, '.kelpford', 'data', 'data.db');
      run(['superuser', 'create', 'su@example.com', '1234567890'], folder);
      const s3dir = tempFolder('s3rver');
      const s3 = await startS3({ dir: s3dir, ...S3, buckets: [S3.bucket] });
      s3.dir = s3dir;
      try {
        setS3(db, { endpoint: `http://127.0.0.1:${s3.port}`, ...over });
        const port = await freePort();
        const child = spawn(BIN, ['serve', '--http', `127.0.0.1:${port}`], { cwd: folder, stdio: 'ignore' });
        try {
          const url = `http://127.0.0.1:${port}`;
          for (let i = 0; ; i++) {
            try {
              if ((await fetch(`${url}/api/health`)).status === 200) break;
            } catch {}
            assert.ok(i < 300);
            await sleep(100);
          }
          const [su] = sql(db, 'SELECT id FROM _superusers');
          const token = mintToken(db, '_superusers', su.id);
          const headers = { Authorization: token, 'Content-Type': 'application/json' };
          const c = await fetch(`${url}/api/collections`, {
            method: 'POST', headers,
            body: JSON.stringify({ name: 'docs', type: 'base', fields: [{ name: 'f', type: 'file', maxSelect: 1 }] }),
          });
          assert.equal(c.status, 200);
          const r = await fetch(`${url}/api/collections/docs/records`, {
            method: 'POST', headers: { Authorization: token }, body: form([], [['f', 'a.txt', 'hello']]),
          });
          assert.equal(r.status, 400);
          assert.equal((await r.json()).message, 'Failed to create record.');
          assert.equal(sql(db, 'SELECT count(*) AS n FROM docs')[0].n, 0);
          assert.deepEqual(walk(s3.dir).filter((f) => f.endsWith('._S3rver_object')), []);
        } finally {
          const done = new Promise((r) => child.once('exit', r));
          child.kill('SIGTERM');
          await done;
        }
      } finally {
        await s3.stop();
      }
    });
  }
});
