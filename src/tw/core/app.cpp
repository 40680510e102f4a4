/*
 * Implements the core of BaseApp: construction with config defaults, copies that share state,
 * bootstrap of the two SQLite databases, table utilities, transactions and the lock-retrying query
 * hook. Every copy shares the `Shared` state and the `Hooks` object through shared pointers and
 * holds its own four database builders and transaction info. Bootstrap opens each database as a
 * read pool plus a one-connection write pool, and the database methods need it to have run first.
 * ClearBootstrap closes those pools and resets the builders. A transaction runs its callback on a
 * copy whose builders for one database are the open transaction, then runs the queued
 * after-functions with the outcome.
 */
#include "tw/core/app.h"

#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "tw/core/app_internal.h"
#include "tw/tools/console/console.h"

namespace tw::core {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- events

std::vector<std::string> ModelEvent::Tags() const {
  // A null model gives no tags at all.
  if (!model) return {};
  // A model implementing HookTagger supplies its own tags; any other model is tagged only with its
  // table name.
  if (auto* t = dynamic_cast<const HookTagger*>(model)) return t->HookTags();
  return {model->TableName()};
}

// ---------------------------------------------------------------- TxAppInfo

void TxAppInfo::OnComplete(AfterFunc fn) {
  // The mutex guards the queue so functions can be queued from several threads.
  std::lock_guard lk(mu_);
  afterFuncs_.push_back(std::move(fn));
}

std::optional<Error> TxAppInfo::RunAfterFuncs(const std::optional<Error>& txErr) {
  std::vector<AfterFunc> funcs;
  {
    std::lock_guard lk(mu_);
    // The queue is moved out under the lock and run without it, so a function that queues another
    // one does not deadlock; anything queued this way stays for a later call.
    funcs.swap(afterFuncs_);
  }
  std::vector<std::optional<Error>> errs;
  for (auto& f : funcs) {
    // Every function runs even after earlier failures, and each sees the transaction's own error,
    // or none.
    if (auto r = f(txErr); !r) errs.push_back(r.error());
  }
  return JoinErrors(std::move(errs));
}

// ---------------------------------------------------------------- construction

BaseApp::BaseApp(BaseAppConfig config)
    : s_(std::make_shared<Shared>()), hooks_(std::make_shared<Hooks>()) {
  // Not-positive values are replaced, so both 0 and -5 for DataMaxOpenConns become 120, and a
  // QueryTimeout of 0 becomes 30 s.
  auto& c = config;
  if (!c.DBConnect) c.DBConnect = DefaultDBConnect;
  if (c.QueryTimeout.count() <= 0) c.QueryTimeout = std::chrono::seconds(30);
  if (c.DataMaxOpenConns <= 0) c.DataMaxOpenConns = 120;
  if (c.DataMaxIdleConns <= 0) c.DataMaxIdleConns = 15;
  if (c.AuxMaxOpenConns <= 0) c.AuxMaxOpenConns = 20;
  if (c.AuxMaxIdleConns <= 0) c.AuxMaxIdleConns = 3;
  s_->config = std::move(c);
  initLogsHandler();
  registerBaseHooks();
}

// Used only by Copy: it shares the given state and hooks, applies no defaults and registers no
// handlers.
BaseApp::BaseApp(std::shared_ptr<Shared> shared, std::shared_ptr<Hooks> hooks)
    : s_(std::move(shared)), hooks_(std::move(hooks)) {}

// Each background part is stopped only by the app recorded as its owner, so destroying a copy,
// such as a transactional one, leaves them running.
BaseApp::~BaseApp() {
  // The app the system jobs were bound on stops the scheduler: they use it.
  if (s_->cronOwner == this) {
    s_->cron->Stop();
    s_->cron->WaitJobs();
  }
  // The log writer stores through the app it was started for.
  if (s_->logsTarget.load() == this) {
    stopLogger(true);
    s_->logsTarget.store(nullptr);
  }
  // The app that started the notify watcher stops it: its callbacks use it.
  bool owner = false;
  {
    // The owner is read under notifyMu, and the watcher is stopped after the lock is released.
    std::lock_guard lk(s_->notifyMu);
    owner = s_->notifyWatcher && s_->notifyWatcher->owner == this;
  }
  if (owner) stopNotifyWatcher(false);
}

// The hooks pointer is shared, so a handler bound through a copy also fires for the original.
std::unique_ptr<BaseApp> BaseApp::Copy() const {
  auto c = std::unique_ptr<BaseApp>(new BaseApp(s_, hooks_));
  c->txInfo_ = txInfo_;
  c->concurrentDB_ = concurrentDB_;
  c->nonconcurrentDB_ = nonconcurrentDB_;
  c->auxConcurrentDB_ = auxConcurrentDB_;
  c->auxNonconcurrentDB_ = auxNonconcurrentDB_;
  return c;
}

std::unique_ptr<BaseApp> BaseApp::UnsafeWithoutHooks() const {
  auto c = Copy();
  // A fresh Hooks object replaces the shared one, so none of the handlers registered in the
  // constructor are present.
  c->hooks_ = std::make_shared<Hooks>();
  return c;
}

bool BaseApp::IsDev() const { return s_->config.IsDev; }
const std::string& BaseApp::DataDir() const { return s_->config.DataDir; }
const std::string& BaseApp::EncryptionEnv() const { return s_->config.EncryptionEnv; }
std::chrono::milliseconds BaseApp::QueryTimeout() const { return s_->config.QueryTimeout; }
logger::Logger& BaseApp::Logger() const { return *s_->logger; }
core::Store& BaseApp::Store() const { return s_->store; }

Result<> BaseApp::Restart() {
  // Always fails.
  return Fail("restart is not supported by this build; stop the process and start it again");
}

// ---------------------------------------------------------------- hooks

#define TW_DEFINE_PLAIN_HOOK(name, type) \
  hook::Hook<type>& BaseApp::name() const { return hooks_->name; }
// Each hook list macro expands these once per hook: plain hooks return the shared hook itself, and
// tagged hooks wrap it with the caller's tags.
#define TW_DEFINE_TAGGED_HOOK(name, type)                                         \
  hook::TaggedHook<type> BaseApp::name(std::vector<std::string> tags) const {     \
    return hook::TaggedHook<type>(hooks_->name, std::move(tags));                 \
  }
TW_PLAIN_HOOKS(TW_DEFINE_PLAIN_HOOK)
TW_TAGGED_HOOKS(TW_DEFINE_TAGGED_HOOK)
#undef TW_DEFINE_PLAIN_HOOK
#undef TW_DEFINE_TAGGED_HOOK

// ---------------------------------------------------------------- bootstrap

bool BaseApp::IsBootstrapped() const {
  // Only the two read builders are checked; ClearBootstrap resets all four to empty builders.
  return static_cast<bool>(concurrentDB_) && static_cast<bool>(auxConcurrentDB_);
}

Result<> BaseApp::Bootstrap() {
  BootstrapEvent event;
  event.app = this;
  // The setup is the final handler, so a bound handler that does not call e.Next() skips it; the
  // check after the trigger reports that case.
  auto r = OnBootstrap().TriggerWith(event, [](BootstrapEvent& e) -> Result<> {
    App& app = *e.app;
    // Clearing first closes the pools of an earlier bootstrap before new ones are opened.
    if (auto r = app.ClearBootstrap(); !r) return r;

    std::error_code ec;
    fs::create_directories(app.DataDir(), ec);
    if (ec) return Fail(fmt::format("failed to create the data folder {}: {}", app.DataDir(), ec.message()));
    // A path that exists but is a file is caught here as well.
    if (!fs::is_directory(app.DataDir())) {
      return Fail(fmt::format("failed to create the data folder {}: not a directory", app.DataDir()));
    }

    // Each step stops the chain on failure. The databases are opened before the logger, and the
    // system migrations run before collections and settings are read.
    if (auto r = app.initDataDB(); !r) return r;
    if (auto r = app.initAuxDB(); !r) return r;
    if (auto r = app.initLogger(); !r) return r;

    if (auto r = app.RunSystemMigrations(); !r) return r;
    if (auto r = app.ReloadCachedCollections(); !r) return r;
    if (auto r = app.ReloadSettings(); !r) return r;

    // Leftover temporary files are removed; a failure here is ignored.
    fs::remove_all(fs::path(app.DataDir()) / kLocalTempDirName, ec);
    return e.Next();
  });
  if (r && !IsBootstrapped()) {
    Logger().Warn("OnBootstrap hook didn't fail but the app is still not bootstrapped - maybe missing e.Next()?");
  }
  return r;
}

Result<> BaseApp::ClearBootstrap() {
  // When not bootstrapped, nothing is closed and OnBootstrapClear does not fire.
  if (!IsBootstrapped()) return Ok();
  BootstrapEvent event;
  event.app = this;
  return OnBootstrapClear().TriggerWith(event, [](BootstrapEvent& e) -> Result<> {
    App& app = *e.app;
    std::vector<std::optional<Error>> errs;
    // Each builder's pool is closed when its read executor is a db::Pool. The builder is reset
    // even if the close failed, and all close errors are joined into one failure.
    for (auto* b : {&app.concurrentDB_, &app.nonconcurrentDB_, &app.auxConcurrentDB_, &app.auxNonconcurrentDB_}) {
      if (auto pool = std::dynamic_pointer_cast<db::Pool>(b->readExecutor())) {
        if (auto r = pool->Close(); !r) errs.push_back(r.error());
      }
      *b = db::Builder();
    }
    if (auto err = JoinErrors(std::move(errs))) return Fail(*err);
    return e.Next();
  });
}

// ---------------------------------------------------------------- databases

namespace {

// Rewrites the builder's markers for the development SQL echo.
void EnableDevLog(db::Pool& pool) {
  auto log = [](std::chrono::nanoseconds elapsed, const std::string& sql) {
    // Elapsed time is truncated to whole milliseconds before formatting, so 1.7 ms prints as
    // [1.00ms].
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    console::Print(console::Out(), console::Color::Grey, "[{:.2f}ms] {}\n", double(ms), sql);
  };
  pool.SetQueryLog(log);
  pool.SetExecLog(log);
}

}  // namespace

namespace {

struct PoolPair {
  std::shared_ptr<db::Pool> concurrent, nonconcurrent;
};

// Opens `file` twice: a read pool with the given limits and a pool of one
// connection through which every write goes.
Result<PoolPair> OpenPools(const DBConnectFunc& connect, const std::string& file, int maxOpen, int maxIdle) {
  PoolPair p;
  // `connect` is called twice, so the two pools are independent pools on the same file.
  auto conc = connect(file);
  if (!conc) return Fail(conc.error());
  p.concurrent = std::move(*conc);
  p.concurrent->SetMaxOpenConns(maxOpen);
  p.concurrent->SetMaxIdleConns(maxIdle);
  // Connections idle for three minutes are closed.
  p.concurrent->SetConnMaxIdleTime(std::chrono::minutes(3));

  auto nonconc = connect(file);
  if (!nonconc) return Fail(nonconc.error());
  p.nonconcurrent = std::move(*nonconc);
  // A single connection makes this process's writes through this pool run one at a time.
  p.nonconcurrent->SetMaxOpenConns(1);
  p.nonconcurrent->SetMaxIdleConns(1);
  p.nonconcurrent->SetConnMaxIdleTime(std::chrono::minutes(3));
  return p;
}

}  // namespace

Result<> BaseApp::initDataDB() {
  const auto& c = s_->config;
  auto pools = OpenPools(c.DBConnect, (fs::path(DataDir()) / "data.db").string(), c.DataMaxOpenConns,
                         c.DataMaxIdleConns);
  if (!pools) return Fail(pools.error());
  // SQL echo is enabled only in dev mode, and only on the data database pools.
  if (IsDev()) {
    EnableDevLog(*pools->concurrent);
    EnableDevLog(*pools->nonconcurrent);
  }
  // The builders are assigned last, so a failure above leaves the app not bootstrapped.
  concurrentDB_ = db::Builder(pools->concurrent);
  nonconcurrentDB_ = db::Builder(pools->nonconcurrent);
  return Ok();
}

Result<> BaseApp::initAuxDB() {
  const auto& c = s_->config;
  auto pools = OpenPools(c.DBConnect, (fs::path(DataDir()) / "auxiliary.db").string(), c.AuxMaxOpenConns,
                         c.AuxMaxIdleConns);
  if (!pools) return Fail(pools.error());
  auxConcurrentDB_ = db::Builder(pools->concurrent);
  auxNonconcurrentDB_ = db::Builder(pools->nonconcurrent);
  return Ok();
}

Result<std::shared_ptr<db::Pool>> DefaultDBConnect(const std::string& path) {
  // busy_timeout is in milliseconds (10 s), journal_size_limit is in bytes, and a negative
  // cache_size is in KiB (about 32 MB).
  static const std::vector<std::string> pragmas = {
      "PRAGMA busy_timeout = 10000",        "PRAGMA journal_mode = WAL",
      "PRAGMA journal_size_limit = 200000000", "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",           "PRAGMA temp_store = MEMORY",
      "PRAGMA cache_size = -32000",
  };
  auto opener = [path]() -> Result<std::unique_ptr<db::Conn>> {
    auto c = db::Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, pragmas);
    if (!c) return c;
    sqlite3_db_config((*c)->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    return c;
  };
  auto pool = std::make_shared<db::Pool>(path, opener);
  // Open one connection now, so a path that is not a database fails here
  // with its name rather than at the first query.
  auto first = pool->Acquire(nullptr);
  if (!first) return Fail(first.error());
  pool->Release(std::move(*first));
  return pool;
}

db::Builder BaseApp::DB() const {
  // Inside a transaction copy both builders are the transaction, so the builder is returned as is;
  // otherwise a builder pairs the read pool with the single write connection.
  if (concurrentDB_.readExecutor() == nonconcurrentDB_.writeExecutor()) return concurrentDB_;
  return db::Builder(concurrentDB_.readExecutor(), nonconcurrentDB_.writeExecutor());
}

db::Builder BaseApp::AuxDB() const {
  if (auxConcurrentDB_.readExecutor() == auxNonconcurrentDB_.writeExecutor()) return auxConcurrentDB_;
  return db::Builder(auxConcurrentDB_.readExecutor(), auxNonconcurrentDB_.writeExecutor());
}

// ---------------------------------------------------------------- table utilities

static bool HasTableIn(const db::Builder& b, std::string_view name) {
  // An empty builder answers false without querying.
  if (!b) return false;
  // Tables and views both count, and the name is matched case-insensitively.
  auto r = b.NewQuery(
                "SELECT 1 FROM sqlite_schema WHERE type IN ('table', 'view') "
                "AND LOWER([[name]])=LOWER({:tableName}) LIMIT 1")
               .Bind({{"tableName", std::string(name)}})
               .Scalar();
  return r && r->AsInt() > 0;
}

bool BaseApp::HasTable(std::string_view name) const { return HasTableIn(concurrentDB_, name); }
bool BaseApp::AuxHasTable(std::string_view name) const { return HasTableIn(auxConcurrentDB_, name); }

Result<std::vector<std::string>> BaseApp::TableColumns(std::string_view table) const {
  // An unknown table yields an empty list here, while TableInfo treats the same case as an error.
  auto r = concurrentDB_.NewQuery("SELECT name FROM PRAGMA_TABLE_INFO({:tableName})")
               .Bind({{"tableName", std::string(table)}})
               .Column();
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (auto& v : *r) out.push_back(v.AsText());
  return out;
}

Result<std::vector<TableInfoRow>> BaseApp::TableInfo(std::string_view table) const {
  auto rows = concurrentDB_.NewQuery("SELECT * FROM PRAGMA_TABLE_INFO({:tableName})")
                  .Bind({{"tableName", std::string(table)}})
                  .All();
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(fmt::format("empty table info probably due to invalid or missing table {}", table));
  std::vector<TableInfoRow> out;
  for (const auto& row : *rows) {
    TableInfoRow r;
    r.cid = row.Int("cid");
    r.name = row.Text("name");
    r.type = row.Text("type");
    r.notNull = row.Bool("notnull");
    // A missing default value leaves defaultValue at its default.
    if (auto* v = row.Get("dflt_value")) r.defaultValue = *v;
    r.pk = row.Int("pk");
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::map<std::string, std::string>> BaseApp::TableIndexes(std::string_view table) const {
  // Maps index names to their CREATE statements. Indexes SQLite creates automatically have no SQL
  // and are skipped.
  auto rows = concurrentDB_.Select({"name", "sql"})
                  .From("sqlite_master")
                  .AndWhere(db::NewExp("sql is not null"))
                  .AndWhere(db::HashExp({{"type", "index"}, {"tbl_name", std::string(table)}}))
                  .All();
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::string> out;
  for (const auto& row : *rows) out[row.Text("name")] = row.Text("sql");
  return out;
}

Result<> BaseApp::DeleteTable(std::string_view table) const {
  // The doubled braces produce the builder's table marker, so "posts" gives "DROP TABLE IF EXISTS
  // {{posts}}". Like VACUUM below, it goes through the write connection.
  auto r = nonconcurrentDB_.NewQuery(fmt::format("DROP TABLE IF EXISTS {{{{{}}}}}", table)).Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<> BaseApp::Vacuum() const {
  auto r = nonconcurrentDB_.NewQuery("VACUUM").Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<> BaseApp::AuxVacuum() const {
  auto r = auxNonconcurrentDB_.NewQuery("VACUUM").Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// ---------------------------------------------------------------- transactions

Result<> BaseApp::RunInTransaction(const TxFunc& fn) { return runInTransaction(false, fn); }
Result<> BaseApp::AuxRunInTransaction(const TxFunc& fn) { return runInTransaction(true, fn); }

Result<> BaseApp::runInTransaction(bool isAux, const TxFunc& fn) {
  const db::Builder& nonconc = isAux ? auxNonconcurrentDB_ : nonconcurrentDB_;
  const auto& exec = nonconc.writeExecutor();
  // This app is already a transaction copy, so `fn` runs on it directly; commit and
  // after-functions belong to the outer call.
  if (exec && exec->IsTx()) return fn(*this);

  auto pool = std::dynamic_pointer_cast<db::Pool>(exec);
  // Only a db::Pool can begin a transaction.
  if (!pool) return Fail("failed to start transaction (unknown db type)");

  auto tx = pool->Begin();
  if (!tx) return Fail(tx.error());

  // The copy shares everything else; reads and writes of the chosen database both go through the
  // transaction. The other database keeps its pools.
  auto txApp = Copy();
  db::Builder txBuilder(*tx);
  if (isAux) {
    txApp->auxConcurrentDB_ = txBuilder;
    txApp->auxNonconcurrentDB_ = txBuilder;
  } else {
    txApp->concurrentDB_ = txBuilder;
    txApp->nonconcurrentDB_ = txBuilder;
  }
  txApp->txInfo_ = std::make_shared<TxAppInfo>(this, isAux);

  std::optional<Error> txErr;
  // A callback error triggers a rollback whose own result is ignored; a commit failure becomes the
  // transaction error.
  if (auto r = fn(*txApp); !r) {
    txErr = r.error();
    (void)(*tx)->Rollback();
  } else if (auto c = (*tx)->Commit(); !c) {
    txErr = c.error();
  }

  // After-functions run in every outcome. With both a commit error and after-function errors, the
  // result joins the two, and the second is prefixed "transaction afterFunc errors:".
  auto afterErr = txApp->txInfo_->RunAfterFuncs(txErr);
  if (afterErr) {
    auto wrapped = Errorf("transaction afterFunc errors: {}", *afterErr);
    if (txErr) return Fail(Error::Joined({*txErr, wrapped}));
    return Fail(wrapped);
  }
  if (txErr) return Fail(*txErr);
  return Ok();
}

// ---------------------------------------------------------------- lock retry

std::chrono::milliseconds BaseApp::LockRetryDelay(int attempt) {
  // The table is indexed by attempt and capped at its last entry: attempt 0 gives 50 ms, 1 gives
  // 100 ms, and 8 or more give 1000 ms.
  static constexpr int kDelays[] = {50, 100, 150, 200, 300, 400, 500, 700, 1000};
  constexpr int n = sizeof kDelays / sizeof kDelays[0];
  return std::chrono::milliseconds(kDelays[attempt < n ? attempt : n - 1]);
}

Result<> BaseApp::BaseLockRetry(const std::function<Result<>()>& op, int maxRetries) {
  // Counting starts at 1, so maxRetries 3 runs `op` at most four times, pausing 100, 150 and 200
  // ms between runs.
  for (int attempt = 1;; ++attempt) {
    auto r = op();
    if (r) return r;
    const auto& msg = r.error().message();
    // Lock errors are recognised only by their message text; every other error returns at once.
    bool locked = msg.find("database is locked") != std::string::npos ||
                  msg.find("table is locked") != std::string::npos;
    if (!locked || attempt > maxRetries) return r;
    std::this_thread::sleep_for(LockRetryDelay(attempt));
  }
}

db::ExecHook BaseApp::ExecLockRetry() const {
  auto timeout = QueryTimeout();
  return [timeout](db::Query& q, const std::function<Result<>()>& op) -> Result<> {
    context::CancelFunc cancel;
    // A timeout context is attached only when the query has none, and it is cancelled once the
    // retries end.
    if (!q.context()) {
      auto [ctx, c] = context::WithTimeout(Context::Background(), timeout);
      q.WithContext(ctx);
      cancel = c;
    }
    auto r = BaseLockRetry(op, kMaxLockRetries);
    if (cancel) cancel();
    // db::ErrNoRows passes through unwrapped so callers can still match it; other errors get the
    // resolved SQL appended.
    if (!r && !r.error().Is(db::ErrNoRows())) {
      return Fail(Errorf("{}; failed query: {}", r.error(), q.resolvedSql()));
    }
    return r;
  };
}

db::SelectQuery BaseApp::ModelQuery(const Model& m) const {
  auto t = m.TableName();
  // Reads come from the concurrent builder, which in a transaction copy is the transaction.
  return concurrentDB_.Select({"{{" + t + "}}.*"}).From(t).WithExecHook(ExecLockRetry());
}

db::SelectQuery BaseApp::AuxModelQuery(const Model& m) const {
  auto t = m.TableName();
  return auxConcurrentDB_.Select({"{{" + t + "}}.*"}).From(t).WithExecHook(ExecLockRetry());
}

}  // namespace tw::core
