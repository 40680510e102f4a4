/*
 * Tests the body wrappers. RereadableReadCloser replays a body from its start once the end is
 * reached or Reread is called. Past its memory size it keeps the copy in a temporary file, which
 * Close deletes. MaxBytesReader and LimitRequestBody cap a body and fail with a 413 error. Source
 * is a fake body that arrives in small reads, so every wrapper must put its data together across
 * many short reads. Take drains a reader through a 4-byte buffer.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tw/tools/router/api_error.h"
#include "tw/tools/router/body_limit.h"
#include "tw/tools/router/rereadable.h"

using namespace tw;
using namespace tw::router;

namespace {

// A body that hands out at most `step` bytes per read, and remembers
// whether it was discarded or closed.
struct Source : http::BodyReader {
  // With step defaulting to 3, even a short body needs several reads, which exercises the
  // wrappers' buffering across read boundaries.
  Source(std::string d, size_t s = 3) : data(std::move(d)), step(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Each read is capped by the caller's buffer, by step and by the bytes left; at the end this
    // gives 0, which Take treats as end of body.
    size_t n = std::min({buf.size(), step, data.size() - pos});
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  }
  void Discard() override { discarded = true; }
  Result<> Close() override {
    ++closes;
    return Ok();
  }
  std::string data;
  size_t step;
  size_t pos = 0;
  bool discarded = false;
  int closes = 0;
};

// Reads `n` bytes (or to the end when n is 0) through `r`.
std::string Take(http::BodyReader& r, size_t n = 0) {
  std::string out;
  char buf[4];
  for (;;) {
    // With n set, only the missing bytes are asked for, so no read passes n; for example, n=5
    // after 4 bytes asks for 1.
    size_t want = n ? std::min(sizeof buf, n - out.size()) : sizeof buf;
    // Stopping here without another Read leaves the reader positioned just after the n bytes,
    // which the mid-body Reread cases depend on.
    if (n && want == 0) return out;
    auto got = r.Read(std::span<char>(buf, want));
    EXPECT_TRUE(got) << got.error().message();
    // A failed read or a zero-byte read ends the loop; zero is the end-of-body signal.
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

}  // namespace

TEST(Rereadable, ReadsAgainFromTheStart) {
  auto src = std::make_shared<Source>("hello world");
  RereadableReadCloser r(src);
  EXPECT_EQ(Take(r), "hello world");
  // The end took it back to the start.
  EXPECT_EQ(Take(r), "hello world");
  // A reread in the middle loses nothing: the rest still comes in order.
  EXPECT_EQ(Take(r, 5), "hello");
  r.Reread();
  EXPECT_EQ(Take(r), "hello world");

  auto partial = std::make_shared<Source>("abcdefgh");
  RereadableReadCloser p(partial);
  EXPECT_EQ(Take(p, 3), "abc");
  p.Reread();
  EXPECT_EQ(Take(p), "abcdefgh");
  EXPECT_TRUE(p.Close());
  EXPECT_EQ(partial->closes, 1);
}

TEST(Rereadable, SpillsToATemporaryFileRemovedOnClose) {
  auto src = std::make_shared<Source>(std::string(100, 'x') + "tail", 7);
  // 100 + 4 = 104 bytes arrive 7 at a time through a reader given 16 as its size, and the test
  // expects the copy to end up in a file.
  RereadableReadCloser r(src, 16);
  EXPECT_EQ(Take(r).size(), 104u);
  // A non-empty FilePath from Copy() shows the buffered copy lives on disk, in a file whose name
  // carries the tw_buffer_file_ prefix.
  std::string path = r.Copy().FilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(std::filesystem::path(path).filename().string().find("tw_buffer_file_"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::string again = Take(r);
  EXPECT_EQ(again, std::string(100, 'x') + "tail");

  // Close deletes the temporary file and leaves the reader closed, so a later Read fails with the
  // bufferWithFile error.
  EXPECT_TRUE(r.Close());
  EXPECT_FALSE(std::filesystem::exists(path));
  char buf[8];
  auto after = r.Read(buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "[bufferWithFile.Read] not initialized or already closed");

  // A BufferWithFile closed before any write refuses writes with the same not-initialized message.
  BufferWithFile b(4);
  EXPECT_TRUE(b.Close());
  auto w = b.Write(std::string_view("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "[bufferWithFile.Write] not initialized or already closed");
}

TEST(BodyLimit, Reader) {
  struct C {
    std::string name;
    std::string body;
    int64_t limit;
    bool fails;
  };
  // A limit of 0 means no limit. The limit is inclusive: 10 bytes pass a limit of 10 and 11 fail.
  const std::vector<C> cases = {
      {"under", "12345", 10, false},
      {"exactly", "1234567890", 10, false},
      {"one over", "12345678901", 10, true},
      {"far over", std::string(1000, 'a'), 10, true},
      {"no limit", std::string(1000, 'a'), 0, false},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<Source>(c.body, 4);
    // The RereadableReadCloser underneath lets Reread be called through the limit reader.
    MaxBytesReader r(std::make_shared<RereadableReadCloser>(src), c.limit);
    auto all = http::ReadAll(&r);
    EXPECT_EQ(!all, c.fails) << c.name;
    // Going over the limit discards the underlying source; a body within the limit is never
    // discarded.
    EXPECT_EQ(src->discarded, c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(ToApiError(all.error()).status, 413) << c.name;
      EXPECT_EQ(ToApiError(all.error()).message, "Request entity too large.") << c.name;
      // Sticky, even after a reread.
      r.Reread();
      EXPECT_FALSE(http::ReadAll(&r)) << c.name;
      continue;
    }
    EXPECT_EQ(*all, c.body) << c.name;
    // A whole body can be read again through the limit.
    EXPECT_EQ(http::ReadAll(&r).value_or("?"), c.body) << c.name;
  }
}

TEST(BodyLimit, Request) {
  struct C {
    std::string name;
    int64_t declared;  // -1: chunked
    std::vector<int64_t> limits;  // applied in order, as middlewares would
    bool failsAtOnce, failsOnRead;
  };
  // A declared length over the limit fails LimitRequestBody at once, while a chunked body is only
  // caught while it is read. With several limits the last one applied wins: {10,100} lets 20 bytes
  // through and {100,10} stops them.
  const std::vector<C> cases = {
      {"declared over", 20, {10}, true, false},
      {"declared under", 8, {10}, false, false},
      {"chunked over", -1, {10}, false, true},
      {"raised by a later middleware", -1, {10, 100}, false, false},
      {"lowered by a later middleware", -1, {100, 10}, false, true},
      {"no limit", 20, {0}, false, false},
  };
  for (const auto& c : cases) {
    http::Request req;
    // Chunked cases get 20 bytes, which is over 10 and under 100.
    auto src = std::make_shared<Source>(std::string(size_t(c.declared >= 0 ? c.declared : 20), 'b'));
    req.body = src;
    req.contentLength = c.declared;
    bool failed = false;
    // Because || short-circuits, limits after the first failure are never applied.
    for (auto l : c.limits) failed = failed || !LimitRequestBody(req, l);
    EXPECT_EQ(failed, c.failsAtOnce) << c.name;
    if (failed) {
      EXPECT_TRUE(src->discarded) << c.name;
      continue;
    }
    EXPECT_EQ(!http::ReadAll(req.body.get()), c.failsOnRead) << c.name;
  }
}
