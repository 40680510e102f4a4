// The application's router: the base middlewares on the root group and the
// API route groups under "/api".
#pragma once

#include <memory>

#include "tw/apis/request_event.h"

namespace tw::apis {

Result<std::unique_ptr<Router>> NewRouter(core::App& app);

// The superuser routes under "/api/collections".
void BindCollectionsApi(core::App& app, RouterGroup& api);
// GET /api/health.
void BindHealthApi(core::App& app, RouterGroup& api);

}  // namespace tw::apis
