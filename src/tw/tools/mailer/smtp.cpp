#include "tw/tools/mailer/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tw/tools/mailer/mime.h"

namespace tw::mailer {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // call_once keeps the global init to a single run, even when several threads deliver at the same
  // time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Source {
  std::string data;
  size_t pos = 0;
};

// libcurl's read callback copies up to size*n bytes from pos. Returning 0 once the text is used up
// ends the upload.
size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<Source*>(user);
  size_t len = std::min(size * n, src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, len);
  src->pos += len;
  return len;
}

std::string UrlEscape(CURL* curl, std::string_view s) {
  // curl_easy_escape may return null, which becomes an empty string; the result must be released
  // with curl_free.
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The handle and recipient list are kept together so every early return in Deliver frees both.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* rcpt = nullptr;
  ~Easy() {
    curl_slist_free_all(rcpt);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

// Only these exact spellings match; any other name or address counts as remote.
bool IsLocalSmtpHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Result<> SmtpClient::Deliver(const Message& message) {
  GlobalInit();
  Easy easy;
  if (!easy.h) return Fail("smtp: failed to create a client handle");
  CURL* c = easy.h;
  const auto& cfg = config_;

  // CR and LF are stripped from every value that goes into the URL or the envelope, so none of
  // them can add protocol lines.
  std::string host = StripCRLF(cfg.host);
  std::string url = cfg.tls ? "smtps://" : "smtp://";
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  url += ":" + std::to_string(cfg.port);
  // libcurl takes the URL path as the name announced in EHLO/HELO.
  if (std::string local = StripCRLF(cfg.localName); !local.empty()) url += "/" + UrlEscape(c, local);

  const bool credentials = !cfg.username.empty() || !cfg.password.empty();
  const bool local = IsLocalSmtpHost(host);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.timeout.count()));
  // The wait for the answer to the end of DATA runs under this limit alone.
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   std::max(1L, static_cast<long>((cfg.timeout.count() + 999) / 1000)));
  if (!cfg.tls) {
    // Credentials never travel in clear to another machine: there TLS is
    // required, so a server without STARTTLS ends the send.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(credentials && !local ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  }
  // The system's CA store, or the bundle OpenSSL's own variable names.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  if (credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, cfg.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.password.c_str());
    // Any authMethod other than exactly "LOGIN", including "login", selects PLAIN.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, cfg.authMethod == "LOGIN" ? "AUTH=LOGIN" : "AUTH=PLAIN");
  }

  // Only the bare address goes into the envelope, never the display name.
  std::string from = "<" + StripCRLF(message.from.address) + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  // Bcc addresses become envelope recipients exactly like To and Cc.
  for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
    for (const auto& a : *list) {
      std::string r = "<" + StripCRLF(a.address) + ">";
      easy.rcpt = curl_slist_append(easy.rcpt, r.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, easy.rcpt);

  // src must stay alive until curl_easy_perform returns, because the read callback points at it.
  Source src{ComposeMime(message, std::chrono::system_clock::now())};
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &src);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(src.data.size()));

  // libcurl fills this buffer with a detailed message on failure. When it stays empty, the generic
  // curl_easy_strerror text is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return Ok();
  // This fixed message is used only when STARTTLS was required because credentials go to a remote
  // host.
  if (rc == CURLE_USE_SSL_FAILED && credentials && !local && !cfg.tls) return Fail("unencrypted connection");
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return Fail(fmt::format("smtp {}: {}", url.substr(0, url.find('/', url.find("//") + 2)), detail));
}

}  // namespace tw::mailer
