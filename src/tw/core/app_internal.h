// State shared by an app and its transactional copies, and the hook set.
// Only the core's own sources include this.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tw/core/app.h"
#include "tw/tools/filesystem/debouncer.h"
#include "tw/tools/filesystem/dir_watcher.h"

namespace tw::core {

inline constexpr const char* kLocalTempDirName = ".tw_temp_to_delete";
inline constexpr const char* kNotifyDirName = ".notify";
inline constexpr int kMaxLockRetries = 12;
// The model-hook handlers that run the record and collection hooks; other
// models pass through them untouched.
inline constexpr const char* kRecordHookId = "__twRecordSystemHook__";
// Deletes the stored files of deleted records and collections.
void RegisterFilesManagerHooks(BaseApp& app);
inline constexpr const char* kCollectionHookId = "__twCollectionSystemHook__";

class NotifyWatcher {
 public:
  App* owner = nullptr;
  std::unique_ptr<filesystem::Debouncer> debouncer;
  std::unique_ptr<filesystem::DirWatcher> watcher;

  void Close() {
    if (watcher) watcher->Close();
    if (debouncer) debouncer->Cancel();
  }
  ~NotifyWatcher() {
    watcher.reset();
    debouncer.reset();
  }
};

struct BaseApp::Shared {
  BaseAppConfig config;
  core::Store store;
  std::shared_ptr<logger::Logger> logger;
  // The log writer (logs.cpp): the handler behind `logger`, the app whose
  // auxiliary database it writes to, and the logs settings it applies.
  std::shared_ptr<logger::BatchHandler> logsHandler;
  logger::HandlerPtr logsFallback;  // standard error
  std::atomic<BaseApp*> logsTarget{nullptr};
  std::atomic<int64_t> logsMaxDays{5};
  std::atomic<int64_t> logsMinLevel{0};
  std::atomic<int64_t> logsMaxDataSize{0};
  std::shared_ptr<cron::Cron> cron = std::make_shared<cron::Cron>();
  const BaseApp* cronOwner = nullptr;  // the app whose system jobs are bound
  std::shared_ptr<core::Settings> settings = std::make_shared<core::Settings>();

  // Cross-process change notification.
  std::string instanceSuffix;
  std::mutex notifyMu;
  std::shared_ptr<NotifyWatcher> notifyWatcher;
};

struct BaseApp::Hooks {
#define TW_HOOK_MEMBER(name, type) hook::Hook<type> name;
  TW_PLAIN_HOOKS(TW_HOOK_MEMBER)
  TW_TAGGED_HOOKS(TW_HOOK_MEMBER)
#undef TW_HOOK_MEMBER
};

}  // namespace tw::core
