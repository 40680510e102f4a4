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

// The _collections table as the system migrations create it.
inline void CreateCollectionsTable(core::App& app) {
  auto r = app.NonconcurrentDB()
               .NewQuery(
                   "CREATE TABLE IF NOT EXISTS {{_collections}} ("
                   "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
                   "[[system]] BOOLEAN DEFAULT FALSE NOT NULL, "
                   "[[type]] TEXT DEFAULT 'base' NOT NULL, "
                   "[[name]] TEXT UNIQUE NOT NULL, "
                   "[[fields]] JSON DEFAULT '[]' NOT NULL, "
                   "[[indexes]] JSON DEFAULT '[]' NOT NULL, "
                   "[[listRule]] TEXT DEFAULT NULL, "
                   "[[viewRule]] TEXT DEFAULT NULL, "
                   "[[createRule]] TEXT DEFAULT NULL, "
                   "[[updateRule]] TEXT DEFAULT NULL, "
                   "[[deleteRule]] TEXT DEFAULT NULL, "
                   "[[options]] JSON DEFAULT '{}' NOT NULL, "
                   "[[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL, "
                   "[[updated]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL"
                   "); "
                   "CREATE INDEX IF NOT EXISTS idx__collections_type ON {{_collections}} ([[type]]);")
               .Execute();
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace tw::testing
