/*
 * Runs a MigrationsList against the database and records progress in the migrations table.
 * ensureTable creates that table once per runner. Up walks the list in order and inserts a row
 * with a microsecond timestamp for each migration it applies. Down asks lastApplied for the newest
 * rows and reverts them in that order, deleting each row. Both wrap their loop in a data
 * transaction nested inside an auxiliary one, so the rows and the migrations' changes commit or
 * roll back together. Run dispatches the textual commands, and the BaseApp entry points build a
 * runner over a list and call Up.
 */
#include "tw/core/migrations_runner.h"

#include <cctype>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/tools/console/console.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

// Microseconds since the epoch: the value stored in the applied column.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PrintGreen(const std::string& text) {
  // Adds a trailing newline only when the text lacks one.
  console::Write(console::Out(), console::Color::Green, text.ends_with('\n') ? text : text + "\n");
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Runs `fn` inside a transaction on the auxiliary database and, within it,
// one on the data database: everything commits or rolls back together.
Result<> InBothTransactions(App& app, const std::function<Result<>(App&)>& fn) {
  return app.AuxRunInTransaction([&](App& auxTx) { return auxTx.RunInTransaction(fn); });
}

}  // namespace

bool AskYesNo(const std::string& question) {
  std::cout << question << " [y/N] " << std::flush;
  std::string answer;
  // End of input or a read error counts as no.
  if (!std::getline(std::cin, answer)) return false;
  // Lower-cases the answer so "Y" and "YES" are accepted.
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

MigrationsRunner::MigrationsRunner(App& app, MigrationsList list)
    : app_(app), list_(std::move(list)), confirm_(AskYesNo) {}

Result<> MigrationsRunner::ensureTable() {
  // Cached per runner; a new runner issues the CREATE IF NOT EXISTS again.
  if (tableEnsured_) return Ok();
  // fmt turns each doubled brace into one, so the SQL gets the table name wrapped in double
  // braces.
  auto r = app_.NonconcurrentDB()
               .NewQuery(fmt::format("CREATE TABLE IF NOT EXISTS {{{{{}}}}} (file VARCHAR(255) PRIMARY KEY NOT NULL, "
                                     "applied INTEGER NOT NULL)",
                                     table_))
               .Execute();
  if (!r) return Fail(r.error());
  tableEnsured_ = true;
  return Ok();
}

bool MigrationsRunner::IsApplied(App& app, const std::string& file) const {
  // Queries through the given app, so inside a transaction it sees rows written earlier in that
  // transaction. Errors and missing rows both give false.
  auto v = app.DB().Select({"(1)"}).From(table_).AndWhere(db::HashExp({{"file", file}})).Limit(1).Scalar();
  return v && v->AsInt() > 0;
}

Result<> MigrationsRunner::saveApplied(App& txApp, const std::string& file) {
  db::ColumnMap cols;
  cols.Set("file", file);
  cols.Set("applied", static_cast<long long>(NowMicros()));
  auto r = txApp.DB().Insert(table_, cols).Execute();
  if (!r) return Fail(Errorf("failed to save applied migration info for {}: {}", file, r.error()));
  return Ok();
}

Result<> MigrationsRunner::saveReverted(App& txApp, const std::string& file) {
  auto r = txApp.DB().Delete(table_, db::HashExp({{"file", file}})).Execute();
  if (!r) return Fail(Errorf("failed to save reverted migration info for {}: {}", file, r.error()));
  return Ok();
}

Result<std::vector<std::string>> MigrationsRunner::Up() {
  if (auto r = ensureTable(); !r) return Fail(r.error());
  std::vector<std::string> applied;
  auto r = InBothTransactions(app_, [&](App& tx) -> Result<> {
    for (const auto& m : list_.Items()) {
      if (IsApplied(tx, m.File)) {
        // An applied migration is skipped unless its reapply condition returns true. Its row is
        // then deleted so saveApplied can insert the file again without clashing with the primary
        // key.
        if (!m.ReapplyCondition) continue;
        auto again = m.ReapplyCondition(tx, *this, m.File);
        if (!again) return Fail(again.error());
        if (!*again) continue;
        (void)tx.DB().Delete(table_, db::HashExp({{"file", m.File}})).Execute();
      }
      // A migration without Up is still recorded as applied.
      if (m.Up) {
        if (auto r = m.Up(tx); !r) return Fail(Errorf("failed to apply migration {}: {}", m.File, r.error()));
      }
      // Any failure leaves the lambda, and both transactions roll back every migration of this
      // call. The partly filled list is discarded because r fails.
      if (auto r = saveApplied(tx, m.File); !r) return r;
      applied.push_back(m.File);
    }
    return Ok();
  });
  if (!r) return Fail(r.error());
  return applied;
}

Result<std::vector<std::string>> MigrationsRunner::lastApplied(size_t n) {
  std::vector<db::Value> known;
  // Only identifiers in this list are considered, so rows of other lists or of removed migrations
  // are never picked for reverting.
  for (const auto& m : list_.Items()) known.emplace_back(m.File);
  // Newest first; equal timestamps are broken by identifier descending, the reverse of Up's list
  // order.
  auto rows = app_.DB()
                  .Select({"file"})
                  .From(table_)
                  .AndWhere(db::NewExp("[[applied]] IS NOT NULL"))
                  .AndWhere(db::In("file", known))
                  // Pads to 16 digits, so values stored in seconds compare
                  // with microsecond values by their leading digits.
                  .OrderBy({"substr(applied||'0000000000000000', 0, 17) DESC", "file DESC"})
                  .Limit(static_cast<int64_t>(n))
                  .Column();
  if (!rows) return Fail(rows.error());
  std::vector<std::string> files;
  for (const auto& v : *rows) files.push_back(v.AsText());
  return files;
}

Result<std::vector<std::string>> MigrationsRunner::Down(size_t n) {
  if (auto r = ensureTable(); !r) return Fail(r.error());
  auto files = lastApplied(n);
  if (!files) return Fail(files.error());
  std::vector<std::string> reverted;
  auto r = InBothTransactions(app_, [&](App& tx) -> Result<> {
    for (const auto& file : *files) {
      const Migration* m = nullptr;
      for (const auto& item : list_.Items()) {
        if (item.File == file) {
          m = &item;
          break;
        }
      }
      // An identifier not in the list is skipped and not counted.
      if (!m) continue;
      // Stops once n migrations have been reverted.
      if (reverted.size() >= n) break;
      // A migration without Down still has its row removed.
      if (m->Down) {
        if (auto r = m->Down(tx); !r) return Fail(Errorf("failed to revert migration {}: {}", file, r.error()));
      }
      if (auto r = saveReverted(tx, file); !r) return r;
      reverted.push_back(file);
    }
    return Ok();
  });
  if (!r) return Fail(r.error());
  return reverted;
}

Result<> MigrationsRunner::RemoveMissingAppliedMigrations() {
  if (auto r = ensureTable(); !r) return r;
  std::vector<db::Value> known;
  for (const auto& m : list_.Items()) known.emplace_back(m.File);
  auto r = app_.DB().Delete(table_, db::NotIn("file", known)).Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<> MigrationsRunner::Run(const std::vector<std::string>& args) {
  if (auto r = ensureTable(); !r) return r;
  // With no arguments the command is "up".
  std::string cmd = args.empty() ? "up" : args[0];

  if (cmd == "up") {
    auto applied = Up();
    if (!applied) return Fail(applied.error());
    if (applied->empty()) {
      PrintGreen("No new migrations to apply.");
    } else {
      for (const auto& f : *applied) PrintGreen("Applied " + f);
    }
    return Ok();
  }

  if (cmd == "down") {
    long long count = 1;
    if (args.size() > 1) {
      try {
        size_t used = 0;
        // Requires the whole argument to parse: "3x" is rejected, "-1" is accepted, and
        // out-of-range values throw and are reported as invalid.
        count = std::stoll(args[1], &used);
        if (used != args[1].size()) throw std::invalid_argument(args[1]);
      } catch (const std::exception&) {
        return Fail(fmt::format("invalid migrations count {}", types::Quote(args[1])));
      }
    }
    // A negative count means every listed migration; with 12 in the list, "down -1" asks for up to
    // 12.
    size_t n = count < 0 ? list_.size() : static_cast<size_t>(count);
    auto names = lastApplied(n);
    if (!names) return Fail(names.error());
    auto question = fmt::format("\n{}\nDo you really want to revert the last {} applied migration(s)?",
                                Join(*names, "\n"), names->size());
    // An empty confirm function counts as a refusal. Cancelling returns success.
    if (!confirm_ || !confirm_(question)) {
      console::Write(console::Out(), console::Color::None, "The command has been cancelled\n");
      return Ok();
    }
    // Down queries the newest rows again itself rather than reusing names.
    auto reverted = Down(n);
    if (!reverted) return Fail(reverted.error());
    if (reverted->empty()) {
      PrintGreen("No migrations to revert.");
    } else {
      for (const auto& f : *reverted) PrintGreen("Reverted " + f);
    }
    return Ok();
  }

  if (cmd == "history-sync") {
    if (auto r = RemoveMissingAppliedMigrations(); !r) return r;
    PrintGreen(fmt::format("The {} table was synced with the available migrations.", table_));
    return Ok();
  }

  // Any other first argument is an error naming the quoted command.
  return Fail(fmt::format("unsupported command: {}", types::Quote(cmd)));
}

}  // namespace tw::core

namespace tw::core {

// Runs only the system list, in its own pair of transactions.
Result<> BaseApp::RunSystemMigrations() {
  MigrationsRunner runner(*this, SystemMigrations());
  auto r = runner.Up();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<> BaseApp::RunAppMigrations() {
  MigrationsRunner runner(*this, AppMigrations());
  auto r = runner.Up();
  if (!r) return Fail(r.error());
  return Ok();
}

// Merges both lists into one sorted list, so system and app migrations interleave by identifier
// and run in a single transaction pair. Copy drops reapply conditions, so applied migrations are
// never reapplied here.
Result<> BaseApp::RunAllMigrations() {
  MigrationsList all;
  all.Copy(SystemMigrations());
  all.Copy(AppMigrations());
  MigrationsRunner runner(*this, std::move(all));
  auto r = runner.Up();
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace tw::core
