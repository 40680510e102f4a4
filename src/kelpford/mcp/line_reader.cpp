#include "kelpford/mcp/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelpford::mcp {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

bool LineReader::Fill() {
  if (eof_) return false;
  // Unread bytes move to the front so the buffer never grows past
  // maxLine_ + kChunk.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = std::strerror(errno);
      eof_ = true;
      buf_.resize(old);
      return false;
    }
    buf_.resize(old + size_t(n));
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

LineReader::Next LineReader::Read() {
  size_t scanned = 0;  // bytes after pos_ known to hold no newline
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      size_t len = nl - pos_;
      if (len > 0 && buf_[nl - 1] == '\r') --len;
      size_t start = pos_;
      pos_ = nl + 1;
      if (len > maxLine_) return {Kind::TooLong, {}, {}};
      return {Kind::Line, buf_.substr(start, len), {}};
    }
    scanned = buf_.size() - pos_;
    if (scanned > maxLine_ + 1) {
      // Too long already: drop what is held and skip to the next newline.
      for (;;) {
        buf_.clear();
        pos_ = 0;
        if (!Fill()) {
          if (!err_.empty()) return {Kind::Error, {}, err_};
          return {Kind::TooLong, {}, {}};
        }
        size_t at = buf_.find('\n');
        if (at != std::string::npos) {
          pos_ = at + 1;
          return {Kind::TooLong, {}, {}};
        }
      }
    }
    if (!Fill()) {
      if (!err_.empty()) return {Kind::Error, {}, err_};
      if (pos_ < buf_.size()) {
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > maxLine_) return {Kind::TooLong, {}, {}};
        return {Kind::Line, std::move(line), {}};
      }
      return {Kind::End, {}, {}};
    }
    // Fill moved the unread bytes to the front; `scanned` still counts them.
  }
}

}  // namespace kelpford::mcp
