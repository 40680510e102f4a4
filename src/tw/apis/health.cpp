// GET /api/health: always 200; superusers also learn whether a backup may
// start, their resolved IP and a proxy header the request seems to carry.
#include <boost/json/object.hpp>

#include "tw/apis/base.h"
#include "tw/core/settings.h"

namespace tw::apis {

namespace {

std::string PossibleProxyHeader(const RequestEvent& e) {
  std::vector<std::string> names = e.app->Settings().Snapshot().trustedProxy.headers;
  for (const char* n : {"CF-Connecting-IP", "Fly-Client-IP", "X-Forwarded-For"}) names.emplace_back(n);
  for (const auto& n : names) {
    if (!e.request->header.Get(n).empty()) return n;
  }
  return {};
}

}  // namespace

void BindHealthApi(core::App&, RouterGroup& api) {
  api.Group("/health").GET("", [](RequestEvent& e) -> Result<> {
    boost::json::object data;
    if (e.HasSuperuserAuth()) {
      data["canBackup"] = !e.app->Store().Has("@activeBackup");
      data["realIP"] = e.RealIP();
      data["possibleProxyHeader"] = PossibleProxyHeader(e);
    }
    boost::json::object body;
    body["message"] = "API is healthy.";
    body["code"] = 200;
    body["data"] = std::move(data);
    return e.JSON(200, body);
  });
}

}  // namespace tw::apis
