// System: the file storage of the application (a local folder or an S3
// bucket) as records and the files API use it: uploads with a detected
// content type and the original name kept as metadata, reads, copies,
// deletes (one key or a whole prefix), listing, serving a stored file over
// HTTP and making thumbnails. One is opened per use and dropped after it;
// readers it hands out must not outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tw/tools/errors/error.h"
#include "tw/tools/filesystem/driver.h"
#include "tw/tools/filesystem/file.h"
#include "tw/tools/filesystem/s3_client.h"
#include "tw/tools/http/response.h"

namespace tw::filesystem {

class System {
 public:
  explicit System(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

  // The storage in the folder `root` (created on first use).
  static Result<std::unique_ptr<System>> NewLocal(const std::string& root);
  static Result<std::unique_ptr<System>> NewS3(s3::Config cfg);

  // Called with the key before an object is written, before one is
  // deleted and after one is deleted.
  std::function<void(const std::string&)> onWriter;
  std::function<void(const std::string&)> onBeforeDelete;
  std::function<void(const std::string&)> onDelete;

  // False for a missing key; other failures are errors.
  Result<bool> Exists(const std::string& key);
  Result<ObjectAttrs> Attributes(const std::string& key);
  // The whole object, streamed.
  Result<std::unique_ptr<ObjectReader>> GetReader(const std::string& key);
  // A File of the stored object, for storing it again: its original name
  // is the "original-filename" metadata (or the key's last segment); its
  // name that original name normalised again, or the key's last segment
  // when `keepName`.
  Result<std::shared_ptr<File>> GetReuploadableFile(const std::string& key, bool keepName);

  // Stores bytes; the content type is detected from them.
  Result<> Upload(std::string_view bytes, const std::string& key);
  // Stores a File's content (streamed) with its detected content type and
  // its original name (cut to 255 bytes) as "original-filename".
  Result<> UploadFile(const File& file, const std::string& key);

  Result<> Copy(const std::string& src, const std::string& dst);
  Result<> Delete(const std::string& key);
  // Deletes every object under `prefix`; with a trailing "/" the folders
  // left behind too, deepest first. Returns the failures.
  std::vector<Error> DeletePrefix(const std::string& prefix);
  // Whether nothing is stored under dir + "/".
  Result<bool> IsEmptyDir(const std::string& dir);
  Result<std::vector<ListObject>> List(const std::string& prefix);

  // Answers the request with the object at `key`, served as `name`
  // (content disposition, content type, security and caching headers,
  // conditional requests and ranges). "download" in the query forces an
  // attachment.
  Result<> Serve(http::ResponseWriter& w, const http::Request& req, const std::string& key, const std::string& name);

  // Makes the thumbnail `size` of the image at `originalKey` and stores it
  // at `thumbKey`.
  Result<> CreateThumb(const std::string& originalKey, const std::string& thumbKey, const std::string& size,
                       int64_t maxSourcePixels);

  // Whether calls wait on the network.
  bool Remote() const { return driver_->Remote(); }
  Driver& driver() { return *driver_; }

 private:
  Result<> Store(const std::string& key, std::string_view head, FileReader* rest, const WriterOptions& opts);

  std::unique_ptr<Driver> driver_;
};

// Whether `query` (a raw URL query) sets `name` to a true value ("1", "t",
// "true" in any common case).
bool QueryFlag(std::string_view query, std::string_view name);

}  // namespace tw::filesystem
