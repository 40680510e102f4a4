/*
 * Resolves who is calling and guards routes by it. LoadAuthToken reads the Authorization header
 * through AuthTokenFromHeader and stores the matching record in the event's auth field. The
 * Require* guards only read that field, so they see a record only when LoadAuthToken (priority
 * -1020) has run before them. Each guard either fails with a 400, 401 or 403 ApiError or passes
 * the event to the next handler. RequireAuth and RequireSuperuserAuth share CheckAuth.
 */
#include "tw/apis/middlewares_auth.h"

#include <algorithm>

#include <fmt/format.h>

#include "tw/core/record.h"
#include "tw/core/tokens.h"

namespace tw::apis {

std::string_view AuthTokenFromHeader(std::string_view value) {
  constexpr std::string_view kPrefix = "bearer ";
  // The prefix is stripped only from a longer value. "Bearer abc" (10 chars) gives "abc", while
  // "Bearer " alone (7 chars) and "Token abc" come back unchanged.
  if (value.size() > kPrefix.size()) {
    bool prefixed = true;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
      char c = value[i];
      // Each character is lowercased in ASCII, so "BEARER ", "bearer " and "BeArEr " all match.
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != kPrefix[i]) {
        prefixed = false;
        break;
      }
    }
    if (prefixed) value.remove_prefix(kPrefix.size());
  }
  return value;
}

Handler LoadAuthToken() {
  return {[](RequestEvent& e) -> Result<> {
            // An auth record set by an earlier handler is kept, and the header is not read again.
            if (e.auth) return e.Next();
            std::string_view token = AuthTokenFromHeader(e.request->header.Get("Authorization"));
            // With no header or an empty token, the request goes on as a guest without any lookup.
            if (token.empty()) return e.Next();
            // Only tokens of the auth type are accepted here.
            auto record = e.app->FindAuthRecordByToken(token, {core::kTokenTypeAuth});
            if (record) {
              e.auth = *record;
            } else {
              e.app->Logger().Debug("loadAuthToken failure", {{"error", record.error().message()}});
            }
            return e.Next();
          },
          kLoadAuthTokenId, kLoadAuthTokenPriority};
}

Handler RequireGuestOnly() {
  return {[](RequestEvent& e) -> Result<> {
            if (e.auth) return Fail(router::Event::BadRequestError("The request can be accessed only by guests."));
            return e.Next();
          },
          kRequireGuestOnlyId, 0};
}

namespace {

Result<> CheckAuth(RequestEvent& e, const std::vector<std::string>& names) {
  if (!e.auth) return Fail(router::Event::UnauthorizedError("The request requires valid record authorization token."));
  if (!names.empty()) {
    const auto& c = e.auth->Collection();
    // A record without a collection fails the list check too. An empty list accepts any
    // collection.
    if (!c || std::find(names.begin(), names.end(), c->name) == names.end()) {
      return Fail(router::Event::ForbiddenError("The authorized record is not allowed to perform this action."));
    }
  }
  return Ok();
}

}  // namespace

Handler RequireAuth(std::vector<std::string> names) {
  return {[names = std::move(names)](RequestEvent& e) -> Result<> {
            if (auto r = CheckAuth(e, names); !r) return r;
            return e.Next();
          },
          kRequireAuthId, 0};
}

Handler RequireSuperuserAuth() {
  return {[](RequestEvent& e) -> Result<> {
            if (auto r = CheckAuth(e, {core::kSuperusersCollectionName}); !r) return r;
            return e.Next();
          },
          kRequireSuperuserAuthId, 0};
}

Handler RequireSuperuserOrOwnerAuth(std::string param) {
  return {[param = std::move(param)](RequestEvent& e) -> Result<> {
            if (!e.auth) {
              return Fail(router::Event::UnauthorizedError("The request requires superuser or record authorization token."));
            }
            // Superusers pass before the path value is read, so the route parameter does not
            // matter for them.
            if (e.HasSuperuserAuth()) return e.Next();
            std::string_view id = e.request->PathValue(param);
            // A missing path value gives an empty id, and that is refused rather than compared.
            if (id.empty() || id != e.auth->id) {
              return Fail(router::Event::ForbiddenError("You are not allowed to perform this request."));
            }
            return e.Next();
          },
          kRequireSuperuserOrOwnerAuthId, 0};
}

Handler RequireSameCollectionContextAuth(std::string param) {
  return {[param = std::move(param)](RequestEvent& e) -> Result<> {
            if (!e.auth) {
              return Fail(router::Event::UnauthorizedError("The request requires valid record authorization token."));
            }
            std::string_view value = e.request->PathValue(param);
            auto c = e.app->FindCachedCollectionByNameOrId(value);
            // Collections are compared by id, so the path value may be either the name or the id
            // of the auth record's collection. A failed lookup, or an auth record without a
            // collection, is refused.
            if (!c || !e.auth->Collection() || (*c)->id != e.auth->Collection()->id) {
              return Fail(router::Event::ForbiddenError(fmt::format(
                  "The request requires auth record from {} collection.",
                  e.auth->Collection() ? e.auth->Collection()->name : std::string(value))));
            }
            return e.Next();
          },
          kRequireSameCollectionContextAuthId, 0};
}

}  // namespace tw::apis
