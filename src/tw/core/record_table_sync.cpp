/*
 * Keeps each collection's database objects in step with its definition. On save,
 * OnCollectionSaveExecute finds the stored version of the collection, then runs the rest of the
 * save chain and the view or table changes in one transaction, afterwards resaving dependent views
 * and reloading the collection cache. SyncRecordTableSchema either creates the record table or
 * alters it in a fixed order: drop indexes, rename the table, drop columns, add or rename columns
 * through temporary names, convert columns that switched between single and multiple values, and
 * recreate indexes. OnCollectionDeleteExecute refuses system collections and, when integrity
 * checks are on, collections that are still referenced, then drops the table or view and
 * regenerates the remaining views. During both handlers, e.app points at the transaction.
 */
#include "tw/core/record_table_sync.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/view.h"
#include "tw/tools/dbutils/index.h"
#include "tw/tools/security/random.h"
#include "tw/tools/validation/errors.h"

namespace tw::core {

namespace {

// Compares byte by byte with ASCII case folding, so strings of different lengths are never equal.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Q(std::string_view name) { return db::QuoteSimpleName(name); }

// Runs raw SQL on the given app's NonconcurrentDB and keeps only whether it failed.
Result<> Exec(App& app, const std::string& sql) {
  auto r = app.NonconcurrentDB().NewQuery(sql).Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// A field that does not implement MultiValuer always counts as single-valued.
bool IsMultiple(const Field& f) {
  auto* m = dynamic_cast<const MultiValuer*>(&f);
  return m && m->IsMultiple();
}

// Five random characters (A-Z, a-z, 0-9) for temporary column names.
std::string TempSuffix() { return security::PseudorandomString(5); }

// A failed reload is only logged, so it never changes the result the handlers return.
void ReloadCache(App& app) {
  if (auto r = app.ReloadCachedCollections(); !r) {
    app.Logger().Warn("Failed to reload collections cache", {{"error", r.error().message()}});
  }
}

// The UPDATE that fills `to` from `from` when a field turns from multiple
// values (a JSON array) into a single one: the last element, "" for null or
// an empty array, anything that is not an array as it is.
std::string ToSingleSql(std::string_view table, std::string_view from, std::string_view to) {
  // Examples: '["a","b"]' becomes "b", '[]' and NULL become '', and text that is not valid JSON,
  // such as abc, is copied unchanged. '$[#-1]' is SQLite's JSON path to the last array element.
  auto f = Q(from);
  return fmt::format(
      "UPDATE {0} SET {1} = (CASE"
      " WHEN {2} IS NULL THEN ''"
      " WHEN json_valid({2}) THEN (CASE"
      " WHEN json_type({2}) != 'array' THEN {2}"
      " WHEN json_array_length({2}) = 0 THEN ''"
      " ELSE COALESCE(json_extract({2}, '$[#-1]'), '')"
      " END)"
      " ELSE {2} END)",
      Q(table), Q(to), f);
}

// The opposite: [] for null or "", a JSON array as it is, anything else
// wrapped in a one-element array.
std::string ToMultipleSql(std::string_view table, std::string_view from, std::string_view to) {
  // Examples: NULL or '' becomes '[]', '[1,2]' is kept, and abc becomes '["abc"]'.
  auto f = Q(from);
  return fmt::format(
      "UPDATE {0} SET {1} = (CASE"
      " WHEN COALESCE({2}, '') = '' THEN '[]'"
      " WHEN json_valid({2}) THEN (CASE WHEN json_type({2}) = 'array' THEN {2} ELSE json_array({2}) END)"
      " ELSE json_array({2}) END)",
      Q(table), Q(to), f);
}

// Rewrites the columns of fields that switched between single and multiple
// values. Views may select those columns, so all of them are dropped first
// and recreated from their stored SQL at the end.
Result<> normalizeSingleVsMultipleFieldChanges(App& tx, const Collection& newC, const Collection& oldC) {
  // A view has no table columns of its own to rewrite.
  if (newC.IsView()) return Ok();

  std::vector<FieldPtr> changed;
  for (const auto& f : newC.fields) {
    auto old = oldC.fields.GetById(f->GetId());
    // Only fields that exist in both versions and changed multiplicity are converted. Newly added
    // fields are skipped.
    if (old && IsMultiple(*old) != IsMultiple(*f)) changed.push_back(f);
  }
  if (changed.empty()) return Ok();

  // Names and stored statements are read before anything is dropped, so each view can be recreated
  // unchanged once the columns are rewritten.
  auto views = tx.DB()
                   .Select({"name", "sql"})
                   .From("sqlite_master")
                   .AndWhere(db::NewExp("sql is not null"))
                   .AndWhere(db::HashExp({{"type", "view"}}))
                   .All();
  if (!views) return Fail(views.error());
  for (const auto& v : *views) {
    if (auto r = Exec(tx, "DROP VIEW IF EXISTS " + Q(v.Text("name"))); !r) return r;
  }

  for (const auto& f : changed) {
    const std::string& name = f->GetName();
    // Each conversion has four steps: rename the old column to a temporary name such as
    // "_tagsAb3dE", add a column under the field name with the field's current type, fill it from
    // the temporary column, then drop the temporary column.
    std::string temp = "_" + name + TempSuffix();
    if (auto r = Exec(tx, fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", Q(newC.name), Q(name), Q(temp))); !r) {
      return r;
    }
    if (auto r = Exec(tx, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", Q(newC.name), Q(name), f->ColumnType(tx)));
        !r) {
      return r;
    }
    // The direction of the conversion comes from the field's new state, since IsMultiple(*f) reads
    // the new definition.
    std::string update = IsMultiple(*f) ? ToMultipleSql(newC.name, temp, name) : ToSingleSql(newC.name, temp, name);
    if (auto r = Exec(tx, update); !r) return r;
    if (auto r = Exec(tx, fmt::format("ALTER TABLE {} DROP COLUMN {}", Q(newC.name), Q(temp))); !r) return r;
  }

  // The stored view statements run as they are (no marker rewriting).
  auto exec = tx.NonconcurrentDB().writeExecutor();
  for (const auto& v : *views) {
    std::string sql = v.Text("sql");
    // If a stored view no longer runs against the rewritten columns, its error stops the remaining
    // steps and is returned to the caller.
    auto r = exec->WithConn(nullptr, [&](db::Conn& c) { return c.ExecDirect(sql); });
    if (!r) return r;
  }
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------- indexes

Result<> CreateCollectionIndexes(App& app, const Collection& collection) {
  // Views have no table to index.
  if (collection.IsView()) return Ok();
  // Each failing index is recorded under its position in the list, so an invalid second index
  // gives {"indexes": {"1": ...}}. The collected errors are returned from the transaction function
  // only after every index has been tried.
  return app.RunInTransaction([&](App& tx) -> Result<> {
    validation::Errors errs;
    for (size_t i = 0; i < collection.indexes.size(); ++i) {
      auto parsed = dbutils::ParseIndex(collection.indexes[i]);
      // The collection's name always replaces whatever table the index statement names.
      parsed.tableName = collection.name;
      if (!parsed.IsValid()) {
        errs.Set(std::to_string(i),
                 validation::FieldError{"validation_invalid_index_expression", "Invalid CREATE INDEX expression.", {}});
        continue;
      }
      if (auto r = Exec(tx, parsed.Build()); !r) {
        errs.Set(std::to_string(i),
                 validation::FieldError{"validation_invalid_index_expression",
                                        fmt::format("Failed to create index {} - {}.", parsed.indexName,
                                                    r.error().message()),
                                        {}});
      }
    }
    if (!errs.empty()) return Fail(validation::ToError(validation::Errors{{"indexes", std::move(errs)}}));
    return Ok();
  });
}

// ---------------------------------------------------------------- table sync

Result<> BaseApp::SyncRecordTableSchema(Collection& newC, const Collection* oldC) {
  if (newC.IsView()) return Ok();

  auto r = RunInTransaction([&](App& tx) -> Result<> {
    // With no old collection, or when its table is missing, a fresh table is created with every
    // field as a column, followed by the collection's indexes.
    if (!oldC || !tx.HasTable(oldC->name)) {
      std::string cols;
      for (const auto& f : newC.fields) {
        if (!cols.empty()) cols += ", ";
        cols += Q(f->GetName()) + " " + f->ColumnType(tx);
      }
      if (auto r = Exec(tx, "CREATE TABLE " + Q(newC.name) + " (" + cols + ")"); !r) return r;
      return CreateCollectionIndexes(tx, newC);
    }

    // A name that differs only in letter case counts as the same name, so no RENAME TO is issued
    // for it.
    const bool sameName = EqualFold(oldC->name, newC.name);
    // Indexes are kept only when the name, the serialized fields and the index list are all
    // unchanged. Otherwise every old index is dropped before columns change and recreated
    // afterwards.
    const bool keepIndexes =
        sameName && oldC->fields.String() == newC.fields.String() && oldC->indexes == newC.indexes;

    if (!keepIndexes) {
      for (const auto& idx : oldC->indexes) {
        auto parsed = dbutils::ParseIndex(idx);
        if (parsed.indexName.empty()) return Fail(fmt::format("failed to dop index - missing index name: {}", idx));
        if (auto r = Exec(tx, "DROP INDEX IF EXISTS " + Q(parsed.indexName)); !r) return r;
      }
    }

    if (!sameName) {
      if (auto r = Exec(tx, fmt::format("ALTER TABLE {} RENAME TO {}", Q(oldC->name), Q(newC.name))); !r) return r;
    }

    // Fields are matched by id, not by name, so a renamed field is kept and only fields whose id
    // is gone lose their column.
    for (const auto& old : oldC->fields) {
      if (newC.fields.GetById(old->GetId())) continue;
      if (auto r = Exec(tx, fmt::format("ALTER TABLE {} DROP COLUMN {}", Q(newC.name), Q(old->GetName()))); !r) {
        return Fail(Errorf("failed to drop column {} - {}", old->GetName(), r.error()));
      }
    }

    // New and renamed columns first get a temporary name, so that fields
    // can swap names; then every temporary name becomes the final one.
    std::vector<std::pair<std::string, std::string>> temps;
    for (const auto& f : newC.fields) {
      auto old = oldC->fields.GetById(f->GetId());
      // Example: a field named "title" gets a temporary column such as "titleX9k2Q" before it
      // takes its final name.
      std::string temp = f->GetName() + TempSuffix();
      if (!old) {
        auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", Q(newC.name), Q(temp), f->ColumnType(tx));
        if (auto r = Exec(tx, sql); !r) return Fail(Errorf("failed to add column {} - {}", f->GetName(), r.error()));
      } else if (old->GetName() != f->GetName()) {
        auto sql = fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", Q(newC.name), Q(old->GetName()), Q(temp));
        if (auto r = Exec(tx, sql); !r) return Fail(Errorf("failed to rename column {} - {}", f->GetName(), r.error()));
      } else {
        // Existing fields with an unchanged name keep their column as it is.
        continue;
      }
      temps.emplace_back(std::move(temp), f->GetName());
    }
    // Example swap: the field named "a" becomes "b" and the field named "b" becomes "a". They
    // first go to "bXXXXX" and "aYYYYY", then to "b" and "a", so no rename ever collides with an
    // existing column.
    for (const auto& [temp, name] : temps) {
      auto sql = fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", Q(newC.name), Q(temp), Q(name));
      if (auto r = Exec(tx, sql); !r) return Fail(Errorf("failed to rename column {} - {}", name, r.error()));
    }

    // Runs after all renames, so the columns are found under their final names.
    if (auto r = normalizeSingleVsMultipleFieldChanges(tx, newC, *oldC); !r) return r;

    if (!keepIndexes) return CreateCollectionIndexes(tx, newC);
    return Ok();
  });
  if (!r) return r;

  // Runs after the transaction has returned, and a failure is only logged, so it never fails the
  // sync.
  if (auto o = Exec(*this, "PRAGMA optimize"); !o) {
    Logger().Warn("Failed to run PRAGMA optimize after record table sync", {{"error", o.error().message()}});
  }
  return Ok();
}

// ---------------------------------------------------------------- views

Result<> ResaveViewsWithChangedFields(App& app, const std::vector<std::string>& excludeIds) {
  return app.RunInTransaction([&](App& tx) -> Result<> {
    // Regenerates each view's fields from its query and resaves only the views whose fields differ
    // from the stored ones.
    auto views = tx.FindAllCollections({kCollectionTypeView});
    if (!views) return Fail(views.error());

    // Ids are blanked on a clone so the comparison covers only the rest of each field's serialized
    // form. The stored list itself is not changed.
    auto idlessJSON = [](const FieldsList& list) {
      FieldsList copy = list.Clone();
      for (const auto& f : copy) f->SetId("");
      return copy.String();
    };

    // One view failing does not stop the others. All failures are joined into a single error at
    // the end.
    std::vector<std::optional<Error>> errs;
    for (const auto& view : *views) {
      if (std::find(excludeIds.begin(), excludeIds.end(), view->id) != excludeIds.end()) continue;
      auto fields = tx.CreateViewFields(view->view.viewQuery);
      if (!fields) {
        errs.push_back(Errorf("[{}] {}", view->name, fields.error()));
        continue;
      }
      if (EqualFold(idlessJSON(*fields), idlessJSON(view->fields))) continue;
      if (auto r = tx.Save(*view); !r) errs.push_back(Errorf("[{}] {}", view->name, r.error()));
    }
    if (auto err = JoinErrors(std::move(errs))) return Fail(*err);
    return Ok();
  });
}

// ---------------------------------------------------------------- handlers

Result<> OnCollectionSaveExecute(CollectionEvent& e) {
  // The original app is kept so e.app can be pointed at the transaction for the rest of the chain
  // and restored afterwards.
  App* const original = e.app;
  Collection& c = *e.collection;

  CollectionPtr old;
  if (!c.IsNew()) {
    // The lookup uses the last saved key, so the stored version is still found when the name
    // changes.
    auto found = original->FindCachedCollectionByNameOrId(c.LastSavedPK());
    // The cached object itself may be what is being saved (changed in
    // place); its stored state is then only in the database.
    if (found && found->get() == &c) found = original->FindCollectionByNameOrId(c.LastSavedPK());
    if (!found) return Fail(found.error());
    old = *found;

    // The secret is regenerated only for auth collections whose authRule changed, with an unset
    // rule compared as "".
    if (c.IsAuth() && old->auth.authRule.value_or("") != c.auth.authRule.value_or("")) {
      // A new secret invalidates every auth token issued under the old rule.
      c.auth.authToken.secret = security::RandomString(50);
    }
  }

  auto txResult = original->RunInTransaction([&](App& tx) -> Result<> {
    e.app = &tx;
    // For views, fields are derived from the query first, so a query that fails to produce fields
    // aborts before the old view is dropped. The new view is then saved and its fields replace the
    // collection's.
    if (c.IsView()) {
      auto fields = tx.CreateViewFields(c.view.viewQuery);
      if (!fields) return Fail(fields.error());
      if (old) {
        if (auto r = tx.DeleteView(old->name); !r) return r;
      }
      auto query = normalizeViewQueryId(tx, c.view.viewQuery);
      if (!query) return Fail(Errorf("failed to normalize view query id: {}", query.error()));
      if (auto r = tx.SaveView(c.name, *query); !r) return r;
      c.fields = std::move(*fields);
    }

    // The rest of the save chain runs inside the transaction and before the table sync, so a
    // failure there leaves the table untouched.
    if (auto r = e.Next(); !r) return r;

    // old is null for a new collection, which makes the sync create the table.
    if (!c.IsView()) return tx.SyncRecordTableSchema(c, old.get());
    return Ok();
  });
  e.app = original;

  // Dependent views are resaved only after a successful save, and a failure there is logged rather
  // than returned.
  if (txResult) {
    if (auto r = ResaveViewsWithChangedFields(*original, {c.id}); !r) {
      original->Logger().Warn("Dependent view collection(s) may need to be updated after " + c.name +
                                  " collection change",
                              {{"error", r.error().message()}});
    }
  }
  // The cache is reloaded whether or not the save succeeded.
  ReloadCache(*original);
  return txResult;
}

Result<> OnCollectionDeleteExecute(CollectionEvent& e) {
  App* const original = e.app;
  Collection& c = *e.collection;

  auto result = [&]() -> Result<> {
    if (c.system) return Fail(fmt::format("[{}] system collections cannot be deleted", c.name));

    // The collection's own id is passed to the reference check, and any other collection that
    // still refers to it blocks the delete, with their names listed in the error.
    if (c.IntegrityChecksEnabled()) {
      auto refs = original->FindCollectionReferences(c, {c.id});
      if (!refs) return Fail(Errorf("[{}] failed to check collection references: {}", c.name, refs.error()));
      if (!refs->empty()) {
        std::string names;
        for (const auto& [ref, fields] : *refs) {
          if (!names.empty()) names += ", ";
          names += ref->name;
        }
        return Fail(fmt::format("[{}] failed to delete due to existing relation references: {}", c.name, names));
      }
    }

    auto r = original->RunInTransaction([&](App& tx) -> Result<> {
      e.app = &tx;
      std::string drop = c.IsView() ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ";
      if (auto r = Exec(tx, drop + Q(c.name)); !r) return r;

      if (c.IntegrityChecksEnabled()) {
        // If a remaining view cannot regenerate its fields without the dropped object, the delete
        // fails inside the transaction.
        if (auto r = ResaveViewsWithChangedFields(tx, {c.id}); !r) {
          return Fail(Errorf("[{}] failed to delete due to existing view dependency: {}", c.name, r.error()));
        }
      }
      return e.Next();
    });
    e.app = original;
    return r;
  }();

  // The cache is reloaded even when the delete was refused or failed.
  ReloadCache(*original);
  return result;
}

}  // namespace tw::core
