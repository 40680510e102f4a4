#include "tw/apis/middlewares.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace tw::apis {

Handler PanicRecover() {
  return {[](RequestEvent& e) -> Result<> {
            // Only std::exception: anything else (a coroutine unwinding)
            // must pass through untouched.
            try {
              return e.Next();
            } catch (const std::exception& ex) {
              // The exception's message becomes the error text, behind a fixed prefix.
              return Fail(router::NewInternalServerError({}, fmt::format("[PANIC RECOVER] {}", ex.what())).ToError());
            }
          },
          kPanicRecoverId, kPanicRecoverPriority};
}

Handler SecurityHeaders() {
  return {[](RequestEvent& e) {
            auto& h = e.response->Header();
            // Set before e.Next(), so later handlers can change or remove them, as Download does
            // with X-Frame-Options.
            h.Set("X-XSS-Protection", "1; mode=block");
            h.Set("X-Content-Type-Options", "nosniff");
            h.Set("X-Frame-Options", "SAMEORIGIN");
            h.Set("Cross-Origin-Opener-Policy", "same-origin");
            return e.Next();
          },
          kSecurityHeadersId, kSecurityHeadersPriority};
}

Handler WWWRedirect(std::vector<std::string> hosts) {
  return {[hosts = std::move(hosts)](RequestEvent& e) -> Result<> {
            std::string_view host = e.request->Host();
            if (host.starts_with("www.") && std::find(hosts.begin(), hosts.end(), host) != hosts.end()) {
              std::string url = fmt::format("{}://{}{}", e.IsTLS() ? "https" : "http", host.substr(4),
                                            e.request->target);
              // 307 keeps the method and body, so a redirected POST stays a POST.
              return e.Redirect(307, url);
            }
            return e.Next();
          },
          kWWWRedirectId, kWWWRedirectPriority};
}

}  // namespace tw::apis
