/*
 * Compresses response bodies as gzip. The handler swaps e.response for a GzipWriter, which holds
 * body bytes back until minLength is reached, then sets the gzip headers and streams the rest
 * through a pooled Deflater. A body that ends shorter, carries another encoding, or is flushed
 * before any bytes are held goes out uncompressed. One DeflaterPool per configured handler
 * supplies deflaters and holding buffers, and each writer returns them in its destructor.
 * SniffContentType fills in a missing Content-Type from the bytes still held in plain form.
 */
#include "tw/apis/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "tw/apis/middlewares.h"

namespace tw::apis {

namespace {

// One deflate stream producing gzip framing, reset between uses.
class Deflater {
 public:
  Deflater(int level, int strategy) {
    // windowBits 15 + 16 makes zlib write a gzip header and trailer; memLevel 8 is zlib's default.
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, strategy) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Ok() const { return ok_; }
  // Readies the stream for a new body and keeps its allocated state.
  void Reset() { deflateReset(&zs_); }

  // Compresses `in` with `flush` (Z_NO_FLUSH, Z_SYNC_FLUSH or Z_FINISH),
  // appending the output to `out`.
  bool Deflate(std::string_view in, int flush, std::string& out) {
    // zlib never writes through next_in; the const_cast only fits its pointer type.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    unsigned char buf[16384];
    while (true) {
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      int rc = deflate(&zs_, flush);
      // Only Z_STREAM_ERROR counts as failure; for other codes, the checks below decide whether to
      // stop.
      if (rc == Z_STREAM_ERROR) return false;
      out.append(reinterpret_cast<const char*>(buf), sizeof buf - zs_.avail_out);
      // With Z_FINISH, deflate is called again until it returns Z_STREAM_END so the whole trailer
      // is out, however many 16 KiB rounds that takes.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return true;
        continue;
      }
      // A buffer left partly empty with no input remaining means deflate has no more to give; a
      // full buffer may mean more output is pending.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return true;
    }
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Free deflaters (and their scratch buffers) of one configuration.
class DeflaterPool {
 public:
  DeflaterPool(int level, int strategy) : level_(level), strategy_(strategy) {}

  // Reuses a free deflater when there is one; otherwise it builds one outside the lock, and
  // callers check Ok() because init can fail.
  std::unique_ptr<Deflater> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return std::make_unique<Deflater>(level_, strategy_);
  }
  void Give(std::unique_ptr<Deflater> d) {
    // Deflaters that failed init are dropped; the others are reset here, so Take always hands out
    // a fresh stream.
    if (!d || !d->Ok()) return;
    d->Reset();
    std::lock_guard lk(mu_);
    // At most kMaxFree are kept; the others are destroyed along with their unique_ptr.
    if (free_.size() < kMaxFree) free_.push_back(std::move(d));
  }
  std::string TakeBuffer() {
    std::lock_guard lk(mu_);
    if (buffers_.empty()) return {};
    auto b = std::move(buffers_.back());
    buffers_.pop_back();
    return b;
  }
  void GiveBuffer(std::string b) {
    // Buffers that grew past 256 KiB are dropped so one large body doesn't stay held in the pool;
    // clear() keeps the capacity for reuse.
    if (b.capacity() > kMaxBufferCapacity) return;
    b.clear();
    std::lock_guard lk(mu_);
    if (buffers_.size() < kMaxFree) buffers_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxFree = 64;
  static constexpr size_t kMaxBufferCapacity = 256 * 1024;
  const int level_;
  const int strategy_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Deflater>> free_;
  std::vector<std::string> buffers_;
};

bool HeaderHasToken(std::string_view value, std::string_view token) {
  // "gzip" anywhere in the value, as in "gzip, deflate" or "br;q=1, gzip".
  return value.find(token) != std::string_view::npos;
}

// Wraps the current writer for one request.
class GzipWriter final : public http::ResponseWriter {
 public:
  // A negative minLength is clamped to 0, so any non-empty write starts compression.
  GzipWriter(http::ResponseWriter& inner, DeflaterPool& pool, int64_t minLength)
      : inner_(inner), pool_(pool), minLength_(size_t(std::max<int64_t>(minLength, 0))) {
    buf_ = pool_.TakeBuffer();
  }
  // Returns the deflater and buffer in any mode; a plain response has no deflater, and Give
  // ignores null.
  ~GzipWriter() override {
    pool_.Give(std::move(deflater_));
    pool_.GiveBuffer(std::move(buf_));
  }

  http::Header& Header() override { return inner_.Header(); }

  // While pending, only the first status is stored and Content-Length is removed because the body
  // may be compressed; the status is sent once the mode is chosen.
  void WriteHeader(int status) override {
    if (mode_ != Mode::Pending) {
      inner_.WriteHeader(status);
      return;
    }
    inner_.Header().Del("Content-Length");
    if (status_ == 0) status_ = status;
  }

  Result<> Write(std::string_view data) override {
    // A write with no WriteHeader before it means 200.
    if (status_ == 0) status_ = 200;
    switch (mode_) {
      case Mode::Plain:
        return inner_.Write(data);
      case Mode::Gzip:
        return Compress(data, Z_NO_FLUSH);
      case Mode::Pending:
        break;
    }
    // With minLength 1024, a 600-byte write is held, and a following 500-byte write brings buf_ to
    // 1100 and starts gzip.
    if (data.empty()) return Ok();
    buf_.append(data);
    if (buf_.size() < minLength_) return Ok();
    return StartGzip();
  }

  Result<> Flush() override {
    if (mode_ == Mode::Pending) {
      if (!buf_.empty()) {
        if (auto r = StartGzip(); !r) return r;
      } else {
        // Headers go out now, so what follows cannot be compressed.
        if (auto r = StartPlain(); !r) return r;
      }
    }
    if (mode_ == Mode::Gzip) {
      // Z_SYNC_FLUSH emits everything compressed so far, so the client can decode it before the
      // stream ends.
      if (auto r = Compress({}, Z_SYNC_FLUSH); !r) return r;
    }
    return inner_.Flush();
  }

  // Ends the response: finishes the gzip stream, or writes what is held
  // back uncompressed.
  Result<> Close() {
    switch (mode_) {
      case Mode::Gzip:
        return Compress({}, Z_FINISH);
      case Mode::Plain:
        return Ok();
      case Mode::Pending:
        break;
    }
    // An empty held body: any Content-Encoding gzip already set is removed since no gzip stream
    // follows, and the stored status is sent.
    if (buf_.empty()) {
      if (inner_.Header().Get("Content-Encoding") == "gzip") inner_.Header().Del("Content-Encoding");
      mode_ = Mode::Plain;
      if (status_ != 0) inner_.WriteHeader(status_);
      return Ok();
    }
    // A non-empty body shorter than minLength goes out uncompressed.
    return StartPlain();
  }

 private:
  enum class Mode { Pending, Gzip, Plain };

  Result<> StartPlain() {
    mode_ = Mode::Plain;
    if (status_ != 0) inner_.WriteHeader(status_);
    if (buf_.empty()) return Ok();
    auto r = inner_.Write(buf_);
    buf_.clear();
    return r;
  }

  Result<> StartGzip() {
    auto& h = inner_.Header();
    // A body the handler encoded itself is passed on as it is.
    if (auto enc = h.Get("Content-Encoding"); !enc.empty() && enc != "gzip") return StartPlain();
    // Sniffed from the held bytes while they are still plain; after this only compressed bytes
    // pass through.
    if (h.Get("Content-Type").empty()) h.Set("Content-Type", SniffContentType(buf_));
    h.Set("Content-Encoding", "gzip");
    h.Del("Content-Length");
    deflater_ = pool_.Take();
    // If zlib init failed, the encoding header is undone and the body goes out plain.
    if (!deflater_->Ok()) {
      h.Del("Content-Encoding");
      return StartPlain();
    }
    mode_ = Mode::Gzip;
    inner_.WriteHeader(status_ == 0 ? 200 : status_);
    // The held bytes are compressed from a local string, then that storage is moved back into buf_
    // and cleared so its capacity returns to the pool.
    std::string pending = std::move(buf_);
    buf_.clear();
    auto r = Compress(pending, Z_NO_FLUSH);
    buf_ = std::move(pending);
    buf_.clear();
    return r;
  }

  // out_ is reused across calls; a call with no output, common under Z_NO_FLUSH, writes nothing
  // downstream.
  Result<> Compress(std::string_view data, int flush) {
    out_.clear();
    if (!deflater_->Deflate(data, flush, out_)) return Fail("gzip: deflate failed");
    if (out_.empty()) return Ok();
    return inner_.Write(out_);
  }

  http::ResponseWriter& inner_;
  DeflaterPool& pool_;
  const size_t minLength_;
  // Pending until the threshold, a flush or Close decides; after that it stays Gzip or Plain.
  Mode mode_ = Mode::Pending;
  // 0 means no status seen yet.
  int status_ = 0;
  std::string buf_;
  std::string out_;
  std::unique_ptr<Deflater> deflater_;
};

}  // namespace

// Looks at up to 512 bytes. Leading whitespace is skipped only for the markup checks; binary
// signatures are matched from byte 0.
std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
  std::string_view t = d.substr(i);
  auto startsNoCase = [&](std::string_view p) {
    if (t.size() < p.size()) return false;
    for (size_t k = 0; k < p.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(t[k])) != p[k]) return false;
    }
    return true;
  };
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<div", "<p", "<!--",
                               "<iframe", "<h1", "<a", "<table", "<style", "<font", "<br", "<b"}) {
    // A tag counts only when followed by a space or '>', so "<bread" matches neither "<b" nor
    // "<br"; "<!--" needs just one more byte after it.
    if (startsNoCase(tag) && t.size() > tag.size() &&
        (t[tag.size()] == ' ' || t[tag.size()] == '>' || tag == "<!--")) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsNoCase("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (d.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (d.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (d.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  // Any control byte other than tab, LF, CR, form feed or escape marks the data as binary; a NUL
  // byte gives octet-stream, while bytes of 0x80 and up pass as text.
  for (unsigned char c : d) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Result<Handler> GzipWithConfig(int level, int64_t minLength) {
  // Levels outside -2..9 fail; 0 maps to Z_DEFAULT_COMPRESSION, which is zlib's -1, so 0 and -1
  // behave alike.
  if (level < -2 || level > 9) return Fail("invalid gzip level");
  int zLevel = level == 0 ? Z_DEFAULT_COMPRESSION : level;
  int strategy = Z_DEFAULT_STRATEGY;
  if (level == -2) {
    zLevel = Z_DEFAULT_COMPRESSION;
    strategy = Z_HUFFMAN_ONLY;
  }
  // One pool per configured handler, shared by all its requests through the captured shared_ptr.
  auto pool = std::make_shared<DeflaterPool>(zLevel, strategy);
  return Handler{[pool, minLength](RequestEvent& e) -> Result<> {
                   // Vary is added even when the client doesn't accept gzip, so caches keep
                   // compressed and plain replies apart.
                   e.response->Header().Add("Vary", "Accept-Encoding");
                   if (!HeaderHasToken(e.request->header.Get("Accept-Encoding"), "gzip")) return e.Next();
                   http::ResponseWriter* prev = e.response;
                   GzipWriter gw(*prev, *pool, minLength);
                   // The GzipWriter lives on this stack frame, so e.response is restored before
                   // returning or rethrowing.
                   e.response = &gw;
                   Result<> r;
                   try {
                     r = e.Next();
                   } catch (...) {
                     e.response = prev;
                     throw;
                   }
                   e.response = prev;
                   // Close runs even when the chain failed, so held bytes still go out; the
                   // chain's error is returned ahead of Close's.
                   auto closed = gw.Close();
                   if (!r) return r;
                   return closed;
                 },
                 kGzipId, 0};
}

// Level 0 always passes validation, so dereferencing the result never meets an error.
Handler Gzip() { return *GzipWithConfig(0, 0); }

}  // namespace tw::apis
