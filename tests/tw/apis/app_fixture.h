// An app bootstrapped with the system migrations in a fresh temporary data
// folder, a router wired to it as NewRouter does, and a helper running one
// request through a built handler.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tw/apis/request_event.h"
#include "tw/core/app.h"
#include "tw/core/collection.h"
#include "tw/core/record.h"
#include "tw/migrations/register.h"
#include "tw/tools/router/recorder.h"

namespace tw::testing {

struct ApiApp {
  std::filesystem::path dir;
  std::unique_ptr<core::App> app;

  ApiApp() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("kf-apis-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    migrations::Register();
    core::BaseAppConfig cfg;
    cfg.DataDir = (dir / "data").string();
    app = std::make_unique<core::App>(cfg);
    auto r = app->Bootstrap();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  ~ApiApp() {
    if (app) (void)app->ClearBootstrap();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  core::App& operator*() { return *app; }
  core::App* operator->() { return app.get(); }

  // A router whose events carry this app.
  std::unique_ptr<apis::Router> NewRouter() {
    core::App* a = app.get();
    return std::make_unique<apis::Router>([a](apis::RequestEvent& e) { e.app = a; });
  }

  // Changes the live settings through a save (which reloads them).
  void Settings(const std::function<void(core::Settings&)>& change) {
    auto s = app->Settings().Clone();
    change(*s);
    auto r = app->Save(*s);
    ASSERT_TRUE(r) << r.error().message();
  }

  // An unsaved record of `collection` with this id, enough to stand in as
  // a request's auth record.
  core::RecordPtr AuthRecord(const std::string& collection, const std::string& id) {
    auto c = app->FindCachedCollectionByNameOrId(collection);
    EXPECT_TRUE(c) << collection;
    if (!c) return nullptr;
    auto rec = core::Record::New(*c);
    rec->id = id;
    return rec;
  }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr = "127.0.0.1:5555";
  std::string body;  // sent as JSON
};

inline router::testing::Recorder Serve(http::Handler& h, const Call& c) {
  auto req = router::testing::MakeRequest(c.method, c.target);
  req.remoteAddr = c.remoteAddr;
  for (const auto& [k, v] : c.headers) req.header.Add(k, v);
  if (!c.body.empty()) {
    req.SetBody(c.body);
    if (!req.header.Has("Content-Type")) req.header.Set("Content-Type", "application/json");
  }
  router::testing::Recorder rec;
  h(req, rec);
  return rec;
}

}  // namespace tw::testing
