/*
 * Turns content held in memory, in a file on disk, or behind a caller's function into a File whose
 * bytes can be read again from the start through a new FileReader on each Open. Every factory ends
 * in FromOpener, which stores the opener and builds the storage name with NormalizeName. When the
 * original name gives no extension, FromOpener opens the content once to sniff its type and takes
 * the extension from that. ReadAll and ContentType both go through Open, so each call starts at
 * the first byte.
 */
#include "tw/tools/filesystem/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tw/tools/filesystem/mime_sniff.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/snakecase.h"

namespace tw::filesystem {

namespace {

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyz0123456789";

// Reads a shared, immutable buffer from its own cursor; the shared_ptr keeps the bytes alive as
// long as any reader holds them.
class BytesReader final : public FileReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // pos_ never passes size(), so the subtraction cannot wrap; with 10 bytes and a 4-byte buffer
    // the reads return 4, 4, 2, then 0 for the end.
    size_t n = std::min(buf.size(), b_->size() - pos_);
    std::memcpy(buf.data(), b_->data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> b_;
  size_t pos_ = 0;
};

// Owns the descriptor it is given and closes it when destroyed; reads continue from the
// descriptor's own file position.
class PathReader final : public FileReader {
 public:
  explicit PathReader(int fd) : fd_(fd) {}
  ~PathReader() override { ::close(fd_); }
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      // A read interrupted by a signal is retried rather than reported as an error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fmt::format("reading the file: {}", std::strerror(errno)));
      return size_t(n);
    }
  }

 private:
  int fd_;
};

// Splits on either slash or backslash, so "C:\x\a.png" and "/x/a.png" both give "a.png"; a path
// without separators comes back whole.
std::string BaseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The characters kept from a raw extension; any other character is dropped, not replaced.
bool ExtChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '*' || c == '-' || c == '+' || c == '=' || c == '#';
}

std::string TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::unique_ptr<FileReader> NewBytesReader(std::shared_ptr<const std::string> bytes) {
  return std::make_unique<BytesReader>(std::move(bytes));
}

// The file is opened now, so a missing path fails here rather than at the first Read.
Result<std::unique_ptr<FileReader>> NewPathReader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("opening {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<FileReader>(std::make_unique<PathReader>(fd));
}

Result<std::unique_ptr<FileReader>> File::Open() const {
  // A File built without an opener has nothing to read.
  if (!opener_) return Fail("the file has no content");
  return opener_();
}

Result<std::string> File::ReadAll() const {
  auto r = Open();
  if (!r) return Fail(r.error());
  std::string out;
  // Reads in 16 KiB chunks until a zero-length read; an error on any chunk discards what was
  // gathered.
  char chunk[16 * 1024];
  for (;;) {
    auto n = (*r)->Read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
  }
}

Result<std::string> File::ContentType() const {
  auto r = Open();
  if (!r) return Fail(r.error());
  // Loops because a reader may return fewer bytes than asked; shorter content stops at its
  // zero-length read and the buffer is cut to what arrived.
  std::string head(kSniffBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = (*r)->Read(std::span<char>(head.data() + got, head.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  return DetectContentType(head);
}

boost::json::object File::ToMap() const {
  return {{"name", Name}, {"originalName", OriginalName}, {"size", Size}};
}

Result<std::shared_ptr<File>> File::FromBytes(std::string bytes, std::string originalName) {
  if (bytes.empty()) return Fail("cannot create an empty file");
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  int64_t size = int64_t(shared->size());
  return FromOpener(std::move(originalName), size,
                    [shared]() -> Result<std::unique_ptr<FileReader>> { return NewBytesReader(shared); });
}

Result<std::shared_ptr<File>> File::FromPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fmt::format("reading {}: {}", path, std::strerror(errno)));
  // Size is taken from stat now, while the path is reopened on every Open.
  return FromOpener(BaseName(path), int64_t(st.st_size), [path] { return NewPathReader(path); });
}

std::shared_ptr<File> File::FromOpener(std::string originalName, int64_t size, Opener opener) {
  auto f = std::make_shared<File>();
  f->OriginalName = std::move(originalName);
  f->Size = size;
  f->opener_ = std::move(opener);
  f->Name = NormalizeName(f->OriginalName);
  // No usable extension in the name: take the one of the content.
  if (f->Name.find('.') == std::string::npos) {
    // ContentType reads the content here; if it fails, the name keeps no extension.
    if (auto type = f->ContentType()) f->Name = NormalizeName(f->OriginalName, *type);
  }
  return f;
}

std::string NormalizeName(std::string_view original, std::string_view contentType) {
  // Keeps only the last 300 characters, so the extension survives when a long name is cut.
  if (original.size() > 300) original = original.substr(original.size() - 300);
  // The raw extension: from the last dot, or the dot before it.
  std::string_view rawExt;
  if (auto last = original.rfind('.'); last != std::string_view::npos) {
    // Starting at the dot before the last keeps two-part extensions whole: "x.tar.gz" gives
    // ".tar.gz", and "a.b.c.d" gives ".c.d".
    auto before = last > 0 ? original.rfind('.', last - 1) : std::string_view::npos;
    rawExt = original.substr(before != std::string_view::npos ? before : last);
  }
  std::string kept;
  for (char c : rawExt) {
    if (ExtChar(static_cast<unsigned char>(c))) kept.push_back(c);
  }
  // Dots at both ends of the kept characters are removed before one leading dot is added; ext is
  // "." alone when nothing usable is left, as for "name." or "x.$$".
  std::string ext = "." + TrimDots(kept);
  // ExtensionByType returns an empty string for a type it does not know, which leaves the name
  // without an extension.
  if (ext == ".") ext = contentType.empty() ? std::string() : ExtensionByType(contentType);
  // The extension is capped at a dot plus its last 20 characters, trimmed of dots again.
  if (ext.size() > 21) ext = "." + TrimDots(std::string_view(ext).substr(ext.size() - 20));
  // The base is everything before the raw extension, so characters dropped from the extension do
  // not reappear in the base.
  std::string_view base = original.substr(0, original.size() - rawExt.size());
  std::string clean = types::Snakecase(TrimDots(base));
  // A base under 3 characters gets 10 random characters added, so even an empty name gets a usable
  // base; a base over 100 is cut to 100.
  if (clean.size() < 3) {
    clean += security::RandomStringWithAlphabet(10, kAlphanumeric);
  } else if (clean.size() > 100) {
    clean.resize(100);
  }
  // The random part gives two uploads with the same original name different storage names.
  return clean + "_" + security::RandomStringWithAlphabet(10, kAlphanumeric) + ext;
}

}  // namespace tw::filesystem
