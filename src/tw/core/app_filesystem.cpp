// The application's storages: uploaded files and backups, each a local
// folder of the data folder unless its S3 settings are enabled.
#include <filesystem>

#include "tw/core/app.h"

namespace tw::core {

namespace {

Result<std::unique_ptr<filesystem::System>> Open(const S3Config& s3, const std::string& localRoot) {
  if (s3.enabled) {
    return filesystem::System::NewS3({s3.bucket, s3.region, s3.endpoint, s3.accessKey, s3.secret, s3.forcePathStyle});
  }
  return filesystem::System::NewLocal(localRoot);
}

}  // namespace

Result<std::unique_ptr<filesystem::System>> BaseApp::NewFilesystem() const {
  auto snap = Settings().Snapshot();
  return Open(snap.s3, (std::filesystem::path(DataDir()) / "storage").string());
}

Result<std::unique_ptr<filesystem::System>> BaseApp::NewBackupsFilesystem() const {
  auto snap = Settings().Snapshot();
  return Open(snap.backups.s3, (std::filesystem::path(DataDir()) / "backups").string());
}

}  // namespace tw::core
