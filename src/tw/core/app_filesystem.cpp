// The application's storages (uploaded files and backups, each a local
// folder of the data folder unless its S3 settings are enabled) and the
// handler that deletes the files of deleted records and collections.
#include <filesystem>

#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/core/field.h"

namespace tw::core {

namespace {

Result<std::unique_ptr<filesystem::System>> Open(const S3Config& s3, const std::string& localRoot) {
  if (s3.enabled) {
    return filesystem::System::NewS3({s3.bucket, s3.region, s3.endpoint, s3.accessKey, s3.secret, s3.forcePathStyle});
  }
  return filesystem::System::NewLocal(localRoot);
}

}  // namespace

void WatchLocalStorage(BaseApp& app, filesystem::System& storage);

Result<std::unique_ptr<filesystem::System>> BaseApp::NewFilesystem() const {
  auto snap = Settings().Snapshot();
  auto fs = Open(snap.s3, (std::filesystem::path(DataDir()) / "storage").string());
  // A backup in progress watches the uploads kept in the data folder.
  if (fs && !snap.s3.enabled) WatchLocalStorage(const_cast<BaseApp&>(*this), **fs);
  return fs;
}

Result<std::unique_ptr<filesystem::System>> BaseApp::NewBackupsFilesystem() const {
  auto snap = Settings().Snapshot();
  return Open(snap.backups.s3, (std::filesystem::path(DataDir()) / "backups").string());
}

namespace {

constexpr const char* kFilesManagerDeleteId = "__twFilesManagerDelete__";

bool HasFileField(const Collection& c) {
  for (const auto& f : c.fields) {
    if (f->Type() == field_types::kFile) return true;
  }
  return false;
}

}  // namespace

// A deleted record or collection takes its stored files with it. The
// deletion runs when the delete has been committed, before the caller gets
// its answer.
void RegisterFilesManagerHooks(BaseApp& app) {
  app.OnModelAfterDeleteSuccess().Bind({[](ModelEvent& e) -> Result<> {
                                          auto r = e.Next();
                                          auto* fm = dynamic_cast<FilesManager*>(e.model);
                                          if (!fm) return r;
                                          std::string prefix = fm->BaseFilesPath();
                                          if (prefix.empty()) return r;
                                          bool hasFiles = true;
                                          if (auto* rec = dynamic_cast<Record*>(e.model); rec && rec->Collection()) {
                                            hasFiles = HasFileField(*rec->Collection());
                                          } else if (auto* c = dynamic_cast<Collection*>(e.model)) {
                                            hasFiles = HasFileField(*c);
                                          }
                                          if (!hasFiles) return r;
                                          while (prefix.ends_with('/')) prefix.pop_back();
                                          prefix += "/";
                                          auto fs = e.app->NewFilesystem();
                                          std::vector<Error> errs;
                                          if (!fs) {
                                            errs.push_back(fs.error());
                                          } else {
                                            errs = (*fs)->DeletePrefix(prefix);
                                          }
                                          if (!errs.empty()) {
                                            e.app->Logger().Error(
                                                "Failed to delete storage prefix (non critical error; usually could "
                                                "happen because of S3 api limits)",
                                                {logger::Attr("prefix", prefix),
                                                 logger::Attr("error", Errorf("failed to delete the files at {}: {}",
                                                                              prefix, Error::Joined(errs)))});
                                          }
                                          return r;
                                        },
                                        kFilesManagerDeleteId, -99});
}

}  // namespace tw::core
