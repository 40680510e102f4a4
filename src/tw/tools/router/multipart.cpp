/*
 * Parses multipart bodies as they stream in. ParseMediaParams reads header values with parameters,
 * and MultipartBoundary takes the boundary from a Content-Type. MultipartReader keeps a sliding
 * buffer over the body and alternates NextPart, which reads a boundary line and the part headers,
 * with ReadPart, which returns content up to the next delimiter. ReadMultipartForm drives that
 * reader to fill a MultipartForm: values stay in memory, and each file goes into a FormFile that
 * holds its bytes in memory until a shared budget runs out, then in a temporary file. FormFiles
 * wraps those uploads as File values that keep each FormFile alive.
 */
#include "tw/tools/router/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace tw::router {

namespace {

// kChunk sizes each body read and the form's copy buffer; kMaxBoundary caps the boundary length;
// kMaxPadding caps the blanks allowed after a boundary before its line end.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxBoundary = 200;
constexpr size_t kMaxPadding = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// strchr also finds the terminating NUL, so '\0' is excluded explicitly; otherwise it would count
// as special.
bool TSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// Accepts visible ASCII (33-126) other than the specials; a space or a control byte ends a token.
bool TokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && !TSpecial(c);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended value: charset "'" language "'" percent-encoded bytes. Only
// UTF-8 and US-ASCII are understood; anything else gives nothing.
std::optional<std::string> DecodeExtended(std::string_view v) {
  // Example: "UTF-8''a%20b.txt" splits at both quotes. The language between the quotes is ignored,
  // and each %XX escape becomes one raw byte.
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // A '%' needs two hex digits after it. A truncated or non-hex escape rejects the whole value
    // instead of keeping it literally.
    if (i + 2 >= v.size() || Hex(v[i + 1]) < 0 || Hex(v[i + 2]) < 0) return std::nullopt;
    out.push_back(char(Hex(v[i + 1]) * 16 + Hex(v[i + 2])));
    i += 2;
  }
  return out;
}

std::string BaseName(std::string_view name) {
  // Both '/' and '\\' count as separators, so "../a.txt" and "C:\\dir\\a.txt" both become "a.txt".
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

// ---- media type parameters ----

std::string_view MediaParams::Get(std::string_view name) const {
  // Returns the first match; ParseMediaParams refuses duplicates, so it is the only one. An absent
  // name gives an empty view, which callers treat as missing.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool MediaParams::Has(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

Result<MediaParams> ParseMediaParams(std::string_view v) {
  MediaParams out;
  // Example: "form-data; name=\"f\"; filename=a.txt" gives type "form-data" and the params name=f
  // and filename=a.txt; the cursor i only moves forward.
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < v.size() && IsBlank(v[i])) ++i;
  };
  skipBlanks();
  // The type may contain '/', as in "multipart/form-data"; it ends at the first blank, ';' or
  // other special.
  size_t start = i;
  while (i < v.size() && (TokenChar(v[i]) || v[i] == '/')) ++i;
  out.type = Lower(v.substr(start, i - start));
  if (out.type.empty()) return Fail("mime: no media type");
  skipBlanks();
  while (i < v.size()) {
    if (v[i] != ';') return Fail("mime: expected a ';' before a parameter");
    ++i;
    skipBlanks();
    // A trailing ';' with nothing after it is accepted.
    if (i == v.size()) break;
    start = i;
    while (i < v.size() && TokenChar(v[i])) ++i;
    std::string name = Lower(v.substr(start, i - start));
    if (name.empty()) return Fail("mime: invalid parameter name");
    skipBlanks();
    if (i == v.size() || v[i] != '=') return Fail(fmt::format("mime: parameter {:?} has no value", name));
    ++i;
    skipBlanks();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // A backslash escapes only a special character, so that Windows
        // paths sent unescaped keep their backslashes.
        if (c == '\\' && i < v.size() && TSpecial(v[i])) {
          value.push_back(v[i++]);
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        value.push_back(c);
      }
      if (!closed) return Fail("mime: unterminated quoted parameter value");
    } else {
      // An unquoted value runs to the next ';' or blank, so it may hold characters a token cannot,
      // such as '/' or '='.
      start = i;
      while (i < v.size() && v[i] != ';' && !IsBlank(v[i])) ++i;
      value.assign(v.substr(start, i - start));
      if (value.empty()) return Fail(fmt::format("mime: parameter {:?} has an empty value", name));
    }
    skipBlanks();
    // The starred name differs from the plain one, so "filename" and "filename*" can both be
    // present without tripping the duplicate check.
    if (name.ends_with('*')) {
      auto decoded = DecodeExtended(value);
      if (!decoded) continue;  // an unknown charset: the plain parameter serves
      value = std::move(*decoded);
    }
    // Names are compared after lower-casing, so "Name" and "name" count as duplicates.
    if (out.Has(name)) return Fail(fmt::format("mime: duplicate parameter {:?}", name));
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto mp = ParseMediaParams(contentType);
  if (!mp) return Fail(Errorf("multipart: reading the Content-Type: {}", mp.error()));
  if (!mp->type.starts_with("multipart/")) return Fail("multipart: the Content-Type is not multipart");
  std::string_view b = mp->Get("boundary");
  if (b.empty()) return Fail("multipart: the Content-Type has no boundary parameter");
  // Capping the boundary at 200 bytes also bounds delimiter_, and with it the tail that ReadPart
  // holds back.
  if (b.size() > kMaxBoundary) return Fail("multipart: the boundary is too long");
  return std::string(b);
}

// ---- reader ----

MultipartReader::MultipartReader(http::BodyReader& body, std::string_view boundary)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

void MultipartReader::Compact() {
  // Erases the consumed prefix only once it reaches kChunk or half the buffer, so erasing stays
  // rare. In a 100-byte buffer, start_ 10 stays where it is; start_ 50 is erased.
  if (start_ > 0 && (start_ >= kChunk || start_ * 2 >= buf_.size())) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

Result<bool> MultipartReader::Fill() {
  if (eof_) return false;
  Compact();
  size_t old = buf_.size();
  // Grows the buffer by one chunk, reads into the new tail, then trims to what arrived; on a read
  // error the old size is restored.
  buf_.resize(old + kChunk);
  auto n = body_.Read(std::span<char>(buf_.data() + old, kChunk));
  if (!n) {
    buf_.resize(old);
    return Fail(Errorf("multipart: reading the body: {}", n.error()));
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

Result<bool> MultipartReader::Need(size_t n) {
  // Returns false when the body ends short of n bytes; the bytes already present stay buffered.
  while (buf_.size() - start_ < n) {
    if (eof_) return false;
    if (auto f = Fill(); !f) return f;
  }
  return true;
}

Result<size_t> MultipartReader::ReadPart(std::span<char> out) {
  // Outside Content (at a delimiter or after the close) the part has no more content, so each call
  // returns 0 again.
  if (state_ != State::Content || out.empty()) return size_t(0);
  auto take = [&](size_t n) -> size_t {
    n = std::min(n, out.size());
    std::memcpy(out.data(), buf_.data() + start_, n);
    start_ += n;
    return n;
  };
  for (;;) {
    std::string_view avail(buf_.data() + start_, buf_.size() - start_);
    size_t p = avail.find(delimiter_);
    if (p != std::string_view::npos) {
      size_t after = p + delimiter_.size();
      // Two bytes after the delimiter are needed to tell "--", a line end and other text apart, so
      // this reads more unless the body has ended.
      if (avail.size() < after + 2 && !eof_) {
        if (auto f = Fill(); !f) return Fail(f.error());
        continue;
      }
      // A delimiter is the boundary followed by "--", blanks or a line end;
      // the same text followed by anything else is content.
      bool real = avail.size() == after;
      if (avail.size() > after) {
        char c = avail[after];
        real = c == '\r' || c == '\n' || IsBlank(c) || (c == '-' && avail.size() > after + 1 && avail[after + 1] == '-');
      }
      if (real) {
        // A delimiter at offset 0 means the part is exhausted. The state moves to Delimiter and
        // start_ stays on the delimiter for NextPart to skip; otherwise the content before the
        // delimiter is returned first.
        if (p == 0) {
          state_ = State::Delimiter;
          return size_t(0);
        }
        return take(p);
      }
      // A false match is content. Taking through its first byte, the CR, moves the next search
      // past it.
      return take(p + 1);
    }
    // With no delimiter in view, all but the last delimiter_.size() - 1 bytes are content, since a
    // delimiter could start in that tail. With boundary "xyz", delimiter_ is "\r\n--xyz" and 6
    // bytes are held back.
    size_t keep = delimiter_.size() - 1;
    if (avail.size() > keep) return take(avail.size() - keep);
    if (eof_) return Fail("multipart: unexpected end of the body: the closing boundary is missing");
    if (auto f = Fill(); !f) return Fail(f.error());
  }
}

Result<bool> MultipartReader::NextPart() {
  if (state_ == State::Done) return false;
  // The unread rest of the current part is drained through a local buffer and dropped.
  char scratch[16 * 1024];
  while (state_ == State::Content) {
    if (auto n = ReadPart(scratch); !n) return Fail(n.error());
  }
  // start_ is on a delimiter here. For the first part, the "\r\n" that buf_ starts with lets a
  // body beginning with "--boundary" match at offset 0.
  start_ += delimiter_.size();
  auto have = Need(2);
  if (!have) return Fail(have.error());
  // "--" right after the delimiter closes the body; whatever follows, the epilogue, is never read.
  if (*have && buf_.compare(start_, 2, "--") == 0) {
    start_ += 2;
    state_ = State::Done;
    return false;
  }
  // Transport padding, then the line end.
  for (size_t pad = 0;; ++pad) {
    auto one = Need(1);
    if (!one) return Fail(one.error());
    if (!*one) return Fail("multipart: unexpected end of the body after a boundary");
    // Skips up to 256 blanks of padding; the 257th fails.
    if (!IsBlank(buf_[start_])) break;
    if (pad >= kMaxPadding) return Fail("multipart: malformed boundary line");
    ++start_;
  }
  // The boundary line may end in CRLF or a bare LF.
  if (buf_[start_] == '\r') {
    auto two = Need(2);
    if (!two) return Fail(two.error());
    if (!*two || buf_[start_ + 1] != '\n') return Fail("multipart: malformed boundary line");
    start_ += 2;
  } else if (buf_[start_] == '\n') {
    start_ += 1;
  } else {
    return Fail("multipart: malformed boundary line");
  }
  // Content state is set only after the headers parse, so ReadPart yields nothing for a part whose
  // headers failed.
  if (auto h = ReadHeaders(); !h) return Fail(h.error());
  state_ = State::Content;
  return true;
}

Result<> MultipartReader::ReadHeaders() {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t total = 0;
  for (;;) {
    size_t nl;
    // The size budget is checked before each read, so a line without '\n' fails once it passes 16
    // KiB instead of reading on.
    while ((nl = buf_.find('\n', start_)) == std::string::npos) {
      if (total + (buf_.size() - start_) > kMaxHeaderBytes) return Fail("multipart: part header too long");
      if (eof_) return Fail("multipart: unexpected end of the body in a part header");
      if (auto f = Fill(); !f) return Fail(f.error());
    }
    // total counts each header line with its line end, the closing blank line included.
    total += nl - start_ + 1;
    if (total > kMaxHeaderBytes) return Fail("multipart: part header too long");
    std::string_view line(buf_.data() + start_, nl - start_);
    start_ = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (IsBlank(line.front())) {
      // A folded line continues the previous field.
      if (fields.empty()) return Fail("multipart: malformed part header");
      fields.back().second += " ";
      fields.back().second += Trim(line);
      continue;
    }
    auto colon = line.find(':');
    // A line without a colon, or with an empty name before the colon, fails the whole header
    // block.
    std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
    if (name.empty()) return Fail("multipart: malformed part header");
    fields.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  // header_ is replaced only after the whole block parses, so on failure it still holds the
  // previous part's fields.
  header_.clear();
  for (const auto& [k, v] : fields) header_.Add(k, v);
  return Ok();
}

// ---- form ----

FormFile::~FormFile() {
  // Destruction closes the descriptor and deletes the temporary file, so that file lives exactly
  // as long as this object.
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<> FormFile::Append(std::span<const char> data, bool inMemory, size_t memoryCap) {
  // Data stays in memory only while no file exists and the caller says it fits. Once the file
  // exists, every later chunk goes to it.
  if (fd_ < 0 && inMemory) {
    // Doubling the buffer could hold twice the memory budget.
    const size_t need = memory_->size() + data.size();
    // Example: with a 16 MiB cap, 10 MiB capacity and 10.5 MiB needed, this reserves min(16, 20) =
    // 16 MiB instead of letting append double the buffer to 20.
    if (memoryCap && need > memory_->capacity()) {
      memory_->reserve(std::max(need, std::min(memoryCap, memory_->capacity() * 2)));
    }
    memory_->append(data.data(), data.size());
    size_ += int64_t(data.size());
    return Ok();
  }
  if (fd_ < 0) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // mkostemp rewrites the trailing XXXXXX in place, so the template is copied into a writable
    // NUL-terminated buffer. O_CLOEXEC keeps the descriptor out of child processes.
    std::string tmpl = (dir / "multipart-XXXXXX").string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return Fail(fmt::format("multipart: creating a temporary file: {}", std::strerror(errno)));
    path_ = name.data();
    // The bytes held so far go to the file first, through a recursive call that takes the file
    // branch now that fd_ is set. size_ restarts at 0 because that call counts them again.
    std::string held = std::move(*memory_);
    memory_ = std::make_shared<std::string>();
    size_ = 0;
    if (auto r = Append(held, false); !r) return r;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    // write can be interrupted or write only part of the data, so this loops until everything is
    // written, retrying on EINTR.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("multipart: writing a temporary file: {}", std::strerror(errno)));
    size_ += n;
    data = data.subspan(size_t(n));
  }
  return Ok();
}

Result<std::unique_ptr<filesystem::FileReader>> FormFile::Open() const {
  if (path_.empty()) return filesystem::NewBytesReader(memory_);
  return filesystem::NewPathReader(path_);
}

Result<std::shared_ptr<MultipartForm>> ReadMultipartForm(http::BodyReader& body, std::string_view boundary,
                                                         int64_t maxMemory) {
  MultipartReader mr(body, boundary);
  auto form = std::make_shared<MultipartForm>();
  // Values get 10 MiB more than files: with maxMemory 16 MiB, values may total 26 MiB and
  // in-memory files 16 MiB.
  int64_t valueBudget = maxMemory + (int64_t(10) << 20);
  int64_t fileMemory = maxMemory;
  std::vector<char> chunk(kChunk);
  size_t parts = 0;
  for (;;) {
    auto next = mr.NextPart();
    if (!next) return Fail(next.error());
    if (!*next) break;
    // Every part counts toward the 1000-part limit, including parts that are skipped.
    if (++parts > kMaxFormParts) return Fail("multipart: too many parts");
    std::string_view disposition = mr.PartHeader().Get("Content-Disposition");
    // A part without a Content-Disposition, of another type, or without a name is skipped; the
    // next NextPart drains its content.
    if (disposition.empty()) continue;
    auto mp = ParseMediaParams(disposition);
    if (!mp) return Fail(Errorf("multipart: malformed Content-Disposition: {}", mp.error()));
    std::string name(mp->Get("name"));
    if (mp->type != "form-data" || name.empty()) continue;
    // The decoded filename* wins over filename. A file name that comes out empty, as with
    // filename="" or "dir/", makes the part a value.
    std::string filename = BaseName(mp->Has("filename*") ? mp->Get("filename*") : mp->Get("filename"));
    if (filename.empty()) {
      std::string value;
      for (;;) {
        auto n = mr.ReadPart(chunk);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        // The budget is checked before appending, so a value never grows past it, and the budget
        // shrinks by each value kept.
        if (int64_t(value.size() + *n) > valueBudget) return Fail("multipart: message too large");
        value.append(chunk.data(), *n);
      }
      valueBudget -= int64_t(value.size());
      form->values.emplace_back(std::move(name), std::move(value));
      continue;
    }
    auto file = std::make_shared<FormFile>(std::move(filename), mr.PartHeader());
    for (;;) {
      auto n = mr.ReadPart(chunk);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      // Fit is judged per chunk. A file stays in memory while its running size fits the remaining
      // budget; the first chunk that would overflow spills the whole file.
      bool fits = file->InMemory() && file->Size() + int64_t(*n) <= fileMemory;
      if (auto r = file->Append(std::span<const char>(chunk.data(), *n), fits, size_t(std::max<int64_t>(fileMemory, 0)));
          !r) {
        return Fail(r.error());
      }
    }
    // Only files that stayed in memory use up the budget; spilled files cost nothing.
    if (file->InMemory()) fileMemory -= file->Size();
    form->files[name].push_back(std::move(file));
  }
  return form;
}

std::vector<std::shared_ptr<filesystem::File>> FormFiles(const std::shared_ptr<MultipartForm>& form,
                                                          std::string_view key) {
  std::vector<std::shared_ptr<filesystem::File>> out;
  if (!form) return out;
  auto it = form->files.find(key);
  if (it == form->files.end()) return out;
  for (const auto& ff : it->second) {
    // The lambda captures the shared_ptr by value, and ff->Open() runs on each call rather than
    // now.
    out.push_back(filesystem::File::FromOpener(ff->Filename(), ff->Size(), [ff] { return ff->Open(); }));
  }
  return out;
}

}  // namespace tw::router
