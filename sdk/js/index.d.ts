// Type declarations of the tidewell client.

export declare const version: string;

export interface RecordModel {
  id: string;
  collectionId: string;
  collectionName: string;
  expand?: Record<string, RecordModel | RecordModel[]>;
  [field: string]: any;
}

export interface ListResult<T = RecordModel> {
  page: number;
  perPage: number;
  totalItems: number;
  totalPages: number;
  items: T[];
}

export interface AuthResponse<T = RecordModel> {
  token: string;
  record: T;
  meta?: Record<string, any>;
}

export interface SendOptions {
  method?: string;
  body?: any;
  query?: Record<string, any>;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  /** false: send no Authorization header. */
  auth?: boolean;
}

export interface RecordOptions extends SendOptions {
  expand?: string;
  fields?: string;
}

export interface ListOptions extends RecordOptions {
  filter?: string;
  sort?: string;
  skipTotal?: boolean;
}

export interface FullListOptions extends ListOptions {
  /** Records per page fetched (default 500). */
  batch?: number;
}

export interface SubscribeOptions {
  filter?: string;
  expand?: string;
  fields?: string;
  query?: Record<string, any>;
  headers?: Record<string, string>;
}

export interface RecordEvent<T = RecordModel> {
  action: 'create' | 'update' | 'delete';
  record: T;
}

export type Unsubscribe = () => Promise<void>;

/** Every failed call: an error answer, a network failure (status 0), a non-JSON answer or a cancelled request. */
export declare class ClientError extends Error {
  url: string;
  status: number;
  /** The backend's error answer: {status, message, data} (or {mfaId} for a required second factor). */
  response: Record<string, any>;
  isAbort: boolean;
  /** Validation details by field: {title: {code, message}}. */
  readonly data: Record<string, any>;
}

/** Fills {:name} placeholders with safely quoted literals. */
export declare function filter(raw: string, params?: Record<string, any>): string;
/** A date in the backend's text form "2006-01-02 15:04:05.000Z". */
export declare function formatDate(d: Date): string;

export declare class AuthStore {
  readonly token: string;
  readonly record: RecordModel | null;
  readonly payload: Record<string, any>;
  readonly isValid: boolean;
  readonly isSuperuser: boolean;
  save(token: string, record?: RecordModel | null): void;
  clear(): void;
  onChange(fn: (token: string, record: RecordModel | null) => void, fireNow?: boolean): () => void;
}

export declare class LocalAuthStore extends AuthStore {
  constructor(key?: string);
  key: string;
}

export interface CollectionService<T = RecordModel> {
  readonly name: string;
  getList(page?: number, perPage?: number, opts?: ListOptions): Promise<ListResult<T>>;
  getFullList(opts?: FullListOptions): Promise<T[]>;
  getFirstListItem(filter: string, opts?: ListOptions): Promise<T>;
  getOne(id: string, opts?: RecordOptions): Promise<T>;
  create(body?: Record<string, any> | FormData, opts?: RecordOptions): Promise<T>;
  update(id: string, body?: Record<string, any> | FormData, opts?: RecordOptions): Promise<T>;
  delete(id: string, opts?: SendOptions): Promise<boolean>;
  subscribe(topic: '*' | string, callback: (e: RecordEvent<T>) => void, opts?: SubscribeOptions): Promise<Unsubscribe>;
  unsubscribe(topic?: '*' | string): Promise<void>;

  listAuthMethods(opts?: SendOptions): Promise<Record<string, any>>;
  authWithPassword(identity: string, password: string, opts?: RecordOptions): Promise<AuthResponse<T>>;
  requestOTP(email: string, opts?: SendOptions): Promise<{ otpId: string }>;
  authWithOTP(otpId: string, password: string, opts?: RecordOptions & { mfaId?: string }): Promise<AuthResponse<T>>;
  authRefresh(opts?: RecordOptions): Promise<AuthResponse<T>>;
  authWithOAuth2(opts: {
    provider: string;
    urlCallback?: (url: string) => void | Promise<void>;
    createData?: Record<string, any>;
    scopes?: string[];
    signal?: AbortSignal;
    expand?: string;
    fields?: string;
  }): Promise<AuthResponse<T>>;
  authWithOAuth2Code(provider: string, code: string, codeVerifier: string, redirectURL: string,
    createData?: Record<string, any>, opts?: RecordOptions): Promise<AuthResponse<T>>;
  requestPasswordReset(email: string, opts?: SendOptions): Promise<true>;
  confirmPasswordReset(token: string, password: string, passwordConfirm: string, opts?: SendOptions): Promise<true>;
  requestVerification(email: string, opts?: SendOptions): Promise<true>;
  confirmVerification(token: string, opts?: SendOptions): Promise<true>;
  requestEmailChange(newEmail: string, opts?: SendOptions): Promise<true>;
  confirmEmailChange(token: string, password: string, opts?: SendOptions): Promise<true>;
  impersonate(recordId: string, duration?: number, opts?: RecordOptions): Promise<Tidewell>;
}

export interface BatchCollection {
  create(body: Record<string, any>, opts?: RecordOptions): Batch;
  upsert(body: Record<string, any>, opts?: RecordOptions): Batch;
  update(id: string, body: Record<string, any>, opts?: RecordOptions): Batch;
  delete(id: string, opts?: SendOptions): Batch;
}

export interface Batch {
  collection(name: string): BatchCollection;
  send(opts?: SendOptions): Promise<{ status: number; body: any }[]>;
}

export interface FilesService {
  getURL(record: RecordModel, filename: string, opts?: { thumb?: string; token?: string; download?: boolean }): string;
  getToken(opts?: SendOptions): Promise<string>;
}

export interface RealtimeService {
  readonly clientId: string;
  readonly isConnected: boolean;
  subscribe(topic: string, callback: (data: any) => void, opts?: SubscribeOptions): Promise<Unsubscribe>;
  unsubscribe(topic?: string): Promise<void>;
  unsubscribeByPrefix(prefix: string): Promise<void>;
  disconnect(): void;
}

export declare class Tidewell {
  constructor(baseURL?: string, opts?: { authStore?: AuthStore; lang?: string; fetch?: typeof fetch });
  baseURL: string;
  authStore: AuthStore;
  lang?: string;
  readonly files: FilesService;
  readonly realtime: RealtimeService;
  collection<T = RecordModel>(nameOrId: string): CollectionService<T>;
  filter(raw: string, params?: Record<string, any>): string;
  buildURL(path: string, query?: Record<string, any>): string;
  send<T = any>(path: string, opts?: SendOptions): Promise<T>;
  createBatch(): Batch;
  health(opts?: SendOptions): Promise<{ code: number; message: string; data: Record<string, any> }>;
}

export default Tidewell;
