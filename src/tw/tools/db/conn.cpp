/*
 * Implements SQLite connections that keep a cache of prepared statements, a pool that lends each
 * connection to one borrower at a time, and transactions that hold one pooled connection.
 * Conn::Prepare hands out statements marked busy, and Conn::Done resets them for reuse.
 * Pool::Acquire returns an idle connection or opens a new one through the opener, up to the limit.
 * Otherwise it waits on a condition variable, which Release, setting changes, Close or a cancelled
 * context wake. Release rolls back any transaction left open before the connection goes idle. Tx
 * keeps its connection until Finish returns it to the pool.
 */
#include "tw/tools/db/conn.h"

#include <sqlite3.h>

#include <algorithm>

namespace tw::db {

// Built once on the first call, so every call returns the same object, with ErrorKind::NoRows.
const Error& ErrNoRows() {
  static const Error e("sql: no rows in result set", ErrorKind::NoRows);
  return e;
}

namespace {

const char* const kTxDone = "sql: transaction has already been committed or rolled back";

// A null name from SQLite becomes an empty string, so the list always has sqlite3_column_count
// entries, in result order.
std::shared_ptr<const std::vector<std::string>> ReadColumns(sqlite3_stmt* st) {
  auto cols = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(st);
  cols->reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    cols->emplace_back(name ? name : "");
  }
  return cols;
}

// An empty view also counts as only space. It decides whether the text after a prepared statement
// holds more SQL.
bool OnlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// ---------------------------------------------------------------- Conn

int Conn::DefaultFlags() { return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX; }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, int flags, const std::vector<std::string>& init) {
  // SQLite's allocation statistics take one global mutex on every
  // allocation of every connection; nothing reads them, and with
  // connections on several threads that mutex is contended. This must be
  // set before SQLite initialises (a later call is refused and harmless).
  static const int kNoMemStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)kNoMemStatus;
  // Conn's constructor is private, so make_unique cannot be used. If any step below fails, c's
  // destructor closes the handle.
  std::unique_ptr<Conn> c(new Conn());
  int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can allocate a handle even when it fails. Its message is more specific than
    // the generic text for the code.
    std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    return Fail(fmt::format("open {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(c->db_, 1);
  // The init statements run in order, and the first failure aborts the open.
  for (const auto& stmt : init) {
    if (auto r = c->ExecDirect(stmt); !r) return Fail(Errorf("open {}: {}", path, r.error()));
  }
  // Opening is lazy in SQLite: read the header now so that a file that is
  // not a database fails here, naming the path, rather than at first use.
  if (auto r = c->ExecDirect("PRAGMA schema_version"); !r) return Fail(Errorf("open {}: {}", path, r.error()));
  return c;
}

Conn::~Conn() {
  // Every statement is finalized before sqlite3_close_v2, which would otherwise defer closing the
  // handle while statements remain.
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s.stmt);
  for (auto& s : loose_) sqlite3_finalize(s->stmt);
  if (db_) sqlite3_close_v2(db_);
}

Error Conn::LastError(std::string_view what) const {
  const char* msg = sqlite3_errmsg(db_);
  if (what.empty()) return Error(msg);
  return Error(fmt::format("{}: {}", what, msg));
}

// There are three cases. A text that is cached and idle is reused. A text that is not cached is
// prepared persistent and cached. A text that is cached but busy is prepared again into loose_.
Result<Conn::Stmt*> Conn::Prepare(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end() && !it->second.busy) {
    it->second.busy = true;
    return &it->second;
  }
  Stmt s;
  const char* tail = nullptr;
  // This is decided before preparing, so a busy cached entry is never replaced while its user
  // holds a pointer to it.
  bool cache = it == stmts_.end();
  unsigned prepFlags = cache ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), prepFlags, &s.stmt, &tail) != SQLITE_OK) {
    return Fail(LastError(""));
  }
  // sqlite3_prepare_v3 compiles only the first statement. For "SELECT 1; SELECT 2", tail holds "
  // SELECT 2", and the caller must run it.
  if (tail && tail < sql.data() + sql.size()) {
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!OnlySpace(rest)) s.tail = std::string(rest);
  }
  // The statement is null when the text holds no SQL. Columns is then an empty list rather than
  // null.
  if (s.stmt) {
    s.columns = ReadColumns(s.stmt);
    // The recompile count is recorded so that RefreshColumns can later tell whether SQLite
    // re-prepared the statement.
    s.reprepares = sqlite3_stmt_status(s.stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  } else {
    s.columns = std::make_shared<const std::vector<std::string>>();
  }
  s.busy = true;
  if (!cache) {
    s.cached = false;
    loose_.push_back(std::make_unique<Stmt>(std::move(s)));
    return loose_.back().get();
  }
  // Every idle entry is dropped, not just one. With 512 entries and 3 busy, the map falls to 3 and
  // then holds 4 after the insert.
  if (stmts_.size() >= kMaxCachedStatements) {
    // Statements in use stay: their users hold pointers to them.
    for (auto i = stmts_.begin(); i != stmts_.end();) {
      if (i->second.busy) {
        ++i;
        continue;
      }
      sqlite3_finalize(i->second.stmt);
      i = stmts_.erase(i);
    }
  }
  // Pointers into an unordered_map stay valid across other inserts and erasures, so the caller's
  // pointer lasts until this entry is erased.
  return &stmts_.emplace(sql, std::move(s)).first->second;
}

// Reset and unbinding give the next Prepare a clean statement. After an uncached statement is
// finalized, s no longer points to valid memory.
void Conn::Done(Stmt* s) {
  if (s->stmt) {
    sqlite3_reset(s->stmt);
    sqlite3_clear_bindings(s->stmt);
  }
  s->busy = false;
  if (s->cached) return;
  sqlite3_finalize(s->stmt);
  std::erase_if(loose_, [s](const auto& p) { return p.get() == s; });
}

// Column names change only when SQLite recompiled the statement, for example after a schema
// change, so the recompile counts are compared first.
void Conn::RefreshColumns(Stmt& s) {
  if (!s.stmt) return;
  int n = sqlite3_stmt_status(s.stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (n == s.reprepares) return;
  s.reprepares = n;
  s.columns = ReadColumns(s.stmt);
}

// sqlite3_exec runs every statement in the text. SQLite's error string is copied before it is
// freed.
Result<> Conn::ExecDirect(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Ok();
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  // An interrupt caused by an ended context reports the context's error, so callers see
  // cancellation rather than a bare interrupt.
  if (rc == SQLITE_INTERRUPT && interrupt_) {
    if (auto e = interrupt_->Err()) return Fail(Error::Wrapped(e->message(), *e));
  }
  return Fail(std::move(msg));
}

// A nonzero return makes SQLite stop the statement with SQLITE_INTERRUPT.
int Conn::Progress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return c->interrupt_ && c->interrupt_->Done() ? 1 : 0;
}

void Conn::SetInterrupt(const Context* ctx) {
  // Setting the same context again does nothing, so the handler is not re-registered.
  if (ctx == interrupt_) return;
  interrupt_ = ctx;
  if (ctx) {
    sqlite3_progress_handler(db_, 1000, &Conn::Progress, this);
  } else {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------- Pool

Pool::~Pool() {
  // Idle connections are moved out under the lock and closed when idle goes out of scope, after
  // the lock is released.
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
}

// A value of zero or less means unlimited. Waiters are woken because a higher limit may let them
// open a connection.
void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lk(mu_);
  maxOpen_ = n > 0 ? n : 0;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  cv_.notify_all();
}

// The oldest idle connections, at the front, are closed first. They are closed only when drop goes
// out of scope, outside the lock.
void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    maxIdle_ = n > 0 ? n : 0;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    while (int(idle_.size()) > maxIdle_) {
      drop.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  cv_.notify_all();
}

void Pool::SetConnMaxIdleTime(std::chrono::steady_clock::duration d) {
  std::lock_guard lk(mu_);
  maxIdleTime_ = d;
}

int Pool::maxOpenConns() const {
  std::lock_guard lk(mu_);
  return maxOpen_;
}

int Pool::openConns() const {
  std::lock_guard lk(mu_);
  return open_;
}

int Pool::idleConns() const {
  std::lock_guard lk(mu_);
  return int(idle_.size());
}

Result<std::unique_ptr<Conn>> Pool::Acquire(const Context* ctx) {
  // Expired connections are closed when this vector is cleared or destroyed. Every path reaches
  // that point after unlocking.
  std::vector<std::unique_ptr<Conn>> expired;  // closed after unlocking
  uint64_t cancelCb = 0;
  bool watching = false;
  bool polling = false;
  auto unwatch = [&] {
    if (watching && cancelCb) ctx->RemoveCallback(cancelCb);
    watching = false;
  };

  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) {
      lk.unlock();
      unwatch();
      return Fail("sql: database is closed");
    }
    // With maxIdleTime_ at zero or less, idle connections never expire.
    if (maxIdleTime_ > std::chrono::steady_clock::duration::zero() && !idle_.empty()) {
      auto oldest = std::chrono::steady_clock::now() - maxIdleTime_;
      for (auto i = idle_.begin(); i != idle_.end();) {
        if ((*i)->idleSince < oldest) {
          expired.push_back(std::move(*i));
          i = idle_.erase(i);
          --open_;
        } else {
          ++i;
        }
      }
    }
    if (!idle_.empty()) {
      // The connection this thread gave back last has its memory in this
      // core's caches; otherwise the most recently used one.
      auto pick = idle_.end() - 1;
      auto me = std::this_thread::get_id();
      for (auto i = idle_.rbegin(); i != idle_.rend(); ++i) {
        if ((*i)->lastUser == me) {
          // The base of a reverse iterator points one element past it, so prev gives the element
          // that i refers to.
          pick = std::prev(i.base());
          break;
        }
      }
      auto c = std::move(*pick);
      idle_.erase(pick);
      lk.unlock();
      unwatch();
      return c;
    }
    // The slot is counted before unlocking, so concurrent callers cannot exceed maxOpen_ while the
    // opener runs. On failure, the slot is given back and one waiter is woken.
    if (maxOpen_ == 0 || open_ < maxOpen_) {
      ++open_;
      lk.unlock();
      unwatch();
      expired.clear();
      auto c = opener_();
      if (!c) {
        std::lock_guard g(mu_);
        --open_;
        cv_.notify_one();
      }
      return c;
    }
    if (ctx) {
      if (auto e = ctx->Err()) {
        lk.unlock();
        unwatch();
        return Fail(*e);
      }
      if (!watching && !polling) {
        // Wake up when the context is cancelled. The callback holds the
        // pool weakly; a pool not owned by a shared_ptr polls instead.
        std::weak_ptr<Pool> self = weak_from_this();
        if (self.expired()) {
          polling = true;
        } else {
          // The lock is dropped while the callback is registered. The loop then restarts because
          // the state may have changed meanwhile.
          lk.unlock();
          cancelCb = ctx->OnCancel([self] {
            if (auto p = self.lock()) {
              // Notifying under the mutex keeps the wakeup from falling between a waiter's checks
              // and its wait.
              std::lock_guard g(p->mu_);
              p->cv_.notify_all();
            }
          });
          watching = true;
          lk.lock();
          continue;
        }
      }
      auto until = ctx->Deadline();
      // Without a callback, each wait lasts at most 20 ms, so a cancellation is noticed without
      // one.
      if (polling) {
        auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        if (!until || *until > slice) until = slice;
      }
      if (until) {
        cv_.wait_until(lk, *until);
      } else {
        cv_.wait(lk);
      }
    } else {
      cv_.wait(lk);
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  // A stale context must not interrupt the next borrower's statements.
  c->SetInterrupt(nullptr);
  // SQLite reports autocommit as 0 while a transaction is open.
  if (sqlite3_get_autocommit(c->handle()) == 0) {
    // A transaction left open would leak into the next borrower's work.
    (void)c->ExecDirect("ROLLBACK");
  }
  c->idleSince = std::chrono::steady_clock::now();
  c->lastUser = std::this_thread::get_id();
  std::unique_lock lk(mu_);
  // The connection is closed instead of kept, and its slot is freed, so the woken waiter may open
  // a new one.
  if (closed_ || int(idle_.size()) >= maxIdle_) {
    --open_;
    lk.unlock();
    cv_.notify_one();
    c.reset();
    return;
  }
  // Connections are appended, so Acquire's default pick, the last one, is the most recently
  // returned.
  idle_.push_back(std::move(c));
  lk.unlock();
  cv_.notify_one();
}

Result<> Pool::WithConn(const Context* ctx, const std::function<Result<>(Conn&)>& fn) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  // The destructor gives the connection back however fn exits, including by an exception.
  struct Back {
    Pool* pool;
    std::unique_ptr<Conn>& conn;
    ~Back() { pool->Release(std::move(conn)); }
  } back{this, *c};
  return fn(**c);
}

Result<std::shared_ptr<Tx>> Pool::Begin(const Context* ctx) {
  // Tx keeps a shared_ptr to the pool so that it can return the connection later.
  auto self = weak_from_this().lock();
  if (!self) return Fail("sql: Begin needs a pool owned by a shared_ptr");
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  (*c)->SetInterrupt(ctx);
  auto r = (*c)->ExecDirect("BEGIN IMMEDIATE");
  (*c)->SetInterrupt(nullptr);
  if (!r) {
    Release(std::move(*c));
    return Fail(r.error());
  }
  auto tx = std::make_shared<Tx>(std::move(self), std::move(*c));
  tx->SetQueryLog(queryLog_);
  tx->SetExecLog(execLog_);
  return tx;
}

// Connections still in use stay counted in open_ until Release, which closes them because closed_
// is set. The woken waiters then fail with "database is closed".
Result<> Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    open_ -= int(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
  return Ok();
}

// ---------------------------------------------------------------- Tx

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
  // Errors from the rollback are ignored, since a destructor cannot report them.
  if (conn_) (void)Finish("ROLLBACK");
}

// The context is not used. The recursive mutex serialises users and lets fn call Commit or
// Rollback on the same thread.
Result<> Tx::WithConn(const Context*, const std::function<Result<>(Conn&)>& fn) {
  std::lock_guard lk(mu_);
  if (!conn_) return Fail(kTxDone);
  return fn(*conn_);
}

Result<> Tx::Commit() { return Finish("COMMIT"); }

Result<> Tx::Rollback() { return Finish("ROLLBACK"); }

Result<> Tx::Finish(const char* sql) {
  std::unique_ptr<Conn> c;
  Result<> r = Ok();
  {
    std::lock_guard lk(mu_);
    if (!conn_) return Fail(kTxDone);
    r = conn_->ExecDirect(sql);
    // The connection is moved out even when the statement failed, so every later call fails with
    // kTxDone.
    c = std::move(conn_);
  }
  // A failed COMMIT leaves the transaction open; Release rolls it back.
  if (pool_) {
    pool_->Release(std::move(c));
  }
  return r;
}

}  // namespace tw::db
