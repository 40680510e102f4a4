/*
 * Checks LineReader, which pulls lines from a file descriptor and reports each as a Line, a
 * TooLong marker, End or Error. Input goes through a real pipe, written by a second thread, so
 * lines far larger than one read arrive in pieces. The limit applies to the line without its
 * newline and a trailing carriage return. An over-long line is dropped whole, and reading resumes
 * at the next line.
 */
#include "kelpford/mcp/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelpford::mcp {
namespace {

using Kind = LineReader::Kind;

// Everything the reader yields for `input` written into a pipe (by another
// thread, so input larger than the pipe's buffer works).
std::vector<LineReader::Next> ReadAll(const std::string& input, size_t maxLine) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // Writes at most 100000 bytes per call and loops on short writes; closing the write end
      // afterwards is what makes the reader see End.
      ssize_t n = write(fds[1], rest.data(), std::min<size_t>(rest.size(), 100000));
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    close(fds[1]);
  });
  LineReader reader(fds[0], maxLine);
  std::vector<LineReader::Next> out;
  for (;;) {
    auto next = reader.Read();
    out.push_back(next);
    // End and Error are final, so collection stops at the first of either.
    if (next.kind == Kind::End || next.kind == Kind::Error) break;
  }
  writer.join();
  close(fds[0]);
  return out;
}

// Flattens the results into one string, so each case compares with a single expected text.
std::string Describe(const std::vector<LineReader::Next>& items) {
  std::string s;
  for (const auto& n : items) {
    switch (n.kind) {
      case Kind::Line: s += "[" + n.line + "]"; break;
      case Kind::TooLong: s += "<too long>"; break;
      case Kind::End: s += "<end>"; break;
      case Kind::Error: s += "<error " + n.error + ">"; break;
    }
  }
  return s;
}

TEST(LineReader, SplitsLines) {
  struct Case {
    const char* name;
    std::string input;
    size_t max;
    std::string want;
  };
  // 200000 bytes exceed a usual pipe buffer, so the reader has to assemble such a line across many
  // reads.
  const std::string big(200000, 'x');
  const Case cases[] = {
      {"empty input", "", 100, "<end>"},
      {"one line", "abc\n", 100, "[abc]<end>"},
      {"carriage returns are dropped", "a\r\nb\r\n", 100, "[a][b]<end>"},
      {"last line without newline", "a\nb", 100, "[a][b]<end>"},
      {"blank lines are lines", "\n\n", 100, "[][]<end>"},
      {"exactly the limit", "12345\n", 5, "[12345]<end>"},
      {"limit plus a carriage return", "12345\r\n", 5, "[12345]<end>"},
      {"one over the limit", "123456\nok\n", 5, "<too long>[ok]<end>"},
      {"long line spanning many reads", big + "\nok\n", 1000, "<too long>[ok]<end>"},
      {"long last line without newline", "ok\n" + big, 1000, "[ok]<too long><end>"},
      {"long line between lines", "a\n" + big + "\nb\n" + big + "\n", 1000, "[a]<too long>[b]<too long><end>"},
      {"large line within the limit", big + "\n", big.size(), "[" + big + "]<end>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ReadAll(c.input, c.max)), c.want) << c.name;
  }
}

TEST(LineReader, ReadErrorIsReported) {
  // -1 is never a valid descriptor, so the first read fails and the error text gets filled in.
  LineReader reader(-1, 100);
  auto next = reader.Read();
  EXPECT_EQ(next.kind, Kind::Error);
  EXPECT_FALSE(next.error.empty());
}

}  // namespace
}  // namespace kelpford::mcp
