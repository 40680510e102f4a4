'use strict';
// The peer of bench/api_bench.sh: kelpford's records API for its one `posts`
// collection (list, view, create) on fastify and better-sqlite3, answering
// with the same JSON, the same validation and the same errors.
//
//   node server.js DB_PATH PORT COLLECTION_ID
//
// One worker per core (node:cluster, the workers share the listening
// socket); each opens its own connection with kelpford's data-db pragmas and
// prepares its statements once.
const cluster = require('node:cluster');
const crypto = require('node:crypto');
const os = require('node:os');

const [dbPath, port, collectionId] = process.argv.slice(2);
if (!dbPath || !port || !collectionId) {
  console.error('usage: node server.js DB_PATH PORT COLLECTION_ID');
  process.exit(2);
}

// ------------------------------------------------------------ collection

const COLLECTION_NAME = 'posts';
const STATUSES = ['draft', 'published', 'archived'];
const COLUMNS = 'id, title, status, views, body, created, updated';

// The field options of the `posts` collection, checked the way kelpford's
// fields check them. Each returns a field error or null.
const required = () => ({ code: 'validation_required', message: 'Cannot be blank.' });
const validators = {
  title: (v) => checkText(v, { required: true, min: 3, max: 120 }),
  status: (v) => checkSelect(v, STATUSES),
  views: (v) => checkNumber(v, { onlyInt: true, min: 0 }),
  body: (v) => checkText(v, { max: 2000 }),
};

function checkText(value, { required: req = false, min = 0, max = 5000 }) {
  if (value === '') return req ? required() : null;
  const chars = [...value].length;
  if (min > 0 && chars < min) {
    return { code: 'validation_min_text_constraint', message: `Must be at least ${min} character(s).`, params: { min } };
  }
  if (chars > max) {
    return { code: 'validation_max_text_constraint', message: `Must be no more than ${max} character(s).`, params: { max } };
  }
  return null;
}

function checkSelect(value, values) {
  if (value === '') return required();
  if (!values.includes(value)) {
    return { code: 'validation_invalid_value', message: `Invalid value ${value}.`, params: { value } };
  }
  return null;
}

function checkNumber(value, { onlyInt, min }) {
  if (!Number.isFinite(value)) {
    return { code: 'validation_not_a_number', message: 'The submitted number is not properly formatted.' };
  }
  if (value === 0) return null;
  if (onlyInt && !Number.isInteger(value)) {
    return { code: 'validation_only_int_constraint', message: 'Decimal numbers are not allowed.' };
  }
  if (value < min) {
    return { code: 'validation_min_number_constraint', message: `Must be greater or equal than ${min}.`, params: { min } };
  }
  return null;
}

// Submitted values normalised as kelpford's fields do: texts from scalars,
// numbers from numeric text (anything else is 0), a single select keeps the
// last of a list.
function toText(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return JSON.stringify(v);
}

function toNumber(v) {
  if (typeof v === 'number') return v;
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isNaN(n) ? 0 : n;
  }
  return 0;
}

function toSingle(v) {
  const list = (Array.isArray(v) ? v : [v]).map(toText).filter((s) => s !== '');
  return list.length ? list[list.length - 1] : '';
}

// 15 characters of [a-z0-9] from the CSPRNG, without modulo bias.
const ID_ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789';
function newId() {
  let id = '';
  while (id.length < 15) {
    for (const b of crypto.randomBytes(24)) {
      if (b < 252 && id.length < 15) id += ID_ALPHABET[b % 36];
    }
  }
  return id;
}

// kelpford's date text: "2006-01-02 15:04:05.000Z".
const nowText = () => new Date().toISOString().replace('T', ' ');

// ------------------------------------------------------------ JSON shapes

const recordSchema = {
  type: 'object',
  properties: {
    id: { type: 'string' },
    title: { type: 'string' },
    status: { type: 'string' },
    views: { type: 'number' },
    body: { type: 'string' },
    created: { type: 'string' },
    updated: { type: 'string' },
    collectionId: { type: 'string' },
    collectionName: { type: 'string' },
  },
};
const listSchema = {
  type: 'object',
  properties: {
    page: { type: 'integer' },
    perPage: { type: 'integer' },
    totalItems: { type: 'integer' },
    totalPages: { type: 'integer' },
    items: { type: 'array', items: recordSchema },
  },
};

const apiError = (status, message, data = {}) => ({ data, message, status });
const notFound = () => apiError(404, "The requested resource wasn't found.");
const badRequest = () => apiError(400, 'Something went wrong while processing your request.');

// ------------------------------------------------------------ server

async function worker() {
  const Database = require('better-sqlite3');
  const fastify = require('fastify');

  const db = new Database(dbPath);
  for (const p of [
    'busy_timeout = 10000',
    'journal_mode = WAL',
    'journal_size_limit = 200000000',
    'synchronous = NORMAL',
    'foreign_keys = ON',
    'temp_store = MEMORY',
    'cache_size = -32000',
  ]) {
    db.pragma(p);
  }

  // The list understands one filter, the driver's: status = '<text>' &&
  // views > <integer>, bound as parameters; no filter language beyond it.
  // Sorting is by -created or nothing. One statement pair per combination.
  const FILTER = /^\s*status\s*=\s*'([^']*)'\s*&&\s*views\s*>\s*(\d+)\s*$/;
  const listStatements = {};
  for (const filtered of [false, true]) {
    for (const sorted of [false, true]) {
      const where = filtered ? ' WHERE status = ? AND views > ?' : '';
      const order = sorted ? ' ORDER BY created DESC' : '';
      listStatements[`${filtered}${sorted}`] = {
        page: db.prepare(`SELECT ${COLUMNS} FROM posts${where}${order} LIMIT ? OFFSET ?`),
        count: db.prepare(`SELECT COUNT(*) AS n FROM posts${where}`).pluck(),
      };
    }
  }
  const viewStmt = db.prepare(`SELECT ${COLUMNS} FROM posts WHERE id = ?`);
  const insertStmt = db.prepare(
    'INSERT INTO posts (id, title, status, views, body, created, updated) ' +
      'VALUES (@id, @title, @status, @views, @body, @created, @updated)',
  );

  const withCollection = (row) => {
    row.collectionId = collectionId;
    row.collectionName = COLLECTION_NAME;
    return row;
  };

  const app = fastify({ logger: false });

  // Collections other than `posts` do not exist here.
  app.addHook('onRequest', async (req, reply) => {
    if (req.params.collection !== undefined && req.params.collection !== COLLECTION_NAME) {
      reply.code(404).send(apiError(404, 'Missing collection context.'));
      return reply;
    }
  });

  const intParam = (text, fallback) => {
    if (text === undefined || text === '') return fallback;
    return /^[+-]?\d+$/.test(text) ? Number(text) : NaN;
  };

  app.get(
    '/api/collections/:collection/records',
    { schema: { response: { 200: listSchema } } },
    async (req, reply) => {
      const q = req.query;
      let page = intParam(q.page, 1);
      let perPage = intParam(q.perPage, 30);
      if (Number.isNaN(page) || Number.isNaN(perPage)) return reply.code(400).send(badRequest());
      if (page <= 0) page = 1;
      if (perPage <= 0) perPage = 30;
      if (perPage > 1000) perPage = 1000;

      let args = [];
      if (q.filter) {
        const m = FILTER.exec(q.filter);
        if (!m) return reply.code(400).send(badRequest());
        args = [m[1], Number(m[2])];
      }
      if (q.sort && q.sort.trim() !== '-created') return reply.code(400).send(badRequest());
      const st = listStatements[`${args.length > 0}${Boolean(q.sort)}`];

      const totalItems = st.count.get(...args);
      const items = st.page.all(...args, perPage, perPage * (page - 1)).map(withCollection);
      return { page, perPage, totalItems, totalPages: Math.ceil(totalItems / perPage), items };
    },
  );

  app.get(
    '/api/collections/:collection/records/:id',
    { schema: { response: { 200: recordSchema } } },
    async (req, reply) => {
      const row = viewStmt.get(req.params.id);
      if (!row) return reply.code(404).send(notFound());
      return withCollection(row);
    },
  );

  app.post(
    '/api/collections/:collection/records',
    { schema: { response: { 200: recordSchema } } },
    async (req, reply) => {
      const body = req.body && typeof req.body === 'object' && !Array.isArray(req.body) ? req.body : {};
      const record = {
        id: newId(),
        title: toText(body.title),
        status: toSingle(body.status),
        views: toNumber(body.views),
        body: toText(body.body),
      };
      const errors = {};
      for (const name of Object.keys(validators).sort()) {
        const err = validators[name](record[name]);
        if (err) errors[name] = err;
      }
      if (Object.keys(errors).length > 0) {
        return reply.code(400).send(apiError(400, 'Failed to create record.', errors));
      }
      record.created = record.updated = nowText();
      insertStmt.run(record);
      return withCollection(record);
    },
  );

  await app.listen({ host: '127.0.0.1', port: Number(port) });
}

// ------------------------------------------------------------ start

if (cluster.isPrimary) {
  for (let i = 0; i < os.availableParallelism(); i++) cluster.fork();
  cluster.on('exit', (worker, code, signal) => {
    if (signal !== 'SIGTERM') console.error(`worker ${worker.process.pid} ended (${signal || code})`);
  });
  process.on('SIGTERM', () => {
    for (const w of Object.values(cluster.workers)) w.process.kill('SIGTERM');
    process.exit(0);
  });
} else {
  worker().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
