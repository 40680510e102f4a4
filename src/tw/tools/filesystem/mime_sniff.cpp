/*
 * Guesses a content type from the first bytes of content with libmagic, and maps common types to
 * the file extensions used when naming uploads.
 */
#include "tw/tools/filesystem/mime_sniff.h"

#include <magic.h>

#include <array>
#include <utility>

namespace tw::filesystem {

namespace {

// libmagic cookies are not thread-safe: one per thread.
magic_t Cookie() {
  // Closes the thread's cookie when the thread ends.
  struct Holder {
    magic_t m = nullptr;
    ~Holder() {
      if (m) magic_close(m);
    }
  };
  thread_local Holder h;
  if (!h.m) {
    // The flags ask for the type and its charset, such as "text/plain; charset=us-ascii"; if
    // loading the default database fails, no cookie is kept and the next call on this thread tries
    // again.
    h.m = magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_ERROR);
    if (h.m && magic_load(h.m, nullptr) != 0) {
      magic_close(h.m);
      h.m = nullptr;
    }
  }
  return h.m;
}

}  // namespace

std::string DetectContentType(std::string_view head) {
  // Only the first kSniffBytes count, whatever the caller passes.
  if (head.size() > kSniffBytes) head = head.substr(0, kSniffBytes);
  magic_t m = Cookie();
  // Without a cookie, with empty input, or on a libmagic error, the type is
  // application/octet-stream.
  if (!m || head.empty()) return "application/octet-stream";
  const char* r = magic_buffer(m, head.data(), head.size());
  if (!r) return "application/octet-stream";
  // The text is the cookie's own buffer, overwritten by the next call.
  std::string out = r;
  // "type; charset=binary" says nothing more than the type.
  if (auto at = out.find("; charset=binary"); at != std::string::npos) out.erase(at);
  if (out.empty()) return "application/octet-stream";
  return out;
}

std::string ExtensionByType(std::string_view contentType) {
  // Parameters after ';' are dropped, so "text/plain; charset=utf-8" maps to ".txt"; the match is
  // exact and case-sensitive, and an unknown type gives an empty string.
  if (auto semi = contentType.find(';'); semi != std::string_view::npos) contentType = contentType.substr(0, semi);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kTypes{{
      {"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/gif", ".gif"}, {"image/webp", ".webp"},
      {"image/bmp", ".bmp"}, {"image/x-ms-bmp", ".bmp"}, {"image/tiff", ".tiff"}, {"image/svg+xml", ".svg"},
      {"image/x-icon", ".ico"}, {"image/vnd.microsoft.icon", ".ico"}, {"image/heic", ".heic"},
      {"image/avif", ".avif"}, {"application/pdf", ".pdf"}, {"application/zip", ".zip"},
      {"application/gzip", ".gz"}, {"application/x-gzip", ".gz"}, {"application/json", ".json"},
      {"application/xml", ".xml"}, {"text/xml", ".xml"}, {"text/plain", ".txt"}, {"text/html", ".html"},
      {"text/css", ".css"}, {"text/csv", ".csv"}, {"text/javascript", ".js"}, {"audio/mpeg", ".mp3"},
      {"audio/x-wav", ".wav"}, {"audio/ogg", ".ogg"}, {"video/mp4", ".mp4"}, {"video/webm", ".webm"},
      {"video/quicktime", ".mov"}, {"application/x-tar", ".tar"}, {"application/x-7z-compressed", ".7z"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
  }};
  for (const auto& [t, ext] : kTypes) {
    if (t == contentType) return std::string(ext);
  }
  return {};
}

}  // namespace tw::filesystem
