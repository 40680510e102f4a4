// A bootstrapped app in a fresh temporary data folder, and a small model
// over a "demo" table for exercising the model pipeline.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tw/core/app.h"

namespace tw::testing {

inline std::filesystem::path TempDir(const std::string& prefix = "kf-test-") {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

struct TestApp {
  std::filesystem::path dir = TempDir();
  std::unique_ptr<core::App> app;

  explicit TestApp(core::BaseAppConfig cfg = {}) {
    cfg.DataDir = (dir / "data").string();
    app = std::make_unique<core::App>(cfg);
    auto r = app->Bootstrap();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  ~TestApp() {
    if (app) (void)app->ClearBootstrap();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  core::App& operator*() { return *app; }
  core::App* operator->() { return app.get(); }
};

class DemoModel : public core::BaseModel {
 public:
  std::string title;
  std::string TableName() const override { return "demo"; }
  Result<db::ColumnMap> DBExport(core::App&) override {
    db::ColumnMap m;
    m.Set("id", id);
    m.Set("title", title);
    return m;
  }
};

inline void CreateDemoTable(core::App& app) {
  auto r = app.NonconcurrentDB()
               .NewQuery("CREATE TABLE demo (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL DEFAULT '')")
               .Execute();
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace tw::testing
