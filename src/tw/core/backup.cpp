// Backups of the data folder: the ZIP archive made while the app keeps
// serving (consistent database copies with VACUUM INTO, uploads guarded
// by storage watchers, a locked archive writer), the busy marker, the
// restore check, the automatic backup job with its retention, and system
// alerts to superusers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/tools/archive/zip.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/snakecase.h"

namespace tw::core {

namespace fs = std::filesystem;

namespace {

using ZipWriter = archive::ZipWriter;

// The job id and the hook id share one string, but they live in different registries, the cron and
// the hooks.
constexpr const char* kAutoBackupJobId = "__twAutoBackup__";
constexpr const char* kAutoBackupHookId = "__twAutoBackup__";
// The alphabet for the random six-character suffixes of temporary names.
constexpr const char* kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Marks the backup as running for the life of the guard; the test and the
// set are one step of the store.
class BusyMarker {
 public:
  // GetOrSet calls the factory only when the key is absent, so mine_ becomes true for just one
  // holder at a time. A second CreateBackup or RestoreBackup finds the key taken and is refused.
  BusyMarker(BaseApp& app, const std::string& name) : app_(app) {
    app.Store().GetOrSet(kActiveBackupKey, [&] {
      mine_ = true;
      return std::any(name);
    });
  }
  // Only the holder removes the key, so a refused attempt never clears another operation's marker.
  ~BusyMarker() {
    if (mine_) app_.Store().Remove(kActiveBackupKey);
  }
  bool Acquired() const { return mine_; }

 private:
  BaseApp& app_;
  bool mine_ = false;
};

// The paths left out of an archive. A path (relative, forward slashes) is
// excluded when it or one of its parent folders is in the set.
class Exclusions {
 public:
  void Add(const std::string& path) {
    std::lock_guard lk(mu_);
    set_.insert(Clean(path));
  }
  // Each prefix ending before a slash is tested. For "storage/ab/x.png" these are "storage",
  // "storage/ab" and "storage/ab/x.png", so excluding "storage/ab" excludes everything beneath it.
  bool Has(const std::string& path) const {
    std::string p = Clean(path) + "/";
    std::lock_guard lk(mu_);
    for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
      if (set_.contains(p.substr(0, i))) return true;
    }
    return false;
  }

 private:
  // Turns "./backups/" into "backups", so paths added and looked up compare equal.
  static std::string Clean(std::string p) {
    while (p.ends_with('/')) p.pop_back();
    while (p.starts_with("./")) p.erase(0, 2);
    return p;
  }
  // The storage callbacks add paths from other threads while the walk is reading the set.
  mutable std::mutex mu_;
  std::set<std::string> set_;
};

// The watchers the local storage calls (see NewFilesystem): a backup in
// progress registers itself here.
struct StorageWatchers {
  // Guards both callbacks. BuildArchive replaces them while the storage may be calling them
  // through WatchLocalStorage.
  std::mutex mu;
  std::function<void(const std::string&)> beforeDelete;
  std::function<void(const std::string&)> writer;
};

// A single StorageWatchers per app store, created on first use. WatchLocalStorage and BuildArchive
// reach the same object through this key.
std::shared_ptr<StorageWatchers> Watchers(BaseApp& app) {
  auto v = app.Store().GetOrSet("__twStorageWatchers__", [] { return std::any(std::make_shared<StorageWatchers>()); });
  return std::any_cast<std::shared_ptr<StorageWatchers>>(v);
}

// Files handed to the archive writer are read when it closes; a private
// hard link (a copy across file systems) keeps each one as it was when it
// was added, whatever happens to the original meanwhile.
class Staging {
 public:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  // Targets are numbered 0, 1, 2… in the stage folder. The hard link is tried first, and the copy
  // is used when linking fails, for example across file systems.
  Result<std::string> Keep(const fs::path& source) {
    fs::path target = dir_ / std::to_string(next_.fetch_add(1));
    if (::link(source.c_str(), target.c_str()) == 0) return target.string();
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(ec.message());
    return target.string();
  }

 private:
  fs::path dir_;
  std::atomic<uint64_t> next_{0};
};

// Doubles single quotes, so it's becomes 'it''s', making the path a valid SQL literal for VACUUM
// INTO.
std::string QuoteSqlText(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A consistent copy of a database made on a read connection, so writers
// go on meanwhile.
Result<> VacuumInto(const db::Builder& b, const std::string& target) {
  // Runs on a connection of the read executor, so the write connection stays free.
  return b.readExecutor()->WithConn(nullptr, [&](db::Conn& c) { return c.ExecDirect("VACUUM INTO " + QuoteSqlText(target)); });
}

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Every regular file under `dir` in lexical order per folder, as paths
// relative to `root`; excluded folders are skipped whole.
void Walk(const fs::path& root, const fs::path& dir, const Exclusions& ex, std::vector<std::string>& out) {
  // A listing error silently ends this folder's entries. Entries are sorted by file name, so the
  // order does not depend on the file system.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    if (ex.Has(rel)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so symbolic links are neither followed nor archived.
    auto st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      Walk(root, e.path(), ex, out);
    } else if (fs::is_regular_file(st)) {
      out.push_back(std::move(rel));
    }
  }
}

// Order: data.db snapshot, then auxiliary.db, then a walk of the remaining files, then Close. The
// storage watchers cover uploads that change while this runs.
Result<> BuildArchive(BaseApp& app, const std::string& name, const fs::path& tempDir, const fs::path& archivePath,
                      const std::vector<std::string>& exclude) {
  const std::string pfx = "[" + name + "] ";
  auto prefixed = [&](const Error& e) { return Error(pfx + e.message()); };
  const fs::path root = app.DataDir();
  const fs::path stageDir = tempDir / ("tw_backup_stage_" + security::PseudorandomStringWithAlphabet(6, kAlnum));
  std::error_code ec;
  fs::create_directories(stageDir, ec);
  if (ec) return Fail(pfx + "failed to create temp dir: " + ec.message());
  // Declared before the writer, so the stage folder is removed only after the writer has been
  // released, on every return.
  struct RemoveStage {
    fs::path p;
    ~RemoveStage() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removeStage{stageDir};

  auto writer = archive::ZipWriter::Create(archivePath.string());
  if (!writer) return Fail(prefixed(writer.error()));
  Staging staging(stageDir);
  Exclusions ex;
  for (const auto& e : exclude) ex.Add(e);
  // Same condition under which NewFilesystem attaches the watchers: only local uploads report
  // deletes and writes.
  const bool localUploads = !app.Settings().Snapshot().s3.enabled;

  auto watchers = Watchers(app);
  // Declared after ex and staging, so the callbacks that capture them by reference are cleared
  // before those objects are destroyed.
  struct Unwatch {
    std::shared_ptr<StorageWatchers> w;
    ~Unwatch() {
      std::lock_guard lk(w->mu);
      w->beforeDelete = nullptr;
      w->writer = nullptr;
    }
  } unwatch{watchers};
  ZipWriter* zw = writer->get();
  if (localUploads) {
    std::lock_guard lk(watchers->mu);
    // Before a stored file is deleted, its current contents are staged and added. The path is then
    // excluded so the walk does not add it twice. A failure is logged unless the path is a folder.
    watchers->beforeDelete = [&app, &ex, &staging, zw, root](const std::string& key) {
      const std::string rel = "storage/" + key;
      if (ex.Has(rel)) return;
      auto kept = staging.Keep(root / rel);
      Result<> added = kept ? zw->AddFile(rel, *kept) : Result<>(Fail(kept.error()));
      if (!added) {
        std::error_code dec;
        if (!fs::is_directory(root / rel, dec)) {
          app.Logger().Warn("failed to copy file in backup zip before delete",
                            {logger::Attr("error", added.error().message()), logger::Attr("file", rel)});
        }
        return;
      }
      ex.Add(rel);
    };
  }

  // Each database is snapshotted into the stage folder and added. The live file and its -wal and
  // -shm companions are then excluded from the walk.
  auto copyDatabase = [&](const db::Builder& b, const std::string& file) -> Result<> {
    const auto start = std::chrono::steady_clock::now();
    const fs::path copy = stageDir / file;
    if (auto r = VacuumInto(b, copy.string()); !r) return Fail(prefixed(r.error()));
    // From the data.db snapshot on, deletes are no longer staged.
    if (file == "data.db") {
      std::lock_guard lk(watchers->mu);
      watchers->beforeDelete = nullptr;
    }
    app.Logger().Debug(pfx + file + " copy completed", {logger::Attr("execTime", MillisSince(start))});
    if (auto r = zw->AddFile(file, copy.string()); !r) return Fail(prefixed(r.error()));
    for (const char* suffix : {"", "-wal", "-shm"}) ex.Add(file + suffix);
    return Ok();
  };

  if (auto r = copyDatabase(app.DB(), "data.db"); !r) return r;
  if (localUploads) {
    std::lock_guard lk(watchers->mu);
    // Uploads written after the data.db snapshot are excluded from the archive.
    watchers->writer = [&ex](const std::string& key) { ex.Add("storage/" + key); };
  }
  if (auto r = copyDatabase(app.AuxDB(), "auxiliary.db"); !r) return r;
  // Errors are ignored; the checkpoint truncates the WAL files of both databases.
  for (const auto& b : {app.NonconcurrentDB(), app.AuxNonconcurrentDB()}) {
    (void)b.NewQuery("PRAGMA wal_checkpoint(TRUNCATE)").Execute();
  }

  std::vector<std::string> files;
  Walk(root, root, ex, files);
  for (const auto& rel : files) {
    // Paths excluded after the walk (staged by the delete watcher or written meanwhile) are
    // skipped here.
    if (ex.Has(rel)) continue;  // added by the delete watcher meanwhile
    auto kept = staging.Keep(root / rel);
    if (!kept) {
      std::error_code gone;
      // A file gone since the walk is skipped; any other read failure aborts the backup.
      if (!fs::exists(root / rel, gone)) continue;  // deleted since the walk
      return Fail(pfx + "failed to read " + rel + ": " + kept.error().message());
    }
    if (auto r = zw->AddFile(rel, *kept); !r) return Fail(prefixed(r.error()));
  }
  {
    // Nothing is added once the archive is being written.
    std::lock_guard lk(watchers->mu);
    watchers->beforeDelete = nullptr;
    watchers->writer = nullptr;
  }
  // Close reads the staged copies and writes the archive; the callbacks are already cleared.
  if (auto r = zw->Close(); !r) return Fail(prefixed(r.error()));
  return Ok();
}

}  // namespace

// The app name is snake-cased and cut to 50 characters. The stamp is 14 UTC digits, year through
// second; the buffer of 16 holds them with the terminator.
std::string NewBackupName(std::string_view prefix, std::string_view appName) {
  std::string app = types::Snakecase(appName);
  if (app.size() > 50) app.resize(50);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  return fmt::format("{}{}_{}.zip", prefix, app, stamp);
}

// The busy marker is held across the whole hook chain, so handlers bound to OnBackupCreate run
// while other backups are refused. They may change the name or the exclude list before the default
// action reads them.
Result<> BaseApp::CreateBackup(const Context& ctx, std::string name) {
  BusyMarker busy(*this, name);
  if (!busy.Acquired()) return Fail("try again later - another backup/restore operation has already been started");

  BackupEvent event;
  event.app = this;
  event.context = ctx;
  event.name = std::move(name);
  event.exclude = {"backups", kLocalTempDirName, ".notify", ".autocert_cache", "lost+found"};
  return OnBackupCreate().TriggerWith(event, [](BackupEvent& e) -> Result<> {
    BaseApp& app = *e.app;
    // An empty name falls back to a generated one, built with the same naming as the automatic
    // backups but a different prefix.
    if (e.name.empty()) e.name = NewBackupName(kBackupNamePrefix, app.Settings().Snapshot().meta.appName);
    const auto start = std::chrono::steady_clock::now();
    app.Logger().Debug("[" + e.name + "] zip archive started");

    // The archive is built inside the temp folder, which is itself in the exclude list, so it
    // never archives itself.
    const fs::path tempDir = fs::path(app.DataDir()) / kLocalTempDirName;
    std::error_code ec;
    fs::create_directories(tempDir, ec);
    if (ec) return Fail("[" + e.name + "] failed to create temp dir: " + ec.message());
    const fs::path archivePath = tempDir / ("tw_backup_" + security::PseudorandomStringWithAlphabet(6, kAlnum));
    // The local archive is removed on every exit, including after a successful upload.
    struct RemoveArchive {
      fs::path p;
      ~RemoveArchive() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    } removeArchive{archivePath};

    if (auto r = BuildArchive(app, e.name, tempDir, archivePath, e.exclude); !r) return r;

    auto storage = app.NewBackupsFilesystem();
    if (!storage) return Fail(Errorf("[{}] failed to open the backups storage: {}", e.name, storage.error()));
    auto file = filesystem::File::FromPath(archivePath.string());
    if (!file) return Fail(file.error());
    (*file)->OriginalName = e.name;
    // The upload key is the backup name, the same name RestoreBackup and the retention listing
    // use.
    if (auto r = (*storage)->UploadFile(**file, e.name); !r) {
      return Fail(Errorf("[{}] failed to upload the backup: {}", e.name, r.error()));
    }
    app.Logger().Debug("[" + e.name + "] zip archive completed", {logger::Attr("execTime", MillisSince(start))});
    return e.Next();
  });
}

// Shares the busy marker with CreateBackup, so a restore and a backup never run together.
Result<> BaseApp::RestoreBackup(const Context& ctx, std::string name) {
  BusyMarker busy(*this, name);
  if (!busy.Acquired()) return Fail("try again later - another backup/restore operation has already been started");
  BackupEvent event;
  event.app = this;
  event.context = ctx;
  event.name = std::move(name);
  event.exclude = {"backups", kLocalTempDirName, ".autocert_cache", "lost+found"};
  return OnBackupRestore().TriggerWith(event, [](BackupEvent& e) -> Result<> {
#ifdef _WIN32
    return Fail("restore is not supported on Windows");
#else
    BaseApp& app = *e.app;
    // The archive is fetched and read into the temporary folder, so a bad
    // archive (escaping entries, links, no database) is reported as such.
    const fs::path work = fs::path(app.DataDir()) / kLocalTempDirName /
                          ("tw_restore_" + security::PseudorandomStringWithAlphabet(6, kAlnum));
    std::error_code ec;
    fs::create_directories(work / "extracted", ec);
    if (ec) return Fail("failed to create temp dir: " + ec.message());
    struct RemoveWork {
      fs::path p;
      ~RemoveWork() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } removeWork{work};
    auto storage = app.NewBackupsFilesystem();
    if (!storage) return Fail(storage.error());
    auto reader = (*storage)->GetReader(e.name);
    if (!reader) return Fail(Errorf("failed to read the backup {}: {}", e.name, reader.error()));
    {
      // Streams the stored archive in 64 KiB chunks; a read of zero bytes marks the end, and a
      // read error closes the file first.
      FILE* out = std::fopen((work / "backup.zip").c_str(), "wb");
      if (!out) return Fail("failed to create the restore copy");
      char buf[65536];
      for (;;) {
        auto n = (*reader)->Read(buf);
        if (!n) {
          std::fclose(out);
          return Fail(n.error());
        }
        if (*n == 0) break;
        std::fwrite(buf, 1, *n, out);
      }
      std::fclose(out);
    }
    // Extraction and the data.db check run first, so a broken archive is reported as invalid.
    if (auto r = archive::ExtractZip((work / "backup.zip").string(), (work / "extracted").string()); !r) {
      return Fail(Errorf("invalid backup archive: {}", r.error()));
    }
    if (!fs::is_regular_file(work / "extracted" / "data.db", ec)) return Fail("invalid backup archive: no data.db");
    // Swapping the databases under a serving process would corrupt what
    // its open connections hold; the data can only be replaced offline.
    return Fail("restore is not supported while the app is serving; stop it and unpack the archive into the data folder");
#endif
  });
}

Result<> BaseApp::SendSystemAlertToSuperusers(std::string_view subject, std::string_view details) {
  // Both texts are required. Each superuser gets a separate message through a new mail client;
  // failures are collected and the remaining recipients are still tried.
  if (subject.empty() || details.empty()) return Fail("system alerts subject and details are required");
  auto supers = FindAllRecords(kSuperusersCollectionName);
  if (!supers) return Fail(supers.error());
  // HTML-escapes the five special characters; "a<b" becomes "a&lt;b". The subject line is escaped
  // too.
  auto esc = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  };
  auto snap = Settings().Snapshot();
  std::vector<Error> errs;
  for (const auto& su : *supers) {
    mailer::Message m;
    m.from = {snap.meta.senderName, snap.meta.senderAddress};
    m.to = {{"", su->Email()}};
    m.subject = "[" + snap.meta.appName + " system alert] " + esc(subject);
    m.html = "<p>Hello,</p><p>An application system alert occurred in " + esc(snap.meta.appName) +
             ":</p><pre style=\"white-space: pre-wrap; background: #f4f4f4; padding: 10px;\">" + esc(details) +
             "</pre><p>Check the application logs for more details.</p>";
    if (auto r = NewMailClient()->Send(m); !r) errs.push_back(r.error());
  }
  if (!errs.empty()) return Fail(Error::Joined(errs));
  return Ok();
}

namespace {

// A failed backup is logged and reported to superusers. Retention still runs afterwards.
void RunAutoBackup(BaseApp& app) {
  const std::string name = NewBackupName(kAutoBackupNamePrefix, app.Settings().Snapshot().meta.appName);
  if (auto r = app.CreateBackup(Context::Background(), name); !r) {
    app.Logger().Error("[Backup cron] Failed to create backup",
                       {logger::Attr("name", name), logger::Attr("error", r.error().message())});
    if (auto a = app.SendSystemAlertToSuperusers("Autobackup failure",
                                                 "Failed to create/upload automated backup. Raw error:\n" + r.error().message());
        !a) {
      app.Logger().Warn("[Backup cron] Failed to send backup error alerts", {logger::Attr("error", a.error().message())});
    }
  }
  const int64_t keep = app.Settings().Snapshot().backups.cronMaxKeep;
  // A limit of zero keeps every automatic backup.
  if (keep == 0) return;
  auto storage = app.NewBackupsFilesystem();
  if (!storage) {
    app.Logger().Error("[Backup cron] Failed to initialize the backup filesystem", {logger::Attr("error", storage.error().message())});
    return;
  }
  auto list = (*storage)->List(kAutoBackupNamePrefix);
  if (!list) {
    app.Logger().Error("[Backup cron] Failed to list autogenerated backups", {logger::Attr("error", list.error().message())});
    return;
  }
  auto& items = *list;
  // With keep 3 and five listed backups, sorting newest first leaves indexes 3 and 4 for deletion.
  // A failed delete is logged and the rest continue.
  if (int64_t(items.size()) <= keep) return;
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.modTime > b.modTime; });
  for (size_t i = size_t(keep); i < items.size(); ++i) {
    if (auto r = (*storage)->Delete(items[i].key); !r) {
      app.Logger().Error("[Backup cron] Failed to remove old autogenerated backup",
                         {logger::Attr("key", items[i].key), logger::Attr("error", r.error().message())});
    }
  }
}

// Runs on bootstrap and on every settings reload; an empty cron expression removes the job.
void ScheduleAutoBackup(BaseApp& app) {
  const std::string expr = app.Settings().Snapshot().backups.cron;
  if (expr.empty()) {
    app.Cron().Remove(kAutoBackupJobId);
    return;
  }
  BaseApp* a = &app;
  if (auto r = app.Cron().Add(kAutoBackupJobId, expr, [a] { RunAutoBackup(*a); }); !r) {
    app.Logger().Error("Failed to register the automatic backup job", {logger::Attr("error", r.error().message())});
  }
}

}  // namespace

void RegisterBackupHooks(BaseApp& app) {
  // Both handlers call Next first, so the job is scheduled only after the bootstrap or the reload
  // has succeeded.
  app.OnBootstrap().Bind({[](BootstrapEvent& e) -> Result<> {
                            if (auto r = e.Next(); !r) return r;
                            ScheduleAutoBackup(*e.app);
                            return Ok();
                          },
                          kAutoBackupHookId, 0});
  app.OnSettingsReload().Bind({[](SettingsReloadEvent& e) -> Result<> {
                                 if (auto r = e.Next(); !r) return r;
                                 ScheduleAutoBackup(*e.app);
                                 return Ok();
                               },
                               kAutoBackupHookId, 0});
}

// The local storage reports writes and deletes to a backup in progress.
void WatchLocalStorage(BaseApp& app, filesystem::System& storage) {
  // The forwarders keep the shared watcher object alive and call under its mutex. When no backup
  // has registered callbacks, writes and deletes pass through with no effect.
  auto w = Watchers(app);
  storage.onBeforeDelete = [w](const std::string& key) {
    std::lock_guard lk(w->mu);
    if (w->beforeDelete) w->beforeDelete(key);
  };
  storage.onWriter = [w](const std::string& key) {
    std::lock_guard lk(w->mu);
    if (w->writer) w->writer(key);
  };
}

}  // namespace tw::core
