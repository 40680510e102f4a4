/*
 * Turns a Request into a signed HTTP exchange over libcurl, and the reply into a Response or an
 * Error. Client::New splits the endpoint into a scheme and a host. Do builds the host and path in
 * virtual-host or path style, appends the headers returned by Sign, and runs the transfer on a
 * per-thread curl handle. Its three callbacks share one Transfer record: OnHeader collects
 * headers, OnBody streams or buffers the body, and OnRead pulls upload bytes. A status of 400 or
 * more becomes an Error through ResponseError, which reads the S3 error document with XmlTag.
 */
#include "tw/tools/filesystem/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "tw/tools/filesystem/driver.h"

namespace tw::filesystem::s3 {

namespace {

// Error bodies are read up to this size.
constexpr size_t kMaxErrorBody = 1 << 20;

// curl_global_init runs at most once per process, before ThreadHandle creates the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One handle per thread, kept so its connections are reused.
CURL* ThreadHandle() {
  // Frees the thread's handle when the thread exits. The handle never leaves its thread, so
  // concurrent Do calls share no curl state.
  struct Holder {
    CURL* h = nullptr;
    ~Holder() {
      if (h) curl_easy_cleanup(h);
    }
  };
  thread_local Holder holder;
  // The first call on a thread creates the handle. Later calls reset its options, which libcurl
  // does without closing open connections, so each Do starts from default options.
  if (!holder.h) {
    GlobalInit();
    holder.h = curl_easy_init();
  } else {
    curl_easy_reset(holder.h);
  }
  return holder.h;
}

// Compares whole strings ignoring ASCII case, for header names. Strings of different length are
// never equal.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// State shared by the callbacks of one Do call. It lives on Do's stack, so it is valid only during
// curl_easy_perform.
struct Transfer {
  const Request* req = nullptr;
  CURL* curl = nullptr;
  Response* res = nullptr;
  bool sinkFailed = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new response, for example after an interim reply, so headers gathered
  // so far are dropped and only the final response's headers remain. Returning the full size tells
  // curl the data was consumed.
  if (line.starts_with("HTTP/")) {
    t->res->headers.clear();
    return size * n;
  }
  // Lines without a colon, such as the blank line that ends the block, are skipped. The value
  // loses leading spaces only, and the name keeps its case.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    t->res->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is already known when the first body chunk arrives, and it decides where each chunk
  // goes.
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  std::string_view chunk(data, size * n);
  // A successful reply with a sink is streamed. Returning 0 (less than the chunk size) makes curl
  // abort the transfer with a write error.
  if (status < 400 && t->req->sink) {
    if (!t->req->sink(chunk)) {
      t->sinkFailed = true;
      return 0;
    }
    return chunk.size();
  }
  // Without a sink, a successful body is kept whole. An error body is appended only while it is
  // under 1 MiB, so it can overshoot by at most one chunk, e.g. 1 MiB minus 10 bytes plus a 16 KiB
  // chunk.
  if (t->res->body.size() < kMaxErrorBody || status < 400) t->res->body.append(chunk);
  return chunk.size();
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // With no body function the upload is empty: returning 0 ends it, which matches the zero size Do
  // declares.
  if (!t->req->body) return 0;
  return t->req->body(buf, size * n);
}

// Replaces the five named XML entities and decimal or hex character references. An unknown entity
// is copied as written, and an '&' with no later ';' stays a plain character. Example:
// "a&amp;b&#x41;" gives "a&bA".
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back(s[i]);
      continue;
    }
    auto ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.starts_with("#x")) out.push_back(char(std::stoi(std::string(ent.substr(2)), nullptr, 16)));
    else if (ent.starts_with("#")) out.push_back(char(std::stoi(std::string(ent.substr(1)))));
    else out.append(s.substr(i, semi - i + 1));
    // Resumes after the ';', since the loop's ++i steps past it.
    i = semi;
  }
  return out;
}

// Fills an ErrorDocument from the reply body and builds text such as "404 NoSuchKey: message",
// followed by the raw body. The document travels as the error payload, so callers (the reader's
// 416 check, for one) can inspect its status and code.
Error ResponseError(const Response& res, bool head) {
  ErrorDocument doc;
  doc.status = res.status;
  doc.raw = res.body;
  if (auto code = XmlTag(res.body, "Code")) {
    doc.code = *code;
    doc.message = XmlTag(res.body, "Message").value_or("");
    doc.requestId = XmlTag(res.body, "RequestId").value_or("");
    doc.resource = XmlTag(res.body, "Resource").value_or("");
  } else if (head && res.status == 404) {
    // A HEAD reply has no body to name the error.
    doc.code = "NotFound";
  }
  std::string text = fmt::format("{} {}: {}", res.status, doc.code.empty() ? "S3ResponseError" : doc.code,
                                 doc.message);
  if (!doc.raw.empty()) text += "\n" + doc.raw;
  const bool notFound = doc.code == "NoSuchKey" || doc.code == "NoSuchBucket" || doc.code == "NotFound";
  return Error::WithPayload(std::move(text), notFound ? ErrorKind::NotFound : ErrorKind::Unknown, std::move(doc));
}

}  // namespace

// Returns the first header whose name matches ignoring case, or an empty view when there is none.
// The view points into this Response.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Result<Client> Client::New(Config cfg) {
  if (cfg.bucket.empty()) return Fail("s3blob.New: missing bucket name");
  if (cfg.endpoint.empty()) return Fail("s3blob.New: missing endpoint");
  if (cfg.region.empty()) return Fail("s3blob.New: missing region");
  Client c(std::move(cfg));
  std::string_view ep = c.cfg_.endpoint;
  c.scheme_ = "https";
  if (ep.starts_with("http://")) {
    c.scheme_ = "http";
    ep.remove_prefix(7);
  } else if (ep.starts_with("https://")) {
    ep.remove_prefix(8);
  }
  while (ep.ends_with('/')) ep.remove_suffix(1);
  c.endpointHost_ = std::string(ep);
  return c;
}

std::string Client::Host() const {
  // Virtual-host style puts the bucket in the host name ("bucket.host"). Path style keeps the bare
  // endpoint host and moves the bucket into the path.
  return cfg_.forcePathStyle ? endpointHost_ : cfg_.bucket + "." + endpointHost_;
}

std::string Client::Path(std::string_view key) const {
  // Slashes in the key stay literal so they act as path separators. The bucket name is encoded
  // fully.
  std::string escaped = URIEncode(key, true);
  if (cfg_.forcePathStyle) return "/" + URIEncode(cfg_.bucket, false) + "/" + escaped;
  return "/" + escaped;
}

std::string Client::ObjectURL(std::string_view key) const {
  if (cfg_.forcePathStyle) {
    return fmt::format("{}://{}/{}/{}", scheme_, endpointHost_, URIEncode(cfg_.bucket, false), URIEncode(key, true));
  }
  return fmt::format("{}://{}.{}/{}", scheme_, cfg_.bucket, endpointHost_, URIEncode(key, true));
}

Result<Response> Client::Do(const Request& req) const {
  SignInput in;
  in.method = req.method;
  in.host = Host();
  in.path = Path(req.key);
  in.query = req.query;
  in.headers = req.headers;
  bool hasAcceptEncoding = std::any_of(req.headers.begin(), req.headers.end(),
                                       [](const auto& h) { return EqualFold(h.first, "Accept-Encoding"); });
  if (!hasAcceptEncoding) in.headers.emplace_back("Accept-Encoding", "identity");
  // These are the headers sent on the wire: the caller's, Accept-Encoding, and the three from
  // Sign. The signature is computed over `in`, whose host and path are the ones the URL below
  // uses.
  Headers all = in.headers;
  for (auto& h : Sign(in, {cfg_.accessKey, cfg_.secret, cfg_.region}, std::chrono::system_clock::now())) {
    all.push_back(std::move(h));
  }

  std::string url = scheme_ + "://" + in.host + in.path;
  if (!req.query.empty()) {
    url += "?";
    for (size_t i = 0; i < req.query.size(); ++i) {
      if (i) url += "&";
      url += URIEncode(req.query[i].first, false) + "=" + URIEncode(req.query[i].second, false);
    }
  }

  CURL* curl = ThreadHandle();
  Response res;
  Transfer t{&req, curl, &res};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : all) list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
  // An empty "Expect:" header stops curl from sending "Expect: 100-continue" on uploads and
  // waiting for the interim reply.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Stops libcurl from using signals for its timeouts; signal-based timeouts would be a problem
  // while handles run on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // A transfer that moves less than 1 byte/s for a minute has stalled.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // HEAD uses NOBODY, so curl expects no body. PUT and POST upload through OnRead with a declared
  // size, and the custom request keeps POST from going out as PUT. Other methods, such as DELETE,
  // are set by name.
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(req.body ? req.bodyLength : 0));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  // Checked before rc because a refused sink also shows up in rc as a write error; this check
  // gives the clearer message.
  if (t.sinkFailed) return Fail(fmt::format("{} {}: the reader stopped", req.method, ObjectURL(req.key)));
  if (rc != CURLE_OK) return Fail(fmt::format("{} {}: {}", req.method, ObjectURL(req.key), curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  res.status = int(status);
  // HEAD is passed along so a 404 without a body still counts as NotFound.
  if (res.status >= 400) return Fail(ResponseError(res, req.method == "HEAD"));
  return res;
}

// Uses plain text search, not an XML parser. It finds the first opening tag at or after `from`,
// then the first closing tag after it. When no opening tag exists, a self-closing "<tag/>" yields
// an empty string. Writing *end lets callers walk repeated elements, as ListPaged does.
std::optional<std::string> XmlTag(std::string_view xml, std::string_view tag, size_t from, size_t* end) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto a = xml.find(open, from);
  if (a == std::string_view::npos) {
    // An empty element.
    std::string empty = "<" + std::string(tag) + "/>";
    auto e = xml.find(empty, from);
    if (e == std::string_view::npos) return std::nullopt;
    if (end) *end = e + empty.size();
    return std::string();
  }
  auto b = xml.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  if (end) *end = b + close.size();
  return Decode(xml.substr(a + open.size(), b - a - open.size()));
}

// Does the reverse of Decode for the five named entities. It escapes ETags placed in the multipart
// completion document.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tw::filesystem::s3
