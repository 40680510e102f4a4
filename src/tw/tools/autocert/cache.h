// DirCache: the certificate manager's files in one folder (the folder and
// its files readable by the owner only; files replaced whole through a
// temporary file and a rename). Keys are file names chosen by the manager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::autocert {

class DirCache {
 public:
  explicit DirCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The file's content; nothing when it does not exist.
  Result<std::optional<std::string>> Get(std::string_view name) const;
  Result<> Put(std::string_view name, std::string_view data) const;
  Result<> Delete(std::string_view name) const;
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  Result<std::filesystem::path> PathOf(std::string_view name) const;
  std::filesystem::path dir_;
};

}  // namespace tw::autocert
