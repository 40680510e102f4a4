// GET /api/collections/meta/oauth2-providers: the OAuth2 providers the
// backend knows, for superusers. No provider is registered yet, so the
// list is empty until sign-in with OAuth2 arrives.
#include <boost/json/array.hpp>

#include "tw/apis/base.h"
#include "tw/apis/middlewares_auth.h"

namespace tw::apis {

void BindOAuth2ProvidersApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/collections");
  g.Bind(RequireSuperuserAuth());
  g.GET("/meta/oauth2-providers", [](RequestEvent& e) -> Result<> { return e.JSON(200, boost::json::array{}); });
}

}  // namespace tw::apis
