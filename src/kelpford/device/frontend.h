// The app's web frontend, served from the public folder (the app's built
// `dist`) at every path the API does not take; while the folder has no
// index.html, a placeholder page says that the backend runs but no app is
// there yet.
#pragma once

#include <string>
#include <string_view>

#include "tw/apis/request_event.h"
#include "tw/core/app.h"

namespace kelpford::device {

// Whether <publicDir>/index.html exists.
bool HasFrontend(const std::string& publicDir);

// The placeholder page (HTML5, light and dark scheme).
std::string_view PlaceholderPage();

// Runs `inner` (the static files of publicDir); when it fails and the
// folder has no index.html, answers 200 with the placeholder page and
// "Cache-Control: no-store" instead.
tw::router::Action<tw::apis::RequestEvent> FrontendHandler(std::string publicDir,
                                                           tw::router::Action<tw::apis::RequestEvent> inner);

// Binds, on OnServe at priority 999, the route "GET /{path...}" serving
// publicDir through FrontendHandler, unless the router has a route for that
// path already (one a hook registered earlier wins).
void BindFrontendRoute(tw::core::App& app, std::string publicDir, bool indexFallback);

}  // namespace kelpford::device
