// RereadableReadCloser: the request body as the router hands it to the
// chain. Every byte read from the client is also kept (in memory up to a
// limit, beyond it in a temporary file), so that the body can be read again
// from the start: after its end, or on Reread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tw/tools/http/body.h"

namespace tw::router {

// 16 MiB: what a rereadable body and a multipart form keep in memory.
inline constexpr size_t kDefaultMaxMemory = size_t(16) << 20;

// Bytes appended in memory up to `maxMemory`, the rest in a temporary file
// "tw_buffer_file_*"; read back from any offset. Close removes the file.
class BufferWithFile {
 public:
  explicit BufferWithFile(size_t maxMemory);
  ~BufferWithFile();
  BufferWithFile(const BufferWithFile&) = delete;
  BufferWithFile& operator=(const BufferWithFile&) = delete;

  Result<> Write(std::span<const char> data);
  // Up to buf.size() bytes from `offset`; 0 at the end.
  Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) const;
  uint64_t Size() const { return mem_.size() + fileSize_; }
  // The temporary file's path, "" while everything fits in memory.
  const std::string& FilePath() const { return path_; }
  Result<> Close();

 private:
  size_t maxMemory_;
  std::string mem_;
  int fd_ = -1;
  std::string path_;
  uint64_t fileSize_ = 0;
  bool closed_ = false;
};

class RereadableReadCloser final : public http::BodyReader {
 public:
  // `maxMemory` 0 means kDefaultMaxMemory. A null source is an empty body.
  explicit RereadableReadCloser(std::shared_ptr<http::BodyReader> source, size_t maxMemory = 0);

  // Reads on from the current position: what was kept, then the source.
  // At the end the position goes back to the start.
  Result<size_t> Read(std::span<char> buf) override;
  // Back to the first byte; bytes not read yet still come from the source.
  void Reread() override { pos_ = 0; }
  void Discard() override {
    if (source_) source_->Discard();
  }
  // Closes the source and the copy (removing its file); errors joined.
  Result<> Close() override;

  const BufferWithFile& Copy() const { return copy_; }

 private:
  std::shared_ptr<http::BodyReader> source_;
  BufferWithFile copy_;
  uint64_t pos_ = 0;
  bool sourceDone_ = false;
};

}  // namespace tw::router
