// The system handlers that the application binds on its own hooks, and the
// cross-process change notification: processes sharing a data folder touch
// marker files in ".notify" so that the others reload settings or the
// collections cache.
#include <filesystem>
#include <fstream>

#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/tools/console/console.h"
#include "tw/tools/security/random.h"

namespace tw::core {

namespace fs = std::filesystem;

namespace {
// One id shared by all the notify handlers bound below.
constexpr const char* kNotifyHookId = "__twNotifyWatcherSystemHook__";
// A marker file's name is the marker plus this process's suffix, that is "settings@" followed by
// ten random characters.
constexpr const char* kSettingsMarker = "settings";
constexpr const char* kCollectionsMarker = "collections";
}  // namespace

void BaseApp::registerBaseHooks() {
  // Auto-backup and the auth models bind their system handlers here as
  // they arrive; the notify watcher comes last.
  registerModelTranslations();
  RegisterFilesManagerHooks(*this);
  registerCronHooks();
  registerLoggerHooks();
  RegisterSettingsHooks(*this);
  RegisterBackupHooks(*this);
  // The superusers handlers come before the collection handlers: at equal
  // priority their collection fix-up must run ahead of the table sync.
  registerSuperuserHooks();
  registerCollectionHooks();
  registerRecordHooks();
  registerAuthModelsHooks();
  registerNotifyWatcherHooks();
}

// The watched folder lies inside the data folder, so only processes sharing that folder see each
// other's markers.
static fs::path NotifyDir(const App& app) { return fs::path(app.DataDir()) / kNotifyDirName; }

void BaseApp::registerNotifyWatcherHooks() {
  // Not a secret: only tells this process's marker files apart.
  s_->instanceSuffix = "@" + security::PseudorandomString(10);

  // The watcher starts only after the rest of the bootstrap chain succeeds. A start failure is
  // logged and does not fail the bootstrap.
  OnBootstrap().Bind({[](BootstrapEvent& e) -> Result<> {
                        if (auto r = e.Next(); !r) return r;
                        if (auto r = e.app->startNotifyWatcher(); !r) {
                          e.app->Logger().Warn("Notify dir watcher failure.", {{"error", r.error().message()}});
                        }
                        return Ok();
                      },
                      kNotifyHookId, -998});

  OnTerminate().Bind({[](TerminateEvent& e) -> Result<> {
                        // Passing true also removes this process's own marker files before the
                        // rest of the terminate chain runs.
                        e.app->stopNotifyWatcher(true);
                        return e.Next();
                      },
                      kNotifyHookId, -998});

  // Runs only after the save chain succeeds, and only for the "settings" row of "_params". Other
  // params rows and failed saves send no notice.
  auto onParams = [](ModelEvent& e) -> Result<> {
    if (auto r = e.Next(); !r) return r;
    if (e.model && e.model->TableName() == "_params" && e.model->PK() == "settings") {
      e.app->notifyChange(kSettingsMarker);
    }
    return Ok();
  };
  OnModelAfterCreateSuccess({"_params"}).Bind({onParams, kNotifyHookId, 999});
  OnModelAfterUpdateSuccess({"_params"}).Bind({onParams, kNotifyHookId, 999});
}

Result<> BaseApp::startNotifyWatcher() {
  std::lock_guard lk(s_->notifyMu);
  // Any running watcher is closed first, so calling start again leaves just one watcher.
  if (s_->notifyWatcher) {
    s_->notifyWatcher->Close();
    s_->notifyWatcher.reset();
  }

  std::error_code ec;
  auto dir = NotifyDir(*this);
  // Creating a folder that already exists is not an error here; any other failure aborts the
  // start.
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("failed to create a notify dir: {}", ec.message()));

  auto nw = std::make_shared<NotifyWatcher>();
  nw->owner = this;
  nw->debouncer = std::make_unique<filesystem::Debouncer>(std::chrono::milliseconds(50));
  // The event callback holds only a weak reference, so once stop drops the watcher, late events
  // cannot lock it and are ignored.
  std::weak_ptr<NotifyWatcher> weak = nw;
  const std::string suffix = s_->instanceSuffix;
  App* app = this;

  auto onEvent = [weak, suffix, app](const filesystem::WatchEvent& ev) {
    // Removals are ignored because notifyChange deletes each marker right after writing it. Names
    // ending with this process's suffix are its own writes and are skipped too.
    if (ev.op == filesystem::Op::Remove) return;
    if (ev.name.size() >= suffix.size() && ev.name.ends_with(suffix)) return;
    auto self = weak.lock();
    if (!self || !app->IsBootstrapped()) return;
    std::string name = ev.name;
    // Each event passes through a debouncer with a 50 ms delay before reactToNotify runs with the
    // file name.
    self->debouncer->Trigger([app, name] { app->reactToNotify(name); });
  };
  // Watch errors are printed only in dev mode and are dropped otherwise.
  auto onError = [app](const Error& err) {
    if (app->IsDev()) {
      console::Print(stderr, console::Color::Red, "Notify dir watch error: {}\n", err.message());
    }
  };
  auto w = filesystem::DirWatcher::Create(dir, onEvent, onError);
  if (!w) return Fail(Errorf("failed to init notify dir watcher: {}", w.error()));
  nw->watcher = std::move(*w);
  s_->notifyWatcher = std::move(nw);
  return Ok();
}

void BaseApp::stopNotifyWatcher(bool removeMarkers) {
  std::shared_ptr<NotifyWatcher> nw;
  {
    std::lock_guard lk(s_->notifyMu);
    // The watcher is taken out under the lock and closed after the lock is released.
    nw = std::move(s_->notifyWatcher);
  }
  if (nw) nw->Close();
  if (removeMarkers) {
    std::error_code ec;
    // Removal errors are ignored, since notifyChange normally deletes the file already.
    fs::remove(NotifyDir(*this) / (kSettingsMarker + s_->instanceSuffix), ec);
    fs::remove(NotifyDir(*this) / (kCollectionsMarker + s_->instanceSuffix), ec);
  }
}

void BaseApp::notifyChange(std::string_view marker) {
  {
    std::lock_guard lk(s_->notifyMu);
    // Nothing is written without a running watcher, so no notices go out before bootstrap or after
    // terminate.
    if (!s_->notifyWatcher) return;
  }
  auto file = NotifyDir(*this) / (std::string(marker) + s_->instanceSuffix);
  std::error_code ec;
  {
    // Opening with truncation creates or rewrites the file, and that write is the event other
    // processes watch for. The inner scope closes the stream before the file is removed.
    std::ofstream out(file, std::ios::trunc);
    if (!out) {
      Logger().Warn("Failed to write watcher file", {{"error", "unable to create the file"}, {"file", file.string()}});
      return;
    }
  }
  // Errors from both calls are ignored through ec.
  fs::permissions(file, fs::perms(0644), ec);
  fs::remove(file, ec);
}

void BaseApp::reactToNotify(const std::string& name) {
  // Matches a marker from any process by its prefix, such as "settings@abc"; files of other names
  // fall through both branches.
  if (name.starts_with(std::string(kSettingsMarker) + "@")) {
    Logger().Debug("Reloading settings after notify event");
    if (auto r = ReloadSettings(); !r) {
      Logger().Warn("Failed to reload app settings after notify", {{"error", r.error().message()}});
    }
  } else if (name.starts_with(std::string(kCollectionsMarker) + "@")) {
    Logger().Debug("Reloading cached collections after notify event");
    if (auto r = ReloadCachedCollections(); !r) {
      Logger().Warn("Failed to reload cached collections after notify", {{"error", r.error().message()}});
    }
  }
}

void BaseApp::NotifyCollectionsChanged() { notifyChange(kCollectionsMarker); }

}  // namespace tw::core
