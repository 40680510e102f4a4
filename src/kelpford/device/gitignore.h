// The data folder's .gitignore: it keeps the whole folder (database, files,
// backups, this device's link) out of the app's repository.
#pragma once

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace kelpford::device {

inline constexpr std::string_view kGitignoreContent =
    "# This backend's data: database, files, backups, this device's link. Never commit it.\n*\n";

// Writes <dataDir>/.gitignore (mode 0644) unless the folder has one.
tw::Result<> IgnoreInGit(const std::string& dataDir);

}  // namespace kelpford::device
