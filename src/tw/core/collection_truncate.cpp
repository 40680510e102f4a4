// Emptying a collection's table record by record through the model
// pipeline, so record hooks, cascades and file clean-up all run.
#include <set>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/record.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

Result<> BaseApp::TruncateCollection(Collection& collection) {
  if (collection.IsView()) {
    return Fail("view collections cannot be truncated since they don't store their own records");
  }

  // Records need a shared collection; a collection not owned by a shared
  // pointer is copied.
  auto owned = std::dynamic_pointer_cast<Collection>(collection.weak_from_this().lock());
  CollectionPtr c = owned ? owned : collection.Clone();

  return RunInTransaction([&](App& tx) -> Result<> {
    const std::string sql = "SELECT * FROM " + db::QuoteSimpleName(c->name) + " LIMIT 500";
    // A record that is still there after its delete succeeded (a hook that
    // skipped it) would otherwise be read again forever.
    std::set<std::string> attempted;
    for (;;) {
      auto rows = tx.DB().NewQuery(sql).All();
      if (!rows) return Fail(rows.error());
      if (rows->empty()) return Ok();
      for (const auto& row : *rows) {
        auto rec = Record::FromRow(c, row);
        if (!rec) return Fail(rec.error());
        if (!attempted.insert((*rec)->id).second) {
          return Fail(fmt::format("failed to truncate {}: record {} was not deleted", types::Quote(c->name),
                                  types::Quote((*rec)->id)));
        }
        if (auto r = tx.Delete(**rec); !r && !r.error().Is(db::ErrNoRows()) && !r.error().HasKind(ErrorKind::NoRows)) {
          return r;
        }
      }
    }
  });
}

}  // namespace tw::core
