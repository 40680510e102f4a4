// The administration API on the real binary: settings (masked read,
// update, validation, S3 and mail tests, Apple client secret), the OAuth2
// providers list, request logs, scheduled jobs and raw SQL, each for
// superusers only.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync, createVerify } from 'node:crypto';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { startS3 } from '../files/s3/front.mjs';
import { startBackend, removeFolders, sql, sleep, tempFolder, freePort } from './lib.mjs';

const S3 = { accessKey: 'kf-admin-key', secret: 'kf-admin-s3-secret-value', region: 'eu-test-1', bucket: 'kf-admin' };

// A minimal SMTP server that accepts every message and keeps it.
async function startSmtp() {
  const messages = [];
  const server = createServer((sock) => {
    let buf = '';
    let inData = false;
    let current = { rcpt: [], data: '' };
    sock.write('220 test ESMTP\r\n');
    sock.on('data', (d) => {
      buf += d.toString('latin1');
      let i;
      while ((i = buf.indexOf('\r\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 2);
        if (inData) {
          if (line === '.') {
            inData = false;
            messages.push(current);
            current = { rcpt: [], data: '' };
            sock.write('250 OK\r\n');
          } else {
            current.data += line + '\n';
          }
          continue;
        }
        const cmd = line.slice(0, 4).toUpperCase();
        if (cmd === 'EHLO' || cmd === 'HELO') sock.write('250 test\r\n');
        else if (cmd === 'RCPT') (current.rcpt.push(line), sock.write('250 OK\r\n'));
        else if (cmd === 'DATA') (inData = true, sock.write('354 go\r\n'));
        else if (cmd === 'QUIT') (sock.write('221 bye\r\n'), sock.end());
        else sock.write('250 OK\r\n');
      }
    });
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { port, messages, stop: () => new Promise((r) => server.close(r)) };
}

let b;
let s3;
let smtp;
before(async () => {
  s3 = await startS3({ dir: tempFolder('s3rver'), ...S3, buckets: [S3.bucket] });
  smtp = await startSmtp();
  b = await startBackend({ tag: 'admin' });
  await b.collection({ name: 'posts', type: 'base', fields: [{ name: 'title', type: 'text' }] });
});
after(async () => {
  await b?.stop();
  await s3?.stop();
  await smtp?.stop();
  removeFolders();
});

describe('access', () => {
  test('every administration route wants a superuser', async () => {
    const routes = [
      ['GET', '/api/settings'], ['PATCH', '/api/settings'], ['POST', '/api/settings/test/s3'],
      ['POST', '/api/settings/test/email'], ['POST', '/api/settings/apple/generate-client-secret'],
      ['GET', '/api/collections/meta/oauth2-providers'], ['GET', '/api/logs'], ['DELETE', '/api/logs'],
      ['GET', '/api/logs/stats'], ['GET', '/api/logs/abc'], ['GET', '/api/crons'], ['POST', '/api/crons/x'],
      ['POST', '/api/sql'],
    ];
    for (const [method, path] of routes) {
      const json = method === 'GET' ? undefined : {};
      assert.equal((await b.call(method, path, { token: null, json })).status, 401, `${method} ${path} as guest`);
      assert.equal((await b.call(method, path, { token: b.userToken, json })).status, 403, `${method} ${path} as user`);
    }
  });
});

describe('settings', () => {
  const stored = () => JSON.parse(sql(b.db, `SELECT value FROM _params WHERE id = 'settings'`)[0].value);

  test('secrets are kept on update and never answered', async () => {
    let r = await b.ok('PATCH', '/api/settings', {
      json: {
        smtp: { enabled: true, host: '127.0.0.1', port: smtp.port, username: 'mailer', password: 'smtp-secret-pass' },
        s3: { ...S3, enabled: false, endpoint: `http://127.0.0.1:${s3.port}`, forcePathStyle: true },
        backups: { s3: { ...S3, enabled: false, endpoint: `http://127.0.0.1:${s3.port}`, forcePathStyle: true } },
      },
    });
    for (const text of [r.buf.toString(), (await b.ok('GET', '/api/settings')).buf.toString()]) {
      for (const secret of ['smtp-secret-pass', S3.secret]) assert.ok(!text.includes(secret), text);
    }
    r = await b.ok('PATCH', '/api/settings', { json: { meta: { appName: 'X' } } });
    assert.equal(r.json.meta.appName, 'X');
    assert.equal(r.json.smtp.password, undefined);
    assert.equal(r.json.s3.secret, undefined);
    assert.equal(r.json.backups.s3.secret, undefined);
    assert.equal(r.json.smtp.host, '127.0.0.1');
    const s = stored();
    assert.equal(s.smtp.password, 'smtp-secret-pass');
    assert.equal(s.s3.secret, S3.secret);
    assert.equal(s.backups.s3.secret, S3.secret);
    assert.equal(s.meta.appName, 'X');
  });

  test('settings that do not validate change nothing', async () => {
    const before = stored();
    const cases = [
      [{ meta: { accentColor: 'blue', appName: 'Changed' } }, ['meta', 'accentColor']],
      [{ meta: { appName: '' } }, ['meta', 'appName']],
      [{ backups: { cron: 'not a cron' } }, ['backups', 'cron']],
      [{ rateLimits: { enabled: true, rules: [] } }, ['rateLimits', 'rules']],
      [{ superuserIPs: ['999.1.1.1'] }, ['superuserIPs', '0']],
    ];
    for (const [body, [group, key]] of cases) {
      const r = await b.call('PATCH', '/api/settings', { json: body });
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.equal(r.json.message, 'An error occurred while saving the new settings.');
      assert.ok(r.json.data[group][key]?.code || r.json.data[group]?.code, JSON.stringify(r.json));
    }
    const bad = await b.call('PATCH', '/api/settings', { raw: '{not json', headers: { 'Content-Type': 'application/json' } });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.message, 'An error occurred while loading the submitted data.');
    assert.deepEqual(stored(), before);
    const live = (await b.ok('GET', '/api/settings')).json;
    assert.equal(live.meta.appName, before.meta.appName);
    assert.equal(live.meta.accentColor, before.meta.accentColor);
  });

  test('the S3 test uploads and deletes a file, or says why it cannot', async () => {
    let r = await b.call('POST', '/api/settings/test/s3', { json: { filesystem: 'backups' } });
    assert.equal(r.status, 400);
    assert.equal(r.json.message, 'Failed to test the S3 filesystem. Raw error: \nS3 storage filesystem is not enabled.');
    r = await b.call('POST', '/api/settings/test/s3', { json: { filesystem: 'other' } });
    assert.equal(r.status, 400);
    assert.equal(r.json.message, 'Failed to test the S3 filesystem.');
    assert.equal(r.json.data.filesystem.code, 'validation_in_invalid');

    await b.ok('PATCH', '/api/settings', { json: { s3: { enabled: true } } });
    r = await b.call('POST', '/api/settings/test/s3', { json: { filesystem: 'storage' } });
    assert.equal(r.status, 204, r.buf.toString());
    await b.ok('PATCH', '/api/settings', { json: { s3: { enabled: false, secret: 'wrong-secret' } } });
    await b.ok('PATCH', '/api/settings', { json: { s3: { enabled: true } } });
    r = await b.call('POST', '/api/settings/test/s3', { json: { filesystem: 'storage' } });
    assert.equal(r.status, 400);
    assert.match(r.json.message, /^Failed to test the S3 filesystem\. Raw error: \nfailed to upload a test file: /);
    assert.ok(!r.buf.toString().includes('wrong-secret'));
    await b.ok('PATCH', '/api/settings', { json: { s3: { enabled: false, secret: S3.secret } } });
  });

  test('test mails go out through SMTP; bad forms are refused', async () => {
    const before = smtp.messages.length;
    for (const template of ['verification', 'password-reset', 'email-change', 'otp', 'login-alert']) {
      const r = await b.call('POST', '/api/settings/test/email', { json: { email: 'to@example.com', template } });
      assert.equal(r.status, 204, `${template}: ${r.buf}`);
    }
    assert.equal(smtp.messages.length, before + 5);
    assert.ok(smtp.messages.at(-1).rcpt[0].includes('to@example.com'));

    const cases = [
      [{ email: 'nope', template: 'otp' }, 'email', 'validation_is_email'],
      [{ email: 'a@example.com', template: 'welcome' }, 'template', 'validation_in_invalid'],
      [{ email: 'a@example.com', template: 'otp', collection: 'posts' }, 'collection', 'validation_invalid_auth_collection'],
      [{ template: 'otp' }, 'email', 'validation_required'],
    ];
    for (const [body, key, code] of cases) {
      const r = await b.call('POST', '/api/settings/test/email', { json: body });
      assert.equal(r.status, 400);
      assert.equal(r.json.message, 'Failed to send the test email.');
      assert.equal(r.json.data[key].code, code, JSON.stringify(r.json));
    }
  });

  test('the Apple client secret is an ES256 token under the given key', async () => {
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
    const form = { clientId: 'com.example.app', teamId: 'ABCDE12345', keyId: 'KEY1234567', privateKey: pem, duration: 3600 };
    const r = await b.ok('POST', '/api/settings/apple/generate-client-secret', { json: form });
    const [h, c, s] = r.json.secret.split('.');
    const header = JSON.parse(Buffer.from(h, 'base64url'));
    const claims = JSON.parse(Buffer.from(c, 'base64url'));
    assert.deepEqual(header, { alg: 'ES256', typ: 'JWT', kid: 'KEY1234567' });
    assert.equal(claims.sub, 'com.example.app');
    assert.equal(claims.iss, 'ABCDE12345');
    assert.deepEqual(claims.aud, ['https://appleid.apple.com']);
    assert.equal(claims.exp - claims.iat, 3600);
    const ok = createVerify('SHA256').update(`${h}.${c}`).verify({ key: publicKey, dsaEncoding: 'ieee-p1363' }, Buffer.from(s, 'base64url'));
    assert.ok(ok, 'signature');

    const cases = [
      [{ duration: 0 }, 'duration'],
      [{ duration: 15777001 }, 'duration'],
      [{ teamId: 'ABCDE1234' }, 'teamId', 'validation_length_invalid'],
      [{ privateKey: 'not a key' }, 'privateKey'],
    ];
    for (const [over, key, code] of cases) {
      const bad = await b.call('POST', '/api/settings/apple/generate-client-secret', { json: { ...form, ...over } });
      assert.equal(bad.status, 400);
      assert.equal(bad.json.message, 'Invalid client secret data.');
      assert.ok(bad.json.data[key], JSON.stringify(bad.json));
      if (code) assert.equal(bad.json.data[key].code, code);
    }
    const rsa = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ type: 'pkcs8', format: 'pem' });
    const wrong = await b.call('POST', '/api/settings/apple/generate-client-secret', { json: { ...form, privateKey: rsa } });
    assert.equal(wrong.status, 400);
    assert.match(wrong.json.message, /^Failed to generate client secret\. Raw error: \n/);
  });

  test('secrets never reach the request logs', async () => {
    await b.ok('PATCH', '/api/settings', { json: { smtp: { password: 'another-smtp-secret' } } });
    await sleep(3500);
    const aux = join(b.data, 'auxiliary.db');
    const rows = sql(aux, `SELECT count(*) AS n FROM _logs WHERE data LIKE '%another-smtp-secret%' OR data LIKE '%${S3.secret}%' OR data LIKE '%smtp-secret-pass%'`);
    assert.ok(sql(aux, 'SELECT count(*) AS n FROM _logs')[0].n > 0);
    assert.equal(rows[0].n, 0);
  });
});

test('the OAuth2 providers list is empty while none is registered', async () => {
  const r = await b.ok('GET', '/api/collections/meta/oauth2-providers');
  assert.deepEqual(r.json, []);
});

describe('request logs', () => {
  test('list, view, stats and delete all', async () => {
    for (let i = 0; i < 3; i++) await b.call('GET', '/api/collections/posts/records', { token: null });
    let list;
    for (let i = 0; i < 100; i++) {
      list = (await b.ok('GET', '/api/logs?filter=' + encodeURIComponent("data.url ~ '/api/collections/posts'"))).json;
      if (list.totalItems >= 3) break;
      await sleep(200);
    }
    assert.ok(list.totalItems >= 3, JSON.stringify(list));
    const item = list.items[0];
    assert.deepEqual(Object.keys(item).sort(), ['created', 'data', 'id', 'level', 'message']);
    assert.equal((await b.ok('GET', `/api/logs/${item.id}`)).json.id, item.id);
    const missing = await b.call('GET', '/api/logs/nothere123');
    assert.equal(missing.status, 404);
    assert.equal(missing.json.message, "The requested resource wasn't found.");

    const stats = (await b.ok('GET', '/api/logs/stats')).json;
    assert.ok(stats.length >= 1 && stats[0].total >= 3 && /^\d{4}-\d\d-\d\d \d\d:00:00$/.test(stats[0].date), JSON.stringify(stats));
    const none = (await b.ok('GET', '/api/logs/stats?filter=' + encodeURIComponent("level = 12345"))).json;
    assert.deepEqual(none, []);
    const bad = await b.call('GET', '/api/logs/stats?filter=' + encodeURIComponent('nope = 1'));
    assert.equal(bad.status, 400);
    assert.equal(bad.json.message, 'Invalid filter format.');
    const badList = await b.call('GET', '/api/logs?filter=' + encodeURIComponent('nope = 1'));
    assert.equal(badList.status, 400);

    // The successful log reads above kept themselves out of the log.
    await sleep(3500);
    const reads = (await b.ok('GET', '/api/logs?filter=' + encodeURIComponent("data.url ~ '/api/logs' && data.status = 200"))).json;
    assert.equal(reads.totalItems, 0, JSON.stringify(reads.items));

    assert.equal((await b.call('DELETE', '/api/logs')).status, 204);
    const aux = join(b.data, 'auxiliary.db');
    assert.equal(sql(aux, 'SELECT count(*) AS n FROM _logs')[0].n, 0);
  });
});

describe('scheduled jobs', () => {
  test('list puts system jobs last; run starts a job or says it is missing', async () => {
    await b.ok('PATCH', '/api/settings', { json: { backups: { cron: '0 3 * * *', cronMaxKeep: 2 } } });
    const jobs = (await b.ok('GET', '/api/crons')).json;
    const ids = jobs.map((j) => j.id);
    assert.ok(ids.includes('__twDBOptimize__'), ids.join());
    assert.ok(ids.includes('__twAutoBackup__'), ids.join());
    assert.equal(jobs.find((j) => j.id === '__twAutoBackup__').expression, '0 3 * * *');
    const r = await b.call('POST', '/api/crons/nothere');
    assert.equal(r.status, 404);
    assert.equal(r.json.message, 'Missing or invalid cron job.');
    assert.equal((await b.call('POST', '/api/crons/__twDBOptimize__')).status, 204);
    await b.ok('PATCH', '/api/settings', { json: { backups: { cron: '' } } });
    assert.ok(!(await b.ok('GET', '/api/crons')).json.some((j) => j.id === '__twAutoBackup__'));
  });
});

describe('sql', () => {
  const q = (query) => b.call('POST', '/api/sql', { json: { query } });

  test('reads answer columns and text rows, at most 1000', async () => {
    let r = await q('  select 1 as n');
    assert.equal(r.status, 200, r.buf.toString());
    assert.deepEqual(r.json.columns.map((c) => c.name), ['n']);
    assert.deepEqual(r.json.rows, [['1']]);
    assert.equal(r.json.affectedRows, 0);
    assert.equal(typeof r.json.execTime, 'number');
    r = await q('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1500) SELECT x, NULL AS z FROM c');
    assert.equal(r.status, 200);
    assert.equal(r.json.rows.length, 1000);
    assert.deepEqual(r.json.rows[0], ['1', null]);
    r = await q('SELECT id, email FROM _superusers');
    assert.deepEqual(r.json.columns, [
      { name: 'id', type: 'TEXT', nullable: false },
      { name: 'email', type: 'TEXT', nullable: false },
    ]);
  });

  test('writes run in one transaction that fails whole', async () => {
    let r = await q('CREATE TABLE t_sql (v INTEGER)');
    assert.equal(r.status, 200, r.buf.toString());
    r = await q("INSERT INTO t_sql VALUES (1); INSERT INTO t_sql VALUES (2)");
    assert.equal(r.status, 200);
    r = await q('DELETE FROM t_sql WHERE v > 100');
    assert.deepEqual([r.json.affectedRows, r.json.columns, r.json.rows], [0, [], []]);
    r = await q('INSERT INTO t_sql VALUES (3); INSERT INTO nowhere VALUES (4)');
    assert.equal(r.status, 400);
    assert.match(r.json.message, /^Failed to execute query\. Raw error:\n.*no such table: nowhere/);
    assert.deepEqual(r.json.data, {});
    assert.deepEqual(sql(b.db, 'SELECT v FROM t_sql ORDER BY v').map((x) => x.v), [1, 2]);
    r = await q('UPDATE t_sql SET v = v + 10');
    assert.equal(r.json.affectedRows, 2);
  });

  test('empty, too long and broken queries fail', async () => {
    let r = await q('   ');
    assert.equal(r.status, 400);
    assert.equal(r.json.message, 'Failed to execute query. Raw error:\nempty query.');
    r = await q('SELECT ' + '1'.repeat(4994));
    assert.equal(r.status, 400);
    assert.equal(r.json.message, 'An error occurred while validating the submitted data.');
    assert.equal(r.json.data.query.code, 'validation_length_too_long');
    r = await q('SELEC nonsense');
    assert.equal(r.status, 400);
    assert.match(r.json.message, /syntax error/);
  });
});
