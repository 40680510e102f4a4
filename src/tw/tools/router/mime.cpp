/*
 * Maps a file name to a Content-Type. TypeByName strips any directory part, lower-cases the
 * extension and binary-searches a fixed table sorted by extension; anything it cannot find gives
 * "application/octet-stream". A compile-time check keeps the table sorted, because an entry out of
 * order would make lower_bound miss it.
 */
#include "tw/tools/router/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace tw::router {

namespace {

// Sorted by extension for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kTypes{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rss", "application/rss+xml"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
}};

// A strict "<" between neighbours also rejects duplicate extensions, which the search could not
// tell apart.
constexpr bool Sorted() {
  for (size_t i = 1; i < kTypes.size(); ++i) {
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  }
  return true;
}
static_assert(Sorted(), "kTypes must stay sorted");

}  // namespace

std::string_view TypeByName(std::string_view name) {
  constexpr std::string_view kDefault = "application/octet-stream";
  auto slash = name.find_last_of('/');
  // Only the last path component counts, so a dot in a directory name, as in "a.b/readme", gives
  // no extension.
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  // No dot, a trailing dot, or an extension longer than 15 characters gives the default. For
  // "x.webmanifest", name.size() - dot is 12, so it passes.
  if (dot == std::string_view::npos || dot + 1 == name.size() || name.size() - dot > 16) return kDefault;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  // lower_bound returns the first entry not below the key, so "jso" lands on "json"; this equality
  // check turns that near miss into the default.
  if (it == kTypes.end() || it->first != ext) return kDefault;
  return it->second;
}

}  // namespace tw::router
