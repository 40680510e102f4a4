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
// The administration routes for superusers: settings, the OAuth2
// providers list, request logs, scheduled jobs and raw SQL.
void BindSettingsApi(core::App& app, RouterGroup& api);
void BindOAuth2ProvidersApi(core::App& app, RouterGroup& api);
void BindLogsApi(core::App& app, RouterGroup& api);
void BindCronApi(core::App& app, RouterGroup& api);
void BindSqlApi(core::App& app, RouterGroup& api);
// POST /api/batch (batch.h).
void BindBatchApi(core::App& app, RouterGroup& api);
// The backups routes under "/api/backups".
void BindBackupsApi(core::App& app, RouterGroup& api);

}  // namespace tw::apis
