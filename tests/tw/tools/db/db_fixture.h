// A temporary folder with SQLite files for the db tests, and pools opened
// the way the application opens them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tw/tools/db/builder.h"
#include "tw/tools/db/conn.h"

namespace tw::db::testing {

// Run on every new connection. Passing 0 for the busy timeout makes a connection fail at once on a
// lock instead of waiting, which the lock test relies on. A negative cache_size is a size in KiB
// in SQLite.
inline std::vector<std::string> AppPragmas(int busyTimeoutMs = 10000) {
  return {
      "PRAGMA busy_timeout = " + std::to_string(busyTimeoutMs),
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",
      "PRAGMA temp_store = MEMORY",
      "PRAGMA cache_size = -32000",
  };
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and end with
    // exactly that pattern. Without a folder no test can run, hence the abort.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw_db_test_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A pool on `path`; `opened` (if given) counts the connections it opens.
inline std::shared_ptr<Pool> OpenPool(const std::string& path, int maxOpen = 0,
                                      std::vector<std::string> init = AppPragmas(),
                                      std::shared_ptr<std::atomic<int>> opened = nullptr) {
  auto pool = std::make_shared<Pool>(path, [path, init, opened]() {
    if (opened) ++*opened;
    return Conn::Open(path, Conn::DefaultFlags(), init);
  });
  pool->SetMaxOpenConns(maxOpen);
  // With no limit on open connections, idle ones are still capped at 4.
  if (maxOpen == 0) pool->SetMaxIdleConns(4);
  return pool;
}

// Members are destroyed in reverse order, so db and pool release the database before dir deletes
// its folder.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("data.db");
    pool = OpenPool(path);
    db = Builder(pool);
  }
  TempDir dir;
  std::string path;
  std::shared_ptr<Pool> pool;
  Builder db;
};

}  // namespace tw::db::testing
