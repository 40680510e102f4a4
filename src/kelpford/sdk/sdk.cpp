/*
 * Carries the package bytes linked into the program and writes them to disk. WritePackage names
 * the file after Version() and writes all of Tarball() to a ".tmp" sibling. It renames that file
 * to the final name only after both the write and the close succeed; any failure removes the
 * temporary file.
 */
#include "kelpford/sdk/sdk.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifndef KF_SDK_VERSION
// Used when the build defines no version, so Version() and the file name still have a value.
#define KF_SDK_VERSION "0.0.0-untracked"
#endif

namespace kelpford::sdk {

namespace detail {
extern const unsigned char kTarball[];
extern const std::size_t kTarballSize;
}  // namespace detail

std::string_view Version() { return KF_SDK_VERSION; }

std::string_view Tarball() { return {reinterpret_cast<const char*>(detail::kTarball), detail::kTarballSize}; }

tw::Result<std::string> WritePackage(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return tw::Fail(fmt::format("{} is not a folder", dir));
  const std::string path = (fs::path(dir) / fmt::format("tidewell-{}.tgz", Version())).string();
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (!f) return tw::Fail(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  const std::string_view data = Tarball();
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Saved before fclose, which may overwrite errno. A short write reports this value; a full write
  // whose close failed reports fclose's errno.
  const int err = errno;
  if (std::fclose(f) != 0 || !written) {
    std::remove(tmp.c_str());
    return tw::Fail(fmt::format("write {}: {}", tmp, std::strerror(written ? errno : err)));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    return tw::Fail(fmt::format("rename {}: {}", tmp, std::strerror(e)));
  }
  return path;
}

}  // namespace kelpford::sdk
