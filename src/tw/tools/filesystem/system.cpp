/*
 * Wraps a storage Driver (a local folder or S3) with the operations the application uses. Every
 * write goes through Store, which writes an already-read head and then streams the rest of a
 * reader into a driver writer, aborting it on any failure. Uploads sniff the content type from the
 * first bytes. Writes and deletes call the optional onWriter, onBeforeDelete and onDelete
 * callbacks. On remote storage, Serve's driver calls are wrapped in http::RunBlocking through
 * MaybeBlocking. CreateThumb gives local files to the thumbnail code by path and buffers remote
 * ones in memory.
 */
#include "tw/tools/filesystem/system.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "tw/tools/filesystem/local_driver.h"
#include "tw/tools/filesystem/mime_sniff.h"
#include "tw/tools/filesystem/s3_driver.h"
#include "tw/tools/filesystem/thumb.h"
#include "tw/tools/http/serve_content.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/types/quote.h"

namespace tw::filesystem {

namespace {

// Copy buffer size for streaming: 256 << 10 = 262144 bytes, used by Store and CreateThumb.
constexpr size_t kChunk = size_t(256) << 10;
// Metadata key that UploadFile writes the original file name under and that GetReuploadableFile
// reads it back from.
constexpr std::string_view kOriginalFilename = "original-filename";

// Stored content types, without parameters, that Serve may show inline; any other type is sent as
// an attachment. The match is exact, so case and spelling must equal what was stored.
constexpr std::array<std::string_view, 25> kInlineTypes{
    "image/png",       "image/jpg",       "image/jpeg",     "image/gif",       "image/webp",
    "image/x-icon",    "image/bmp",       "video/webm",     "video/mp4",       "video/3gpp",
    "video/quicktime", "video/x-ms-wmv",  "audio/basic",    "audio/aiff",      "audio/mpeg",
    "audio/midi",      "audio/mp3",       "audio/wave",     "audio/wav",       "audio/x-wav",
    "audio/x-mpeg",    "audio/x-m4a",     "audio/aac",      "application/pdf", "application/x-pdf",
};

// Extension overrides for the served Content-Type, matched case-insensitively against the end of
// the key. They replace the stored type, so a key ending in ".SVG" is served as image/svg+xml
// whatever was sniffed. They do not change the inline decision.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypesByExt{{
    {".svg", "image/svg+xml"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// Text after the last '/', or the whole key when it has none: "a/b/c.png" gives "c.png" and "a/"
// gives an empty string.
std::string LastSegment(const std::string& key) {
  auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Drops MIME parameters and trailing spaces, so "text/plain; charset=utf-8" becomes "text/plain";
// case is left as is.
std::string BareType(std::string_view t) {
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return std::string(t);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads up to `n` bytes (fewer only at the end).
Result<std::string> ReadHead(FileReader& r, size_t n) {
  // Loops because one Read may return fewer bytes than asked. A return of 0 means end of stream,
  // and the string is then shrunk to what was read.
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(std::span<char>(head.data() + got, n - got));
    if (!k) return Fail(k.error());
    if (*k == 0) break;
    got += *k;
  }
  head.resize(got);
  return head;
}

// Runs `fn` off the server thread when the storage is remote.
template <class F>
auto MaybeBlocking(bool remote, const http::Request& req, F&& fn) -> decltype(fn()) {
  if (!remote) return fn();
  // The result is held in an optional because it is produced inside the RunBlocking callback and
  // its type need not be default-constructible; it is read after RunBlocking returns.
  std::optional<decltype(fn())> out;
  http::RunBlocking(req, [&] { out.emplace(fn()); });
  return std::move(*out);
}

}  // namespace

// Splits the raw query on '&' and compares names without percent-decoding; the first pair with the
// name decides. "a=1&download=true" gives true, while "download" alone or "download=yes" gives
// false, and a later pair with the same name is never looked at.
bool QueryFlag(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
  }
  return false;
}

Result<std::unique_ptr<System>> System::NewLocal(const std::string& root) {
  auto d = NewLocalDriver(root);
  if (!d) return Fail(d.error());
  return std::make_unique<System>(std::move(*d));
}

Result<std::unique_ptr<System>> System::NewS3(s3::Config cfg) {
  auto d = NewS3Driver(std::move(cfg));
  if (!d) return Fail(d.error());
  return std::make_unique<System>(std::move(*d));
}

// Attributes serves as the existence probe: a not-found error yields false, and every other error
// is returned.
Result<bool> System::Exists(const std::string& key) {
  auto a = driver_->Attributes(key);
  if (a) return true;
  if (IsNotFound(a.error())) return false;
  return Fail(a.error());
}

Result<ObjectAttrs> System::Attributes(const std::string& key) { return driver_->Attributes(key); }

Result<std::unique_ptr<ObjectReader>> System::GetReader(const std::string& key) {
  return driver_->NewRangeReader(key, 0, -1);
}

Result<std::shared_ptr<File>> System::GetReuploadableFile(const std::string& key, bool keepName) {
  auto attrs = driver_->Attributes(key);
  if (!attrs) return Fail(attrs.error());
  std::string original = LastSegment(key);
  if (auto it = attrs->metadata.find(std::string(kOriginalFilename)); it != attrs->metadata.end() && !it->second.empty()) {
    original = it->second;
  }
  // The opener keeps a raw pointer to the driver, so the File may only be opened while this System
  // is alive. Each open starts a new full-length reader at byte 0.
  Driver* d = driver_.get();
  // Adapts the driver's ObjectReader to the FileReader interface that File expects, forwarding
  // Read unchanged.
  struct Adapter final : FileReader {
    std::unique_ptr<ObjectReader> r;
    Result<size_t> Read(std::span<char> buf) override { return r->Read(buf); }
  };
  auto f = File::FromOpener(original, attrs->size, [d, key]() -> Result<std::unique_ptr<FileReader>> {
    auto r = d->NewRangeReader(key, 0, -1);
    if (!r) return Fail(r.error());
    auto a = std::make_unique<Adapter>();
    a->r = std::move(*r);
    return std::unique_ptr<FileReader>(std::move(a));
  });
  if (keepName) f->Name = LastSegment(key);
  return f;
}

// The single write path. onWriter runs first, even if creating the writer then fails. `head` is
// written before anything from `rest`, and the object is only finished by Close. Any failure after
// the writer exists calls Abort and returns that error.
Result<> System::Store(const std::string& key, std::string_view head, FileReader* rest, const WriterOptions& opts) {
  if (onWriter) onWriter(key);
  auto w = driver_->NewWriter(key, opts);
  if (!w) return Fail(w.error());
  if (auto r = (*w)->Write(head); !r) {
    (*w)->Abort();
    return r;
  }
  if (rest) {
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = rest->Read(buf);
      if (!n) {
        (*w)->Abort();
        return Fail(n.error());
      }
      if (*n == 0) break;
      if (auto r = (*w)->Write(std::string_view(buf.data(), *n)); !r) {
        (*w)->Abort();
        return r;
      }
    }
  }
  return (*w)->Close();
}

Result<> System::Upload(std::string_view bytes, const std::string& key) {
  WriterOptions opts;
  // The whole byte string is used for detection and written as the head, with no reader after it.
  opts.contentType = DetectContentType(bytes);
  return Store(key, bytes, nullptr, opts);
}

Result<> System::UploadFile(const File& file, const std::string& key) {
  auto r = file.Open();
  if (!r) return Fail(r.error());
  // Only the first kSniffBytes are read, for type detection. They are then written as the head,
  // and Store continues from the same reader, so nothing is read twice.
  auto head = ReadHead(**r, kSniffBytes);
  if (!head) return Fail(head.error());
  WriterOptions opts;
  opts.contentType = DetectContentType(*head);
  // The cut is 255 bytes, not characters, before the name becomes metadata.
  std::string original = file.OriginalName.substr(0, 255);
  opts.metadata[std::string(kOriginalFilename)] = original;
  return Store(key, *head, r->get(), opts);
}

Result<> System::Copy(const std::string& src, const std::string& dst) {
  if (onWriter) onWriter(dst);
  return driver_->Copy(dst, src);
}

Result<> System::Delete(const std::string& key) {
  // onBeforeDelete runs even when the delete fails; onDelete runs only after a successful one.
  if (onBeforeDelete) onBeforeDelete(key);
  auto r = driver_->Delete(key);
  if (r && onDelete) onDelete(key);
  return r;
}

std::vector<Error> System::DeletePrefix(const std::string& prefix) {
  // An empty prefix would match every stored object, so it is refused. Listing is paged 1000 at a
  // time; a failed delete is recorded and skipped, and a failed listing ends the loop.
  if (prefix.empty()) return {Error("prefix mustn't be empty")};
  std::vector<Error> errs;
  std::set<std::string> dirs;
  std::string token;
  do {
    auto page = driver_->ListPaged(prefix, "", token, 1000);
    if (!page) {
      errs.push_back(page.error());
      break;
    }
    for (const auto& o : page->objects) {
      if (auto r = Delete(o.key); !r) {
        errs.push_back(r.error());
        continue;
      }
      // Every folder between the prefix and the object.
      for (auto at = o.key.rfind('/'); at != std::string::npos && at >= prefix.size(); at = o.key.rfind('/', at - 1)) {
        dirs.insert(o.key.substr(0, at));
        if (at == 0) break;
      }
    }
    token = page->nextPageToken;
  } while (!token.empty());
  // Folders are only removed for a prefix ending in '/', which also adds its own folder ("a/" adds
  // "a"). Sorting by slash count, most first, removes "a/b/c", then "a/b", then "a". DeleteDir
  // failures are collected and do not stop the loop.
  if (prefix.ends_with('/')) {
    dirs.insert(prefix.substr(0, prefix.size() - 1));
    std::vector<std::string> ordered(dirs.begin(), dirs.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const auto& d : ordered) {
      if (auto r = driver_->DeleteDir(d); !r) errs.push_back(r.error());
    }
  }
  return errs;
}

Result<bool> System::IsEmptyDir(const std::string& dir) {
  // Lists at most one entry under dir + "/"; the directory counts as empty when that page has no
  // objects.
  auto page = driver_->ListPaged(dir + "/", "/", "", 1);
  if (!page) return Fail(page.error());
  return page->objects.empty();
}

Result<std::vector<ListObject>> System::List(const std::string& prefix) {
  std::vector<ListObject> out;
  std::string token;
  do {
    // Pages through 1000 at a time until the next-page token is empty; any page error discards
    // what was collected.
    auto page = driver_->ListPaged(prefix, "", token, 1000);
    if (!page) return Fail(page.error());
    for (auto& o : page->objects) out.push_back(std::move(o));
    token = page->nextPageToken;
  } while (!token.empty());
  return out;
}

Result<> System::Serve(http::ResponseWriter& w, const http::Request& req, const std::string& key,
                       const std::string& name) {
  // Read once, so the attribute lookup and every later range open and read all make the same
  // blocking choice.
  const bool remote = driver_->Remote();
  auto attrs = MaybeBlocking(remote, req, [&] { return driver_->Attributes(key); });
  if (!attrs) return Fail(attrs.error());

  const std::string stored = BareType(attrs->contentType);
  auto& h = w.Header();
  std::string disposition = "attachment";
  // Inline only when the query has no true "download" flag and the stored type, without
  // parameters, is in kInlineTypes.
  if (!QueryFlag(req.rawQuery, "download") &&
      std::find(kInlineTypes.begin(), kInlineTypes.end(), stored) != kInlineTypes.end()) {
    disposition = "inline";
  }
  // The served type keeps any stored parameters, such as a charset, unless an extension override
  // replaces it.
  std::string type = attrs->contentType.empty() ? "application/octet-stream" : attrs->contentType;
  std::string lowerKey = Lower(key);
  for (const auto& [ext, t] : kTypesByExt) {
    if (lowerKey.ends_with(ext)) type = t;
  }
  // Headers the caller already set are kept; these only fill gaps. The policy allows no scripts
  // and sandboxes the page. Caching lasts 2592000 s (30 days), plus 86400 s (1 day) of stale
  // reuse.
  if (!h.Has("Content-Disposition")) h.Set("Content-Disposition", disposition + "; filename=" + types::Quote(name));
  if (!h.Has("Content-Type")) h.Set("Content-Type", type);
  if (!h.Has("Content-Security-Policy")) {
    h.Set("Content-Security-Policy", "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
  }
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "max-age=2592000, stale-while-revalidate=86400");

  http::Content content;
  content.size = attrs->size;
  content.modTime = Clock::to_time_t(attrs->modTime);
  content.contentType = type;
  std::shared_ptr<ObjectReader> reader;
  // ServeContent calls open with an offset and length for the range it serves. Each call replaces
  // `reader`, and the returned read function reads from the latest one. Both lambdas refer to
  // `reader`, `req` and `key` in this frame, so they must not run after Serve returns.
  content.open = [&](int64_t off, int64_t len) -> Result<std::function<Result<size_t>(std::span<char>)>> {
    auto r = MaybeBlocking(remote, req, [&] { return driver_->NewRangeReader(key, off, len); });
    if (!r) return Fail(r.error());
    reader = std::move(*r);
    return [&, remote](std::span<char> buf) -> Result<size_t> {
      return MaybeBlocking(remote, req, [&] { return reader->Read(buf); });
    };
  };
  return http::ServeContent(req, w, content);
}

Result<> System::CreateThumb(const std::string& originalKey, const std::string& thumbKey, const std::string& size,
                             int64_t maxSourcePixels) {
  // The size is checked before any storage access, so a bad size costs no read.
  if (auto t = ParseThumbSize(size); !t) return Fail(t.error());
  // A local original is read by the image library itself.
  if (auto path = driver_->LocalPath(originalKey); !path.empty()) {
    auto attrs = driver_->Attributes(originalKey);
    if (!attrs) return Fail(attrs.error());
    auto thumb = MakeThumbFromFile(path, BareType(attrs->contentType), size, maxSourcePixels);
    if (!thumb) return Fail(thumb.error());
    WriterOptions opts;
    opts.contentType = thumb->contentType;
    return Store(thumbKey, thumb->bytes, nullptr, opts);
  }
  // Without a local path, the whole object is read into memory, because MakeThumb takes a byte
  // buffer.
  auto r = driver_->NewRangeReader(originalKey, 0, -1);
  if (!r) return Fail(r.error());
  const ObjectAttrs attrs = (*r)->Attrs();
  // The header tells the size first; the pixel limit is checked by
  // MakeThumb before any pixel is decoded.
  std::string bytes;
  // Reserves the stored size up front; a negative size is clamped to 0 so it is not cast to a huge
  // size_t.
  bytes.reserve(size_t(std::max<int64_t>(attrs.size, 0)));
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    bytes.append(buf.data(), *n);
  }
  auto thumb = MakeThumb(bytes, BareType(attrs.contentType), size, maxSourcePixels);
  if (!thumb) return Fail(thumb.error());
  WriterOptions opts;
  opts.contentType = thumb->contentType;
  return Store(thumbKey, thumb->bytes, nullptr, opts);
}

}  // namespace tw::filesystem
