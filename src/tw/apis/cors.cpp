/*
 * Builds the CORS middleware from a CorsConfig. Defaults are filled in and the header values are
 * joined once, then shared by every call of the returned handler. For each request, the handler
 * finds an allowed origin through AllowOriginFunc alone, or else through the AllowOrigins list
 * ("*", exact or label by label), and only then through glob patterns. A preflight OPTIONS request
 * is always ended with 204, whether or not its origin is allowed, while other requests continue
 * down the chain. MatchOriginLabels and MatchGlob are the two matchers it uses.
 */
#include "tw/apis/cors.h"

#include <memory>

namespace tw::apis {

namespace {

// Keeps empty pieces: "a..b" gives "a", "", "b", and "" gives one empty piece. For the last piece,
// substr with npos takes the rest.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// Joins with commas and no spaces; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// "scheme://a.*.b" style: every "*" stands alone between dots, no "?".
bool WholeLabelWildcards(std::string_view origin) {
  auto s = origin.find("://");
  if (s == std::string_view::npos || origin.find('?') != std::string_view::npos) return false;
  for (auto label : Split(origin.substr(s + 3), '.')) {
    if (label != "*" && label.find('*') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool MatchOriginLabels(std::string_view origin, std::string_view pattern) {
  auto os = origin.find("://");
  auto ps = pattern.find("://");
  if (os == std::string_view::npos || ps == std::string_view::npos) return false;
  if (origin.substr(0, os) != pattern.substr(0, ps)) return false;
  std::string_view host = origin.substr(os + 3);
  if (host.size() > 253) return false;
  auto hl = Split(host, '.');
  auto pl = Split(pattern.substr(ps + 3), '.');
  if (hl.size() != pl.size()) return false;
  for (size_t i = 0; i < hl.size(); ++i) {
    if (pl[i] != "*" && pl[i] != hl[i]) return false;
  }
  return true;
}

bool MatchGlob(std::string_view text, std::string_view pattern) {
  // Iterative matching with one backtrack point: linear in practice.
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  // Example: for "ab" against "*b", the star first takes nothing and "b" fails on "a". The star
  // then takes "a", and "b" matches.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Handler CORS(CorsConfig config) {
  auto cfg = std::make_shared<CorsConfig>(std::move(config));
  // Emptied lists fall back to the defaults.
  if (cfg->AllowOrigins.empty()) cfg->AllowOrigins = {"*"};
  if (cfg->AllowMethods.empty()) cfg->AllowMethods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  auto patterns = std::make_shared<std::vector<std::string>>();
  for (const auto& o : cfg->AllowOrigins) {
    // Entries whose every "*" is a whole host label are matched label by
    // label only, so that "https://*.x.test" never takes "https://a.b.x.test".
    if (o != "*" && !WholeLabelWildcards(o)) patterns->push_back(o);
  }
  auto methods = std::make_shared<std::string>(Join(cfg->AllowMethods));
  auto headers = std::make_shared<std::string>(Join(cfg->AllowHeaders));
  auto expose = std::make_shared<std::string>(Join(cfg->ExposeHeaders));

  return {[cfg, patterns, methods, headers, expose](RequestEvent& e) -> Result<> {
            auto& h = e.response->Header();
            const auto& req = e.request->header;
            std::string origin(req.Get("Origin"));
            bool preflight = e.request->method == "OPTIONS";
            // Vary: Origin is added to every response, whether CORS applies or not.
            h.Add("Vary", "Origin");
            if (origin.empty()) {
              // Without an Origin header, no CORS headers are set; a preflight still ends with
              // 204.
              if (preflight) return e.NoContent(204);
              return e.Next();
            }

            std::string allowed;
            // When AllowOriginFunc is set, it replaces both the list and the patterns.
            if (cfg->AllowOriginFunc) {
              if (cfg->AllowOriginFunc(origin)) allowed = origin;
            } else {
              for (const auto& o : cfg->AllowOrigins) {
                if (o == "*") {
                  // A "*" entry ends the scan. The origin itself is echoed only when credentials
                  // and the unsafe flag are both on.
                  allowed = cfg->AllowCredentials && cfg->UnsafeWildcardOriginWithAllowCredentials ? origin : "*";
                  break;
                }
                if (o == origin || MatchOriginLabels(origin, o)) {
                  allowed = origin;
                  break;
                }
              }
              // Glob patterns are tried only when the list found nothing, and only for short
              // origins that contain "://".
              if (allowed.empty() && origin.size() < 262 && origin.find("://") != std::string::npos) {
                for (const auto& p : *patterns) {
                  if (MatchGlob(origin, p)) {
                    allowed = origin;
                    break;
                  }
                }
              }
            }

            // Origins that are not allowed get no CORS headers; a preflight is still ended with
            // 204.
            if (allowed.empty()) {
              if (preflight) return e.NoContent(204);
              return e.Next();
            }
            h.Set("Access-Control-Allow-Origin", allowed);
            if (cfg->AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
            if (!preflight) {
              if (!expose->empty()) h.Set("Access-Control-Expose-Headers", *expose);
              return e.Next();
            }
            h.Add("Vary", "Access-Control-Request-Method");
            h.Add("Vary", "Access-Control-Request-Headers");
            h.Set("Access-Control-Allow-Methods", *methods);
            if (!headers->empty()) {
              h.Set("Access-Control-Allow-Headers", *headers);
            } else if (auto asked = req.Get("Access-Control-Request-Headers"); !asked.empty()) {
              h.Set("Access-Control-Allow-Headers", asked);
            }
            // A negative MaxAge sends "0"; zero sends nothing.
            if (cfg->MaxAge != 0) h.Set("Access-Control-Max-Age", std::to_string(cfg->MaxAge > 0 ? cfg->MaxAge : 0));
            return e.NoContent(204);
          },
          kCorsId, kCorsPriority};
}

}  // namespace tw::apis
