#include "kelpford/relayapi/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace kelpford::relayapi {

namespace {

using Clock = tw::context::Clock;

// Undelivered body bytes above which the transfer pauses until the reader
// catches up.
constexpr size_t kBufferLimit = 1 << 20;
// How long one wait for the socket may last; a cancellation wakes it
// earlier.
constexpr int kMaxWaitMs = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handle pairs of finished transfers that asked to reuse connections. A
// multi handle keeps its connections open, so the next such transfer that
// takes the pair finds its connection there.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};
constexpr size_t kMaxIdleHandles = 4;
std::mutex idleMu;
std::vector<Handles> idleHandles;

Handles TakeHandles(bool reuse) {
  if (reuse) {
    std::lock_guard lk(idleMu);
    if (!idleHandles.empty()) {
      Handles h = idleHandles.back();
      idleHandles.pop_back();
      return h;
    }
  }
  return {curl_easy_init(), curl_multi_init()};
}

// Keeps the pair for a later transfer, or frees it when enough are kept.
void GiveBack(Handles h) {
  curl_easy_reset(h.easy);
  {
    std::lock_guard lk(idleMu);
    if (idleHandles.size() < kMaxIdleHandles) {
      idleHandles.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h.easy);
  curl_multi_cleanup(h.multi);
}

// "POST "http://relay/v1/pairings"", the way transport errors name the
// request.
std::string Describe(const TransferRequest& req) { return fmt::format("{} {:?}", req.method, req.url); }

// Lets a cancellation wake a waiting transfer without racing its cleanup.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

}  // namespace

struct Transfer::Impl {
  TransferRequest req;
  tw::Context ctx;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  uint64_t cancelId = 0;
  bool hasCancel = false;

  int status = 0;
  bool headDone = false;   // the final status line and its headers are in
  bool finished = false;   // the transfer ended (see result)
  CURLcode result = CURLE_OK;
  bool paused = false;
  std::string buffer;      // body bytes not yet read
  size_t bufferPos = 0;
  std::optional<tw::Error> bodyError;  // a failure of the request body's reader

  explicit Impl(const tw::Context& c) : ctx(c) {}

  ~Impl() { Cleanup(); }

  void Cleanup() {
    if (hasCancel) {
      ctx.RemoveCallback(cancelId);
      hasCancel = false;
    }
    waker->Detach();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy && multi && req.reuseConnection && finished && result == CURLE_OK && !bodyError) {
      // A complete exchange: its connection may serve the next one.
      GiveBack({easy, multi});
    } else {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
    if (headers) curl_slist_free_all(headers);
    easy = nullptr;
    multi = nullptr;
    headers = nullptr;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* p = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      auto sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      }
      p->status = code;
    } else if ((line == "\r\n" || line == "\n") && p->status >= 200) {
      p->headDone = true;
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* p = static_cast<Impl*>(self);
    if (p->buffer.size() - p->bufferPos >= kBufferLimit) {
      p->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once resumed
    }
    if (p->bufferPos > 0 && p->bufferPos >= p->buffer.size() / 2) {
      p->buffer.erase(0, p->bufferPos);
      p->bufferPos = 0;
    }
    p->buffer.append(data, size * n);
    return size * n;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* self) {
    auto* p = static_cast<Impl*>(self);
    auto r = p->req.body(buf, size * n);
    if (!r) {
      p->bodyError = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  tw::Error ContextError(const tw::Error& cause) const {
    return tw::Error::Wrapped(fmt::format("{}: {}", Describe(req), cause.message()), cause);
  }

  // The error of a finished transfer that failed.
  tw::Error TransportError() const {
    if (bodyError) return tw::Error::Wrapped(fmt::format("{}: {}", Describe(req), bodyError->message()), *bodyError);
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return tw::Error(fmt::format("{}: {}", Describe(req), detail));
  }

  // Whether the caller has something to take: the head while starting,
  // body bytes while reading.
  bool Ready(bool wantHead) const { return wantHead ? headDone : bufferPos < buffer.size(); }

  // One round: let curl work, then, unless that gave the caller something,
  // wait for the socket, a wake-up or the deadline. Sets `finished` when the
  // transfer is over.
  tw::Result<> Step(bool wantHead) {
    if (auto err = ctx.Err()) return tw::Fail(ContextError(*err));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return tw::Fail(fmt::format("{}: {}", Describe(req), curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (running == 0) finished = true;
    if (finished || paused || Ready(wantHead)) return tw::Ok();
    int waitMs = kMaxWaitMs;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      waitMs = int(std::clamp<int64_t>(left + 1, 0, kMaxWaitMs));
    }
    mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) return tw::Fail(fmt::format("{}: {}", Describe(req), curl_multi_strerror(mc)));
    if (auto err = ctx.Err()) return tw::Fail(ContextError(*err));
    return tw::Ok();
  }
};

Transfer::Transfer(std::unique_ptr<Impl> impl) : p_(std::move(impl)) {}

Transfer::~Transfer() = default;

int Transfer::Status() const { return p_->status; }

tw::Result<std::unique_ptr<Transfer>> Transfer::Start(const tw::Context& ctx, TransferRequest req) {
  GlobalInit();
  auto p = std::make_unique<Impl>(ctx);
  p->req = std::move(req);
  if (auto err = ctx.Err()) return tw::Fail(p->ContextError(*err));

  Handles handles = TakeHandles(p->req.reuseConnection);
  p->easy = handles.easy;
  p->multi = handles.multi;
  if (!p->easy || !p->multi) return tw::Fail(fmt::format("{}: cannot start an HTTP client", Describe(p->req)));
  CURL* e = p->easy;
  const TransferRequest& r = p->req;

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, p->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, (std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version).c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, p.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, p.get());

  // Only the two headers the relay reads; libcurl's "Accept" and "Expect"
  // are left out.
  p->headers = curl_slist_append(p->headers, "Accept:");
  p->headers = curl_slist_append(p->headers, "Expect:");
  if (!r.contentType.empty()) p->headers = curl_slist_append(p->headers, ("Content-Type: " + r.contentType).c_str());
  if (!r.token.empty()) {
    p->headers = curl_slist_append(p->headers, ("Authorization: Bearer " + r.token).c_str());
  } else if (!r.authorization.empty()) {
    p->headers = curl_slist_append(p->headers, ("Authorization: " + r.authorization).c_str());
  }

  if (r.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, p.get());
    if (r.bodySize >= 0) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.bodySize));
    }  // otherwise libcurl sends the body chunked
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, p->headers);

  if (curl_multi_add_handle(p->multi, e) != CURLM_OK) {
    return tw::Fail(fmt::format("{}: cannot start an HTTP client", Describe(p->req)));
  }
  // A cancellation wakes the wait in Step at once.
  p->waker->multi = p->multi;
  p->cancelId = ctx.OnCancel([w = p->waker] { w->Wake(); });
  p->hasCancel = true;

  while (!p->headDone && !p->finished) {
    if (auto s = p->Step(true); !s) return tw::Fail(s.error());
  }
  if (!p->headDone && (p->result != CURLE_OK || p->status == 0)) return tw::Fail(p->TransportError());
  return std::unique_ptr<Transfer>(new Transfer(std::move(p)));
}

tw::Result<size_t> Transfer::Read(char* buf, size_t n) {
  Impl& p = *p_;
  if (!p.easy || n == 0) return 0;
  while (p.bufferPos == p.buffer.size()) {
    if (p.paused) {
      p.paused = false;
      curl_easy_pause(p.easy, CURLPAUSE_CONT);  // may deliver at once
      continue;
    }
    if (p.finished) {
      if (p.result != CURLE_OK) return tw::Fail(p.TransportError());
      return 0;
    }
    if (auto s = p.Step(false); !s) return tw::Fail(s.error());
  }
  size_t k = std::min(n, p.buffer.size() - p.bufferPos);
  std::memcpy(buf, p.buffer.data() + p.bufferPos, k);
  p.bufferPos += k;
  return k;
}

void Transfer::Close() {
  p_->Cleanup();
  p_->buffer.clear();
  p_->bufferPos = 0;
}

}  // namespace kelpford::relayapi
