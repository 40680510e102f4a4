/*
 * Implements Driver over a folder tree: each key is escaped into a relative path under the root,
 * each object is a regular file, and a JSON sidecar beside it keeps the headers, metadata and MD5
 * given at write time. NewWriter creates a temporary file next to the target with O_EXCL.
 * LocalWriter hashes and writes the stream; Close writes the sidecar first, then renames the
 * temporary file over the target. Readers stat the open file and merge its size and times with the
 * sidecar into ObjectAttrs. Listing walks from the deepest folder the prefix names, turns escaped
 * names back into keys, skips sidecars and temporary files, and pages in key order with the last
 * returned key as the token.
 */
#include "tw/tools/filesystem/local_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/tools/security/base64.h"
#include "tw/tools/types/quote.h"

namespace tw::filesystem {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Suffix of sidecar files; Path refuses keys ending in it, so no object can take the place of
// another object's sidecar.
constexpr std::string_view kAttrsExt = ".attrs";

// Must run right after the failing call, before anything else can change errno.
std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Control characters and characters Windows file names cannot hold; '/' is absent because it
// separates folders.
bool NeedsEscape(unsigned char c) {
  return c < 32 || c == '\\' || c == '<' || c == '>' || c == '"' || c == '*' || c == ':' || c == '?' || c == '|';
}

// Writes the byte as "__0x..__" in lowercase hex, so ':' (0x3a) becomes "__0x3a__"; UnescapeKey
// parses exactly this shape.
void AppendEscaped(std::string& out, unsigned char c) { out += fmt::format("__{:#x}__", c); }

Clock::time_point FromTimespec(const struct timespec& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

// Nanoseconds since the epoch; used in ETags and to make temporary file names differ.
int64_t UnixNanos(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// The sidecar file's JSON.
struct Sidecar {
  WriterOptions opts;
  // Raw digest bytes; stored base64-encoded in the JSON.
  std::string md5;
};

// All keys but md5 carry a "user." prefix; ReadSidecar reads these same names back, so the two
// must change together.
std::string SidecarJSON(const Sidecar& s) {
  json::object meta;
  for (const auto& [k, v] : s.opts.metadata) meta[k] = v;
  json::object o;
  o["user.cache_control"] = s.opts.cacheControl;
  o["user.content_disposition"] = s.opts.contentDisposition;
  o["user.content_encoding"] = s.opts.contentEncoding;
  o["user.content_language"] = s.opts.contentLanguage;
  o["user.content_type"] = s.opts.contentType;
  o["user.metadata"] = std::move(meta);
  o["md5"] = security::Base64Encode(s.md5);
  return json::serialize(o);
}

// A missing key and a non-string value both read as empty.
std::string Str(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}

// A missing or unreadable sidecar gives the defaults.
Sidecar ReadSidecar(const std::string& path) {
  Sidecar s;
  // The default when no sidecar can be opened or parsed; a parsed sidecar without a string
  // user.content_type replaces it with an empty string.
  s.opts.contentType = "application/octet-stream";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  std::string text;
  char buf[4096];
  // Stops at end of file or at the first read error, keeping whatever was read.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return s;
  const auto& o = v.get_object();
  s.opts.cacheControl = Str(o, "user.cache_control");
  s.opts.contentDisposition = Str(o, "user.content_disposition");
  s.opts.contentEncoding = Str(o, "user.content_encoding");
  s.opts.contentLanguage = Str(o, "user.content_language");
  s.opts.contentType = Str(o, "user.content_type");
  if (auto* m = o.if_contains("user.metadata"); m && m->is_object()) {
    for (const auto& kv : m->get_object()) {
      // Non-string metadata values are skipped, not converted.
      if (kv.value().is_string()) s.opts.metadata[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  // An md5 that fails to decode leaves the digest empty.
  if (auto md5 = security::Base64Decode(Str(o, "md5"))) s.md5 = *md5;
  return s;
}

// Replaces the file at path with data, looping over short writes and retrying after EINTR; the
// descriptor is closed on every path, and a failing close counts as a failed write.
Result<> WriteWhole(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errno("writing " + path));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Fail(Errno("writing " + path));
    }
    data.remove_prefix(size_t(n));
  }
  if (::close(fd) != 0) return Fail(Errno("writing " + path));
  return Ok();
}

ObjectAttrs AttrsOf(const struct stat& st, const Sidecar& s) {
  ObjectAttrs a;
  a.cacheControl = s.opts.cacheControl;
  a.contentDisposition = s.opts.contentDisposition;
  a.contentEncoding = s.opts.contentEncoding;
  a.contentLanguage = s.opts.contentLanguage;
  a.contentType = s.opts.contentType;
  a.metadata = s.opts.metadata;
  a.size = st.st_size;
  a.modTime = FromTimespec(st.st_mtim);
  a.md5 = s.md5;
  // The ETag is the modification time in nanoseconds and the size, both in hex and quoted, so a
  // 255-byte file has "ff" as its second part; a rewrite that changes either gives a new ETag.
  a.eTag = fmt::format("\"{:x}-{:x}\"", UnixNanos(st.st_mtim), st.st_size);
  return a;
}

// Reads the window [off_, end_) with pread, which neither uses nor moves the descriptor's file
// position; off_ advances by what each read returns.
class LocalReader final : public ObjectReader {
 public:
  LocalReader(int fd, int64_t off, int64_t end, ObjectAttrs attrs)
      : fd_(fd), off_(off), end_(end), attrs_(std::move(attrs)) {}
  ~LocalReader() override { ::close(fd_); }
  Result<size_t> Read(std::span<char> buf) override {
    // Never asks past end_, so once off_ reaches end_ every Read returns 0.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), end_ - off_));
    if (want == 0) return size_t(0);
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), want, off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errno("reading the file"));
      off_ += n;
      return size_t(n);
    }
  }
  const ObjectAttrs& Attrs() const override { return attrs_; }

 private:
  int fd_;
  int64_t off_, end_;
  ObjectAttrs attrs_;
};

// Owns the temporary file's descriptor and the MD5 context; fd_ of -1 marks a writer that is
// closed or aborted, after which Write fails and Abort does nothing.
class LocalWriter final : public ObjectWriter {
 public:
  LocalWriter(int fd, std::string tmp, std::string target, WriterOptions opts)
      : fd_(fd), tmp_(std::move(tmp)), target_(std::move(target)), opts_(std::move(opts)), md5_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
  }
  // A writer destroyed without Close removes its temporary file, so an abandoned write leaves
  // nothing behind.
  ~LocalWriter() override {
    Abort();
    EVP_MD_CTX_free(md5_);
  }
  Result<> Write(std::string_view data) override {
    if (fd_ < 0) return Fail("write to a closed writer");
    EVP_DigestUpdate(md5_, data.data(), data.size());
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errno("writing " + target_));
      data.remove_prefix(size_t(n));
    }
    return Ok();
  }
  Result<> Close() override {
    if (fd_ < 0) return Fail("the writer is already closed");
    // fd_ becomes -1 before anything can fail, so Close runs once and a later Abort or destructor
    // leaves the descriptor alone.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      ::unlink(tmp_.c_str());
      return Fail(Errno("writing " + target_));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md5_, digest, &len);
    Sidecar s{opts_, std::string(reinterpret_cast<char*>(digest), len)};
    // The sidecar is written before the rename, so the object never appears under its name without
    // its attributes; if the sidecar fails, the temporary file is removed and any older object's
    // bytes stay in place.
    if (auto r = WriteWhole(target_ + std::string(kAttrsExt), SidecarJSON(s)); !r) {
      ::unlink(tmp_.c_str());
      return r;
    }
    // The temporary file sits beside the target, so rename replaces the target in one step and
    // readers see the old object or the new one, never a partial file.
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      auto err = Errno("storing " + target_);
      ::unlink(tmp_.c_str());
      return Fail(err);
    }
    return Ok();
  }
  void Abort() override {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(tmp_.c_str());
  }

 private:
  int fd_;
  std::string tmp_, target_;
  WriterOptions opts_;
  EVP_MD_CTX* md5_;
};

// root_ is the root passed in by NewLocalDriver; every key goes through Path before the disk is
// touched.
class LocalDriver final : public Driver {
 public:
  explicit LocalDriver(std::string root) : root_(std::move(root)) {}

  Result<ObjectAttrs> Attributes(const std::string& key) override {
    auto path = Path(key);
    if (!path) return Fail(path.error());
    struct stat st {};
    // Any stat failure, and a folder at the key's path, both count as a missing object.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Missing(key));
    return AttrsOf(st, ReadSidecar(*path + std::string(kAttrsExt)));
  }

  Result<std::unique_ptr<ObjectReader>> NewRangeReader(const std::string& key, int64_t offset,
                                                       int64_t length) override {
    auto path = Path(key);
    if (!path) return Fail(path.error());
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOTDIR covers a key whose parent segment is a file, such as "a/b" when "a" is an object.
      if (errno == ENOENT || errno == ENOTDIR) return Fail(Missing(key));
      return Fail(Errno("opening " + key));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(Missing(key));
    }
    // Offsets are clamped into the file: on a 100-byte file, offset 150 gives an empty range, and
    // offset 10 with length 50 reads bytes 10 to 60.
    int64_t start = std::clamp<int64_t>(offset, 0, st.st_size);
    int64_t end = length < 0 ? st.st_size : std::min<int64_t>(st.st_size, start + length);
    return std::unique_ptr<ObjectReader>(
        std::make_unique<LocalReader>(fd, start, end, AttrsOf(st, ReadSidecar(*path + std::string(kAttrsExt)))));
  }

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const std::string& key, const WriterOptions& opts) override {
    auto path = Path(key);
    if (!path) return Fail(path.error());
    std::error_code ec;
    // Creates parent folders for nested keys such as "a/b/c".
    fs::create_directories(fs::path(*path).parent_path(), ec);
    if (ec) return Fail(fmt::format("creating the folder of {}: {}", types::Quote(key), ec.message()));
    // The temporary name is the target path plus the current time in hex nanoseconds; with O_EXCL
    // a clash fails with EEXIST and is retried with a new time instead of sharing a file.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      struct timespec ts {};
      clock_gettime(CLOCK_REALTIME, &ts);
      std::string tmp = fmt::format("{}.{:x}.tmp", *path, UnixNanos(ts));
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return std::unique_ptr<ObjectWriter>(std::make_unique<LocalWriter>(fd, tmp, *path, opts));
      if (errno != EEXIST) return Fail(Errno("creating a file for " + key));
    }
    return Fail(fmt::format("no free temporary name for {}", types::Quote(key)));
  }

  // Streams src through an ordinary reader and writer, so the copy gets its own temporary file, a
  // freshly computed MD5, and a sidecar with src's headers and metadata.
  Result<> Copy(const std::string& dst, const std::string& src) override {
    auto attrs = Attributes(src);
    if (!attrs) return Fail(attrs.error());
    auto r = NewRangeReader(src, 0, -1);
    if (!r) return Fail(r.error());
    WriterOptions opts{attrs->cacheControl, attrs->contentDisposition, attrs->contentEncoding,
                       attrs->contentLanguage, attrs->contentType, attrs->metadata};
    auto w = NewWriter(dst, opts);
    if (!w) return Fail(w.error());
    std::string buf(256 * 1024, '\0');
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      // On a failed read or write the writer goes out of scope unclosed, and its destructor
      // removes the temporary file.
      if (auto wr = (*w)->Write(std::string_view(buf.data(), *n)); !wr) return wr;
    }
    return (*w)->Close();
  }

  // A missing object is NotFound; the sidecar is removed afterwards and its failure is ignored.
  Result<> Delete(const std::string& key) override {
    auto path = Path(key);
    if (!path) return Fail(path.error());
    if (::unlink(path->c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Fail(Missing(key));
      return Fail(Errno("deleting " + key));
    }
    ::unlink((*path + std::string(kAttrsExt)).c_str());
    return Ok();
  }

  // Trailing slashes are dropped, so "a/b/" names folder "a/b"; rmdir removes only an empty
  // folder, and a folder that is already gone counts as success.
  Result<> DeleteDir(const std::string& dir) override {
    std::string key = dir;
    while (key.ends_with('/')) key.pop_back();
    // An empty or all-slash dir would name the root itself, which is left alone.
    if (key.empty()) return Ok();
    auto path = Path(key);
    if (!path) return Fail(path.error());
    if (::rmdir(path->c_str()) != 0 && errno != ENOENT) return Fail(Errno("deleting the folder " + key));
    return Ok();
  }

  Result<ListPage> ListPaged(const std::string& prefix, const std::string& delimiter, const std::string& pageToken,
                             int pageSize) override {
    // Page sizes outside 1 to 1000 become 1000.
    if (pageSize <= 0 || pageSize > 1000) pageSize = 1000;
    // The walk starts at the deepest folder the prefix names entirely.
    std::string dirKey = prefix.substr(0, prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1);
    std::string dirPath = root_;
    if (!dirKey.empty()) {
      // The trailing '/' is dropped before Path, because EscapeKey would turn a final slash into a
      // literal escaped character.
      auto p = Path(dirKey.substr(0, dirKey.size() - 1));
      if (!p) return Fail(p.error());
      dirPath = *p;
    }
    std::vector<ListObject> all;
    // Every match under the start folder is collected and sorted on each call, so a page costs as
    // much as the whole subtree.
    Walk(dirPath, dirKey, prefix, delimiter, all);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    ListPage page;
    auto it = all.begin();
    // The token is the last key of the previous page; upper_bound resumes at the first key
    // strictly after it, so the walk continues in order even if that key has since been deleted.
    if (!pageToken.empty()) {
      it = std::upper_bound(all.begin(), all.end(), pageToken,
                            [](const std::string& t, const ListObject& o) { return t < o.key; });
    }
    for (; it != all.end() && int(page.objects.size()) < pageSize; ++it) page.objects.push_back(*it);
    // A page that ends exactly on the last match gets no token, so callers never fetch an empty
    // final page.
    if (it != all.end() && !page.objects.empty()) page.nextPageToken = page.objects.back().key;
    return page;
  }

  std::string LocalPath(const std::string& key) const override {
    auto p = Path(key);
    return p ? *p : std::string();
  }

 private:
  // Carries the NotFound kind, so IsNotFound matches it.
  Error Missing(const std::string& key) const {
    return NotFoundError(fmt::format("fileblob: object {} not found", types::Quote(key)));
  }

  // Maps a key to its absolute path: escape it, join it onto the root, normalise the text, then
  // refuse empty keys and any result that is the root itself or lies outside it. Key "a/.."
  // normalises to the root and is refused.
  Result<std::string> Path(const std::string& key) const {
    if (key.ends_with(kAttrsExt)) {
      return Fail(fmt::format("file extension {} is reserved", types::Quote(kAttrsExt)));
    }
    fs::path joined = (fs::path(root_) / EscapeKey(key)).lexically_normal();
    fs::path base = fs::path(root_).lexically_normal();
    auto rel = joined.lexically_relative(base);
    if (key.empty() || rel.empty() || *rel.begin() == ".." || rel == ".") {
      return Fail(fmt::format("fileblob: key {} escapes bucket root", types::Quote(key)));
    }
    return joined.string();
  }

  // Collects the objects (and, with a delimiter, folders) under `dirPath`
  // whose keys start with `prefix`.
  void Walk(const std::string& dirPath, const std::string& dirKey, const std::string& prefix,
            const std::string& delimiter, std::vector<ListObject>& out) const {
    // A folder that cannot be opened adds nothing instead of failing the listing.
    DIR* d = ::opendir(dirPath.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = dirPath + "/" + name;
      struct stat st {};
      // lstat does not follow symlinks, so a link is neither walked nor listed.
      if (::lstat(full.c_str(), &st) != 0) continue;
      // Entry names are unescaped back into key text and joined to the folder's key.
      std::string key = dirKey + UnescapeKey(name);
      if (S_ISDIR(st.st_mode)) {
        std::string sub = key + "/";
        // A folder is entered only if it lies under the prefix or the prefix goes on inside it:
        // with prefix "a/b", folder "a/bc/" is entered and "a/x/" is skipped.
        if (!(sub.starts_with(prefix) || prefix.starts_with(sub))) continue;
        // With a delimiter, a folder past the prefix becomes one directory entry, cut just after
        // the first delimiter after the prefix, and is not walked: prefix "a/" with delimiter "/"
        // turns folder "a/b/" into the entry "a/b/".
        if (!delimiter.empty() && sub.starts_with(prefix) &&
            sub.find(delimiter, prefix.size()) != std::string::npos) {
          out.push_back({sub.substr(0, sub.find(delimiter, prefix.size()) + delimiter.size()), 0, {}, {}, true});
          continue;
        }
        Walk(full, sub, prefix, delimiter, out);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      // Sidecars and temporary files of unfinished writes are files on disk but not objects.
      if (name.ends_with(kAttrsExt) || name.ends_with(".tmp")) continue;
      if (!key.starts_with(prefix)) continue;
      if (!delimiter.empty()) {
        auto at = key.find(delimiter, prefix.size());
        if (at != std::string::npos) {
          // Files fold the same way: with prefix "" and delimiter "-", key "a-b" becomes the
          // directory entry "a-".
          out.push_back({key.substr(0, at + delimiter.size()), 0, {}, {}, true});
          continue;
        }
      }
      // Each listed object reads its own sidecar to get its MD5.
      out.push_back({key, st.st_size, FromTimespec(st.st_mtim), ReadSidecar(full + std::string(kAttrsExt)).md5, false});
    }
    ::closedir(d);
    // Folded folders may repeat; keep one of each.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
              out.end());
  }

  std::string root_;
};

}  // namespace

// Escapes byte by byte. '/' stays a folder separator except when it ends the key, follows "..", or
// follows another '/', so ".." never becomes a folder that climbs, and "a//b" becomes
// "a/__0x2f__b".
std::string EscapeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (NeedsEscape(c)) {
      AppendEscaped(out, c);
    } else if (c == '_' && key.substr(i).starts_with("__0x")) {
      // Text that reads like an escape keeps its meaning: its first "_" is
      // escaped too, so unescaping gives the key back.
      AppendEscaped(out, c);
    } else if (c == '/' && (i + 1 == key.size() || (i >= 2 && key.substr(i - 2, 2) == "..") ||
                            (i >= 1 && key[i - 1] == '/'))) {
      AppendEscaped(out, c);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// Decodes only the exact "__0x<hex>__" shape with 1 to 4 hex digits and a value under 256;
// anything else is copied as it is, so "__0xzz__" stays literal.
std::string UnescapeKey(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (path.substr(i).starts_with("__0x")) {
      auto end = path.find("__", i + 4);
      unsigned v = 0;
      if (end != std::string_view::npos && end > i + 4 && end - i <= 8) {
        auto [p, ec] = std::from_chars(path.data() + i + 4, path.data() + end, v, 16);
        if (ec == std::errc() && p == path.data() + end && v < 256) {
          out.push_back(char(v));
          i = end + 2;
          continue;
        }
      }
    }
    out.push_back(path[i++]);
  }
  return out;
}

// NotFound is recognised by its error kind, so IsNotFound holds whatever the message says.
Error NotFoundError(std::string message) { return Error(std::move(message), ErrorKind::NotFound); }
bool IsNotFound(const Error& err) { return err.HasKind(ErrorKind::NotFound); }

// Creates root if needed, then stores it absolute and lexically normalised for Path's root checks;
// if the absolute path cannot be computed, root is kept as given.
Result<std::unique_ptr<Driver>> NewLocalDriver(const std::string& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Fail(fmt::format("creating the storage folder {}: {}", types::Quote(root), ec.message()));
  auto abs = fs::absolute(root, ec);
  return std::unique_ptr<Driver>(std::make_unique<LocalDriver>(ec ? root : abs.lexically_normal().string()));
}

}  // namespace tw::filesystem
