// Content types detected from the bytes themselves (libmagic), and the
// usual file name extension of a content type.
#pragma once

#include <string>
#include <string_view>

namespace tw::filesystem {

// How many leading bytes detection looks at.
inline constexpr size_t kSniffBytes = 8192;

// The content type of `head` (the first bytes of a file), e.g.
// "image/png"; "application/octet-stream" when nothing matches. Text gets
// "; charset=..." as detected.
std::string DetectContentType(std::string_view head);

// ".png" for "image/png" (parameters ignored); "" when unknown.
std::string ExtensionByType(std::string_view contentType);

}  // namespace tw::filesystem
