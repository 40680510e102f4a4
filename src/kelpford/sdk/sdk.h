// The tidewell JavaScript package for the app's frontend, carried inside the
// program as an npm tarball and written out by `kelpford sdk`.
#pragma once

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace kelpford::sdk {

// The package's version: its own, then "-g" and the program's revision.
std::string_view Version();

// The packed package (gzip tar, entries under "package/").
std::string_view Tarball();

// Writes "tidewell-<version>.tgz" into `dir` (through a temporary file and a
// rename, so a reader never sees half of it) and returns its path.
tw::Result<std::string> WritePackage(const std::string& dir);

}  // namespace kelpford::sdk
