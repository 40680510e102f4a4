// Backups on the real binary: archives made while the server serves
// (checked with `unzip -t` and sqlite3's integrity check), their entries
// and exclusions, the backups API with its bad inputs, restore's answers,
// and backups kept in S3 (s3rver behind the signature-checking front).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';

import { startS3 } from '../files/s3/front.mjs';
import { startBackend, removeFolders, sql, sleep, tempFolder, mintToken } from './lib.mjs';

const S3 = { accessKey: 'kf-backup-key', secret: 'kf-backup-secret', region: 'eu-test-1', bucket: 'kf-backups' };

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}${r.stdout}`);
  return r.stdout;
}

// Downloads a backup, tests it with unzip and checks both databases.
async function verifyArchive(b, key) {
  const fileToken = (await b.ok('POST', '/api/files/token')).json.token;
  const r = await b.call('GET', `/api/backups/${key}?token=${fileToken}`, { token: null });
  assert.equal(r.status, 200, r.buf.toString());
  const dir = tempFolder('verify');
  const zip = join(dir, key);
  writeFileSync(zip, r.buf);
  sh('unzip', ['-t', '-q', zip]);
  const names = sh('unzip', ['-Z1', zip]).trim().split('\n');
  sh('unzip', ['-q', zip, '-d', join(dir, 'out')]);
  for (const db of ['data.db', 'auxiliary.db']) {
    assert.equal(sh('sqlite3', [join(dir, 'out', db), 'PRAGMA integrity_check']).trim(), 'ok');
  }
  return { names, dir: join(dir, 'out') };
}

function zipOf(files, { symlink } = {}) {
  const dir = tempFolder('zip');
  const src = join(dir, 'src');
  mkdirSync(src);
  for (const [name, content] of files) writeFileSync(join(src, name), content);
  if (symlink) spawnSync('ln', ['-s', '/etc/passwd', join(src, symlink)]);
  const out = join(dir, 'x.zip');
  sh('zip', ['-q', '-y', out, ...readdirSync(src)], { cwd: src });
  return { path: out, bytes: readFileSync(out) };
}

async function upload(b, name, bytes) {
  const f = new FormData();
  f.append('file', new Blob([bytes]), name);
  return b.call('POST', '/api/backups/upload', { form: f });
}

describe('local backups', () => {
  let b;
  before(async () => {
    b = await startBackend({ tag: 'backups' });
    await b.collection({
      name: 'items', type: 'base', listRule: '', viewRule: '', createRule: '',
      fields: [{ name: 'title', type: 'text' }, { name: 'doc', type: 'file', maxSelect: 1 }],
    });
    for (let i = 0; i < 50; i++) await b.ok('POST', '/api/collections/items/records', { json: { title: `item ${i}` } });
    mkdirSync(join(b.data, '.notify'), { recursive: true });
    writeFileSync(join(b.data, '.notify', 'marker'), 'x');
    mkdirSync(join(b.data, 'backups'), { recursive: true });
    writeFileSync(join(b.data, 'backups', 'old.zip'), 'not really');
  });
  after(async () => {
    await b?.stop();
  });

  test('a backup made under load holds consistent databases and the files, without the live or excluded ones', async () => {
    const f = new FormData();
    f.append('title', 'with file');
    f.append('doc', new Blob(['file content']), 'doc.txt');
    const withFile = await b.ok('POST', '/api/collections/items/records', { form: f });
    let load = true;
    let writes = 0;
    const writer = (async () => {
      while (load) {
        await b.call('POST', '/api/collections/items/records', { json: { title: `load ${writes++}` } });
        await b.call('GET', '/api/collections/items/records?perPage=5', { token: null });
      }
    })();
    await sleep(100);
    const r = await b.call('POST', '/api/backups', { json: { name: 'under_load.zip' } });
    load = false;
    await writer;
    assert.equal(r.status, 204, r.buf.toString());
    assert.ok(writes > 0);

    const list = (await b.ok('GET', '/api/backups')).json;
    const item = list.find((x) => x.key === 'under_load.zip');
    assert.ok(item && item.size > 0 && /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z$/.test(item.modified), JSON.stringify(list));

    const { names, dir } = await verifyArchive(b, 'under_load.zip');
    assert.deepEqual(names.slice(0, 2), ['data.db', 'auxiliary.db']);
    assert.ok(names.includes(`storage/${b.itemsId ?? withFile.json.collectionId}/${withFile.json.id}/${withFile.json.doc}`), names.join('\n'));
    for (const n of names) {
      assert.ok(!/^(backups|\.notify|\.tw_temp_to_delete)\//.test(n), n);
      assert.ok(!/^(data|auxiliary)\.db-(wal|shm)$/.test(n), n);
      assert.ok(!n.endsWith('/'), n);
    }
    const count = sql(join(dir, 'data.db'), 'SELECT count(*) AS n FROM items')[0].n;
    assert.ok(count >= 51, String(count));
    assert.equal(existsSync(join(b.data, '.tw_temp_to_delete')) ? readdirSync(join(b.data, '.tw_temp_to_delete')).length : 0, 0);
  });

  test('a backup without a name gets an automatic one', async () => {
    assert.equal((await b.call('POST', '/api/backups', { json: {} })).status, 204);
    const keys = (await b.ok('GET', '/api/backups')).json.map((x) => x.key);
    assert.ok(keys.some((k) => /^tw_backup_vuro_\d{14}\.zip$/.test(k)), keys.join());
  });

  test('bad names, uploads and tokens get their answers', async () => {
    for (const name of ['Upper.zip', 'no_ext', 'a/b.zip', '../x.zip', 'x.tar', 'under_load.zip']) {
      const r = await b.call('POST', '/api/backups', { json: { name } });
      assert.equal(r.status, 400, name);
      assert.equal(r.json.message, 'An error occurred while validating the submitted data.');
      assert.ok(r.json.data.name.code, name);
    }
    assert.equal((await b.call('POST', '/api/backups', { json: { name: 'under_load.zip' } })).json.data.name.code, 'validation_backup_name_exists');

    let r = await upload(b, 'text.zip', 'plain text, not a zip');
    assert.equal(r.status, 400);
    assert.equal(r.json.message, 'An error occurred while validating the submitted data.');
    const good = zipOf([['data.db', 'x']]);
    r = await upload(b, 'under_load.zip', good.bytes);
    assert.equal(r.json.data.file.code, 'validation_backup_name_exists');
    r = await upload(b, '..evil.zip', good.bytes);
    assert.equal(r.status, 400);
    r = await upload(b, 'uploaded.zip', good.bytes);
    assert.equal(r.status, 204, r.buf.toString());
    assert.ok((await b.ok('GET', '/api/backups')).json.some((x) => x.key === 'uploaded.zip'));

    const userFile = mintToken(b.db, 'users', b.userId, { type: 'file' });
    r = await b.call('GET', `/api/backups/uploaded.zip?token=${userFile}`, { token: null });
    assert.equal(r.status, 403);
    assert.equal(r.json.message, 'Insufficient permissions to access the resource.');
    assert.equal((await b.call('GET', '/api/backups/uploaded.zip', { token: null })).status, 403);
    assert.equal((await b.call('GET', `/api/backups/uploaded.zip?token=${b.suToken}`, { token: null })).status, 403);

    r = await b.call('DELETE', '/api/backups/nothere.zip');
    assert.equal(r.status, 400);
    assert.match(r.json.message, /^Invalid or already deleted backup file\. Raw error: \n/);
    r = await b.call('POST', '/api/backups/nothere.zip/restore');
    assert.equal(r.status, 400);
    assert.equal(r.json.message, 'Missing or invalid backup file.');
    for (const [method, path] of [['GET', '/api/backups'], ['POST', '/api/backups'], ['DELETE', '/api/backups/uploaded.zip']]) {
      assert.equal((await b.call(method, path, { token: b.userToken })).status, 403, path);
    }
    assert.equal((await b.call('DELETE', '/api/backups/uploaded.zip')).status, 204);
  });

  test('a second backup while one runs, and deleting the running one, are refused', async () => {
    // Enough data to keep the first backup busy for a while.
    const big = tempFolder('big');
    spawnSync('head', ['-c', String(64 << 20), '/dev/urandom'], { stdio: ['ignore', 'pipe', 'ignore'] });
    mkdirSync(join(b.data, 'extra'), { recursive: true });
    sh('sh', ['-c', `head -c ${96 << 20} /dev/urandom > ${join(b.data, 'extra', 'blob.bin')}`]);
    const first = b.call('POST', '/api/backups', { json: { name: 'slow_one.zip' } });
    let second;
    let del;
    // The probe's name is invalid, so it can never start a backup itself:
    // the busy check answers first while the first backup runs.
    for (let i = 0; i < 500; i++) {
      second = await b.call('POST', '/api/backups', { json: { name: 'Not Valid' } });
      if (second.json?.message?.startsWith('Try again later')) {
        del = await b.call('DELETE', '/api/backups/slow_one.zip');
        break;
      }
      await sleep(10);
    }
    assert.equal(second.status, 400);
    assert.equal(second.json.message, 'Try again later - another backup/restore process has already been started.');
    assert.equal(del.status, 400);
    assert.equal(del.json.message, 'The backup is currently being used and cannot be deleted.');
    const restore = await b.call('POST', '/api/backups/under_load.zip/restore');
    assert.equal(restore.status, 400);
    assert.equal(restore.json.message, 'Try again later - another backup/restore process has already been started.');
    assert.equal((await first).status, 204);
    const { names } = await verifyArchive(b, 'slow_one.zip');
    assert.ok(names.includes('extra/blob.bin'));
    sh('rm', ['-f', join(b.data, 'extra', 'blob.bin')]);
    void big;
  });

  test('restore answers at once and logs why it did not replace the data; escaping archives are refused', async () => {
    const logs = async (filter) => (await b.ok('GET', '/api/logs?filter=' + encodeURIComponent(filter))).json.items;
    assert.equal((await b.call('POST', '/api/backups/under_load.zip/restore')).status, 204);
    const evil = [
      ['dotdot.zip', () => {
        const dir = tempFolder('evil');
        mkdirSync(join(dir, 'a'));
        writeFileSync(join(dir, 'x.txt'), 'x');
        sh('zip', ['-q', join(dir, 'e.zip'), '../x.txt'], { cwd: join(dir, 'a') });
        return readFileSync(join(dir, 'e.zip'));
      }],
      ['link.zip', () => zipOf([['data.db', 'x']], { symlink: 'passwd' }).bytes],
    ];
    for (const [name, make] of evil) {
      assert.equal((await upload(b, name, make())).status, 204, name);
    }
    let found = [];
    for (let i = 0; i < 100 && found.length < 1; i++) {
      await sleep(200);
      found = await logs("message = 'Failed to restore backup' && data.key = 'under_load.zip'");
    }
    assert.match(found[0].data.error, /restore is not supported while the app is serving/);
    for (const [name] of evil) {
      assert.equal((await b.call('POST', `/api/backups/${name}/restore`)).status, 204);
      let items = [];
      for (let i = 0; i < 100 && items.length < 1; i++) {
        await sleep(200);
        items = await logs(`message = 'Failed to restore backup' && data.key = '${name}'`);
      }
      assert.match(items[0].data.error, /invalid backup archive: (invalid archive entry name|archive entry "passwd" is a symbolic link)/, name);
    }
    assert.ok(!existsSync(join(b.data, '..', 'x.txt')));
  });
});

describe('backups in S3', () => {
  let b;
  let s3;
  let s3dir;
  before(async () => {
    s3dir = tempFolder('s3rver');
    s3 = await startS3({ dir: s3dir, ...S3, buckets: [S3.bucket] });
    b = await startBackend({ tag: 'backups-s3' });
    await b.ok('PATCH', '/api/settings', {
      json: { backups: { s3: { ...S3, enabled: true, endpoint: `http://127.0.0.1:${s3.port}`, forcePathStyle: true } } },
    });
  });
  after(async () => {
    await b?.stop();
    await s3?.stop();
  });

  test('create, list, download and delete go to the bucket', async () => {
    assert.equal((await b.call('POST', '/api/settings/test/s3', { json: { filesystem: 'backups' } })).status, 204);
    assert.equal((await b.call('POST', '/api/backups', { json: { name: 'in_s3.zip' } })).status, 204);
    assert.ok(!existsSync(join(b.data, 'backups', 'in_s3.zip')));
    const list = (await b.ok('GET', '/api/backups')).json;
    assert.deepEqual(list.map((x) => x.key), ['in_s3.zip']);
    const { names } = await verifyArchive(b, 'in_s3.zip');
    assert.deepEqual(names.slice(0, 2), ['data.db', 'auxiliary.db']);
    assert.equal((await b.call('DELETE', '/api/backups/in_s3.zip')).status, 204);
    assert.deepEqual((await b.ok('GET', '/api/backups')).json, []);
  });
});

after(() => removeFolders());
