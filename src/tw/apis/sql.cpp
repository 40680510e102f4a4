// POST /api/sql (superusers only): runs one SQL text. Writes run inside a
// transaction on the write connection (an error rolls everything back);
// reads run on the read pool and answer at most 1000 rows as text.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <boost/json/array.hpp>

#include "tw/apis/answer.h"
#include "tw/apis/base.h"
#include "tw/apis/middlewares_auth.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::apis {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxQueryLength = 5000;
constexpr size_t kMaxRows = 1000;
constexpr auto kTimeLimit = std::chrono::seconds(180);

struct SqlResult {
  int64_t affectedRows = 0;
  bj::array columns;
  bj::array rows;
};

bool IsWrite(std::string_view q) {
  std::string head;
  for (char c : q.substr(0, 8)) head += char(std::toupper(static_cast<unsigned char>(c)));
  if (head.starts_with("SELECT")) return false;
  for (std::string_view w : {"INSERT", "CREATE", "UPDATE", "DELETE", "DROP", "DETACH", "ALTER", "REPLACE"}) {
    if (head.starts_with(w)) return true;
  }
  return false;
}

// Runs `sql` on `exec` with the SQLite API directly: the text is the
// caller's own, so no marker of the query builder is resolved in it.
Result<> RunWrite(db::Executor& exec, const std::string& sql, const Context& ctx, SqlResult& out) {
  return exec.WithConn(&ctx, [&](db::Conn& c) -> Result<> {
    const Context* before = c.interrupt();
    c.SetInterrupt(&ctx);
    auto r = c.ExecDirect(sql);
    c.SetInterrupt(before);
    if (!r) return r;
    out.affectedRows = sqlite3_changes64(c.handle());
    return Ok();
  });
}

Result<> RunRead(db::Executor& exec, const std::string& sql, const Context& ctx, SqlResult& out) {
  return exec.WithConn(&ctx, [&](db::Conn& c) -> Result<> {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(c.handle(), sql.c_str(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      return Fail(c.LastError(""));
    }
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } fin{stmt};
    if (!stmt) return Ok();  // only white space or comments
    const Context* before = c.interrupt();
    c.SetInterrupt(&ctx);
    struct Restore {
      db::Conn& c;
      const Context* before;
      ~Restore() { c.SetInterrupt(before); }
    } restore{c, before};

    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      const char* decl = sqlite3_column_decltype(stmt, i);
      bool nullable = false;
      const char* dbName = sqlite3_column_database_name(stmt, i);
      const char* table = sqlite3_column_table_name(stmt, i);
      const char* origin = sqlite3_column_origin_name(stmt, i);
      if (dbName && table && origin) {
        int notNull = 0, primaryKey = 0, autoinc = 0;
        if (sqlite3_table_column_metadata(c.handle(), dbName, table, origin, nullptr, nullptr, &notNull, &primaryKey,
                                          &autoinc) == SQLITE_OK) {
          nullable = !notNull;
        }
      }
      out.columns.push_back(bj::object{{"name", name ? name : ""}, {"type", decl ? decl : ""}, {"nullable", nullable}});
    }
    while (out.rows.size() < kMaxRows) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(c.LastError(""));
      bj::array row;
      for (int i = 0; i < n; ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.push_back(nullptr);
          continue;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.push_back(bj::string(text ? std::string_view(text, size_t(sqlite3_column_bytes(stmt, i))) : ""));
      }
      out.rows.push_back(std::move(row));
    }
    return Ok();
  });
}

Result<> RunSQL(RequestEvent& e) {
  if (!e.HasSuperuserAuth()) return Fail(RequestEvent::ForbiddenError("You are not allowed to perform this request."));
  bj::object body;
  if (auto r = e.BindBody(body); !r) {
    return Fail(SelectApiError(r.error(), router::NewBadRequestError("An error occurred while loading the submitted data.", r.error())));
  }
  std::string query;
  if (auto it = body.find("query"); it != body.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return Fail(RequestEvent::BadRequestError("An error occurred while loading the submitted data."));
    query = std::string(it->value().as_string());
  }
  validation::Errors errs;
  if (auto c = validation::Required(query.empty())) {
    errs.Set("query", *c);
  } else if (auto c = validation::Length(query.size(), 0, kMaxQueryLength)) {
    errs.Set("query", *c);
  }
  if (!errs.empty()) {
    return Fail(RequestEvent::BadRequestError("An error occurred while validating the submitted data.", validation::ToError(errs)));
  }

  const auto start = std::chrono::steady_clock::now();
  SqlResult out;
  std::optional<Result<>> ran;
  std::string_view trimmed = query;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  const std::string sql(trimmed);
  if (sql.empty()) {
    ran.emplace(Fail("empty query"));
  } else {
    // The limit does not follow the client: a dropped connection does not
    // stop a statement half-way.
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kTimeLimit);
    core::App& app = *e.app;
    http::RunBlocking(*e.request, [&] {
      if (IsWrite(sql)) {
        ran.emplace(app.RunInTransaction([&](core::App& tx) -> Result<> {
          return RunWrite(*tx.NonconcurrentDB().writeExecutor(), sql, ctx, out);
        }));
      } else {
        ran.emplace(RunRead(*app.ConcurrentDB().readExecutor(), sql, ctx, out));
      }
    });
    cancel();
  }
  const int64_t execTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!*ran) return Fail(RequestEvent::BadRequestError("Failed to execute query. Raw error:\n" + ran->error().message()));
  return e.JSON(200, bj::object{{"execTime", execTime},
                                {"affectedRows", out.affectedRows},
                                {"columns", std::move(out.columns)},
                                {"rows", std::move(out.rows)}});
}

}  // namespace

void BindSqlApi(core::App&, RouterGroup& api) {
  api.POST("/sql", RunSQL).Bind(RequireSuperuserAuth());
}

}  // namespace tw::apis
