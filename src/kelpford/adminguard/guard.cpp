/*
 * Refuses admin requests that arrived through the tunnel. Guard's handler first checks whether the
 * request came through the tunnel and only then calls isAdminRequest; anything else goes on with
 * e.Next(). isAdminRequest tries superuser auth first, then the cleaned path, then the route's
 * collection value, which needs an app to look it up.
 */
#include "kelpford/adminguard/guard.h"

#include <string>

#include "kelpford/tunnel/mark.h"
#include "tw/core/collection.h"
#include "tw/tools/router/pattern.h"

namespace kelpford::adminguard {

namespace {

// The request path as the handlers see it: percent-decoded, cleaned, with a
// leading "/".
std::string CleanRequestPath(const std::string& raw) {
  std::string decoded;
  // When percent-decoding fails, the raw path is used instead, so a malformed escape is still
  // cleaned and checked rather than skipped.
  if (!tw::router::UnescapeSegment(raw, decoded)) decoded = raw;
  if (!decoded.starts_with('/')) decoded.insert(decoded.begin(), '/');
  return tw::router::CleanPath(decoded);
}

}  // namespace

bool isAdminRequest(const tw::apis::RequestEvent& e) {
  if (e.HasSuperuserAuth()) return true;
  if (!e.request) return false;
  std::string path = CleanRequestPath(e.request->path);
  // The slash in "/_/" keeps a path like "/_x" from matching while "/_" itself and "/_/a" do.
  if (path == "/_" || path.starts_with("/_/")) return true;
  std::string_view collection = e.request->PathValue("collection");
  if (collection.empty() || !e.app) return false;
  auto c = e.app->FindCachedCollectionByNameOrId(collection);
  return c && *c && (*c)->name == "_superusers";
}

tw::apis::Handler Guard() {
  return {[](tw::apis::RequestEvent& e) -> tw::Result<> {
            if (e.request && tunnel::viaTunnel(*e.request) && isAdminRequest(e)) {
              return tw::Fail(tw::apis::RequestEvent::ForbiddenError(kMessage));
            }
            return e.Next();
          },
          kId, kPriority};
}

}  // namespace kelpford::adminguard
