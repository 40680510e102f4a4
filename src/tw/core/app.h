// The application object every subsystem receives: the data folder, the two
// SQLite databases (each a read pool plus one write connection), the store,
// the logger and one hook per event; the model pipeline, transactions and
// bootstrap. A transaction hands its callback a copy of the app whose
// database handles are the open transaction; everything else is shared.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tw/core/collection.h"
#include "tw/core/events.h"
#include "tw/core/record.h"
#include "tw/core/settings.h"
#include "tw/core/hooks_list.h"
#include "tw/core/log.h"
#include "tw/core/model.h"
#include "tw/tools/cron/cron.h"
#include "tw/tools/db/builder.h"
#include "tw/tools/filesystem/system.h"
#include "tw/tools/hook/hook.h"
#include "tw/tools/hook/tagged_hook.h"
#include "tw/tools/logger/batch_handler.h"
#include "tw/tools/logger/logger.h"
#include "tw/tools/store/store.h"

namespace tw::core {

struct RequestInfo;

using DBConnectFunc = std::function<Result<std::shared_ptr<db::Pool>>(const std::string& path)>;

// Opens `path` with the system's pragmas (busy timeout, WAL, synchronous
// NORMAL, foreign keys, in-memory temp store, 32 MB cache, defensive mode).
Result<std::shared_ptr<db::Pool>> DefaultDBConnect(const std::string& path);

struct BaseAppConfig {
  DBConnectFunc DBConnect;  // empty: DefaultDBConnect
  std::string DataDir;
  std::string EncryptionEnv;
  std::chrono::milliseconds QueryTimeout{0};  // not positive: 30 s
  int DataMaxOpenConns = 0;                   // not positive: 120
  int DataMaxIdleConns = 0;                   // not positive: 15
  int AuxMaxOpenConns = 0;                    // not positive: 20
  int AuxMaxIdleConns = 0;                    // not positive: 3
  bool IsDev = false;
};

// What a transactional app copy knows about its transaction.
class TxAppInfo {
 public:
  using AfterFunc = std::function<Result<>(const std::optional<Error>& txErr)>;

  TxAppInfo(App* parent, bool isForAuxDB) : parent_(parent), isForAuxDB_(isForAuxDB) {}
  // Queues `fn` to run, in order, once the transaction has finished.
  void OnComplete(AfterFunc fn);
  App* parent() const { return parent_; }
  bool isForAuxDB() const { return isForAuxDB_; }

  // Runs and clears the queued functions; their errors joined.
  std::optional<Error> RunAfterFuncs(const std::optional<Error>& txErr);

 private:
  App* parent_;
  bool isForAuxDB_;
  std::mutex mu_;
  std::vector<AfterFunc> afterFuncs_;
};

struct TableInfoRow {
  int64_t cid = 0;
  std::string name;
  std::string type;
  bool notNull = false;
  db::Value defaultValue;
  int64_t pk = 0;
};

using Store = store::Store<std::string, std::any>;

// The store key holding the name of the backup being created or restored.
inline constexpr const char* kActiveBackupKey = "@activeBackup";
// Name prefixes of backups made on request and by the schedule.
inline constexpr const char* kBackupNamePrefix = "tw_backup_";
inline constexpr const char* kAutoBackupNamePrefix = "@auto_tw_backup_";
// The backup name: prefix + the app name in snake case (at most 50
// bytes) + "_" + the UTC time as 14 digits + ".zip".
std::string NewBackupName(std::string_view prefix, std::string_view appName);
// Binds the automatic backup job to the settings (backup.cpp).
void RegisterBackupHooks(BaseApp& app);

class BaseApp {
 public:
  // Applies the config defaults, creates the store and the hooks and binds
  // the system handlers. Opens no database.
  explicit BaseApp(BaseAppConfig config);
  ~BaseApp();
  BaseApp(const BaseApp&) = delete;
  BaseApp& operator=(const BaseApp&) = delete;

  // ---- lifecycle
  Result<> Bootstrap();
  bool IsBootstrapped() const;
  Result<> ResetBootstrapState() { return ClearBootstrap(); }
  Result<> ClearBootstrap();
  Result<> Restart();
  // A copy sharing everything but the hooks, which are new and empty: saving
  // through it runs no handler at all, system ones included.
  std::unique_ptr<BaseApp> UnsafeWithoutHooks() const;
  bool IsDev() const;
  const std::string& DataDir() const;
  const std::string& EncryptionEnv() const;
  std::chrono::milliseconds QueryTimeout() const;
  logger::Logger& Logger() const;
  core::Store& Store() const;
  // The scheduler (one-minute ticks, UTC): started on serve, stopped when
  // the bootstrap is cleared (cron_hooks.cpp).
  cron::Cron& Cron() const;
  // The live settings document: shared, never replaced (reloads change it
  // in place). Fields may be read directly; use Snapshot() for a consistent
  // copy from another thread, and Clone() before changing anything.
  core::Settings& Settings() const;
  // Reads the stored settings row: a missing row gets the defaults saved;
  // otherwise fires OnSettingsReload, whose final step loads the row into
  // the live document.
  Result<> ReloadSettings();
  // The file storage: the folder "storage" of the data folder, or the S3
  // bucket when the settings enable it. Opened per use.
  Result<std::unique_ptr<filesystem::System>> NewFilesystem() const;
  // The backups storage: the folder "backups" or the backups S3 bucket.
  Result<std::unique_ptr<filesystem::System>> NewBackupsFilesystem() const;
  // Reads all collections into the store ("twAppCachedCollections"); a
  // database without the _collections table leaves no cache.
  Result<> ReloadCachedCollections();
  // Tells other processes on this data folder that the collections changed.
  void NotifyCollectionsChanged();

  // ---- backups (backup.cpp)
  // Packs the data folder into a ZIP archive while the app keeps serving
  // and stores it in the backups storage as `name` (empty: an automatic
  // "tw_backup_" name). One backup or restore runs at a time (the store
  // key kActiveBackupKey holds its name).
  Result<> CreateBackup(const Context& ctx, std::string name);
  // Fires OnBackupRestore; its final step reads the archive safely into
  // the temporary folder and then fails, since the data of a serving app
  // cannot be swapped in place.
  Result<> RestoreBackup(const Context& ctx, std::string name);
  // Sends a system alert mail to every superuser; the failures joined.
  Result<> SendSystemAlertToSuperusers(std::string_view subject, std::string_view details);

  // A new mailer from the current settings (SMTP when smtp.enabled, else
  // sendmail), its sends routed through OnMailerSend (mail_client.cpp).
  std::shared_ptr<mailer::Mailer> NewMailClient();

  // ---- migrations (migrations_runner.cpp)
  // The system list only (run at bootstrap).
  Result<> RunSystemMigrations();
  // The application list only.
  Result<> RunAppMigrations();
  // Both lists merged into one identifier order, without reapply conditions.
  Result<> RunAllMigrations();

  // ---- databases
  db::Builder DB() const;
  db::Builder ConcurrentDB() const { return concurrentDB_; }
  db::Builder NonconcurrentDB() const { return nonconcurrentDB_; }
  db::Builder AuxDB() const;
  db::Builder AuxConcurrentDB() const { return auxConcurrentDB_; }
  db::Builder AuxNonconcurrentDB() const { return auxNonconcurrentDB_; }

  bool HasTable(std::string_view name) const;
  bool AuxHasTable(std::string_view name) const;
  Result<std::vector<std::string>> TableColumns(std::string_view table) const;
  Result<std::vector<TableInfoRow>> TableInfo(std::string_view table) const;
  Result<std::map<std::string, std::string>> TableIndexes(std::string_view table) const;
  Result<> DeleteTable(std::string_view table) const;
  Result<> Vacuum() const;
  Result<> AuxVacuum() const;

  // ---- collections (collection_query.cpp, record_table_sync.cpp, view.cpp,
  // collection_import.cpp)
  db::SelectQuery CollectionQuery() const;
  // All collections (optionally only the given types), by row id.
  Result<std::vector<CollectionPtr>> FindAllCollections(const std::vector<std::string>& types = {}) const;
  // By exact id or case-insensitive name; none: db::ErrNoRows().
  Result<CollectionPtr> FindCollectionByNameOrId(std::string_view nameOrId) const;
  // The same over the collections cache (the database when there is no
  // cache). The result is the cached collection itself, shared with every
  // other caller: Clone() it before changing it.
  Result<CollectionPtr> FindCachedCollectionByNameOrId(std::string_view nameOrId) const;
  // Collection -> its relation fields that point to `collection`.
  using CollectionReferences = std::vector<std::pair<CollectionPtr, std::vector<FieldPtr>>>;
  Result<CollectionReferences> FindCollectionReferences(const Collection& collection,
                                                        const std::vector<std::string>& excludeIds = {}) const;
  Result<CollectionReferences> FindCachedCollectionReferences(const Collection& collection,
                                                              const std::vector<std::string>& excludeIds = {}) const;
  bool IsCollectionNameUnique(std::string_view name, const std::vector<std::string>& excludeIds = {}) const;
  Result<> TruncateCollection(Collection& collection);
  Result<> ImportCollections(const std::vector<boost::json::object>& items, bool deleteMissing);
  Result<> ImportCollectionsByMarshaledJSON(std::string_view json, bool deleteMissing);
  // Creates or alters the record table of `newCollection` (views are left alone).
  Result<> SyncRecordTableSchema(Collection& newCollection, const Collection* oldCollection);

  Result<> DeleteView(std::string_view name);
  Result<> SaveView(std::string_view name, std::string_view selectQuery);
  Result<FieldsList> CreateViewFields(std::string_view selectQuery);
  struct DryRunViewResult {
    FieldsList fields;
    std::vector<RecordPtr> sample;
  };
  Result<DryRunViewResult> DryRunView(std::string_view selectQuery, int64_t limit);

  // ---- records (record_query.cpp, record_expand.cpp)
  // A collection given as a model, or by name or id (looked up in the cache).
  struct CollectionRef {
    CollectionRef(CollectionPtr c) : ptr(std::move(c)) {}
    CollectionRef(const char* nameOrId) : nameOrId(nameOrId) {}
    CollectionRef(std::string_view nameOrId) : nameOrId(nameOrId) {}
    CollectionRef(const std::string& nameOrId) : nameOrId(nameOrId) {}
    CollectionPtr ptr;
    std::string nameOrId;
  };
  Result<CollectionPtr> ResolveCollection(const CollectionRef& ref) const;
  // SELECT {{table}}.* FROM {{table}} on the read pool with lock retries;
  // an unknown collection gives a query that fails with the lookup error.
  db::SelectQuery RecordQuery(const CollectionRef& collection) const;
  // Runs a RecordQuery-shaped select and loads its rows as records.
  Result<std::vector<RecordPtr>> LoadRecords(const CollectionPtr& collection, const db::SelectQuery& q) const;
  using QueryModifier = std::function<Result<>(db::SelectQuery&)>;
  Result<RecordPtr> FindRecordById(const CollectionRef& collection, std::string_view id,
                                   const std::vector<QueryModifier>& modifiers = {}) const;
  Result<std::vector<RecordPtr>> FindRecordsByIds(const CollectionRef& collection, const std::vector<std::string>& ids,
                                                  const std::vector<QueryModifier>& modifiers = {}) const;
  Result<std::vector<RecordPtr>> FindAllRecords(const CollectionRef& collection,
                                                const std::vector<db::Expr>& exprs = {}) const;
  Result<RecordPtr> FindFirstRecordByData(const CollectionRef& collection, std::string_view field,
                                          const db::Value& value) const;
  Result<int64_t> CountRecords(const CollectionRef& collection, const std::vector<db::Expr>& exprs = {}) const;
  Result<RecordPtr> FindAuthRecordByEmail(const CollectionRef& collection, std::string_view email) const;
  // The record of the collection a view's file column was copied from
  // whose file field holds `filename` (through nested views, 5 levels).
  Result<RecordPtr> FindRecordByViewFile(const CollectionRef& view, std::string_view fileFieldName,
                                         std::string_view filename);
  // The auth record a token belongs to: claims, type (one of `validTypes`
  // when given), an auth collection, then the signature under the
  // record's key for that type and the expiry (record_tokens.cpp).
  Result<RecordPtr> FindAuthRecordByToken(std::string_view token,
                                          const std::vector<std::string>& validTypes = {}) const;

  // ---- filters and access rules (record_query_filter.cpp)
  // Records matching a filter (hidden fields allowed, at most 200
  // comparisons; "{:name}" placeholders filled from `params`), ordered by
  // the comma-separated `sort` ("-created,title"); limit and offset apply
  // when positive.
  Result<std::vector<RecordPtr>> FindRecordsByFilter(const CollectionRef& collection, std::string_view filter,
                                                     std::string_view sort = {}, int64_t limit = 0, int64_t offset = 0,
                                                     const std::vector<boost::json::object>& params = {}) const;
  // The first of the above with limit 1; none: db::ErrNoRows().
  Result<RecordPtr> FindFirstRecordByFilter(const CollectionRef& collection, std::string_view filter,
                                            const std::vector<boost::json::object>& params = {}) const;
  // Whether the requester passes `rule` for `record`: superusers always, an
  // absent rule nobody else, an empty rule everybody, otherwise the rule
  // must hold for the record's row (hidden fields allowed).
  Result<bool> CanAccessRecord(const Record& record, const RequestInfo* info, const Rule& rule) const;

  // Expands relation paths ("author", "author.team", "comments_via_post");
  // returns path -> error for the paths that failed.
  using ExpandFetchFunc =
      std::function<Result<std::vector<RecordPtr>>(const CollectionPtr& c, const std::vector<std::string>& ids)>;
  std::map<std::string, Error> ExpandRecord(const RecordPtr& record, const std::vector<std::string>& paths,
                                            ExpandFetchFunc fetch = {});
  std::map<std::string, Error> ExpandRecords(const std::vector<RecordPtr>& records,
                                             const std::vector<std::string>& paths, ExpandFetchFunc fetch = {});

  // ---- logs (logs.cpp, log_query.cpp)
  // SELECT {{_logs}}.* FROM _logs on the auxiliary read pool.
  db::SelectQuery LogQuery() const;
  // None: db::ErrNoRows().
  Result<LogPtr> FindLogById(std::string_view id) const;
  // Entries per hour, optionally only those matching `filter`.
  Result<std::vector<LogsStatsItem>> LogsStats(const db::Expr& filter = nullptr) const;
  // Deletes the rows created at or before `before`.
  Result<> DeleteOldLogs(types::DateTime before) const;
  // The batching handler behind Logger(), shared by every copy of the app:
  // Flush() stores what is buffered now.
  logger::BatchHandler& LogsHandler() const;

  // ---- transactions
  using TxFunc = std::function<Result<>(App& txApp)>;
  Result<> RunInTransaction(const TxFunc& fn);
  Result<> AuxRunInTransaction(const TxFunc& fn);
  bool IsTransactional() const { return txInfo_ != nullptr; }
  TxAppInfo* TxInfo() const { return txInfo_.get(); }

  // ---- model pipeline
  // SELECT {{table}}.* FROM {{table}} on the read pool, with lock retries.
  db::SelectQuery ModelQuery(const Model& m) const;
  db::SelectQuery AuxModelQuery(const Model& m) const;

  Result<> Validate(Model& m) { return ValidateWithContext(Context::Background(), m); }
  Result<> ValidateWithContext(const Context& ctx, Model& m);
  Result<> Save(Model& m) { return SaveWithContext(Context::Background(), m); }
  Result<> SaveWithContext(const Context& ctx, Model& m) { return save(ctx, m, true, false); }
  Result<> SaveNoValidate(Model& m) { return SaveNoValidateWithContext(Context::Background(), m); }
  Result<> SaveNoValidateWithContext(const Context& ctx, Model& m) { return save(ctx, m, false, false); }
  Result<> Delete(Model& m) { return DeleteWithContext(Context::Background(), m); }
  Result<> DeleteWithContext(const Context& ctx, Model& m) { return del(ctx, m, false); }
  Result<> AuxSave(Model& m) { return AuxSaveWithContext(Context::Background(), m); }
  Result<> AuxSaveWithContext(const Context& ctx, Model& m) { return save(ctx, m, true, true); }
  Result<> AuxSaveNoValidate(Model& m) { return AuxSaveNoValidateWithContext(Context::Background(), m); }
  Result<> AuxSaveNoValidateWithContext(const Context& ctx, Model& m) { return save(ctx, m, false, true); }
  Result<> AuxDelete(Model& m) { return AuxDeleteWithContext(Context::Background(), m); }
  Result<> AuxDeleteWithContext(const Context& ctx, Model& m) { return del(ctx, m, true); }

  // ---- hooks
#define TW_DECLARE_PLAIN_HOOK(name, type) hook::Hook<type>& name() const;
#define TW_DECLARE_TAGGED_HOOK(name, type) hook::TaggedHook<type> name(std::vector<std::string> tags = {}) const;
  TW_PLAIN_HOOKS(TW_DECLARE_PLAIN_HOOK)
  TW_TAGGED_HOOKS(TW_DECLARE_TAGGED_HOOK)
#undef TW_DECLARE_PLAIN_HOOK
#undef TW_DECLARE_TAGGED_HOOK

  // The retry loop around a write: "database is locked" and "table is
  // locked" are retried up to `maxRetries` times with a growing pause.
  static Result<> BaseLockRetry(const std::function<Result<>()>& op, int maxRetries);
  // The pause before the attempt after `attempt` failed.
  static std::chrono::milliseconds LockRetryDelay(int attempt);
  // The execution hook installed on model queries: query timeout, lock
  // retries and "%w; failed query: %s" wrapping.
  db::ExecHook ExecLockRetry() const;

  struct Shared;
  struct Hooks;

 private:
  BaseApp(std::shared_ptr<Shared> shared, std::shared_ptr<Hooks> hooks);
  std::unique_ptr<BaseApp> Copy() const;

  void registerBaseHooks();
  void initLogsHandler();
  void registerLoggerHooks();
  Result<> initLogger();
  void stopLogger(bool wait);
  void applyLogsSettings();
  void registerModelTranslations();
  void registerCollectionHooks();
  void registerRecordHooks();
  void registerAuthModelsHooks();
  void registerSuperuserHooks();
  void registerCronHooks();
  void registerNotifyWatcherHooks();
  Result<> startNotifyWatcher();
  void stopNotifyWatcher(bool removeMarkers);
  void notifyChange(std::string_view marker);
  void reactToNotify(const std::string& name);
  Result<> initDataDB();
  Result<> initAuxDB();
  Result<> runInTransaction(bool isAux, const TxFunc& fn);
  Result<> save(const Context& ctx, Model& m, bool validate, bool isAux);
  Result<> create(const Context& ctx, Model& m, bool validate, bool isAux);
  Result<> update(const Context& ctx, Model& m, bool validate, bool isAux);
  Result<> del(const Context& ctx, Model& m, bool isAux);
  Result<> afterSuccess(ModelEvent& event, bool isAux, const std::string& type);

  std::shared_ptr<Shared> s_;
  std::shared_ptr<Hooks> hooks_;
  std::shared_ptr<TxAppInfo> txInfo_;
  db::Builder concurrentDB_, nonconcurrentDB_, auxConcurrentDB_, auxNonconcurrentDB_;
};

}  // namespace tw::core
