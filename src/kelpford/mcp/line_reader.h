// LineReader: splits a byte stream into lines with a bounded buffer. A line
// longer than the limit is not held: its bytes are skipped up to the next
// newline and it is reported as too long, so a huge message costs no more
// memory than the limit.
#pragma once

#include <cstddef>
#include <string>

namespace kelpford::mcp {

class LineReader {
 public:
  enum class Kind { Line, TooLong, End, Error };
  struct Next {
    Kind kind = Kind::End;
    std::string line;  // without the newline and a carriage return before it (Kind::Line)
    std::string error;  // what failed (Kind::Error)
  };

  // Reads from `fd`; lines may hold at most `maxLine` bytes.
  LineReader(int fd, size_t maxLine);

  // The next line. A last line without a final newline still counts as a
  // line; after it comes End.
  Next Read();

 private:
  // Reads more bytes into buf_; false at the end of input or on an error.
  bool Fill();

  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;       // start of the unread bytes in buf_
  bool eof_ = false;
  std::string err_;
};

}  // namespace kelpford::mcp
