/*
 * Keeps bytes in a string up to a memory limit and spills everything after it to a temporary file,
 * and wraps a body reader so that each byte pulled from the source is also copied into that
 * buffer. Write fills memory first, so a file offset is always the logical offset minus
 * mem_.size(), which ReadAt relies on. RereadableReadCloser::Read serves from the copy while its
 * position is behind Size(), pulls from the source only after that, and resets the position to 0
 * at the end. Close on the reader closes the source and the buffer and joins their errors.
 */
#include "tw/tools/router/rereadable.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace tw::router {

namespace {

constexpr const char* kReadClosed = "[bufferWithFile.Read] not initialized or already closed";
constexpr const char* kWriteClosed = "[bufferWithFile.Write] not initialized or already closed";

}  // namespace

BufferWithFile::BufferWithFile(size_t maxMemory) : maxMemory_(maxMemory ? maxMemory : kDefaultMaxMemory) {}

// Close returns at once once closed_ is set, so an explicit Close before destruction is not
// repeated here.
BufferWithFile::~BufferWithFile() { (void)Close(); }

Result<> BufferWithFile::Write(std::span<const char> data) {
  if (closed_) return Fail(kWriteClosed);
  // Memory takes bytes only while no file exists, which keeps the order memory-then-file; with
  // maxMemory 10, 8 bytes kept and 5 written, 2 go to memory and 3 to the file.
  if (fd_ < 0 && mem_.size() < maxMemory_) {
    size_t take = std::min(data.size(), maxMemory_ - mem_.size());
    if (mem_.size() + take > mem_.capacity()) {
      // Grow by doubling, never past the memory limit.
      mem_.reserve(std::min(maxMemory_, std::max(mem_.size() + take, mem_.capacity() * 2)));
    }
    mem_.append(data.data(), take);
    data = data.subspan(take);
  }
  if (data.empty()) return Ok();
  if (fd_ < 0) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "tw_buffer_file_XXXXXX").string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp rewrites the XXXXXX in place, hence the mutable NUL-terminated copy; O_CLOEXEC
    // keeps the descriptor out of child processes.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("creating the body buffer file: {}", std::strerror(errno)));
    fd_ = fd;
    path_ = name.data();
  }
  // write may take fewer bytes than asked, so the loop continues until the span is empty, retrying
  // on EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("writing the body buffer file: {}", std::strerror(errno)));
    }
    fileSize_ += uint64_t(n);
    data = data.subspan(size_t(n));
  }
  return Ok();
}

Result<size_t> BufferWithFile::ReadAt(uint64_t offset, std::span<char> buf) const {
  if (closed_) return Fail(kReadClosed);
  // A read starting in memory returns only memory bytes, even if buf could take file bytes too;
  // the next call continues in the file.
  if (offset < mem_.size()) {
    size_t n = std::min(buf.size(), size_t(mem_.size() - offset));
    std::memcpy(buf.data(), mem_.data() + offset, n);
    return n;
  }
  uint64_t at = offset - mem_.size();
  if (fd_ < 0 || at >= fileSize_) return size_t(0);
  size_t want = size_t(std::min<uint64_t>(buf.size(), fileSize_ - at));
  for (;;) {
    // pread leaves the file offset untouched, so reads never move the position where Write
    // appends.
    ssize_t n = ::pread(fd_, buf.data(), want, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("reading the body buffer file: {}", std::strerror(errno)));
    return size_t(n);
  }
}

Result<> BufferWithFile::Close() {
  if (closed_) return Ok();
  closed_ = true;
  // Swapping with an empty string releases the capacity, which clear would keep.
  std::string().swap(mem_);
  std::vector<std::optional<Error>> errs;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) errs.push_back(Error(fmt::format("closing the body buffer file: {}", std::strerror(errno))));
    fd_ = -1;
    // A file that is already gone is not an error.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(Error(fmt::format("removing the body buffer file: {}", std::strerror(errno))));
    }
  }
  if (auto e = JoinErrors(std::move(errs))) return Fail(*e);
  return Ok();
}

RereadableReadCloser::RereadableReadCloser(std::shared_ptr<http::BodyReader> source, size_t maxMemory)
    : source_(std::move(source)), copy_(maxMemory), sourceDone_(source_ == nullptr) {}

Result<size_t> RereadableReadCloser::Read(std::span<char> buf) {
  if (buf.empty()) return size_t(0);
  // Behind the copy's end (after Reread or a wrap to 0) bytes come from the copy, not the source.
  if (pos_ < copy_.Size()) {
    auto n = copy_.ReadAt(pos_, buf);
    if (n) pos_ += *n;
    return n;
  }
  if (sourceDone_) {
    // Calling ReadAt here only reports a closed buffer; otherwise the end is signalled and the
    // next Read starts at byte 0.
    if (auto n = copy_.ReadAt(pos_, buf); !n) return n;  // reports a closed buffer
    pos_ = 0;
    return size_t(0);
  }
  auto n = source_->Read(buf);
  if (!n) return n;
  if (*n == 0) {
    sourceDone_ = true;
    pos_ = 0;
    return size_t(0);
  }
  if (auto w = copy_.Write(buf.first(*n)); !w) return Fail(w.error());
  // While reading from the source, pos_ stays equal to copy_.Size().
  pos_ += *n;
  return n;
}

Result<> RereadableReadCloser::Close() {
  std::vector<std::optional<Error>> errs;
  if (source_) errs.push_back(ErrOf(source_->Close()));
  errs.push_back(ErrOf(copy_.Close()));
  if (auto e = JoinErrors(std::move(errs))) return Fail(*e);
  return Ok();
}

}  // namespace tw::router
