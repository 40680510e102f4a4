/*
 * Wraps libzip for writing and reading archives. ZipWriter keeps one open handle behind a mutex.
 * AddFile queues a file-backed source with fast deflate, the file's mtime and its Unix mode; Close
 * or Discard ends the handle once and marks the writer closed. Reading opens the archive read-only
 * with consistency checks into an Archive holder that discards it on scope exit. ReadEntries then
 * validates every entry's name and mode before ListZip returns names or ExtractZip writes
 * anything.
 */
#include "tw/tools/archive/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace tw::archive {

namespace {

std::string ZipErrorText(zip_t* za) { return za ? zip_strerror(za) : "unknown zip error"; }

}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::string& path) {
  int err = 0;
  // With libzip, nothing reaches the file before zip_close; ZIP_TRUNCATE empties an existing
  // archive then.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    // A failed open gives only an error code, so a temporary zip_error_t turns it into text.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Fail(fmt::format("failed to create the zip archive: {}", text));
  }
  // The constructor is private, so make_unique cannot reach it.
  auto w = std::unique_ptr<ZipWriter>(new ZipWriter());
  w->za_ = za;
  return w;
}

// An archive that was never closed is dropped, not written.
ZipWriter::~ZipWriter() { Discard(); }

Result<> ZipWriter::AddFile(const std::string& name, const std::string& source) {
  struct stat st {};
  // stat follows symbolic links and runs before taking the lock; only regular files pass.
  if (::stat(source.c_str(), &st) != 0) return Fail(fmt::format("failed to stat {}: {}", source, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", source));
  std::lock_guard lk(mu_);
  if (closed_ || !za_) return Fail("zip writer is already closed");
  // Offset 0 and length -1 take the whole file, read when the archive is closed.
  zip_source_t* src = zip_source_file(za_, source.c_str(), 0, -1);
  if (!src) return Fail(fmt::format("failed to read {}: {}", source, ZipErrorText(za_)));
  zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // A source that was not added still belongs to the caller and is freed here; once added, the
    // archive owns it.
    zip_source_free(src);
    return Fail(fmt::format("failed to add {}: {}", name, ZipErrorText(za_)));
  }
  auto i = zip_uint64_t(idx);
  // Level 1 is deflate's fastest. The mode moves to the high 16 bits, the Unix convention
  // ReadEntries reads back: a 0644 file, st_mode 0100644 (0x81A4), gives 0x81A40000.
  if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 1) != 0 ||
      zip_file_set_mtime(za_, i, st.st_mtime, 0) != 0 ||
      zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, zip_uint32_t(st.st_mode & 0xffff) << 16) != 0) {
    return Fail(fmt::format("failed to describe {}: {}", name, ZipErrorText(za_)));
  }
  ++entries_;
  return Ok();
}

Result<> ZipWriter::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return Ok();
  // Marked closed before zip_close, so a failed close is not retried and AddFile refuses from here
  // on.
  closed_ = true;
  if (zip_close(za_) != 0) {
    std::string text = ZipErrorText(za_);
    // A failed zip_close leaves the handle open, so it is discarded to release it.
    zip_discard(za_);
    za_ = nullptr;
    return Fail(fmt::format("failed to write the zip archive: {}", text));
  }
  za_ = nullptr;
  return Ok();
}

void ZipWriter::Discard() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (za_) zip_discard(za_);
  za_ = nullptr;
}

size_t ZipWriter::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

bool IsSafeEntryName(std::string_view name) {
  // For example, "a/../b" fails on its ".." segment and "a//b" fails on an empty one. "C:x" is
  // refused as a drive path.
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:..."
  // Only one trailing slash is removed: "a//" becomes "a/", whose empty last segment then fails.
  if (name.ends_with('/')) name.remove_suffix(1);  // a folder entry
  size_t start = 0;
  // The "<=" lets the segment after the last slash be checked too.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

struct Entry {
  std::string name;
  bool dir = false;
  zip_uint64_t size = 0;
  // Used when the entry carries no Unix attributes.
  mode_t mode = 0644;
};

Result<std::vector<Entry>> ReadEntries(zip_t* za) {
  std::vector<Entry> out;
  // A failed count is -1, so the loop does not run.
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0) return Fail(fmt::format("failed to read entry {}: {}", i, ZipErrorText(za)));
    Entry e;
    // A missing name becomes empty and is refused by IsSafeEntryName.
    e.name = st.name ? st.name : "";
    if (!IsSafeEntryName(e.name)) return Fail(fmt::format("invalid archive entry name \"{}\"", e.name));
    e.dir = e.name.ends_with('/');
    e.size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    // Only entries made on Unix carry a mode. With 0x81A40000 the mode is 0100644: not a link, so
    // the permissions become 0644. Setuid, setgid and sticky bits are dropped, and all-zero bits
    // keep the 0644 default.
    if (zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = mode_t(attrs >> 16);
      if (S_ISLNK(mode)) return Fail(fmt::format("archive entry \"{}\" is a symbolic link", e.name));
      if (mode & 07777) e.mode = mode & 0777;
      if (S_ISDIR(mode)) e.dir = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

Result<> OpenArchive(const std::string& path, Archive& a) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency at open.
  a.za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!a.za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Fail(fmt::format("failed to open the zip archive: {}", text));
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> ListZip(const std::string& path) {
  Archive a;
  if (auto r = OpenArchive(path, a); !r) return Fail(r.error());
  auto entries = ReadEntries(a.za);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

Result<> ExtractZip(const std::string& path, const std::string& dest) {
  namespace fs = std::filesystem;
  Archive a;
  if (auto r = OpenArchive(path, a); !r) return r;
  auto entries = ReadEntries(a.za);
  if (!entries) return Fail(entries.error());
  // weakly_canonical resolves links in the existing part of `dest`, so the prefix check below
  // compares resolved paths.
  const fs::path root = fs::weakly_canonical(dest);
  for (size_t i = 0; i < entries->size(); ++i) {
    const Entry& e = (*entries)[i];
    // relative_path drops any root part; the names are already known to be relative.
    const fs::path target = root / fs::path(e.name).relative_path();
    std::error_code ec;
    if (e.dir) {
      fs::create_directories(target, ec);
      if (ec) return Fail(fmt::format("failed to create {}: {}", target.string(), ec.message()));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(fmt::format("failed to create {}: {}", target.parent_path().string(), ec.message()));
    // A folder made by an earlier entry may not be a link out of the root.
    if (fs::weakly_canonical(target.parent_path()).string().rfind(root.string(), 0) != 0) {
      return Fail(fmt::format("archive entry \"{}\" leaves the target folder", e.name));
    }
    // Index i matches the archive's index because ReadEntries kept every entry in order.
    zip_file_t* zf = zip_fopen_index(a.za, i, 0);
    if (!zf) return Fail(fmt::format("failed to open entry \"{}\": {}", e.name, ZipErrorText(a.za)));
    // O_NOFOLLOW fails when the final path is an existing symbolic link. O_TRUNC overwrites an
    // existing file, and the entry's mode applies, after umask, only when the file is created.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode);
    if (fd < 0) {
      zip_fclose(zf);
      return Fail(fmt::format("failed to create {}: {}", target.string(), std::strerror(errno)));
    }
    char buf[65536];
    Result<> r = Ok();
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) {
        r = Fail(fmt::format("failed to read entry \"{}\": {}", e.name, zip_file_strerror(zf)));
        break;
      }
      if (n == 0) break;
      // Loops because write may store fewer bytes than asked.
      for (zip_int64_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf + off, size_t(n - off));
        if (w < 0) {
          r = Fail(fmt::format("failed to write {}: {}", target.string(), std::strerror(errno)));
          break;
        }
        off += w;
      }
      if (!r) break;
    }
    // Both handles are closed before an error returns; a partly written file stays on disk.
    zip_fclose(zf);
    ::close(fd);
    if (!r) return r;
  }
  return Ok();
}

}  // namespace tw::archive
