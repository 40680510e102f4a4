// The limit for the records list of bench/api_bench.sh: the page and count
// statements that kelpford runs for the benchmark's list request, stepped
// through the SQLite C API with nothing around them, on THREADS threads each
// with its own read-only connection and statements prepared once. Every
// column of every row is read as kelpford reads it. Prints list operations
// (one page plus one count) per second.
//
//   list_limit DATA_DB [SECONDS] [THREADS]      (defaults: 10, 2)
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed by `kelpford serve --dev` (which shows the bound values inline)
// for GET /api/collections/posts/records?filter=status='published' &&
// views>100&sort=-created, page 1 of 30: the count and the page query of the
// search provider, which runs them side by side on two read connections.
// The values are bound here as kelpford binds them: a text and a double.
constexpr const char* kPageSQL =
    "SELECT `posts`.* FROM \"posts\" WHERE (`posts`.`status` = ?1 AND `posts`.`views` > ?2) "
    "ORDER BY `posts`.`created` DESC LIMIT 30";
constexpr const char* kCountSQL =
    "SELECT COUNT(*) FROM \"posts\" WHERE (`posts`.`status` = ?1 AND `posts`.`views` > ?2)";

// The read connection's pragmas (kelpford's data db; WAL is already the
// file's journal mode).
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 10000; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32000;";

[[noreturn]] void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "list_limit: %s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
  std::exit(1);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) Die(db, sql);
  sqlite3_bind_text(st, 1, "published", -1, SQLITE_STATIC);
  sqlite3_bind_double(st, 2, 100.0);
  return st;
}

// Steps `st` to the end, touching every column of every row; the row count.
long Drain(sqlite3* db, sqlite3_stmt* st) {
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: (void)sqlite3_column_int64(st, i); break;
        case SQLITE_FLOAT: (void)sqlite3_column_double(st, i); break;
        case SQLITE_NULL: break;
        default: (void)sqlite3_column_text(st, i); (void)sqlite3_column_bytes(st, i); break;
      }
    }
  }
  if (rc != SQLITE_DONE) Die(db, "step");
  sqlite3_reset(st);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_limit DATA_DB [SECONDS] [THREADS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;

  // As kelpford does: no global allocation statistics (a mutex on every
  // allocation of every connection).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  std::atomic<bool> stop{false};
  std::atomic<long> ops{0}, pageRows{0};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        Die(db, "open");
      }
      if (sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, "pragmas");
      sqlite3_stmt* page = Prepare(db, kPageSQL);
      sqlite3_stmt* count = Prepare(db, kCountSQL);
      long n = 0, rows = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        rows = Drain(db, page);
        Drain(db, count);
        ++n;
      }
      ops += n;
      pageRows = rows;
      sqlite3_finalize(page);
      sqlite3_finalize(count);
      sqlite3_close(db);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("list_limit: %.1f list operations/s (%d threads, %.1f s, %ld rows a page)\n",
              double(ops.load()) / elapsed, threads, elapsed, pageRows.load());
  return 0;
}
