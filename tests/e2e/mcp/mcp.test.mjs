// `kelpford mcp` driven by the official MCP TypeScript SDK client over
// stdio: initialisation, the tool list, every tool against a real `kelpford
// serve` in a temporary folder, the linking tools against the Go test
// relay, and the bad input a careless or hostile client may send.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  KELPFORD_BIN,
  RELAY_BIN,
  call,
  cleanEnv,
  connectClient,
  dataDir,
  freePort,
  peakRssKiB,
  rawSession,
  readDeviceJson,
  removeFolders,
  runKelpford,
  startRelay,
  startServe,
  stopChild,
  tempFolder,
} from './harness.mjs';

assert.ok(KELPFORD_BIN, 'KELPFORD_BIN names the kelpford binary');

const texts = JSON.parse(readFileSync(new URL('./texts.json', import.meta.url), 'utf8'));
const NOT_RUNNING =
  "the backend isn't running on this device; start it with `kelpford serve` (or `kelpford service start` if it's " +
  'installed as a service), then try again';
const HINT =
  "check the JSON's shape; field types are text, number, bool, email, url, date, autodate, select, file, relation, " +
  'json, editor, geoPoint, password';
const TOOLS = [
  'status',
  'create_backend',
  'check_pairing',
  'connect',
  'list_collections',
  'get_collection',
  'create_collection',
  'update_collection',
  'delete_collection',
  'list_records',
  'create_record',
  'update_record',
  'delete_record',
];
const parentOf = (folder) => join(folder, '.kelpford');

after(removeFolders);

describe('initialisation and the tool list', () => {
  let session;
  before(async () => {
    session = await connectClient(tempFolder());
  });
  after(async () => session?.client.close());

  test('identity, protocol version and instructions', () => {
    const { client } = session;
    const info = client.getServerVersion();
    assert.equal(info.name, 'kelpford');
    assert.match(info.version, /\S/);
    assert.equal(client.getInstructions(), texts.instructions);
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
  });

  test('every tool, in order, with its description and argument schema', async () => {
    const { tools } = await session.client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOLS,
    );
    for (const t of tools) {
      assert.equal(t.description, texts.tools[t.name], t.name);
      assert.equal(t.inputSchema.type, 'object', t.name);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    const required = (n) => byName[n].inputSchema.required ?? [];
    assert.deepEqual(required('status'), []);
    assert.deepEqual(required('create_backend'), ['name']);
    assert.deepEqual(required('connect'), ['code']);
    assert.deepEqual(required('get_collection'), ['name']);
    assert.deepEqual(required('create_collection'), ['collection']);
    assert.deepEqual(required('update_collection'), ['name', 'changes']);
    assert.deepEqual(required('list_records'), ['collection']);
    assert.deepEqual(required('create_record'), ['collection', 'data']);
    assert.deepEqual(required('update_record'), ['collection', 'id', 'data']);
    assert.deepEqual(required('delete_record'), ['collection', 'id']);
    const lr = byName.list_records.inputSchema.properties;
    assert.equal(lr.page.type, 'integer');
    assert.equal(lr.perPage.type, 'integer');
    assert.equal(lr.perPage.description, 'up to 200, default 30');
    assert.equal(lr.filter.description, 'Tidewell filter, e.g. day >= "2026-11-01"');
    assert.equal(byName.get_collection.inputSchema.properties.name.description, "the collection's name or id");
    assert.match(byName.create_backend.inputSchema.properties.relay.description, /^the relay URL, e\.g\. wss?:\/\/\S+; only needed the first time$/);
    assert.match(byName.connect.inputSchema.properties.code.description, /^the connect code from the web app, e\.g\. ABCD-EFGH-JKLM$/);
    for (const n of ['status', 'create_backend', 'check_pairing', 'connect', 'list_collections']) {
      assert.equal(byName[n].outputSchema?.type, 'object', n);
    }
  });

  test('ping', async () => {
    assert.deepEqual(await session.client.ping(), {});
  });
});

describe('a fresh folder without a running backend', () => {
  let session;
  let folder;
  before(async () => {
    folder = tempFolder();
    session = await connectClient(folder);
  });
  after(async () => session?.client.close());

  test('status: not linked, not running, the linking advice, no docs', async () => {
    const r = await call(session.client, 'status');
    assert.ok(!r.isError, r.text);
    assert.deepEqual(r.structuredContent, {
      dataDir: dataDir(folder),
      linked: false,
      serverRunning: false,
      next: 'Call create_backend with a name (the owner approves in the browser), or connect with a code from the web app.',
    });
    assert.deepEqual(r.json, r.structuredContent);
  });

  test('every data tool says the backend is not running', async () => {
    const calls = [
      ['list_collections', {}],
      ['get_collection', { name: 'posts' }],
      ['create_collection', { collection: { name: 'posts' } }],
      ['update_collection', { name: 'posts', changes: { listRule: '' } }],
      ['delete_collection', { name: 'posts' }],
      ['list_records', { collection: 'posts' }],
      ['create_record', { collection: 'posts', data: {} }],
      ['update_record', { collection: 'posts', id: 'x', data: {} }],
      ['delete_record', { collection: 'posts', id: 'x' }],
    ];
    for (const [name, args] of calls) {
      const r = await call(session.client, name, args);
      assert.equal(r.isError, true, name);
      assert.equal(r.text, NOT_RUNNING, name);
    }
  });

  test('a stale local address in device.json counts as not running', async () => {
    const port = await freePort();
    mkdirSync(dataDir(folder), { recursive: true });
    writeFileSync(join(dataDir(folder), 'device.json'), JSON.stringify({ local: `http://127.0.0.1:${port}` }));
    const r = await call(session.client, 'list_collections');
    assert.equal(r.text, NOT_RUNNING);
    const s = await call(session.client, 'status');
    assert.equal(s.structuredContent.serverRunning, false);
    assert.equal(s.structuredContent.localURL, undefined);
  });

  test('a device.json that cannot be read is named in the error', async () => {
    const broken = tempFolder();
    mkdirSync(dataDir(broken), { recursive: true });
    writeFileSync(join(dataDir(broken), 'device.json'), '{"token": ');
    const s = await connectClient(broken);
    try {
      for (const name of ['status', 'list_collections', 'create_backend']) {
        const r = await call(s.client, name, name === 'create_backend' ? { name: 'x' } : {});
        assert.equal(r.isError, true, name);
        assert.match(r.text, /^reading device\.json: /, name);
      }
    } finally {
      await s.client.close();
    }
  });

  test('linking without a known relay asks for one', async () => {
    const r = await call(session.client, 'create_backend', { name: 'bookings' });
    assert.equal(r.isError, true);
    assert.match(r.text, /^which relay\? pass --relay, e\.g\. --relay wss?:\/\/\S+$/);
    const c = await call(session.client, 'check_pairing');
    assert.equal(c.isError, true);
    assert.equal(c.text, 'no pairing is waiting for approval');
  });
});

describe('the data tools against a running backend', () => {
  let folder;
  let serve;
  let session;
  before(async () => {
    folder = tempFolder();
    serve = await startServe(folder);
    session = await connectClient(folder);
  });
  after(async () => {
    await session?.client.close();
    if (serve) await serve.stop();
  });

  test('status sees the running server', async () => {
    const r = await call(session.client, 'status');
    assert.equal(r.structuredContent.serverRunning, true);
    assert.equal(r.structuredContent.localURL, serve.url);
    assert.equal(r.structuredContent.linked, false);
  });

  test('list_collections leaves out system collections and system fields but id', async () => {
    const r = await call(session.client, 'list_collections');
    assert.ok(!r.isError, r.text);
    assert.deepEqual(r.json, r.structuredContent);
    const names = r.structuredContent.collections.map((c) => c.name);
    assert.ok(names.length > 0);
    for (const n of names) assert.ok(!n.startsWith('_'), n);
    const users = r.structuredContent.collections.find((c) => c.name === 'users');
    assert.ok(users, 'the default users collection is listed');
    assert.equal(users.type, 'auth');
    const fieldNames = users.fields.map((f) => f.name);
    assert.ok(fieldNames.includes('id'));
    for (const hidden of ['password', 'tokenKey', 'email', 'emailVisibility', 'verified']) {
      assert.ok(!fieldNames.includes(hidden), hidden);
    }
    assert.deepEqual(users.fields.find((f) => f.name === 'id'), { name: 'id', type: 'text', required: true });
    assert.deepEqual(Object.keys(users.rules), ['listRule', 'viewRule', 'createRule', 'updateRule', 'deleteRule']);
  });

  test('a collection and its records, start to end', async () => {
    const { client } = session;
    const created = await call(client, 'create_collection', {
      collection: {
        name: 'bookings',
        type: 'base',
        fields: [
          { name: 'name', type: 'text', required: true },
          { name: 'day', type: 'date' },
        ],
        listRule: '@request.auth.id != ""',
        viewRule: '@request.auth.id != ""',
        createRule: '',
        updateRule: null,
        deleteRule: null,
      },
    });
    assert.ok(!created.isError, created.text);
    assert.equal(created.json.name, 'bookings');
    assert.equal(created.structuredContent, undefined);

    const got = await call(client, 'get_collection', { name: 'bookings' });
    assert.equal(got.json.id, created.json.id);
    const byId = await call(client, 'get_collection', { name: created.json.id });
    assert.equal(byId.json.name, 'bookings');

    const listed = await call(client, 'list_collections');
    const summary = listed.structuredContent.collections.find((c) => c.name === 'bookings');
    assert.deepEqual(summary, {
      name: 'bookings',
      type: 'base',
      fields: [
        { name: 'id', type: 'text', required: true },
        { name: 'name', type: 'text', required: true },
        { name: 'day', type: 'date' },
      ],
      rules: {
        listRule: '@request.auth.id != ""',
        viewRule: '@request.auth.id != ""',
        createRule: '',
        updateRule: null,
        deleteRule: null,
      },
    });

    const updated = await call(client, 'update_collection', { name: 'bookings', changes: { listRule: '' } });
    assert.ok(!updated.isError, updated.text);
    assert.equal(updated.json.listRule, '');
    assert.equal(updated.json.fields.length, 3, 'fields are kept when not given');

    const ids = [];
    for (const [name, day] of [
      ['Ann', '2026-11-02'],
      ['Bob', '2026-10-15'],
      ['Cy', '2026-12-24'],
    ]) {
      const r = await call(client, 'create_record', { collection: 'bookings', data: { name, day } });
      assert.ok(!r.isError, r.text);
      assert.equal(r.json.name, name);
      ids.push(r.json.id);
    }

    const all = await call(client, 'list_records', { collection: 'bookings', perPage: 1000 });
    assert.equal(all.json.perPage, 200, 'perPage above 200 is sent as 200');
    assert.equal(all.json.totalItems, 3);

    const later = await call(client, 'list_records', {
      collection: 'bookings',
      filter: 'day >= "2026-11-01"',
      sort: '-day',
    });
    assert.deepEqual(
      later.json.items.map((i) => i.name),
      ['Cy', 'Ann'],
    );
    const paged = await call(client, 'list_records', { collection: 'bookings', sort: 'name', page: 2, perPage: 2 });
    assert.equal(paged.json.page, 2);
    assert.deepEqual(
      paged.json.items.map((i) => i.name),
      ['Cy'],
    );

    const changed = await call(client, 'update_record', { collection: 'bookings', id: ids[0], data: { name: 'Anna' } });
    assert.ok(!changed.isError, changed.text);
    assert.equal(changed.json.name, 'Anna');
    assert.equal(changed.json.day, '2026-11-02 00:00:00.000Z');

    const deleted = await call(client, 'delete_record', { collection: 'bookings', id: ids[1] });
    assert.ok(!deleted.isError, deleted.text);
    assert.equal(deleted.text, '{"ok":true}');
    const left = await call(client, 'list_records', { collection: 'bookings' });
    assert.equal(left.json.totalItems, 2);

    const gone = await call(client, 'delete_collection', { name: 'bookings' });
    assert.equal(gone.text, '{"ok":true}');
    const missing = await call(client, 'get_collection', { name: 'bookings' });
    assert.equal(missing.isError, true);
    assert.match(missing.text, /^the backend answered: \{"status":404,"message":"The requested resource wasn't found\."\}$/);
  });

  test('backend errors keep status, message and field errors; a formatting error adds the hint', async () => {
    const { client } = session;
    const bad = await call(client, 'create_collection', { collection: { name: 'broken', fields: 'not a list' } });
    assert.equal(bad.isError, true);
    assert.ok(bad.text.startsWith('the backend answered: '), bad.text);
    const e = JSON.parse(bad.text.slice('the backend answered: '.length));
    assert.equal(e.status, 400);
    assert.match(e.message, /invalid formatting/);
    assert.equal(e.hint, HINT);

    await call(client, 'create_collection', {
      collection: { name: 'notes', type: 'base', fields: [{ name: 'title', type: 'text', required: true }] },
    });
    const invalid = await call(client, 'create_record', { collection: 'notes', data: { title: '' } });
    assert.equal(invalid.isError, true);
    const ie = JSON.parse(invalid.text.slice('the backend answered: '.length));
    assert.equal(ie.status, 400);
    assert.equal(ie.data.title.code, 'validation_required');
    assert.equal(ie.hint, undefined);

    const unknown = await call(client, 'list_records', { collection: 'no such thing' });
    assert.equal(unknown.isError, true);
    assert.match(unknown.text, /^the backend answered: \{"status":404,/);

    const badFilter = await call(client, 'list_records', { collection: 'notes', filter: 'title ~~~ (' });
    assert.equal(badFilter.isError, true);
    assert.match(badFilter.text, /"status":400/);
  });

  test('names in paths are escaped, not interpreted', async () => {
    const r = await call(session.client, 'get_collection', { name: '../collections?x=1' });
    assert.equal(r.isError, true);
    assert.match(r.text, /"status":404/);
    const d = await call(session.client, 'delete_record', { collection: 'notes', id: 'a/../../notes' });
    assert.equal(d.isError, true);
    assert.match(d.text, /"status":404/);
    const still = await call(session.client, 'get_collection', { name: 'notes' });
    assert.ok(!still.isError, 'the collection is still there');
  });

  test('the agent signs in as its own superuser and gets a new token when the old one is refused', async () => {
    const { client } = session;
    assert.ok(!(await call(client, 'list_collections')).isError);
    // Changing the agent superuser's password invalidates its tokens.
    const r = runKelpford(folder, ['superuser', 'update', 'mcp-agent@kelpford.localhost', 'another-password-123']);
    assert.equal(r.status, 0, r.stderr);
    const again = await call(client, 'list_collections');
    assert.ok(!again.isError, again.text);
  });

  test('new superuser token secrets set through the backend are picked up', async () => {
    const { client } = session;
    const secret = 'x'.repeat(50);
    const r = await call(client, 'update_collection', { name: '_superusers', changes: { authToken: { secret } } });
    assert.ok(!r.isError, r.text);
    const again = await call(client, 'list_collections');
    assert.ok(!again.isError, again.text);
  });

  test('a sign-in the backend rejects is reported as its answer', async () => {
    // Another folder whose device.json points at this backend: the agent
    // there signs tokens this backend does not know.
    const other = tempFolder();
    mkdirSync(dataDir(other), { recursive: true });
    writeFileSync(join(dataDir(other), 'device.json'), JSON.stringify({ local: serve.url }));
    const s = await connectClient(other);
    try {
      const r = await call(s.client, 'list_collections');
      assert.equal(r.isError, true);
      assert.match(r.text, /^the backend answered: \{"status":401,"message":"[^"]+"/);
    } finally {
      await s.client.close();
    }
  });

  test('argument errors name the argument and why, before the tool runs', async () => {
    const { client } = session;
    const cases = [
      ['get_collection', {}, 'invalid arguments: argument "name" is required'],
      ['get_collection', { name: '' }, 'invalid arguments: argument "name" must not be empty'],
      ['list_records', { collection: 'notes', perPage: 'ten' }, 'invalid arguments: argument "perPage" must be an integer, not a text'],
      ['list_records', { collection: 'notes', page: 1.5 }, 'invalid arguments: argument "page" must be an integer, not a number'],
      ['create_record', { collection: 'notes', data: 'x' }, 'invalid arguments: argument "data" must be an object, not a text'],
      ['update_collection', { name: 'notes' }, 'invalid arguments: argument "changes" is required'],
      ['status', { verbose: true }, 'invalid arguments: argument "verbose" is not accepted: this tool takes no arguments'],
      [
        'delete_record',
        { collection: 'notes', id: 'x', force: true },
        'invalid arguments: argument "force" is not accepted (accepted: collection, id)',
      ],
    ];
    for (const [name, args, want] of cases) {
      const r = await call(client, name, args);
      assert.equal(r.isError, true, name);
      assert.equal(r.text, want, name);
    }
    const still = await call(client, 'get_collection', { name: 'notes' });
    assert.ok(!still.isError, 'nothing was changed by refused calls');
  });

  test('a backend that stops after it was seen is reported as not running', async () => {
    const { client } = session;
    assert.ok(!(await call(client, 'list_collections')).isError);
    await serve.stop();
    const r = await call(client, 'list_records', { collection: 'notes' });
    assert.equal(r.isError, true);
    assert.equal(r.text, NOT_RUNNING);
    assert.equal((await call(client, 'status')).structuredContent.serverRunning, false);
    serve = await startServe(folder);
    const back = await call(client, 'list_records', { collection: 'notes' });
    assert.ok(!back.isError, back.text);
  });

  test('an unknown tool is an error', async () => {
    await assert.rejects(
      session.client.callTool({ name: 'drop_database', arguments: {} }),
      (e) => e instanceof McpError && e.code === -32602 && /Unknown tool: drop_database/.test(e.message),
    );
  });
});

describe('the linking tools against the test relay', { skip: !RELAY_BIN && 'the test relay is not built' }, () => {
  let relay;
  before(async () => {
    relay = await startRelay();
  });
  after(async () => relay?.stop());

  test('create_backend, status while waiting, check_pairing until approved', async () => {
    const folder = tempFolder();
    const { client } = await connectClient(folder);
    try {
      const p = await call(client, 'create_backend', { name: 'Bookings', relay: relay.relay });
      assert.ok(!p.isError, p.text);
      assert.deepEqual(Object.keys(p.structuredContent), ['approveURL', 'code', 'expires']);
      assert.match(p.structuredContent.expires, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
      const { code, approveURL } = p.structuredContent;

      const s = await call(client, 'status');
      assert.equal(s.structuredContent.linked, false);
      // The relay counts as known once linked or given with --relay.
      assert.equal(s.structuredContent.relay, undefined);
      assert.equal(s.structuredContent.docs, undefined);
      assert.equal(s.structuredContent.pendingApproval.code, code);
      assert.equal(s.structuredContent.next, `Ask the owner to open ${approveURL} and approve, then call check_pairing.`);

      const again = await call(client, 'create_backend', { name: 'bookings', relay: relay.relay });
      assert.equal(again.structuredContent.code, code, 'a valid pairing is reused');
      assert.equal(again.structuredContent.approveURL, `${approveURL}&app=bookings`, 'its link names the app');
      assert.equal(readDeviceJson(folder).pending.approveURL, approveURL);

      const waiting = await call(client, 'check_pairing');
      assert.deepEqual(waiting.structuredContent, {
        status: 'pending',
        next: 'Still waiting for the owner to approve; check again in a little while.',
      });

      await relay.control('POST', '/pairings/approve', { code, app: 'bookings', appURL: 'https://bookings.example.test' });
      const ok = await call(client, 'check_pairing');
      assert.deepEqual(ok.structuredContent, {
        status: 'approved',
        app: 'bookings',
        appURL: 'https://bookings.example.test',
        next:
          `Linked. If the backend isn't running yet, start it with \`kelpford serve\` in ${parentOf(folder)}. ` +
          'The owner can see the backup recovery code with `kelpford backup recovery-code`.',
      });
      const dev = readDeviceJson(folder);
      assert.equal(dev.app, 'bookings');
      assert.ok(dev.token && dev.recoveryCode);
      assert.equal(dev.pending, undefined);

      const linked = await call(client, 'status');
      assert.equal(linked.structuredContent.linked, true);
      assert.equal(linked.structuredContent.app, 'bookings');
      assert.equal(linked.structuredContent.appURL, 'https://bookings.example.test');
      assert.equal(linked.structuredContent.pendingApproval, undefined);
      assert.equal(linked.structuredContent.relay, relay.relay);
      assert.equal(linked.structuredContent.docs, `${relay.api}/app/llms.txt`);
      assert.equal(
        linked.structuredContent.next,
        `Start the backend: run \`kelpford serve\` in ${parentOf(folder)} (or \`kelpford service install\` to keep it running).`,
      );

      const before = (await relay.control('GET', '/state')).pairings;
      const refused = await call(client, 'create_backend', { name: 'other', relay: relay.relay });
      assert.equal(refused.isError, true);
      assert.equal(
        refused.text,
        'this device already serves bookings (https://bookings.example.test); to move it to another backend, use connect with a code from the web app',
      );
      assert.deepEqual((await relay.control('GET', '/state')).pairings, before, 'no pairing was started');

      // Linked and serving.
      const serve = await startServe(folder);
      try {
        const ready = await call(client, 'status');
        assert.equal(ready.structuredContent.serverRunning, true);
        assert.equal(ready.structuredContent.next, 'Ready: shape the data with the collection tools; the app uses https://bookings.example.test.');
      } finally {
        await serve.stop();
      }
    } finally {
      await client.close();
    }
  });

  test('an expired pairing', async () => {
    const folder = tempFolder();
    const { client } = await connectClient(folder, ['--relay', relay.relay]);
    try {
      const p = await call(client, 'create_backend', { name: 'later' });
      assert.ok(!p.isError, p.text);
      await relay.control('POST', '/pairings/expire', { code: p.structuredContent.code });
      const r = await call(client, 'check_pairing');
      assert.deepEqual(r.structuredContent, { status: 'expired', next: 'The code expired; call create_backend again.' });
      assert.equal(readDeviceJson(folder).pending, undefined);
    } finally {
      await client.close();
    }
  });

  test('connect with a code, and not while the app is serving', async () => {
    const folder = tempFolder();
    const { client } = await connectClient(folder);
    try {
      const { code } = await relay.control('POST', '/connect-codes', { app: 'shop', appURL: 'https://shop.example.test' });
      const r = await call(client, 'connect', { code, relay: relay.relay });
      assert.ok(!r.isError, r.text);
      assert.deepEqual(r.structuredContent, {
        status: 'approved',
        app: 'shop',
        appURL: 'https://shop.example.test',
        next:
          `Linked. Start the backend with \`kelpford serve\` in ${parentOf(folder)}. ` +
          'The owner can see the backup recovery code with `kelpford backup recovery-code`.',
      });
      assert.equal(readDeviceJson(folder).app, 'shop');

      const used = await call(client, 'connect', { code, relay: relay.relay });
      assert.equal(used.isError, true, 'a code works once');
      assert.match(used.text, /relay answered 4\d\d/);

      const serve = await startServe(folder);
      try {
        const { code: code2 } = await relay.control('POST', '/connect-codes', { app: 'shop2', appURL: 'https://shop2.example.test' });
        const busy = await call(client, 'connect', { code: code2 });
        assert.equal(busy.isError, true);
        assert.match(busy.text, /^the app is running; stop it first, connect, then start it again/);
        assert.equal(readDeviceJson(folder).app, 'shop', 'nothing changed');
      } finally {
        await serve.stop();
      }
    } finally {
      await client.close();
    }
  });

  test('a relay that is down', async () => {
    const folder = tempFolder();
    const port = await freePort();
    const down = `ws://127.0.0.1:${port}`;
    const { client } = await connectClient(folder, ['--relay', down]);
    try {
      const p = await call(client, 'create_backend', { name: 'x' });
      assert.equal(p.isError, true);
      assert.match(p.text, new RegExp(`POST "http://127\\.0\\.0\\.1:${port}/v1/pairings"`));
      const c = await call(client, 'connect', { code: 'ABCD-EFGH-JKLM' });
      assert.equal(c.isError, true);
      assert.match(c.text, /connect-codes\/redeem/);
      const s = await call(client, 'status');
      assert.ok(!s.isError, s.text);
      assert.equal(s.structuredContent.relay, down);
      assert.equal(s.structuredContent.docs, undefined, 'no docs link without an answer');
    } finally {
      await client.close();
    }
  });
});

describe('bad input on the wire', () => {
  test('non-JSON, unknown methods, notifications and a 64 MiB line; stdout carries only answers', async () => {
    const folder = tempFolder();
    const s = rawSession(folder);
    const answer = async () => JSON.parse(await s.next());

    await s.send('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}}\n');
    const init = await answer();
    assert.equal(init.id, 1);
    assert.equal(init.result.protocolVersion, '2025-11-25', 'an unknown version gets the newest one');
    await s.send('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');

    await s.send('this is not json\n');
    assert.deepEqual((await answer()).error.code, -32700);
    await s.send('{"jsonrpc":"2.0","id":2,"method":"ping"}\n');
    assert.deepEqual(await answer(), { jsonrpc: '2.0', id: 2, result: {} });

    await s.send('{"jsonrpc":"2.0","id":3,"method":"resources/list"}\n');
    const unknown = await answer();
    assert.equal(unknown.id, 3);
    assert.equal(unknown.error.code, -32601);

    await s.send('{"jsonrpc":"2.0","id":4}\n');
    assert.equal((await answer()).error.code, -32600);

    await s.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}}\n');

    // 64 MiB in one line, sent in pieces; the server skips it and goes on.
    const piece = Buffer.alloc(1 << 20, 'a');
    await s.send('{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"status","arguments":{"x":"');
    for (let i = 0; i < 64; i++) await s.send(piece);
    await s.send('"}}}\n');
    const huge = await answer();
    assert.equal(huge.id, null);
    assert.equal(huge.error.code, -32600);
    assert.match(huge.error.message, /larger than \d+ bytes/);

    await s.send('{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"status"}}\n');
    const status = await answer();
    assert.equal(status.id, 6);
    assert.equal(status.result.structuredContent.linked, false);

    const peak = peakRssKiB(s.child.pid);
    assert.ok(peak < 48 * 1024, `peak memory ${peak} KiB stays far below the line's size`);

    s.child.stdin.end();
    const { code } = await s.exited;
    assert.equal(code, 0, 'a clean exit when the input ends');
    assert.equal(s.pending(), 0, 'nothing but the answers on stdout');
    assert.equal(s.leftover(), '');
  });

  test('console output of the program goes to stderr, not into the protocol', async () => {
    // --dev makes the app echo its logs and SQL on the console.
    const child = spawn(KELPFORD_BIN, ['mcp', '--dev'], { cwd: tempFolder(), env: cleanEnv(), stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.resume();
    const done = new Promise((r) => child.once('exit', r));
    child.stdin.end('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status"}}\n{"jsonrpc":"2.0","id":2,"method":"ping"}\n');
    assert.equal(await done, 0);
    const lines = out.split('\n');
    assert.equal(lines.pop(), '');
    assert.equal(lines.length, 2, out);
    assert.equal(JSON.parse(lines[0]).id, 1);
    assert.deepEqual(JSON.parse(lines[1]), { jsonrpc: '2.0', id: 2, result: {} });
  });

  test('a client that leaves ends the server', async () => {
    const s = rawSession(tempFolder());
    s.child.stdin.end();
    const { code } = await s.exited;
    assert.equal(code, 0);
    await stopChild(s.child);
  });
});
