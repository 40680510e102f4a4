// tidewell: the JavaScript client for kelpford backends.
// One ES module without dependencies, for browsers and Node 18+.

export const version = '0.0.0-dev';

// ------------------------------------------------------------------ errors

// Every failure of a call: an error answer of the backend (status, message
// and the validation data in `data`), a network failure (status 0), an
// answer that is not JSON, or a cancelled request (`isAbort`).
export class ClientError extends Error {
  constructor({ url = '', status = 0, response = {}, isAbort = false, cause, message } = {}) {
    const msg = message || response?.message || (isAbort ? 'The request was cancelled.'
      : status === 0 ? `Could not reach the backend${cause?.message ? `: ${cause.message}` : '.'}`
        : `The backend answered ${status}.`);
    super(msg, cause ? { cause } : undefined);
    this.name = 'ClientError';
    this.url = url;
    this.status = status;
    this.response = response && typeof response === 'object' ? response : {};
    this.isAbort = isAbort;
  }

  // The validation details of a 400 answer, keyed by field name.
  get data() { return this.response.data ?? {}; }
}

// ------------------------------------------------------------------ filters

const pad = (n, w = 2) => String(n).padStart(w, '0');

// The backend's text form of a date: "2006-01-02 15:04:05.000Z" (UTC).
export function formatDate(d) {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} `
    + `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}.${pad(d.getUTCMilliseconds(), 3)}Z`;
}

const quote = (s) => `'${s.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

function literal(v, name) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new TypeError(`filter: {:${name}} is not a finite number`);
    return String(v);
  }
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Date) return quote(formatDate(v));
  if (typeof v === 'string') return quote(v);
  return quote(JSON.stringify(v));
}

// Fills the {:name} placeholders of a filter with the values of `params`,
// each written as a literal (texts quoted and escaped), so that no value
// can change the filter's meaning. A placeholder without a value throws.
export function filter(raw, params = {}) {
  return String(raw).replace(/\{:(\w+)\}/g, (_, name) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) {
      throw new TypeError(`filter: no value for the placeholder {:${name}}`);
    }
    return literal(params[name], name);
  });
}

// ------------------------------------------------------------------ auth store

function decodeJWT(token) {
  if (!token) return {};
  try {
    const part = String(token).split('.')[1];
    const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
    const text = typeof atob === 'function' ? atob(b64) : Buffer.from(b64, 'base64').toString('binary');
    return JSON.parse(decodeURIComponent(Array.from(text, (c) => `%${c.charCodeAt(0).toString(16).padStart(2, '0')}`).join('')));
  } catch {
    return {};
  }
}

// Where the signed-in record and its token live: in memory, or in
// `localStorage` (LocalAuthStore, the default in browsers).
export class AuthStore {
  constructor() {
    this._token = '';
    this._record = null;
    this._listeners = new Set();
  }

  get token() { return this._token; }
  get record() { return this._record; }
  get payload() {
    if (this._payloadOf !== this._token) {
      this._payloadOf = this._token;
      this._payload = decodeJWT(this._token);
    }
    return this._payload;
  }
  // A token that has not expired by this machine's clock.
  get isValid() {
    const { exp } = this.payload;
    return !!this._token && typeof exp === 'number' && exp * 1000 > Date.now();
  }
  get isSuperuser() { return this.payload.type === 'auth' && this._record?.collectionName === '_superusers'; }

  save(token, record = null) {
    this._token = token || '';
    this._record = record || null;
    for (const fn of this._listeners) fn(this._token, this._record);
  }

  clear() { this.save('', null); }

  // Calls fn(token, record) on every change; returns the function that stops it.
  onChange(fn, fireNow = false) {
    this._listeners.add(fn);
    if (fireNow) fn(this._token, this._record);
    return () => this._listeners.delete(fn);
  }
}

export class LocalAuthStore extends AuthStore {
  constructor(key = 'tidewell_auth') {
    super();
    this.key = key;
    try {
      const saved = JSON.parse(localStorage.getItem(key) || 'null');
      if (saved) { this._token = saved.token || ''; this._record = saved.record || null; }
    } catch { /* unreadable: start signed out */ }
    if (typeof addEventListener === 'function') {
      // Sign-in and sign-out in another tab.
      addEventListener('storage', (e) => {
        if (e.key !== key) return;
        const v = JSON.parse(e.newValue || 'null') || {};
        super.save(v.token, v.record);
      });
    }
  }

  save(token, record = null) {
    try {
      if (token) localStorage.setItem(this.key, JSON.stringify({ token, record }));
      else localStorage.removeItem(this.key);
    } catch { /* storage full or blocked: keep it in memory */ }
    super.save(token, record);
  }
}

// ------------------------------------------------------------------ helpers

const hasBlob = typeof Blob !== 'undefined';
const isFile = (v) => hasBlob && v instanceof Blob;
const isFormData = (v) => typeof FormData !== 'undefined' && v instanceof FormData;
const enc = encodeURIComponent;

// A plain object with File/Blob values becomes multipart form data: the
// files as parts, everything else as JSON in "@jsonPayload".
function toBody(body) {
  if (body === undefined || body === null || isFormData(body) || typeof body === 'string') return body;
  const files = [];
  const json = {};
  for (const [k, v] of Object.entries(body)) {
    const list = Array.isArray(v) ? v : [v];
    if (list.length && list.every(isFile)) for (const f of list) files.push([k, f]);
    else json[k] = v;
  }
  if (!files.length) return body;
  const fd = new FormData();
  fd.append('@jsonPayload', JSON.stringify(json));
  for (const [k, f] of files) fd.append(k, f, f.name || k);
  return fd;
}

// "?a=1&b=2" for the defined values of `query` ("" when there are none).
function queryString(query) {
  const parts = [];
  for (const [k, v] of Object.entries(query || {})) {
    if (v === undefined || v === null) continue;
    for (const item of Array.isArray(v) ? v : [v]) {
      const s = item instanceof Date ? formatDate(item) : typeof item === 'object' ? JSON.stringify(item) : String(item);
      parts.push(`${enc(k)}=${enc(s)}`);
    }
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

const LIST_KEYS = ['filter', 'sort', 'expand', 'fields', 'skipTotal'];

function pickQuery(opts, keys) {
  const q = { ...(opts.query || {}) };
  for (const k of keys) if (opts[k] !== undefined && opts[k] !== '' && opts[k] !== null) q[k] = opts[k];
  return q;
}

// ------------------------------------------------------------------ client

export class Tidewell {
  constructor(baseURL = '/', { authStore, lang, fetch: fetchFn } = {}) {
    this.baseURL = String(baseURL);
    this.authStore = authStore || (typeof localStorage !== 'undefined' ? new LocalAuthStore() : new AuthStore());
    this.lang = lang;
    this._fetch = fetchFn || ((...a) => globalThis.fetch(...a));
    this._collections = new Map();
    this.files = new Files(this);
    this.realtime = new Realtime(this);
  }

  // The records, auth routes and subscriptions of one collection (name or id).
  collection(name) {
    let c = this._collections.get(name);
    if (!c) this._collections.set(name, (c = new Collection(this, name)));
    return c;
  }

  filter(raw, params) { return filter(raw, params); }

  buildURL(path, query) {
    let url = this.baseURL;
    if (!url.endsWith('/')) url += '/';
    return url + String(path).replace(/^\/+/, '') + queryString(query);
  }

  // One call to the backend: JSON (or form data) in, the decoded answer out
  // (null for 204). Options: method, body, query, headers, signal, auth
  // (false to send no token).
  async send(path, opts = {}) {
    const canRefresh = opts.auth !== false && !opts._retried && !opts._refresh;
    if (canRefresh && this.authStore.token) {
      if (!this.authStore.isValid) await this._refreshOrExpire(path);
      else if (this._refreshSoon()) await this._refresh().catch(() => {});
    }
    const url = this.buildURL(path, opts.query);
    const headers = opts.headers ? { ...opts.headers } : {};
    const has = (name) => opts.headers && Object.keys(headers).some((h) => h.toLowerCase() === name);
    let body = toBody(opts.body);
    if (body !== undefined && body !== null && !isFormData(body) && typeof body !== 'string') {
      body = JSON.stringify(body);
      if (!has('content-type')) headers['Content-Type'] = 'application/json';
    }
    if (this.lang && !has('accept-language')) headers['Accept-Language'] = this.lang;
    const sentToken = opts.auth !== false ? this.authStore.token : '';
    if (sentToken && !has('authorization')) headers.Authorization = sentToken;

    let res;
    try {
      res = await this._fetch(url, { method: opts.method || (body ? 'POST' : 'GET'), headers, body, signal: opts.signal });
    } catch (cause) {
      const isAbort = cause?.name === 'AbortError' || !!opts.signal?.aborted;
      throw new ClientError({ url, isAbort, cause });
    }
    if (res.status === 204) return null;
    const text = await res.text().catch(() => '');
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch {
        throw new ClientError({ url, status: res.status,
          message: `The backend answered ${res.status} with something other than JSON: ${text.slice(0, 200)}` });
      }
    }
    if (res.status >= 400) {
      // A token the backend no longer accepts: one refresh, then the call again.
      if (res.status === 401 && sentToken && canRefresh && !data?.mfaId) {
        await this._refreshOrExpire(path);
        return this.send(path, { ...opts, _retried: true });
      }
      throw new ClientError({ url, status: res.status, response: data || {} });
    }
    return data;
  }

  _refreshSoon() {
    const s = this.authStore;
    const { exp, refreshable } = s.payload;
    return !!s.token && refreshable !== false && s.isValid && exp * 1000 - Date.now() < 5 * 60 * 1000;
  }

  async _refresh() {
    const { collectionId } = this.authStore.payload;
    const name = this.authStore.record?.collectionName || collectionId;
    if (!name) throw new ClientError({ status: 401, message: 'The stored token names no collection.' });
    this._refreshing ||= this.collection(name).authRefresh({ _refresh: true }).finally(() => { this._refreshing = null; });
    return this._refreshing;
  }

  async _refreshOrExpire(path) {
    try {
      await this._refresh();
    } catch (cause) {
      this.authStore.clear();
      throw new ClientError({ url: this.buildURL(path), status: 401, cause,
        message: 'The sign-in has expired and could not be renewed; sign in again.' });
    }
  }

  // A batch of record writes sent as one all-or-nothing transaction.
  createBatch() { return new Batch(this); }

  health(opts = {}) { return this.send('/api/health', opts); }
}

export default Tidewell;

// ------------------------------------------------------------------ collections

class Collection {
  constructor(client, name) {
    this.client = client;
    this.name = name;
  }

  get path() { return `/api/collections/${enc(this.name)}`; }

  // One page: {page, perPage, totalItems, totalPages, items}.
  getList(page = 1, perPage = 30, opts = {}) {
    return this.client.send(`${this.path}/records`, { ...opts, query: { page, perPage, ...pickQuery(opts, LIST_KEYS) } });
  }

  // Every matching record, page after page of `batch` (default 500).
  async getFullList(opts = {}) {
    const { batch = 500, ...rest } = opts;
    const items = [];
    for (let page = 1; ; page++) {
      const res = await this.getList(page, batch, { ...rest, skipTotal: true });
      items.push(...res.items);
      if (res.items.length < batch) return items;
    }
  }

  // The first record matching a filter; a ClientError with status 404 when none.
  async getFirstListItem(filterText, opts = {}) {
    const res = await this.getList(1, 1, { ...opts, filter: filterText, skipTotal: true });
    if (!res.items.length) {
      throw new ClientError({ url: this.client.buildURL(`${this.path}/records`), status: 404,
        response: { status: 404, message: "The requested resource wasn't found.", data: {} } });
    }
    return res.items[0];
  }

  getOne(id, opts = {}) {
    return this.client.send(`${this.path}/records/${enc(id)}`, { ...opts, query: pickQuery(opts, ['expand', 'fields']) });
  }

  create(body = {}, opts = {}) {
    return this.client.send(`${this.path}/records`, { ...opts, method: 'POST', body, query: pickQuery(opts, ['expand', 'fields']) });
  }

  async update(id, body = {}, opts = {}) {
    const rec = await this.client.send(`${this.path}/records/${enc(id)}`,
      { ...opts, method: 'PATCH', body, query: pickQuery(opts, ['expand', 'fields']) });
    this._refreshStoredRecord(rec);
    return rec;
  }

  async delete(id, opts = {}) {
    await this.client.send(`${this.path}/records/${enc(id)}`, { ...opts, method: 'DELETE' });
    const s = this.client.authStore;
    if (s.record?.id === id && [s.record.collectionId, s.record.collectionName].includes(this.name)) s.clear();
    return true;
  }

  // The signed-in record changed by its owner: keep the store current.
  _refreshStoredRecord(rec) {
    const s = this.client.authStore;
    if (rec && s.record?.id === rec.id && s.record.collectionId === rec.collectionId) {
      s.save(s.token, { ...s.record, ...rec, expand: { ...s.record.expand, ...rec.expand } });
    }
  }

  // Realtime: topic "*" (every record) or a record id; the callback gets
  // {action, record}. Returns a function that ends this subscription.
  subscribe(topic, callback, opts = {}) {
    const name = topic === '*' ? `${this.name}/*` : `${this.name}/${topic}`;
    return this.client.realtime.subscribe(name, callback, opts);
  }

  unsubscribe(topic) {
    if (topic === undefined) return this.client.realtime.unsubscribeByPrefix(`${this.name}/`);
    return this.client.realtime.unsubscribe(topic === '*' ? `${this.name}/*` : `${this.name}/${topic}`);
  }

  // ---------------------------------------------------------------- auth

  listAuthMethods(opts = {}) { return this.client.send(`${this.path}/auth-methods`, { ...opts, auth: false }); }

  _authed(data) {
    if (data?.token) this.client.authStore.save(data.token, data.record);
    return data;
  }

  async _auth(route, body, opts) {
    const query = pickQuery(opts, ['expand', 'fields']);
    return this._authed(await this.client.send(`${this.path}/${route}`, { ...opts, method: 'POST', body, query, auth: false }));
  }

  // Signs in and stores the token; with multi-factor on, the first factor
  // fails with status 401 and `error.response.mfaId` for the second.
  authWithPassword(identity, password, opts = {}) {
    return this._auth('auth-with-password', { identity, password, ...(opts.body || {}) }, opts);
  }

  requestOTP(email, opts = {}) { return this.client.send(`${this.path}/request-otp`, { ...opts, method: 'POST', body: { email } }); }

  authWithOTP(otpId, password, opts = {}) {
    return this._auth('auth-with-otp', { otpId, password, ...(opts.mfaId ? { mfaId: opts.mfaId } : {}) }, opts);
  }

  // Renews the stored token (the backend answers a new one).
  async authRefresh(opts = {}) {
    return this._authed(await this.client.send(`${this.path}/auth-refresh`,
      { ...opts, method: 'POST', query: pickQuery(opts, ['expand', 'fields']) }));
  }

  authWithOAuth2Code(provider, code, codeVerifier, redirectURL, createData = {}, opts = {}) {
    return this._auth('auth-with-oauth2', { provider, code, codeVerifier, redirectURL, createData }, opts);
  }

  // The whole OAuth2 sign-in: the provider's page is opened through
  // `urlCallback` (default: a popup in browsers), the result comes back
  // over realtime, and the code is exchanged for a token.
  async authWithOAuth2({ provider, urlCallback, createData, scopes, signal, ...opts } = {}) {
    const methods = await this.listAuthMethods({ signal });
    const p = methods?.oauth2?.providers?.find((x) => x.name === provider);
    if (!p) throw new ClientError({ status: 400, message: `The provider "${provider}" is not enabled for ${this.name}.` });
    const rt = this.client.realtime;
    const redirectURL = this.client.buildURL('/api/oauth2-redirect');
    let unsubscribe;
    try {
      const message = new Promise((resolve, reject) => {
        signal?.addEventListener('abort', () => reject(new ClientError({ isAbort: true })), { once: true });
        unsubscribe = rt.subscribe('@oauth2', resolve);
      });
      await unsubscribe;
      const url = new URL(p.authURL + enc(redirectURL));
      url.searchParams.set('state', rt.clientId);
      if (scopes?.length) url.searchParams.set('scope', scopes.join(' '));
      const open = urlCallback || ((u) => {
        if (typeof window === 'undefined') throw new ClientError({ message: 'authWithOAuth2 needs a urlCallback outside browsers.' });
        window.open(u, 'tidewell_oauth2', 'width=1024,height=768');
      });
      await open(url.toString());
      const res = await message;
      if (res.state !== rt.clientId) throw new ClientError({ status: 400, message: 'The OAuth2 answer is for another sign-in (state mismatch).' });
      if (res.error || !res.code) throw new ClientError({ status: 400, message: `The provider refused the sign-in: ${res.error || 'no code'}` });
      return await this.authWithOAuth2Code(provider, res.code, p.codeVerifier, redirectURL, createData, opts);
    } finally {
      (await unsubscribe?.catch(() => null))?.();
    }
  }

  requestPasswordReset(email, opts = {}) { return this._post('request-password-reset', { email }, opts); }
  confirmPasswordReset(token, password, passwordConfirm, opts = {}) {
    return this._post('confirm-password-reset', { token, password, passwordConfirm }, opts);
  }
  requestVerification(email, opts = {}) { return this._post('request-verification', { email }, opts); }
  async confirmVerification(token, opts = {}) {
    await this._post('confirm-verification', { token }, opts);
    const s = this.client.authStore;
    const claims = decodeJWT(token);
    if (s.record && s.record.id === claims.id && s.record.collectionId === claims.collectionId) s.save(s.token, { ...s.record, verified: true });
    return true;
  }
  requestEmailChange(newEmail, opts = {}) { return this._post('request-email-change', { newEmail }, opts); }
  async confirmEmailChange(token, password, opts = {}) {
    await this._post('confirm-email-change', { token, password }, opts);
    const s = this.client.authStore;
    const claims = decodeJWT(token);
    if (s.record && s.record.id === claims.id && s.record.collectionId === claims.collectionId) s.clear();
    return true;
  }

  async _post(route, body, opts) {
    await this.client.send(`${this.path}/${route}`, { ...opts, method: 'POST', body });
    return true;
  }

  // Superusers only: a new client signed in as another record, for
  // `duration` seconds (0: the collection's default).
  async impersonate(recordId, duration = 0, opts = {}) {
    const data = await this.client.send(`${this.path}/impersonate/${enc(recordId)}`,
      { ...opts, method: 'POST', body: { duration }, query: pickQuery(opts, ['expand', 'fields']) });
    const other = new Tidewell(this.client.baseURL, { authStore: new AuthStore(), lang: this.client.lang, fetch: this.client._fetch });
    other.authStore.save(data.token, data.record);
    return other;
  }
}

// ------------------------------------------------------------------ files

class Files {
  constructor(client) { this.client = client; }

  // The address of a record's file; options: thumb ("100x100", "0x50",
  // "100x100t"...), token (for protected files), download.
  getURL(record, filename, { thumb, token, download } = {}) {
    if (!record?.id || !filename) return '';
    const coll = record.collectionId || record.collectionName;
    return this.client.buildURL(`/api/files/${enc(coll)}/${enc(record.id)}/${enc(filename)}`,
      { thumb: thumb || undefined, token: token || undefined, download: download ? 1 : undefined });
  }

  // A short-lived token for protected files (needs a signed-in record).
  async getToken(opts = {}) {
    return (await this.client.send('/api/files/token', { ...opts, method: 'POST' }))?.token || '';
  }
}

// ------------------------------------------------------------------ batch

class Batch {
  constructor(client) {
    this.client = client;
    this.requests = [];
  }

  collection(name) {
    const url = `/api/collections/${enc(name)}/records`;
    const add = (method, path, body = {}, opts = {}) => {
      const query = pickQuery(opts, ['expand', 'fields']);
      this.requests.push({ method, url: path + queryString(query), body, headers: opts.headers });
      return this;
    };
    return {
      create: (body, opts) => add('POST', url, body, opts),
      upsert: (body, opts) => add('PUT', url, body, opts),
      update: (id, body, opts) => add('PATCH', `${url}/${enc(id)}`, body, opts),
      delete: (id, opts) => add('DELETE', `${url}/${enc(id)}`, undefined, opts),
    };
  }

  // Sends everything; the answer lists {status, body} in request order. A
  // failure rejects with a ClientError whose `data.requests` names the
  // failing request's index.
  send(opts = {}) {
    const files = [];
    const requests = this.requests.map((r, i) => {
      const body = {};
      for (const [k, v] of Object.entries(r.body || {})) {
        const list = Array.isArray(v) ? v : [v];
        if (list.length && list.every(isFile)) for (const f of list) files.push([`requests.${i}.${k}`, f]);
        else body[k] = v;
      }
      return { method: r.method, url: r.url, headers: r.headers, body: r.method === 'DELETE' ? undefined : body };
    });
    let payload = { requests };
    if (files.length) {
      payload = new FormData();
      payload.append('@jsonPayload', JSON.stringify({ requests }));
      for (const [k, f] of files) payload.append(k, f, f.name || 'file');
    }
    return this.client.send('/api/batch', { ...opts, method: 'POST', body: payload });
  }
}

// ------------------------------------------------------------------ realtime

const RECONNECT_DELAYS = [200, 300, 500, 1000, 1200, 1500, 2000, 5000];

// One server-sent-events stream shared by every subscription of a client.
// The browser's EventSource is used where there is one, a fetch stream
// elsewhere; a cut stream reconnects with back-off and subscribes again.
class Realtime {
  constructor(client) {
    this.client = client;
    this.clientId = '';
    this._subs = new Map(); // subscription string -> Set of callbacks
    this._source = null;
    this._attempt = 0;
    this._ready = null;
    this._onConnect = new Set();
  }

  get isConnected() { return !!this.clientId; }

  // Calls callback(data) for each message of `topic`; resolves, once the
  // backend has the subscription, to the function that ends it.
  async subscribe(topic, callback, opts = {}) {
    let key = topic;
    const options = {};
    if (opts.query || LIST_KEYS.some((k) => opts[k] !== undefined)) options.query = pickQuery(opts, ['filter', 'expand', 'fields']);
    if (opts.headers) options.headers = opts.headers;
    if (Object.keys(options).length) key += `${key.includes('?') ? '&' : '?'}options=${enc(JSON.stringify(options))}`;
    let set = this._subs.get(key);
    const isNew = !set;
    if (isNew) this._subs.set(key, (set = new Set()));
    const listener = (data) => callback(data);
    set.add(listener);
    this._addListener?.(key);
    if (!this._source && !this._timer) this._connect();
    await this._whenReady();
    if (isNew) await this._submit();
    return async () => {
      const s = this._subs.get(key);
      if (!s) return;
      s.delete(listener);
      if (!s.size) { this._subs.delete(key); await this._submitOrClose(); }
    };
  }

  async unsubscribe(topic) {
    let changed = false;
    for (const key of [...this._subs.keys()]) {
      if (topic === undefined || key === topic || key.startsWith(`${topic}?`)) { this._subs.delete(key); changed = true; }
    }
    if (changed) await this._submitOrClose();
  }

  async unsubscribeByPrefix(prefix) {
    for (const key of [...this._subs.keys()]) if (key.startsWith(prefix)) this._subs.delete(key);
    await this._submitOrClose();
  }

  disconnect() {
    this._subs.clear();
    this._close();
  }

  async _submitOrClose() {
    if (!this._subs.size) { this._close(); return; }
    if (this.clientId) await this._submit();
  }

  _submit() {
    return this.client.send('/api/realtime', { method: 'POST', body: { clientId: this.clientId, subscriptions: [...this._subs.keys()] } });
  }

  _whenReady() {
    if (this.clientId) return Promise.resolve();
    return (this._ready ||= new Promise((resolve) => this._onConnect.add(resolve)));
  }

  _dispatch(name, data) {
    if (name === 'TW_CONNECT') {
      let id = '';
      try { id = JSON.parse(data).clientId; } catch { /* not ours */ }
      const first = !this.clientId;
      this.clientId = id;
      this._attempt = 0;
      this._ready = null;
      if (!first || this._resubscribe) this._submit().catch(() => {});
      this._resubscribe = false;
      for (const fn of this._onConnect) fn();
      this._onConnect.clear();
      return;
    }
    const set = this._subs.get(name);
    if (!set) return;
    let parsed = data;
    try { parsed = JSON.parse(data); } catch { /* plain text message */ }
    for (const fn of [...set]) fn(parsed);
  }

  _connect() {
    const url = this.client.buildURL('/api/realtime');
    const ES = globalThis.EventSource;
    this._closed = false;
    if (ES) {
      const es = new ES(url);
      this._source = es;
      const names = () => ['TW_CONNECT', ...this._subs.keys()];
      const listen = (n) => es.addEventListener(n, (e) => this._dispatch(n, e.data));
      this._listened = new Set(names());
      for (const n of this._listened) listen(n);
      this._addListener = (n) => { if (!this._listened.has(n)) { this._listened.add(n); listen(n); } };
      es.onerror = () => {
        // The browser reconnects by itself; a fresh TW_CONNECT brings a new id.
        this.clientId = '';
        this._resubscribe = true;
        if (es.readyState === 2) this._reconnectLater();
      };
      return;
    }
    const ctrl = new AbortController();
    this._source = ctrl;
    this._stream(url, ctrl).catch(() => {}).finally(() => {
      if (this._source === ctrl && !this._closed) {
        this.clientId = '';
        this._resubscribe = true;
        this._reconnectLater();
      }
    });
  }

  _reconnectLater() {
    const delay = RECONNECT_DELAYS[Math.min(this._attempt++, RECONNECT_DELAYS.length - 1)];
    this._source = null;
    clearTimeout(this._timer);
    this._timer = setTimeout(() => {
      this._timer = null;
      if (!this._closed && this._subs.size) this._connect();
    }, delay);
  }

  async _stream(url, ctrl) {
    const res = await this.client._fetch(url, { headers: { Accept: 'text/event-stream' }, signal: ctrl.signal });
    if (!res.ok || !res.body) throw new ClientError({ url, status: res.status });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    let event = { name: 'message', data: [] };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = buf.search(/\r\n|\r|\n/)) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + (buf.startsWith('\r\n', nl) ? 2 : 1));
        if (line === '') {
          if (event.data.length) this._dispatch(event.name, event.data.join('\n'));
          event = { name: 'message', data: [] };
          continue;
        }
        if (line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let val = colon < 0 ? '' : line.slice(colon + 1);
        if (val.startsWith(' ')) val = val.slice(1);
        if (field === 'event') event.name = val;
        else if (field === 'data') event.data.push(val);
      }
    }
  }

  _close() {
    this._closed = true;
    clearTimeout(this._timer);
    this._timer = null;
    this._addListener = null;
    const s = this._source;
    this._source = null;
    this.clientId = '';
    if (s) s.close ? s.close() : s.abort();
  }
}
