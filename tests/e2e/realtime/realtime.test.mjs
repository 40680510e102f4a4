// Realtime subscriptions on the real binary: the stream, subscriptions with
// their options, broadcasts under the collections' rules, auth changes,
// bad input, slow readers, and a clean end on shutdown.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';

import { startBackend, openStream, openEventSource, removeFolders, waitFor, sleep } from './harness.mjs';

const opts = (o) => `?options=${encodeURIComponent(JSON.stringify(o))}`;

let b;
let usersId;
before(async () => {
  b = await startBackend();
  usersId = (await b.call('GET', '/api/collections/users', { token: b.suToken })).json.id;
  await b.collection({
    name: 'posts', type: 'base', listRule: '', viewRule: '', createRule: '', updateRule: '', deleteRule: '',
    fields: [
      { name: 'title', type: 'text' },
      { name: 'secret', type: 'text', hidden: true, max: 100000 },
      { name: 'author', type: 'relation', collectionId: usersId, maxSelect: 1 },
    ],
  });
  await b.collection({
    name: 'notes', type: 'base', listRule: 'owner = @request.auth.id', viewRule: 'owner = @request.auth.id',
    fields: [
      { name: 'text', type: 'text' },
      { name: 'owner', type: 'relation', collectionId: usersId, maxSelect: 1 },
    ],
  });
  await b.collection({ name: 'locked', type: 'base', listRule: null, viewRule: null, fields: [{ name: 'text', type: 'text' }] });
});
after(async () => {
  if (b) await b.stop();
  removeFolders();
});

// Waits until the stream has `n` messages after the connect event.
const messagesOf = async (s, n, what = `${n} messages`) => {
  await waitFor(() => s.messages().length >= n, what);
  return s.messages();
};

describe('stream', () => {
  test('opens with the connect event and the stream headers', async () => {
    const s = await openStream(b);
    assert.equal(s.res.status, 200);
    assert.equal(s.res.headers.get('content-type'), 'text/event-stream');
    assert.equal(s.res.headers.get('cache-control'), 'no-store');
    assert.equal(s.res.headers.get('x-accel-buffering'), 'no');
    assert.match(s.clientId, /^[A-Za-z0-9]{40}$/);
    assert.equal(s.events[0].id, s.clientId);
    assert.equal(s.events[0].raw, `id:${s.clientId}\nevent:TW_CONNECT\ndata:{"clientId":"${s.clientId}"}`);
    s.close();
  });

  test('the npm EventSource client connects and receives record events', async () => {
    const sub = 'posts/*';
    const es = await openEventSource(b, [sub]);
    assert.match(es.clientId, /^[A-Za-z0-9]{40}$/);
    assert.equal(es.lastEventId, es.clientId);
    assert.equal((await b.subscribe(es.clientId, [sub])).status, 204);
    const p = await b.create('posts', { title: 'hello', secret: 's3' });
    await b.update('posts', p.id, { title: 'hello again' });
    await b.remove('posts', p.id);
    await waitFor(() => es.events.length >= 3, 'create, update, delete');
    assert.deepEqual(es.events.map((e) => [e.data.action, e.data.record.id, e.data.record.title]), [
      ['create', p.id, 'hello'],
      ['update', p.id, 'hello again'],
      ['delete', p.id, 'hello again'],
    ]);
    assert.ok(es.events.every((e) => e.id === es.clientId && !('secret' in e.data.record)), 'hidden fields stay hidden');
    es.close();
  });
});

describe('subscriptions', () => {
  test('topics, options and rules decide who receives what', async () => {
    const alice = await b.user('alice@example.com');
    const bob = await b.user('bob@example.com');
    const guest = await openStream(b);
    const su = await openStream(b);
    const a = await openStream(b);
    const pre = await b.create('posts', { title: 'before' });
    const filtered = `posts/*${opts({ query: { filter: "title ~ 'keep'" } })}`;
    const guestSubs = ['posts', filtered, `posts/${pre.id}`, 'locked/*', 'notes/*', '@oauth2'];
    assert.equal((await b.subscribe(guest.clientId, guestSubs)).status, 204);
    assert.equal((await b.subscribe(su.clientId, ['locked/*', `posts/*${opts({ query: { fields: 'id,secret' } })}`], b.suToken)).status, 204);
    const expandSub = `posts/*${opts({ query: { expand: 'author', fields: 'title,expand.author.email' } })}`;
    assert.equal((await b.subscribe(a.clientId, ['notes/*', expandSub], alice.token)).status, 204);

    await b.update('posts', pre.id, { title: 'before, changed' });
    const kept = await b.create('posts', { title: 'keep me', secret: 'hush', author: alice.id });
    await b.create('locked', { text: 'superusers only' });
    await b.create('notes', { text: "bob's", owner: bob.id });
    const mine = await b.create('notes', { text: "alice's", owner: alice.id });
    // A marker that every stream receives last.
    const marker = await b.create('posts', { title: 'keep: marker' });
    const seen = (s) => waitFor(() => s.messages().some((m) => m.data.record.id === marker.id || m.data.record.title === marker.title),
      'the marker on a stream');
    await Promise.all([seen(guest), seen(su), seen(a)]);
    await sleep(100);

    const summary = (s) => s.messages().map((m) => `${m.name} ${m.data.action} ${m.data.record.title ?? m.data.record.text ?? m.data.record.id}`);
    assert.deepEqual(summary(guest), [
      `posts/${pre.id} update before, changed`,
      'posts update before, changed',
      `${filtered} create keep me`,
      'posts create keep me',
      `${filtered} create keep: marker`,
      'posts create keep: marker',
    ]);
    const suMessages = su.messages();
    assert.deepEqual(suMessages.map((m) => [m.name.split('?')[0], m.data.action]), [
      ['posts/*', 'update'], ['posts/*', 'create'], ['locked/*', 'create'], ['posts/*', 'create'],
    ]);
    assert.deepEqual(suMessages[1].data.record, { id: kept.id, secret: 'hush' }, 'superusers see hidden fields; fields picks');
    const aMessages = a.messages();
    assert.deepEqual(aMessages.map((m) => [m.name.split('?')[0], m.data.action, m.data.record.title ?? m.data.record.text]), [
      ['posts/*', 'update', 'before, changed'],
      ['posts/*', 'create', 'keep me'],
      ['notes/*', 'create', "alice's"],
      ['posts/*', 'create', 'keep: marker'],
    ]);
    assert.deepEqual(aMessages[1].data.record, { title: 'keep me', expand: { author: { email: 'alice@example.com' } } });

    // A denied delete never leaks; an allowed one arrives with the record as it was.
    const bobs = (await b.call('GET', '/api/collections/notes/records', { token: bob.token })).json.items[0];
    await b.remove('notes', bobs.id);
    await b.remove('notes', mine.id);
    await waitFor(() => a.messages().length >= 5, 'the delete');
    await sleep(100);
    assert.deepEqual(a.messages().slice(4).map((m) => [m.data.action, m.data.record.id, m.data.record.text]), [['delete', mine.id, "alice's"]]);
    assert.ok(!guest.messages().some((m) => m.name.startsWith('notes')));

    // A new subscription set replaces the old one; an empty list unsubscribes.
    assert.equal((await b.subscribe(guest.clientId, [])).status, 204);
    await b.create('posts', { title: 'keep: after unsubscribe' });
    const after = await b.create('posts', { title: 'marker 2' });
    await waitFor(() => su.messages().some((m) => m.data.record.id === after.id), 'marker 2');
    await sleep(100);
    assert.equal(guest.messages().length, 6);
    for (const s of [guest, su, a]) s.close();
  });

  test('a client whose password changes becomes a guest', async () => {
    const carol = await b.user('carol@example.com');
    const s = await openStream(b);
    assert.equal((await b.subscribe(s.clientId, ['notes/*', 'posts/*'], carol.token)).status, 204);
    await b.create('notes', { text: 'one', owner: carol.id });
    await messagesOf(s, 1);
    await b.update('users', carol.id, { password: '0987654321', passwordConfirm: '0987654321' });
    await b.create('notes', { text: 'two', owner: carol.id });
    // Broadcasts go out in order: once the marker is here, the note was seen.
    const marker = await b.create('posts', { title: 'marker' });
    await waitFor(() => s.messages().some((m) => m.data.record.id === marker.id), 'the marker');
    assert.deepEqual(s.messages().filter((m) => m.name === 'notes/*').map((m) => m.data.record.text), ['one']);
    s.close();
  });

  test('bad input gets the documented answers', async () => {
    const dave = await b.user('dave@example.com');
    const erin = await b.user('erin@example.com');
    const s = await openStream(b);
    const t = await openStream(b);
    assert.equal((await b.subscribe(t.clientId, ['notes/*'], dave.token)).status, 204);
    const cases = [
      ['malformed JSON', { raw: '{"clientId": ' }, 400, 'Something went wrong while processing your request.'],
      ['missing client id', { json: { subscriptions: [] } }, 400, 'Something went wrong while processing your request.'],
      ['client id not a string', { json: { clientId: 5 } }, 400, 'Something went wrong while processing your request.'],
      ['client id too long', { json: { clientId: 'x'.repeat(256) } }, 400, 'Something went wrong while processing your request.'],
      ['subscriptions not a list', { json: { clientId: s.clientId, subscriptions: 'posts' } }, 400, 'Something went wrong while processing your request.'],
      ['too many subscriptions', { json: { clientId: s.clientId, subscriptions: Array.from({ length: 1001 }, (_, i) => `s${i}`) } }, 400,
        'Something went wrong while processing your request.'],
      ['a subscription too long', { json: { clientId: s.clientId, subscriptions: ['p'.repeat(2501)] } }, 400,
        'Something went wrong while processing your request.'],
      ['unknown client id', { json: { clientId: 'nope', subscriptions: [] } }, 404, 'Missing or invalid client id.'],
      ['another user\'s token', { json: { clientId: t.clientId, subscriptions: ['notes/*'] }, token: erin.token }, 403,
        "The current and the previous request authorization don't match."],
      ['no token after auth', { json: { clientId: t.clientId, subscriptions: [] } }, 403,
        "The current and the previous request authorization don't match."],
      ['another IP', { json: { clientId: s.clientId, subscriptions: [] }, via: '127.0.0.2' }, 400, 'Invalid realtime client.'],
    ];
    for (const [name, c, status, message] of cases) {
      let res;
      if (c.via) {
        res = await rawPost(b.port, c.via, JSON.stringify(c.json));
      } else {
        res = await b.call('POST', '/api/realtime', c);
      }
      assert.equal(res.status, status, `${name}: ${res.text}`);
      assert.equal(res.json.message, message, name);
    }
    const tooLong = await b.call('POST', '/api/realtime', { json: { clientId: s.clientId, subscriptions: ['p'.repeat(2501)] } });
    assert.ok(tooLong.json.data.subscriptions, JSON.stringify(tooLong.json));
    assert.equal((await b.subscribe(s.clientId, Array.from({ length: 1000 }, (_, i) => `s${i}`))).status, 204, 'exactly 1000 is fine');

    // Filters a guest may not use, or that do not parse, deliver nothing.
    const subs = [
      `posts/*${opts({ query: { filter: "@collection.notes.text != ''" } })}`,
      `posts/*${opts({ query: { filter: "@request.auth.id = ''" } })}`,
      `posts/*${opts({ query: { filter: "title = (" } })}`,
      `posts/*${opts({ query: { filter: "secret = 'x'" } })}`,
      'posts/*?options=%7Bbroken',
    ];
    assert.equal((await b.subscribe(s.clientId, subs)).status, 204);
    await b.create('posts', { title: 'x', secret: 'x' });
    const marker = await openStream(b);
    await b.subscribe(marker.clientId, ['posts/*']);
    const m = await b.create('posts', { title: 'marker' });
    await waitFor(() => marker.messages().some((e) => e.data.record.id === m.id), 'marker');
    await sleep(100);
    // Only the subscription whose options do not parse (so: no filter) receives.
    assert.deepEqual([...new Set(s.messages().map((e) => e.name))], ['posts/*?options=%7Bbroken']);
    for (const x of [s, t, marker]) x.close();
    assert.equal((await b.call('GET', '/api/health')).status, 200);
  });

  test('a client whose stream ended is gone', async () => {
    const s = await openStream(b);
    s.close();
    await waitFor(async () => (await b.subscribe(s.clientId, [])).status === 404, 'the client to go');
  });
});

// POST /api/realtime from another loopback address.
function rawPost(port, localAddress, body) {
  return new Promise((resolve, reject) => {
    const sock = connect({ port, host: '127.0.0.1', localAddress }, () => {
      sock.write(`POST /api/realtime HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    });
    let data = '';
    sock.on('data', (d) => (data += d));
    sock.on('error', reject);
    sock.on('end', () => {
      const status = Number(data.split(' ')[1]);
      const text = data.slice(data.indexOf('\r\n\r\n') + 4);
      let json;
      try {
        json = JSON.parse(text);
      } catch {}
      resolve({ status, text, json });
    });
  });
}

describe('slow and vanishing clients', () => {
  test('a reader that does not keep up is discarded; the others get everything', async () => {
    const good = await openStream(b);
    assert.equal((await b.subscribe(good.clientId, ['posts/*'])).status, 204);
    // A client that subscribes and then never reads its socket.
    const sock = connect({ port: b.port, host: '127.0.0.1' });
    await new Promise((r) => sock.once('connect', r));
    sock.write('GET /api/realtime HTTP/1.1\r\nHost: x\r\n\r\n');
    let head = '';
    await new Promise((resolve) => {
      const onData = (d) => {
        head += d;
        if (head.includes('clientId')) {
          sock.off('data', onData);
          resolve();
        }
      };
      sock.on('data', onData);
    });
    const slowId = head.match(/"clientId":"([A-Za-z0-9]{40})"/)[1];
    sock.pause();
    // As a superuser it gets the large hidden field in every message.
    assert.equal((await b.subscribe(slowId, ['posts/*'], b.suToken)).status, 204);
    const big = 'x'.repeat(60000);
    const n = 400;
    for (let i = 0; i < n; i += 20) {
      await Promise.all(Array.from({ length: 20 }, (_, k) => b.create('posts', { title: `big ${i + k}`, secret: big })));
    }
    await waitFor(() => good.messages().length >= n, 'the good reader to get all', 30000);
    // 400 messages of 60 KB are more than the socket buffers and the
    // client's queue hold: the server gave up on the slow reader.
    await waitFor(async () => (await b.subscribe(slowId, [])).status === 404, 'the slow client to go');
    sock.destroy();
    good.close();
  });

  test('clients that disconnect in the middle of a broadcast do no harm', async () => {
    const streams = await Promise.all(Array.from({ length: 60 }, () => openStream(b)));
    await Promise.all(streams.map((s) => b.subscribe(s.clientId, ['posts/*', 'posts'])));
    const writes = Promise.all(Array.from({ length: 30 }, (_, i) => b.create('posts', { title: `burst ${i}` })));
    for (const s of streams.slice(0, 40)) s.close();
    await writes;
    const last = await b.create('posts', { title: 'after the burst' });
    for (const s of streams.slice(40)) {
      await waitFor(() => s.messages().some((m) => m.data.record.id === last.id), 'the last message');
      assert.equal(s.messages().length, 62);
      s.close();
    }
    assert.equal((await b.call('GET', '/api/health')).status, 200);
  });
});

describe('shutdown', () => {
  test('open streams end cleanly and the server exits', async () => {
    const own = await startBackend();
    const streams = await Promise.all(Array.from({ length: 5 }, () => openStream(own)));
    const code = await own.stop('SIGINT');
    for (const s of streams) {
      await s.done;
      assert.equal(s.error, null, String(s.error));
      assert.equal(s.ended, true);
    }
    assert.equal(code, 0, own.stderr());
  });
});
