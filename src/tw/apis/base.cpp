/*
 * Builds the application router. Each request event is given the app's address, the root
 * middlewares are bound (activity log, panic recovery, rate limit, token loading, superuser IP
 * check, security headers, body limit), and each API area adds its routes under "/api". Only a
 * pointer to the app is captured, so the app must outlive the router.
 */
#include "tw/apis/base.h"

#include "tw/apis/body_limit.h"
#include "tw/apis/files.h"
#include "tw/apis/middlewares.h"
#include "tw/apis/middlewares_auth.h"
#include "tw/apis/realtime.h"
#include "tw/apis/record_auth.h"
#include "tw/apis/record_crud.h"

namespace tw::apis {

Result<std::unique_ptr<Router>> NewRouter(core::App& app) {
  core::App* appPtr = &app;
  auto r = std::make_unique<Router>([appPtr](RequestEvent& e) { e.app = appPtr; });
  r->Bind(ActivityLogger());
  r->Bind(PanicRecover());
  r->Bind(RateLimit());
  r->Bind(LoadAuthToken());
  r->Bind(SuperuserIPsWhitelist());
  r->Bind(SecurityHeaders());
  r->Bind(BodyLimit(kDefaultMaxBodySize));
  auto& api = r->Group("/api");
  BindCollectionsApi(app, api);
  BindRecordCrudApi(app, api);
  BindFilesApi(app, api);
  BindRecordAuthApi(app, api);
  BindRealtimeApi(app, api);
  BindHealthApi(app, api);
  BindSettingsApi(app, api);
  BindOAuth2ProvidersApi(app, api);
  BindLogsApi(app, api);
  BindCronApi(app, api);
  BindSqlApi(app, api);
  BindBatchApi(app, api);
  BindBackupsApi(app, api);
  return r;
}

}  // namespace tw::apis
