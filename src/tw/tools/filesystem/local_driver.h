// LocalDriver: a blob store in a folder. A key's "/" separates folders;
// characters that no Windows file name may hold are hex-escaped so a data
// folder moves between systems. Each object has a JSON sidecar (path +
// ".attrs") with its content type, headers, metadata and MD5; writes go to
// a temporary file beside the target and are renamed into place on close.
#pragma once

#include <memory>
#include <string>

#include "tw/tools/filesystem/driver.h"

namespace tw::filesystem {

// Opens the store at `root`, creating the folder and its parents.
Result<std::unique_ptr<Driver>> NewLocalDriver(const std::string& root);

// The escaped relative path of `key` ("a:b" -> "a__0x3a__b"); the inverse
// of UnescapeKey.
std::string EscapeKey(std::string_view key);
std::string UnescapeKey(std::string_view path);

}  // namespace tw::filesystem
