// Feeds arbitrary bytes to the multipart parser and to body binding. The
// first byte picks how the body arrives (read sizes from 1 byte up) and the
// file memory budget; the first line is the Content-Type, the rest the body.
// Invariants: no crash; parsing in small reads gives the same form (values,
// file names and contents) as parsing in one piece, whatever the memory
// budget; every file reads back exactly its size; a body that binds can be
// read again whole afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tw/tools/router/bind.h"
#include "tw/tools/router/body_limit.h"
#include "tw/tools/router/multipart.h"
#include "tw/tools/router/rereadable.h"

namespace {

// A body handed out at most `step` bytes per read.
class Stepped final : public tw::http::BodyReader {
 public:
  Stepped(std::string_view data, size_t step) : data_(data), step_(step) {}
  tw::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The form as text; every file is read back and its size checked.
std::string Describe(const tw::router::MultipartForm& f) {
  std::string out;
  for (const auto& [k, v] : f.values) out += k + "=" + v + "\n";
  for (const auto& [k, files] : f.files) {
    for (const auto& file : files) {
      auto r = file->Open();
      Check(bool(r), "an uploaded file opens");
      std::string content;
      char buf[4096];
      for (auto n = (*r)->Read(buf); n && *n; n = (*r)->Read(buf)) content.append(buf, *n);
      Check(int64_t(content.size()) == file->Size(), "a file reads back its size");
      out += k + ":" + file->Filename() + "=" + content + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto nl = in.find('\n');
  std::string contentType(in.substr(0, nl));
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  size_t step = 1 + size_t(mode & 0x3f) * 37;
  int64_t maxMemory = (mode & 0x40) ? 16 : int64_t(1) << 20;

  if (auto boundary = tw::router::MultipartBoundary(contentType)) {
    Stepped small(body, step);
    Stepped whole(body, body.size() + 1);
    auto a = tw::router::ReadMultipartForm(small, *boundary, maxMemory);
    auto b = tw::router::ReadMultipartForm(whole, *boundary, int64_t(1) << 20);
    Check(bool(a) == bool(b), "read sizes do not change whether a form parses");
    if (a) Check(Describe(**a) == Describe(**b), "read sizes and memory do not change the form");
  }

  tw::http::Request req;
  req.method = "POST";
  req.header.Set("Content-Type", contentType);
  req.contentLength = (mode & 0x80) ? -1 : int64_t(body.size());
  req.body = std::make_shared<tw::router::RereadableReadCloser>(std::make_shared<Stepped>(body, step), 64);
  if (auto limited = tw::router::LimitRequestBody(req, 1 << 20); !limited) return 0;
  boost::json::object dst;
  std::shared_ptr<tw::router::MultipartForm> form;
  if (tw::router::BindBody(req, dst, &form)) {
    auto again = tw::http::ReadAll(req.body.get());
    Check(again && *again == body, "a bound body reads again whole");
  }
  (void)req.body->Close();
  return 0;
}
