// Ways to compute the records list of bench/api_bench.sh (page 1 of 30 of
// status='published' && views>100 sorted by -created, with its total)
// compared on one connection: CPU time per list, best of ROUNDS rounds of
// 100, every column of every row read. Shows which form costs SQLite the
// least work; the search provider runs the cheapest one.
//
//   list_statements DATA_DB [ROUNDS]
//
// DATA_DB is the data.db of a folder seeded by bench/api_seed.py (run
// bench/api_bench.sh, or `serve` plus api_seed.py by hand).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Form {
  const char* name;
  std::vector<std::string> statements;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_statements DATA_DB [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "list_statements: open %s: %s\n", argv[1], db ? sqlite3_errmsg(db) : "out of memory");
    return 1;
  }
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32000;", nullptr, nullptr, nullptr);

  const std::string where = " FROM posts WHERE (status = ?1 AND views > ?2)";
  const std::string page = "SELECT *" + where + " ORDER BY created DESC LIMIT 30";
  const std::vector<Form> forms = {
      {"page + COUNT(*)", {page, "SELECT COUNT(*)" + where}},
      {"page + COUNT(DISTINCT rowid)", {page, "SELECT COUNT(DISTINCT _rowid_)" + where}},
      {"one statement (CTE of rowids)",
       {"WITH m AS MATERIALIZED (SELECT _rowid_" + where +
        ") SELECT posts.*, (SELECT COUNT(*) FROM m) FROM posts WHERE _rowid_ IN m ORDER BY created DESC LIMIT 30"}},
      {"page (rowids sorted first) + COUNT(*)",
       {"SELECT * FROM posts WHERE _rowid_ IN (SELECT _rowid_" + where +
            " ORDER BY created DESC LIMIT 30) ORDER BY created DESC",
        "SELECT COUNT(*)" + where}},
      {"one scan of (rowid, key), then 30 rows",
       {"WITH m AS MATERIALIZED (SELECT _rowid_ AS r, created AS k" + where +
        ") SELECT posts.*, (SELECT COUNT(*) FROM m) FROM (SELECT r, k FROM m ORDER BY k DESC LIMIT 30) AS p"
        " JOIN posts ON posts._rowid_ = p.r ORDER BY p.k DESC"}},
      {"page alone", {page}},
      {"COUNT(*) alone", {"SELECT COUNT(*)" + where}},
  };

  std::vector<double> best(forms.size(), 1e300);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < forms.size(); ++i) {
      std::vector<sqlite3_stmt*> stmts;
      for (const auto& sql : forms[i].statements) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
          std::fprintf(stderr, "list_statements: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
          return 1;
        }
        sqlite3_bind_text(st, 1, "published", -1, SQLITE_STATIC);
        sqlite3_bind_double(st, 2, 100.0);
        stmts.push_back(st);
      }
      const double start = CpuMs();
      for (int n = 0; n < 100; ++n) {
        for (sqlite3_stmt* st : stmts) {
          while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0, cols = sqlite3_column_count(st); c < cols; ++c) (void)sqlite3_column_text(st, c);
          }
          sqlite3_reset(st);
        }
      }
      best[i] = std::min(best[i], (CpuMs() - start) / 100);
      for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
    }
  }
  std::printf("SQLite %s, CPU time per list, best of %d rounds of 100:\n", sqlite3_libversion(), rounds);
  for (size_t i = 0; i < forms.size(); ++i) {
    std::printf("  %-40s %.3f ms  (%.2fx page + COUNT(*))\n", forms[i].name, best[i], best[i] / best[0]);
  }
  sqlite3_close(db);
  return 0;
}
