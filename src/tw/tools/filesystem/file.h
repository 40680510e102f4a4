// File: an upload or other content waiting to be stored: its storage name,
// the name it arrived with, its size, and a way to read its bytes (again
// and again) from wherever they are kept: memory, a path, or a function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tw/tools/errors/error.h"

namespace tw::filesystem {

class FileReader {
 public:
  virtual ~FileReader() = default;
  // The next bytes into `buf`; 0 at the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class File {
 public:
  using Opener = std::function<Result<std::unique_ptr<FileReader>>()>;

  std::string Name;          // the normalised storage name
  std::string OriginalName;  // as received
  int64_t Size = 0;

  // A reader from the first byte; each call starts over.
  Result<std::unique_ptr<FileReader>> Open() const;
  Result<std::string> ReadAll() const;
  // The content type detected from the first bytes.
  Result<std::string> ContentType() const;
  // {"name", "originalName", "size"}
  boost::json::object ToMap() const;

  // Content in memory; empty content fails with "cannot create an empty file".
  static Result<std::shared_ptr<File>> FromBytes(std::string bytes, std::string originalName);
  // The file at `path`, read when opened; its base name is the original name.
  static Result<std::shared_ptr<File>> FromPath(const std::string& path);
  // Content from `opener` (called on every Open).
  static std::shared_ptr<File> FromOpener(std::string originalName, int64_t size, Opener opener);

 private:
  Opener opener_;
};

// The storage name of an upload: a snake-case base from the original name,
// "_", 10 random characters of [a-z0-9] and the cleaned extension. A name
// without a usable extension gets the one of `contentType` (detected from
// the content), if any.
std::string NormalizeName(std::string_view originalName, std::string_view contentType = {});

// Readers over memory and over a file on disk.
std::unique_ptr<FileReader> NewBytesReader(std::shared_ptr<const std::string> bytes);
Result<std::unique_ptr<FileReader>> NewPathReader(const std::string& path);

}  // namespace tw::filesystem
