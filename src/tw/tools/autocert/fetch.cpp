/*
 * Performs one blocking HTTP exchange with libcurl, collecting the status, lower-cased headers and
 * body into a FetchResponse. OnHeader and OnBody fill the response as libcurl delivers data, and
 * OnProgress aborts the transfer once the stop flag is set. Each call uses its own easy handle,
 * freed before returning.
 */
#include "tw/tools/autocert/fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace tw::autocert {

std::string_view FetchResponse::Header(std::string_view name) const {
  // A linear search where the first exact match wins, so callers must pass the name in lower case.
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* r = static_cast<FetchResponse*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a new response (after an interim one)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  // Names are lower-cased so lookups ignore the server's case. Values lose leading blanks and
  // trailing blanks and CR/LF.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  r->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

// Returning 0 instead of the offered size makes libcurl abort with a write error, so a body over 4
// MiB fails the fetch.
size_t OnBody(char* data, size_t size, size_t n, void* self) {
  auto* r = static_cast<FetchResponse*>(self);
  // Directory, order and certificate documents are small.
  if (r->body.size() + size * n > (size_t(4) << 20)) return 0;
  r->body.append(data, size * n);
  return size * n;
}

// A non-zero return aborts the transfer; a null flag never stops it.
int OnProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* flag = static_cast<const std::atomic<bool>*>(stop);
  return flag && flag->load() ? 1 : 0;
}

}  // namespace

Result<FetchResponse> Fetch(std::string_view method, const std::string& url, std::string_view contentType,
                            std::string_view body, const std::atomic<bool>* stop) {
  static std::once_flag once;
  // curl_global_init must not run concurrently, so call_once runs it a single time across all
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return Fail("autocert: cannot start an HTTP client");
  FetchResponse r;
  char err[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  std::string ct = fmt::format("Content-Type: {}", contentType);
  if (!contentType.empty()) headers = curl_slist_append(headers, ct.c_str());
  // An empty "Expect:" header stops libcurl from sending Expect: 100-continue on a POST and
  // waiting for the interim reply.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // NOSIGNAL keeps libcurl from using signals for timeouts, which matters when several threads
  // fetch at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kelpford-autocert");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  // Progress callbacks run only with NOPROGRESS off, so this turns on the stop check.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy, so `body` must stay alive until curl_easy_perform returns, as it
    // does here.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status is read before the handle is freed; a failed transfer discards it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // Uses libcurl's detailed message when the error buffer was filled, else the generic text for
    // the code.
    return Fail(fmt::format("{} {:?}: {}", method, url, err[0] ? err : curl_easy_strerror(rc)));
  }
  r.status = int(status);
  return r;
}

}  // namespace tw::autocert
