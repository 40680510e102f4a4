// The batch API on the real binary: all-or-nothing record writes through
// the records API handlers, upserts, files in multipart batches, the
// caller's identity and rules per sub-request, and the limits of the
// batch settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startBackend, removeFolders, sql } from './lib.mjs';

let b;
before(async () => {
  b = await startBackend({ tag: 'batch' });
  await b.collection({
    name: 'notes', type: 'base', listRule: '', viewRule: '', createRule: '', updateRule: '', deleteRule: '',
    fields: [{ name: 'title', type: 'text', required: true }, { name: 'doc', type: 'file', maxSelect: 2 }],
  });
  await b.collection({ name: 'locked', type: 'base', fields: [{ name: 'title', type: 'text' }] });
  await b.collection({
    name: 'only_batch', type: 'base', createRule: "@request.context = 'batch'", fields: [{ name: 'title', type: 'text' }],
  });
});
after(async () => {
  await b?.stop();
  removeFolders();
});

const batch = (requests, opts = {}) => b.call('POST', '/api/batch', { json: { requests }, ...opts });
const count = (table) => sql(b.db, `SELECT count(*) AS n FROM ${table}`)[0].n;
const create = (body, collection = 'notes') => ({ method: 'POST', url: `/api/collections/${collection}/records`, body });

test('batch requests are refused while disabled', async () => {
  const r = await batch([create({ title: 'a' })]);
  assert.equal(r.status, 403);
  assert.equal(r.json.message, 'Batch requests are not allowed.');
  await b.ok('PATCH', '/api/settings', { json: { batch: { enabled: true, maxRequests: 5, timeout: 5, maxBodySize: 0 } } });
});

test('a create and an update of the created record succeed together', async () => {
  const id = 'batchrecord0001';
  const r = await batch([
    create({ id, title: 'first' }),
    { method: 'PATCH', url: `/api/collections/notes/records/${id}`, body: { title: 'second' } },
  ]);
  assert.equal(r.status, 200, r.buf.toString());
  assert.deepEqual(r.json.map((x) => x.status), [200, 200]);
  assert.equal(r.json[1].body.title, 'second');
  assert.equal(sql(b.db, `SELECT title FROM notes WHERE id = '${id}'`)[0].title, 'second');
});

test('a failing fifth request leaves nothing of the first four', async () => {
  const before = count('notes');
  const r = await batch([1, 2, 3, 4].map((i) => create({ title: `n${i}` })).concat([create({ title: '' })]));
  assert.equal(r.status, 400);
  assert.equal(r.json.message, 'Batch transaction failed.');
  assert.deepEqual(Object.keys(r.json.data.requests), ['4']);
  const failed = r.json.data.requests['4'];
  assert.equal(failed.code, 'batch_request_failed');
  assert.equal(failed.message, 'Batch request failed.');
  assert.equal(failed.response.status, 400);
  assert.equal(failed.response.message, 'Failed to create record.');
  assert.equal(failed.response.data.title.code, 'validation_required');
  assert.equal(count('notes'), before);
});

test('rules apply per request with the caller identity; Authorization headers are ignored', async () => {
  const before = count('notes');
  let r = await batch([create({ title: 'ok' }), create({ title: 'x' }, 'locked')], { token: b.userToken });
  assert.equal(r.status, 400);
  assert.equal(r.json.data.requests['1'].response.status, 403);
  assert.equal(count('notes'), before);
  r = await batch([{ ...create({ title: 'x' }, 'locked'), headers: { authorization: b.suToken } }], { token: b.userToken });
  assert.equal(r.status, 400);
  assert.equal(count('locked'), 0);
  r = await batch([create({ title: 'x' }, 'locked')]);
  assert.equal(r.status, 200);
  assert.equal(count('locked'), 1);
});

test('rules see the batch context', async () => {
  assert.equal((await b.call('POST', '/api/collections/only_batch/records', { token: null, json: { title: 'a' } })).status, 400);
  const r = await batch([create({ title: 'a' }, 'only_batch')], { token: null });
  assert.equal(r.status, 200, r.buf.toString());
});

test('upserts update a known id and create an unknown one; deletes answer 204 without a body', async () => {
  const r = await batch([
    { method: 'PUT', url: '/api/collections/notes/records', body: { id: 'batchrecord0001', title: 'upserted' } },
    { method: 'PUT', url: '/api/collections/notes/records?fields=id,title', body: { id: 'batchrecord0002', title: 'new' } },
    { method: 'DELETE', url: '/api/collections/locked/records/' + sql(b.db, 'SELECT id FROM locked')[0].id },
  ]);
  assert.equal(r.status, 200, r.buf.toString());
  assert.equal(r.json[0].body.title, 'upserted');
  assert.deepEqual(r.json[1].body, { id: 'batchrecord0002', title: 'new' });
  assert.deepEqual(r.json[2], { body: null, status: 204 });
  assert.equal(count('locked'), 0);
});

test('files of a multipart batch reach their request', async () => {
  const f = new FormData();
  f.append('@jsonPayload', JSON.stringify({ requests: [create({ title: 'with file' }), create({ title: 'two files' })] }));
  f.append('requests.0.doc', new Blob(['hello']), 'a.txt');
  f.append('requests[1].doc', new Blob(['one']), 'b.txt');
  f.append('requests[1].doc', new Blob(['two']), 'c.txt');
  const r = await b.call('POST', '/api/batch', { form: f });
  assert.equal(r.status, 200, r.buf.toString());
  assert.equal(r.json[0].body.doc.length, 1);
  assert.match(r.json[0].body.doc[0], /^a\w*_[a-z0-9]{10}\.txt$/);
  assert.equal(r.json[1].body.doc.length, 2);
  const file = await b.call('GET', `/api/files/notes/${r.json[0].body.id}/${r.json[0].body.doc[0]}`, { token: null });
  assert.equal(file.buf.toString(), 'hello');
});

test('bad batches are refused with the right answer', async () => {
  const six = Array.from({ length: 6 }, (_, i) => create({ title: `t${i}` }));
  let r = await batch(six);
  assert.equal(r.status, 400);
  assert.equal(r.json.message, 'Invalid batch request data.');
  assert.equal(r.json.data.requests.code, 'validation_length_too_long');

  r = await batch([{ method: 'HEAD', url: '/api/collections/notes/records' }, { method: 'POST', url: '/x'.repeat(1001) }]);
  assert.equal(r.status, 400);
  assert.equal(r.json.message, 'Invalid batch request data.');
  assert.equal(r.json.data.requests['0'].method.code, 'validation_in_invalid');
  assert.equal(r.json.data.requests['1'].url.code, 'validation_length_too_long');

  r = await batch([{ method: 'GET', url: '/api/collections/notes/records' }]);
  assert.equal(r.status, 400);
  assert.equal(r.json.message, 'Batch transaction failed.');
  assert.equal(r.json.data.requests['0'].response.status, 400);

  r = await b.call('POST', '/api/batch', { raw: '{"requests": [', headers: { 'Content-Type': 'application/json' } });
  assert.equal(r.status, 400);
  assert.equal(r.json.message, 'Failed to read the submitted batch data.');

  await b.ok('PATCH', '/api/settings', { json: { batch: { maxBodySize: 100 } } });
  r = await batch([create({ title: 'x'.repeat(200) })]);
  assert.equal(r.status, 413);
  assert.equal(r.json.message, 'Request entity too large.');
  await b.ok('PATCH', '/api/settings', { json: { batch: { maxBodySize: 0 } } });
  r = await batch([{ method: 'post', url: '/api/collections/notes/records', body: { title: 'x' } }]);
  assert.equal(r.status, 400);
  assert.equal(r.json.data.requests['0'].method.code, 'validation_in_invalid');
});
