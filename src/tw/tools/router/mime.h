// Content types of static files, by file name extension.
#pragma once

#include <string_view>

namespace tw::router {

// The type for the extension of `name` (letter case ignored), with
// "; charset=utf-8" for text types; "application/octet-stream" for an
// unknown extension.
std::string_view TypeByName(std::string_view name);

}  // namespace tw::router
