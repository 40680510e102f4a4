/*
 * Serves the built frontend from the public folder, and shows a placeholder page while that folder
 * has no index.html. At serve time, BindFrontendRoute adds a catch-all GET route, unless one is
 * already registered. The route's handler tries the static files first. It falls back to the
 * placeholder only when the files failed, nothing was written and no index.html exists.
 */
#include "kelpford/device/frontend.h"

#include <filesystem>

#include "tw/core/events.h"
#include "tw/tools/router/static.h"

namespace kelpford::device {

namespace {

// The page is self-contained, with inline styles and no external files, and follows the browser's
// light or dark preference.
constexpr std::string_view kPlaceholder = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>No app here yet</title>
<style>
  :root { color-scheme: light dark; --bg: #f6f6f4; --fg: #1d1d1b; --muted: #6a6a65; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #161615; --fg: #ececea; --muted: #a2a29d; }
  }
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; align-items: center; justify-content: center;
    background: var(--bg); color: var(--fg);
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    font-size: 16px; line-height: 1.5;
  }
  main { max-width: 32rem; padding: 0 16px; text-align: center; }
  h1 { font-size: 1.5rem; line-height: 1.3; margin: 0 0 .5rem; }
  p { margin: 0; color: var(--muted); }
</style>
</head>
<body>
<main data-state="no-app">
<h1>The backend is online, but there's no app here yet</h1>
<p>Once the app is built into the <code>dist</code> folder next to the backend, it appears at this address.</p>
</main>
</body>
</html>
)html";

}  // namespace

bool HasFrontend(const std::string& publicDir) {
  std::error_code ec;
  // The error_code overload does not throw: a folder that can't be read counts as having no
  // frontend.
  return std::filesystem::exists(std::filesystem::path(publicDir) / "index.html", ec);
}

std::string_view PlaceholderPage() { return kPlaceholder; }

tw::router::Action<tw::apis::RequestEvent> FrontendHandler(std::string publicDir,
                                                           tw::router::Action<tw::apis::RequestEvent> inner) {
  return [publicDir = std::move(publicDir), inner = std::move(inner)](tw::apis::RequestEvent& e) -> tw::Result<> {
    auto r = inner(e);
    // Once a frontend exists, the static handler's own error stands. For example, before a build,
    // GET /app.js fails, writes nothing and gets the placeholder with status 200; after a build,
    // it gets the static error.
    if (r || e.Written() || HasFrontend(publicDir)) return r;
    // no-store keeps browsers from caching the placeholder, so the app shows once it is built.
    e.response->Header().Set("Cache-Control", "no-store");
    return e.HTML(200, kPlaceholder);
  };
}

void BindFrontendRoute(tw::core::App& app, std::string publicDir, bool indexFallback) {
  app.OnServe().Bind({[publicDir = std::move(publicDir), indexFallback](tw::core::ServeEvent& e) -> tw::Result<> {
                        // The pointer form of any_cast yields null when `router` holds another
                        // type, and then no route is added.
                        auto** router = std::any_cast<tw::apis::Router*>(&e.router);
                        if (router && *router && !(*router)->HasRoute("GET", "/{path...}")) {
                          auto files = tw::router::Static<tw::apis::RequestEvent>(tw::router::DirFS(publicDir),
                                                                                  indexFallback);
                          (*router)->GET("/{path...}", FrontendHandler(publicDir, std::move(files)));
                        }
                        // The event is always passed on, whether or not the route was added.
                        return e.Next();
                      },
                      "", 999});
}

}  // namespace kelpford::device
