// Multipart bodies (RFC 2046, form data per RFC 7578), parsed as they
// stream in: MultipartReader walks the parts of a body; ReadMultipartForm
// collects a form: its values in memory, its files in memory within a
// budget and in temporary files beyond it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/tools/errors/error.h"
#include "tw/tools/filesystem/file.h"
#include "tw/tools/http/body.h"
#include "tw/tools/http/header.h"

namespace tw::router {

// The "boundary" parameter of a multipart Content-Type.
Result<std::string> MultipartBoundary(std::string_view contentType);

// A header value with parameters ("form-data; name=\"a\"; filename*=UTF-8''x"):
// the lower-cased type and the parameters (lower-cased names; an extended
// "name*" value decoded and kept under "name*"). Fails on malformed text.
struct MediaParams {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};
Result<MediaParams> ParseMediaParams(std::string_view value);

class MultipartReader {
 public:
  // Part header blocks are limited to this many bytes.
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;

  MultipartReader(http::BodyReader& body, std::string_view boundary);

  // Moves to the next part (skipping what is left of the current one);
  // false after the closing boundary.
  Result<bool> NextPart();
  // The current part's header fields.
  const http::Header& PartHeader() const { return header_; }
  // The current part's content; 0 at its end.
  Result<size_t> ReadPart(std::span<char> buf);

 private:
  enum class State { Content, Delimiter, Done };
  Result<bool> Fill();
  Result<> ReadHeaders();
  // Makes `n` bytes available from start_ unless the body ends first.
  Result<bool> Need(size_t n);
  void Compact();

  http::BodyReader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  State state_ = State::Content;  // the preamble reads as content
  http::Header header_;
};

// One uploaded file of a form. Its bytes are in memory or in a temporary
// file that goes away with the last reference.
class FormFile {
 public:
  FormFile(std::string filename, http::Header header) : filename_(std::move(filename)), header_(std::move(header)) {}
  ~FormFile();
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  // The name the client sent, without any directory part.
  const std::string& Filename() const { return filename_; }
  const http::Header& Header() const { return header_; }
  int64_t Size() const { return size_; }
  bool InMemory() const { return path_.empty(); }
  // The temporary file, "" for a file kept in memory.
  const std::string& Path() const { return path_; }

  Result<std::unique_ptr<filesystem::FileReader>> Open() const;

  // Appends content; spills to a temporary file when `inMemory` is false.
  // In memory the buffer never grows past `memoryCap` bytes (0: no cap).
  Result<> Append(std::span<const char> data, bool inMemory, size_t memoryCap = 0);

 private:
  std::string filename_;
  http::Header header_;
  std::shared_ptr<std::string> memory_ = std::make_shared<std::string>();
  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // in order
  std::map<std::string, std::vector<std::shared_ptr<FormFile>>, std::less<>> files;
};

// Most parts a form may have.
inline constexpr size_t kMaxFormParts = 1000;

// Reads a whole multipart/form-data body. Files use up to `maxMemory`
// bytes of memory together (a file that does not fit goes to a temporary
// file "multipart-*"); values may take `maxMemory` + 10 MiB. Parts without
// a form-data name are skipped; a part with a file name is a file.
Result<std::shared_ptr<MultipartForm>> ReadMultipartForm(http::BodyReader& body, std::string_view boundary,
                                                         int64_t maxMemory);

// The uploads under `key` as File values, ready to be stored (each keeps
// the form file, and so its temporary file, alive).
std::vector<std::shared_ptr<filesystem::File>> FormFiles(const std::shared_ptr<MultipartForm>& form,
                                                          std::string_view key);

}  // namespace tw::router
