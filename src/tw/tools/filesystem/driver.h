// Driver: one blob store (a local directory or an S3 bucket) as the storage
// System uses it: objects addressed by slash-separated keys, read by range,
// written as a stream, listed by prefix in pages. Objects are never held
// whole in memory; readers and writers stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::filesystem {

using Clock = std::chrono::system_clock;

// What a store keeps beside an object's bytes.
struct ObjectAttrs {
  std::string cacheControl;
  std::string contentDisposition;
  std::string contentEncoding;
  std::string contentLanguage;
  std::string contentType;
  std::map<std::string, std::string> metadata;
  int64_t size = 0;
  Clock::time_point modTime{};
  std::string md5;   // raw digest bytes; empty when the store has none
  std::string eTag;  // with its double quotes
};

// The options of a new object (metadata and headers to serve it with).
struct WriterOptions {
  std::string cacheControl;
  std::string contentDisposition;
  std::string contentEncoding;
  std::string contentLanguage;
  std::string contentType;
  std::map<std::string, std::string> metadata;
};

struct ListObject {
  std::string key;
  int64_t size = 0;
  Clock::time_point modTime{};
  std::string md5;
  bool isDir = false;  // a common prefix when listing with a delimiter
};

struct ListPage {
  std::vector<ListObject> objects;
  std::string nextPageToken;  // empty on the last page
};

class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // The next bytes of the range into `buf`; 0 at its end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // The object's attributes; `size` is the whole object's size.
  virtual const ObjectAttrs& Attrs() const = 0;
};

class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  virtual Result<> Write(std::string_view data) = 0;
  // Stores the object; it becomes visible only now.
  virtual Result<> Close() = 0;
  // Drops what was written; nothing is stored.
  virtual void Abort() = 0;
};

// The error of an object or bucket that does not exist (ErrorKind::NotFound).
Error NotFoundError(std::string message);
bool IsNotFound(const Error& err);

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<ObjectAttrs> Attributes(const std::string& key) = 0;
  // Bytes [offset, offset+length) of the object; a negative length reads to
  // the end.
  virtual Result<std::unique_ptr<ObjectReader>> NewRangeReader(const std::string& key, int64_t offset,
                                                               int64_t length) = 0;
  virtual Result<std::unique_ptr<ObjectWriter>> NewWriter(const std::string& key, const WriterOptions& opts) = 0;
  virtual Result<> Copy(const std::string& dst, const std::string& src) = 0;
  virtual Result<> Delete(const std::string& key) = 0;
  // Removes what is left of a "directory" once its objects are gone; a
  // store without directories does nothing.
  virtual Result<> DeleteDir(const std::string& dir) = 0;
  // One page of the keys starting with `prefix`, in key order. With a
  // delimiter, keys that go on past it are folded into one directory entry.
  virtual Result<ListPage> ListPaged(const std::string& prefix, const std::string& delimiter,
                                     const std::string& pageToken, int pageSize) = 0;
  // The object's path on this machine, when the store is a local folder.
  virtual std::string LocalPath(const std::string& /*key*/) const { return {}; }
  // Whether calls wait on the network (callers move them off server threads).
  virtual bool Remote() const { return false; }
};

}  // namespace tw::filesystem
