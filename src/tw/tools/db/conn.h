// One SQLite connection with its cache of prepared statements, and the
// executors that hand connections out: a Pool (many connections, opened on
// demand) and a Tx (one connection pinned to an open transaction).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tw/tools/context/context.h"
#include "tw/tools/db/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw::db {

// "sql: no rows in result set"
const Error& ErrNoRows();

// A connection is used by one thread at a time: a Pool hands each one to a
// single borrower and a Tx serialises its users, so SQLITE_OPEN_NOMUTEX (no
// per-connection mutex) is enough and is what DefaultFlags() uses.
class Conn {
 public:
  // Opens `path` with the given SQLite open flags and runs `init` statements
  // (pragmas) on the new connection. A file that is not a database fails here.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, int flags,
                                            const std::vector<std::string>& init);
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX.
  static int DefaultFlags();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Stmt {
    sqlite3_stmt* stmt = nullptr;  // nullptr when the text holds no statement
    std::shared_ptr<const std::vector<std::string>> columns;
    std::string tail;  // the statements after the first one, if any
    bool busy = false;    // handed out by Prepare and not yet given to Done
    bool cached = true;   // false: finalized by Done
    int reprepares = 0;   // SQLite's recompile count when `columns` was read
  };
  // A cached prepared statement (reset and unbound), prepared on first use.
  // Give it back with Done() after use. While a statement is out, preparing
  // the same text again yields a separate, uncached statement.
  Result<Stmt*> Prepare(const std::string& sql);
  // Resets and unbinds a statement from Prepare (finalizes an uncached one).
  void Done(Stmt* s);
  // Re-reads the column names if SQLite recompiled the statement.
  void RefreshColumns(Stmt& s);
  size_t cachedStatements() const { return stmts_.size(); }
  // Past this many cached statements, the idle ones are all finalized.
  static constexpr size_t kMaxCachedStatements = 512;
  // Runs statements without results (pragmas, BEGIN/COMMIT).
  Result<> ExecDirect(const std::string& sql);
  // Stops the running statement when `ctx` ends (nullptr: never). SQLite's
  // progress handler checks the context every ~1000 virtual machine steps;
  // the statement then fails with SQLITE_INTERRUPT. `ctx` must outlive its use.
  void SetInterrupt(const Context* ctx);
  const Context* interrupt() const { return interrupt_; }

  sqlite3* handle() const { return db_; }
  // SQLite's message for the last failure ("database is locked", ...),
  // prefixed with `what` unless it is empty.
  Error LastError(std::string_view what) const;
  std::chrono::steady_clock::time_point idleSince;
  // The thread that last gave the connection back to its pool.
  std::thread::id lastUser;

 private:
  Conn() = default;
  static int Progress(void* self);
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Stmt> stmts_;
  std::vector<std::unique_ptr<Stmt>> loose_;  // uncached statements in use
  const Context* interrupt_ = nullptr;
};

// Receives each executed statement in development mode: elapsed time and
// the SQL with its parameters shown in place.
using LogFunc = std::function<void(std::chrono::nanoseconds elapsed, const std::string& sql)>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual bool IsTx() const = 0;
  // Runs `fn` with a connection of this executor.
  virtual Result<> WithConn(const Context* ctx, const std::function<Result<>(Conn&)>& fn) = 0;

  void SetQueryLog(LogFunc f) { queryLog_ = std::move(f); }
  void SetExecLog(LogFunc f) { execLog_ = std::move(f); }
  const LogFunc& queryLog() const { return queryLog_; }
  const LogFunc& execLog() const { return execLog_; }

 protected:
  LogFunc queryLog_, execLog_;
};

class Tx;

class Pool : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;

  Pool(std::string path, Opener opener) : path_(std::move(path)), opener_(std::move(opener)) {}
  ~Pool() override;

  bool IsTx() const override { return false; }
  Result<> WithConn(const Context* ctx, const std::function<Result<>(Conn&)>& fn) override;

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxIdleTime(std::chrono::steady_clock::duration d);
  int maxOpenConns() const;
  int openConns() const;
  int idleConns() const;

  // Opens a transaction ("BEGIN IMMEDIATE": the write lock is taken at once,
  // so the transaction never fails later upgrading a read lock) on a
  // connection taken from the pool for the transaction's lifetime.
  Result<std::shared_ptr<Tx>> Begin(const Context* ctx = nullptr);
  // Closes every idle connection; connections in use close when returned.
  Result<> Close();
  const std::string& path() const { return path_; }

  // Borrow and give back a connection (used by Tx). Acquire waits while
  // maxOpenConns are in use, until one comes back or `ctx` ends; it fails
  // with "sql: database is closed" after Close(). Release rolls back a
  // transaction left open on the connection.
  Result<std::unique_ptr<Conn>> Acquire(const Context* ctx);
  void Release(std::unique_ptr<Conn> c);

 private:
  std::string path_;
  Opener opener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int maxOpen_ = 0;  // 0: unlimited
  int maxIdle_ = 2;
  std::chrono::steady_clock::duration maxIdleTime_ = std::chrono::minutes(3);
  bool closed_ = false;
};

// A transaction holds its connection until Commit or Rollback; one destroyed
// unfinished rolls back. Finishing twice fails with "sql: transaction has
// already been committed or rolled back", as does any use after finishing.
class Tx : public Executor {
 public:
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  ~Tx() override;
  bool IsTx() const override { return true; }
  Result<> WithConn(const Context* ctx, const std::function<Result<>(Conn&)>& fn) override;
  Result<> Commit();
  Result<> Rollback();

 private:
  Result<> Finish(const char* sql);
  std::shared_ptr<Pool> pool_;
  std::recursive_mutex mu_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace tw::db
