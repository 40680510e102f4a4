// The gzip middleware: which responses are compressed (accepted encoding,
// minimum length, bodies already encoded), the headers it sets and drops,
// streamed flushes, and that pooled streams give the same output every
// time.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tw/apis/gzip.h"
#include "tw/tools/router/recorder.h"

namespace tw::apis {
namespace {

using router::testing::MakeRequest;
using router::testing::Recorder;

// Decodes a whole gzip stream: windowBits 15 + 16 makes zlib expect the gzip wrapper, and the loop
// refills the 4096-byte buffer while inflate returns Z_OK. Any other code ends it, so a stream cut
// short before its trailer stops with something other than Z_STREAM_END and fails the test.
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  inflateEnd(&zs);
  return out;
}

// What the test handler writes back; encoding lets a case claim its body is already encoded.
struct Answer {
  int status;
  std::string contentType;  // set by the handler; empty: none
  std::string encoding;     // a Content-Encoding set by the handler
  std::string body;
};

// Serves one GET /x through GzipWithConfig(0, minLength). The handler always sets Content-Length
// to the uncompressed size before WriteHeader, so the cases can check whether the middleware drops
// it, and it writes a body only when there is one.
Recorder Answered(int minLength, const Answer& a, std::string_view acceptEncoding) {
  Router r;
  auto gz = GzipWithConfig(0, minLength);
  EXPECT_TRUE(gz);
  r.Bind(*gz);
  r.GET("/x", [a](RequestEvent& e) -> Result<> {
    auto& h = e.response->Header();
    h.Set("Content-Length", std::to_string(a.body.size()));
    if (!a.contentType.empty()) h.Set("Content-Type", a.contentType);
    if (!a.encoding.empty()) h.Set("Content-Encoding", a.encoding);
    e.response->WriteHeader(a.status);
    if (!a.body.empty()) return e.response->Write(a.body);
    return Ok();
  });
  auto h = r.BuildMux();
  EXPECT_TRUE(h);
  auto req = MakeRequest("GET", "/x");
  if (!acceptEncoding.empty()) req.header.Set("Accept-Encoding", acceptEncoding);
  Recorder rec;
  (*h)(req, rec);
  return rec;
}

TEST(Gzip, WhichResponsesAreCompressed) {
  // 200 bytes, longer than the 100-byte minimum used below, whereas "short" is 5 bytes and stays
  // uncompressed.
  const std::string big(200, 'a');
  struct C {
    std::string name;
    int minLength;
    Answer answer;
    std::string accept;
    bool gzipped;
    std::string wantType;
    std::string wantEncoding;
  };
  const std::vector<C> cases = {
      {"accepted", 0, {201, "application/json", "", R"({"a":1})"}, "gzip, deflate", true, "application/json", "gzip"},
      {"not accepted", 0, {200, "text/plain", "", big}, "br", false, "text/plain", ""},
      {"no Accept-Encoding", 0, {200, "text/plain", "", big}, "", false, "text/plain", ""},
      {"below the minimum length", 100, {200, "text/plain", "", "short"}, "gzip", false, "text/plain", ""},
      {"at the minimum length", 100, {200, "text/plain", "", big}, "gzip", true, "text/plain", "gzip"},
      {"type sniffed when missing", 0, {200, "", "", "<html><body>hi</body></html>"}, "gzip", true,
       "text/html; charset=utf-8", "gzip"},
      {"already encoded by the handler", 0, {200, "text/plain", "br", big}, "gzip", false, "text/plain", "br"},
      {"no body: a handler's gzip encoding is removed", 0, {204, "", "gzip", ""}, "gzip", false, "", ""},
  };
  for (const auto& c : cases) {
    auto rec = Answered(c.minLength, c.answer, c.accept);
    EXPECT_EQ(rec.status, c.answer.status) << c.name;
    // Vary is expected even when the answer is left uncompressed, since the choice still depended
    // on Accept-Encoding.
    EXPECT_EQ(rec.header.Get("Vary"), "Accept-Encoding") << c.name;
    EXPECT_EQ(rec.header.Get("Content-Type"), c.wantType) << c.name;
    EXPECT_EQ(rec.header.Get("Content-Encoding"), c.wantEncoding) << c.name;
    if (c.gzipped) {
      // A compressed body no longer has the handler's length, so the header must be gone.
      EXPECT_FALSE(rec.header.Has("Content-Length")) << c.name;
      EXPECT_EQ(Gunzip(rec.body), c.answer.body) << c.name;
    } else {
      EXPECT_EQ(rec.body, c.answer.body) << c.name;
    }
  }
}

// Each handler Flush must reach the recorder as its own flush (three in all), yet the concatenated
// chunks must still inflate as one complete gzip stream.
TEST(Gzip, FlushStreamsCompressedChunks) {
  Router r;
  r.Bind(Gzip());
  r.GET("/x", [](RequestEvent& e) -> Result<> {
    e.response->Header().Set("Content-Type", "text/event-stream");
    for (int i = 0; i < 3; ++i) {
      if (auto w = e.response->Write("data: " + std::to_string(i) + "\n\n"); !w) return w;
      if (auto f = e.Flush(); !f) return f;
    }
    return Ok();
  });
  auto h = r.BuildMux();
  ASSERT_TRUE(h);
  auto req = MakeRequest("GET", "/x");
  req.header.Set("Accept-Encoding", "gzip");
  Recorder rec;
  (*h)(req, rec);
  EXPECT_EQ(rec.flushes, 3);
  EXPECT_EQ(rec.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(rec.body), "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST(Gzip, PooledStreamsAreReset) {
  // The same answer many times over one middleware: every output is a
  // complete stream of the same bytes.
  const Answer a{200, "text/plain", "", std::string(5000, 'x') + "end"};
  Router r;
  // Level 9 with no minimum length, so every answer from this middleware is compressed.
  auto gz = GzipWithConfig(9, 0);
  ASSERT_TRUE(gz);
  r.Bind(*gz);
  r.GET("/x", [a](RequestEvent& e) { return e.String(a.status, a.body); });
  auto h = r.BuildMux();
  ASSERT_TRUE(h);
  std::string first;
  for (int i = 0; i < 5; ++i) {
    auto req = MakeRequest("GET", "/x");
    req.header.Set("Accept-Encoding", "gzip");
    Recorder rec;
    (*h)(req, rec);
    EXPECT_EQ(Gunzip(rec.body), a.body);
    if (i == 0) first = rec.body;
    // Byte-for-byte equality with the first output shows that a reused stream carries nothing over
    // from the request before it.
    EXPECT_EQ(rec.body, first) << "request " << i;
  }
}

TEST(Gzip, Levels) {
  // Levels -2 to 9 are accepted; -3 and 10 are refused with the "invalid gzip level" error.
  for (int level : {-2, -1, 0, 1, 9}) EXPECT_TRUE(GzipWithConfig(level, 0)) << level;
  for (int level : {-3, 10}) {
    auto r = GzipWithConfig(level, 0);
    ASSERT_FALSE(r) << level;
    EXPECT_EQ(r.error().message(), "invalid gzip level");
  }
}

TEST(Gzip, SniffContentType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  // Leading spaces before the doctype are skipped, JSON counts as plain text, and unknown binary
  // falls to application/octet-stream; the explicit lengths keep the zero bytes in the last input.
  for (const auto& [data, want] : cases) EXPECT_EQ(SniffContentType(data), want) << data;
}

}  // namespace
}  // namespace tw::apis
