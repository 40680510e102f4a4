// ZIP archives over libzip: a writer that several tasks may add entries to
// at once (each entry deflated at the fastest level, with the file's size,
// modification time and mode), and safe extraction that refuses entries
// reaching outside the target folder.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tw/tools/errors/error.h"

struct zip;

namespace tw::archive {

class ZipWriter {
 public:
  // Creates (or truncates) the archive at `path`. Nothing is written to it
  // before Close.
  static Result<std::unique_ptr<ZipWriter>> Create(const std::string& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the regular file at `source` as the entry `name` (forward
  // slashes, relative). The file's content is read when the archive is
  // closed, so it must stay in place until then; callers that cannot
  // promise that give a private hard link or copy. After Close this fails
  // with "zip writer is already closed".
  Result<> AddFile(const std::string& name, const std::string& source);
  // Writes the archive; a second call does nothing.
  Result<> Close();
  // Drops the archive without writing it.
  void Discard();
  size_t Entries() const;

 private:
  ZipWriter() = default;
  mutable std::mutex mu_;
  ::zip* za_ = nullptr;
  bool closed_ = false;
  size_t entries_ = 0;
};

// Whether `name` is an entry name that stays inside the folder it is
// extracted to: relative, no "..", no backslash, no NUL, no empty segment.
bool IsSafeEntryName(std::string_view name);

// The names of the archive's entries, in order. An entry whose name is not
// safe or that is a symbolic link fails the whole call.
Result<std::vector<std::string>> ListZip(const std::string& path);

// Extracts every entry of the archive at `path` into the existing folder
// `dest` (regular files and folders only). Refuses, before writing
// anything, archives with entries that would land outside `dest`:
// absolute names, "..", and symbolic links.
Result<> ExtractZip(const std::string& path, const std::string& dest);

}  // namespace tw::archive
