/*
 * Implements the blob-store Driver on top of the S3 client. S3Reader fetches an object through
 * ranged GETs of 8 MiB windows, holding one window in buf_ and fetching the next only when it is
 * used up; the first request also supplies the attributes. S3Writer buffers writes up to
 * kS3PartSize. Content that never fills a part goes out as one PUT on Close. Otherwise the first
 * full part starts a multipart upload, each later part is PUT as it fills, and Close sends a
 * completion document built from the part ETags. AttrsFrom and OptionHeaders convert between
 * headers and the attribute and option structs.
 */
#include "tw/tools/filesystem/s3_driver.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tw::filesystem {

namespace {

using s3::Client;
using s3::Request;
using s3::Response;
using s3::XmlTag;

// Bytes a reader fetches per request.
constexpr int64_t kReadWindow = int64_t(8) << 20;
constexpr std::string_view kMetaPrefix = "x-amz-meta-";

// Lowercases only `s`, so `prefix` must already be lowercase, as kMetaPrefix is.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Accepts the HTTP date form used in headers and the ISO form used in listings, both read as UTC
// through timegm. Any text after the matched part is ignored. When neither form matches, it
// returns a default time point (the clock's epoch).
Clock::time_point ParseTime(std::string_view text) {
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%Y-%m-%dT%H:%M:%S"}) {
    std::tm tm{};
    if (strptime(s.c_str(), format, &tm)) return Clock::from_time_t(timegm(&tm));
  }
  return {};
}

// The MD5 an ETag carries when it is a quoted hexadecimal digest.
std::string MD5FromETag(std::string_view etag) {
  // Only a quoted, even-length, all-hex ETag yields bytes. "\"0a1b\"" gives the two bytes 0x0a
  // 0x1b, while an ETag with a "-N" suffix or any other non-hex text gives an empty string.
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return {};
  etag = etag.substr(1, etag.size() - 2);
  if (etag.empty() || etag.size() % 2) return {};
  std::string out;
  for (size_t i = 0; i < etag.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(etag.data() + i, etag.data() + i + 2, v, 16);
    if (ec != std::errc() || p != etag.data() + i + 2) return {};
    out.push_back(char(v));
  }
  return out;
}

// Parses a leading decimal integer. If there are no digits or the value overflows, the result
// stays 0.
int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Header values carry only printable ASCII: other bytes of a metadata value
// (and "%") travel percent-escaped.
std::string EscapeMeta(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Example: "café 5%" becomes "caf%C3%A9 5%25", since é is the two UTF-8 bytes 0xC3 0xA9 and
    // '%' itself is escaped.
    if (c < 0x20 || c >= 0x7f || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// Turns "%XY" with two hex digits back into one byte. The i + 2 < size test makes sure both digits
// exist, and a '%' without two hex digits after it is kept as is.
std::string UnescapeMeta(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned x = 0;
    if (v[i] == '%' && i + 2 < v.size() &&
        std::from_chars(v.data() + i + 1, v.data() + i + 3, x, 16).ptr == v.data() + i + 3) {
      out.push_back(char(x));
      i += 2;
      continue;
    }
    out.push_back(v[i]);
  }
  return out;
}

// Copies the standard headers, then stores each x-amz-meta-* header in metadata under its
// lowercased suffix, with the value unescaped.
ObjectAttrs AttrsFrom(const Response& res) {
  ObjectAttrs a;
  a.cacheControl = res.Header("Cache-Control");
  a.contentDisposition = res.Header("Content-Disposition");
  a.contentEncoding = res.Header("Content-Encoding");
  a.contentLanguage = res.Header("Content-Language");
  a.contentType = res.Header("Content-Type");
  for (const auto& [k, v] : res.headers) {
    if (StartsWithFold(k, kMetaPrefix)) {
      std::string name = k.substr(kMetaPrefix.size());
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      a.metadata[name] = UnescapeMeta(v);
    }
  }
  // For a ranged reply, Content-Length covers only the window, so the total size comes from
  // Content-Range: "bytes 0-99/5000" gives 5000. A reply without Content-Range uses
  // Content-Length.
  auto range = res.Header("Content-Range");
  auto slash = range.rfind('/');
  a.size = slash != std::string_view::npos ? ToInt(range.substr(slash + 1)) : ToInt(res.Header("Content-Length"));
  a.modTime = ParseTime(res.Header("Last-Modified"));
  a.eTag = res.Header("ETag");
  a.md5 = MD5FromETag(a.eTag);
  return a;
}

// Empty options are not sent. Metadata keys get the x-amz-meta- prefix, and their values are
// escaped to fit in a header.
s3::Headers OptionHeaders(const WriterOptions& o) {
  s3::Headers h;
  auto add = [&](const char* name, const std::string& v) {
    if (!v.empty()) h.emplace_back(name, v);
  };
  add("Content-Type", o.contentType);
  add("Cache-Control", o.cacheControl);
  add("Content-Disposition", o.contentDisposition);
  add("Content-Encoding", o.contentEncoding);
  add("Content-Language", o.contentLanguage);
  for (const auto& [k, v] : o.metadata) h.emplace_back(std::string(kMetaPrefix) + k, EscapeMeta(v));
  return h;
}

// A body pulled from a string.
std::function<size_t(char*, size_t)> FromString(const std::string& s) {
  // The lambda holds a reference to `s`, so `s` must outlive the request. `pos` advances, so
  // successive calls return consecutive slices and then 0 at the end.
  return [&s, pos = size_t(0)](char* buf, size_t n) mutable {
    size_t k = std::min(n, s.size() - pos);
    std::memcpy(buf, s.data() + pos, k);
    pos += k;
    return k;
  };
}

// Reads [off_, end_) of one object; end_ < 0 means "to the end" until Start learns the size. buf_
// holds the current window, pos_ is the next unread byte in it, and off_ is that byte's offset in
// the object.
class S3Reader final : public ObjectReader {
 public:
  S3Reader(const Client& c, std::string key, int64_t off, int64_t end) : c_(c), key_(std::move(key)), off_(off), end_(end) {}

  // Fetches the first window, which also gives the attributes.
  Result<> Start() {
    Request req{"GET", key_, {}, {}, 0, {}, {}};
    // Range ends are inclusive: off 0 with no end gives bytes=0-8388607, and off 0 with end 100
    // gives bytes=0-99.
    int64_t last = end_ < 0 ? off_ + kReadWindow - 1 : std::min(end_, off_ + kReadWindow) - 1;
    // When no bytes are wanted, a HEAD supplies the attributes, and Read then returns 0 at once
    // because off_ >= end_.
    if (end_ >= 0 && end_ <= off_) {
      // An empty range: only the attributes.
      auto head = c_.Do({"HEAD", key_, {}, {}, 0, {}, {}});
      if (!head) return Fail(head.error());
      attrs_ = AttrsFrom(*head);
      return Ok();
    }
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", off_, last));
    auto res = c_.Do(req);
    if (!res) {
      // An empty object has no byte to start a range at.
      if (auto* doc = res.error().payload<s3::ErrorDocument>(); doc && doc->status == 416) {
        auto head = c_.Do({"HEAD", key_, {}, {}, 0, {}, {}});
        if (!head) return Fail(head.error());
        attrs_ = AttrsFrom(*head);
        end_ = off_ = std::min(off_, attrs_.size);
        return Ok();
      }
      return Fail(res.error());
    }
    attrs_ = AttrsFrom(*res);
    // Clamps end_ to the real size, so a request for 0..10000 on a 5000-byte object stops at 5000.
    if (end_ < 0 || end_ > attrs_.size) end_ = attrs_.size;
    buf_ = std::move(res->body);
    if (res->status == 200) {
      // Served whole (the store ignored the range): keep the asked part.
      buf_ = buf_.substr(size_t(std::min<int64_t>(off_, int64_t(buf_.size()))));
    }
    return Ok();
  }

  Result<size_t> Read(std::span<char> out) override {
    if (off_ >= end_) return size_t(0);
    // Once the window is used up, fetches the next one starting at off_. An empty reply before
    // end_ is an error, not end of data.
    if (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      int64_t last = std::min(end_, off_ + kReadWindow) - 1;
      Request req{"GET", key_, {}, {{"Range", fmt::format("bytes={}-{}", off_, last)}}, 0, {}, {}};
      auto res = c_.Do(req);
      if (!res) return Fail(res.error());
      buf_ = std::move(res->body);
      if (buf_.empty()) return Fail(fmt::format("reading {}: the object ended early", key_));
    }
    // Copies the smallest of: the caller's space, the bytes left in the window, and the bytes left
    // in the range.
    size_t n = std::min({out.size(), buf_.size() - pos_, size_t(end_ - off_)});
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    off_ += int64_t(n);
    return n;
  }

  const ObjectAttrs& Attrs() const override { return attrs_; }

 private:
  // Refers to the driver's Client, so the reader must not outlive the driver.
  const Client& c_;
  std::string key_;
  int64_t off_, end_;
  std::string buf_;
  size_t pos_ = 0;
  ObjectAttrs attrs_;
};

// An empty uploadId_ means no multipart upload has started. etags_[i] holds the ETag of part i+1.
// done_ rejects further writes and closes after Close or Abort.
class S3Writer final : public ObjectWriter {
 public:
  S3Writer(const Client& c, std::string key, WriterOptions opts) : c_(c), key_(std::move(key)), opts_(std::move(opts)) {
    buf_.reserve(size_t(kS3PartSize));
  }
  ~S3Writer() override { Abort(); }

  Result<> Write(std::string_view data) override {
    if (done_) return Fail("write to a closed writer");
    while (!data.empty()) {
      // Fills the buffer to exactly one part and sends it as soon as it is full. So 6 MiB written
      // in total starts a multipart upload during Write, and Close then only completes it with
      // that one part.
      size_t k = std::min(data.size(), size_t(kS3PartSize) - buf_.size());
      buf_.append(data.substr(0, k));
      data.remove_prefix(k);
      if (int64_t(buf_.size()) == kS3PartSize) {
        if (auto r = SendPart(); !r) {
          Abort();
          return r;
        }
      }
    }
    return Ok();
  }

  Result<> Close() override {
    if (done_) return Fail("the writer is already closed");
    // If no part was ever sent, the whole content (possibly empty) goes out as one PUT. done_ is
    // set first, so the writer counts as closed even if the PUT fails.
    if (uploadId_.empty()) {
      done_ = true;
      Request req{"PUT", key_, {}, OptionHeaders(opts_), int64_t(buf_.size()), FromString(buf_), {}};
      auto r = c_.Do(req);
      std::string().swap(buf_);
      if (!r) return Fail(r.error());
      return Ok();
    }
    // Sends the last part, which may be shorter than kS3PartSize.
    if (!buf_.empty()) {
      if (auto r = SendPart(); !r) {
        Abort();
        return r;
      }
    }
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
    // Parts are numbered from 1 in the order they were sent, matching the numbers SendPart used.
    for (size_t i = 0; i < etags_.size(); ++i) {
      doc += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, s3::XmlEscape(etags_[i]));
    }
    doc += "</CompleteMultipartUpload>";
    Request req{"POST", key_, {{"uploadId", uploadId_}}, {{"Content-Type", "application/xml"}},
                int64_t(doc.size()), FromString(doc), {}};
    auto r = c_.Do(req);
    // Some stores answer 200 with an error document.
    if (r && r->body.find("<Error>") != std::string::npos) r = Fail(Error(r->body));
    // Any completion failure aborts, which sends the DELETE for this upload id.
    if (!r) {
      auto err = Errorf("multipart complete error: {}", r.error());
      Abort();
      return Fail(err);
    }
    done_ = true;
    uploadId_.clear();
    return Ok();
  }

  // Calling this twice does no harm: after the first call uploadId_ is empty, so later calls,
  // including the destructor's, send nothing. The DELETE's result is ignored.
  void Abort() override {
    done_ = true;
    std::string().swap(buf_);
    if (uploadId_.empty()) return;
    (void)c_.Do({"DELETE", key_, {{"uploadId", uploadId_}}, {}, 0, {}, {}});
    uploadId_.clear();
  }

 private:
  // The first part starts the upload, with the writer options as headers. The UploadId in the
  // reply names the upload for every part and for the completion.
  Result<> SendPart() {
    if (uploadId_.empty()) {
      auto r = c_.Do({"POST", key_, {{"uploads", ""}}, OptionHeaders(opts_), 0, {}, {}});
      if (!r) return Fail(Errorf("multipart init error: {}", r.error()));
      auto id = XmlTag(r->body, "UploadId");
      if (!id || id->empty()) return Fail(Errorf("multipart init error: {}", Error("no UploadId in the reply")));
      uploadId_ = *id;
    }
    // Part numbers start at 1: with two ETags stored, this is part 3.
    int part = int(etags_.size()) + 1;
    Request req{"PUT", key_, {{"partNumber", std::to_string(part)}, {"uploadId", uploadId_}}, {},
                int64_t(buf_.size()), FromString(buf_), {}};
    auto r = c_.Do(req);
    // The buffer is cleared even on failure; the callers abort when this returns an error.
    buf_.clear();
    if (!r) return Fail(Errorf("multipart upload error: {}", r.error()));
    etags_.emplace_back(r->Header("ETag"));
    return Ok();
  }

  const Client& c_;
  std::string key_;
  WriterOptions opts_;
  std::string buf_;
  std::string uploadId_;
  std::vector<std::string> etags_;
  bool done_ = false;
};

class S3Driver final : public Driver {
 public:
  explicit S3Driver(Client c) : c_(std::move(c)) {}

  Result<ObjectAttrs> Attributes(const std::string& key) override {
    auto r = c_.Do({"HEAD", key, {}, {}, 0, {}, {}});
    if (!r) return Fail(r.error());
    return AttrsFrom(*r);
  }

  Result<std::unique_ptr<ObjectReader>> NewRangeReader(const std::string& key, int64_t offset,
                                                       int64_t length) override {
    // A negative offset reads from 0, but the end is still computed from the given offset: offset
    // 10 with length 20 reads bytes 10 to 29. A negative length reads to the object's end.
    auto r = std::make_unique<S3Reader>(c_, key, std::max<int64_t>(0, offset), length < 0 ? -1 : offset + length);
    if (auto s = r->Start(); !s) return Fail(s.error());
    return std::unique_ptr<ObjectReader>(std::move(r));
  }

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const std::string& key, const WriterOptions& opts) override {
    // No request is made until the first part fills or Close is called.
    return std::unique_ptr<ObjectWriter>(std::make_unique<S3Writer>(c_, key, opts));
  }

  Result<> Copy(const std::string& dst, const std::string& src) override {
    // Copies on the server within the same bucket: a PUT to dst whose copy-source header names
    // "bucket/src", with slashes left unencoded.
    auto r = c_.Do({"PUT", dst, {}, {{"x-amz-copy-source", s3::URIEncode(c_.config().bucket + "/" + src, true)}}, 0, {}, {}});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<> Delete(const std::string& key) override {
    auto r = c_.Do({"DELETE", key, {}, {}, 0, {}, {}});
    if (!r) return Fail(r.error());
    return Ok();
  }

  // Makes no request and always succeeds.
  Result<> DeleteDir(const std::string&) override { return Ok(); }

  Result<ListPage> ListPaged(const std::string& prefix, const std::string& delimiter, const std::string& pageToken,
                             int pageSize) override {
    // A page size outside 1..1000 becomes 1000.
    if (pageSize <= 0 || pageSize > 1000) pageSize = 1000;
    Request req{"GET", "", {{"list-type", "2"}, {"max-keys", std::to_string(pageSize)}}, {}, 0, {}, {}};
    if (!prefix.empty()) req.query.emplace_back("prefix", prefix);
    if (!delimiter.empty()) req.query.emplace_back("delimiter", delimiter);
    if (!pageToken.empty()) req.query.emplace_back("continuation-token", pageToken);
    auto r = c_.Do(req);
    if (!r) return Fail(r.error());
    ListPage page;
    const std::string& xml = r->body;
    // Walks the Contents elements in turn, each search starting where the previous element ended.
    for (size_t at = 0;;) {
      size_t end = 0;
      auto block = XmlTag(xml, "Contents", at, &end);
      if (!block) break;
      ListObject o;
      o.key = XmlTag(*block, "Key").value_or("");
      o.size = ToInt(XmlTag(*block, "Size").value_or("0"));
      o.modTime = ParseTime(XmlTag(*block, "LastModified").value_or(""));
      o.md5 = MD5FromETag(XmlTag(*block, "ETag").value_or(""));
      page.objects.push_back(std::move(o));
      at = end;
    }
    // Common prefixes become entries with only a key and the final field set to true. Both kinds
    // are then sorted together by key.
    for (size_t at = 0;;) {
      size_t end = 0;
      auto block = XmlTag(xml, "CommonPrefixes", at, &end);
      if (!block) break;
      page.objects.push_back({XmlTag(*block, "Prefix").value_or(""), 0, {}, {}, true});
      at = end;
    }
    std::sort(page.objects.begin(), page.objects.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // The token is set only when the listing says more results remain; an empty token marks the
    // last page.
    if (XmlTag(xml, "IsTruncated").value_or("") == "true") {
      page.nextPageToken = XmlTag(xml, "NextContinuationToken").value_or("");
    }
    return page;
  }

  bool Remote() const override { return true; }

 private:
  Client c_;
};

}  // namespace

// Fails when the config lacks a bucket, endpoint or region. Otherwise the driver owns the Client
// that its readers and writers refer to.
Result<std::unique_ptr<Driver>> NewS3Driver(s3::Config cfg) {
  auto c = Client::New(std::move(cfg));
  if (!c) return Fail(c.error());
  return std::unique_ptr<Driver>(std::make_unique<S3Driver>(std::move(*c)));
}

}  // namespace tw::filesystem
