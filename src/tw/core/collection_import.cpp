// Importing a whole set of collections at once (the collections import API
// and migrations): every collection is written first, without validation,
// so collections can refer to each other in any order, and only then
// validated; the first failure rolls everything back.
#include <algorithm>
#include <cctype>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/collection_validate.h"
#include "tw/tools/json/json.h"
#include "tw/tools/types/quote.h"
#include "tw/tools/validation/json.h"

namespace tw::core {

namespace {

std::string StringKey(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The stored collection an imported item updates: by id, or by name (or
// id) when the item has no id.
Result<CollectionPtr> FindImportTarget(App& app, const boost::json::object& item) {
  std::string id = StringKey(item, "id");
  std::string key = id.empty() ? StringKey(item, "name") : id;
  if (key.empty()) return CollectionPtr();
  auto found = app.FindCollectionByNameOrId(key);
  if (!found) {
    if (found.error().Is(db::ErrNoRows()) || found.error().HasKind(ErrorKind::NoRows)) return CollectionPtr();
    return Fail(found.error());
  }
  if (!id.empty() && (*found)->id != id) return CollectionPtr();
  return *found;
}

// The item decoded over a copy of `stored`, with the stored fields that the
// item may not drop put back (system fields always; every field unless
// missing ones are to be deleted).
Result<CollectionPtr> MergeIntoStored(const Collection& stored, const boost::json::object& item, bool deleteMissing) {
  auto c = stored.Clone();
  boost::json::object doc = item;
  if (deleteMissing && !doc.contains("fields")) doc["fields"] = boost::json::array();
  if (auto r = c->UnmarshalJSON(doc); !r) return Fail(r.error());

  for (const auto& sf : stored.fields) {
    if (!sf->GetSystem() && deleteMissing) continue;
    if (c->fields.GetById(sf->GetId())) continue;
    if (auto same = c->fields.GetByName(sf->GetName()); same && same->Type() == sf->Type()) {
      same->SetId(sf->GetId());  // the stored field then takes its place
    }
    c->fields.Add(sf->Clone());
  }
  return c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Validation runs after every collection of the import was written, so a
// renamed collection's table already carries the new name when the check
// "no internal table of that name" runs; that table is the collection's own
// (renaming onto a foreign table fails while saving), so that one finding
// is dropped. Every other finding stands.
Result<> WithoutOwnRenamedTable(Result<> r, const Collection& c, const Collection* original) {
  if (r || !original || original == &c || EqualFold(original->name, c.name)) return r;
  const auto* errs = r.error().payload<validation::Errors>();
  const auto* name = errs ? errs->Get("name") : nullptr;
  if (!name || !name->field() || name->field()->code != "validation_collection_name_invalid") return r;
  validation::Errors rest = *errs;
  rest.Erase("name");
  if (rest.empty()) return Ok();
  return Fail(validation::ToError(std::move(rest)));
}

std::string ValidationJSON(const Error& err) {
  if (auto* errs = err.payload<validation::Errors>()) return json::SerializeIndent(validation::ToJSON(*errs));
  if (auto* fe = err.payload<validation::FieldError>()) return json::SerializeIndent(validation::ToJSON(*fe));
  return json::SerializeIndent(boost::json::value(err.message()));
}

}  // namespace

Result<> BaseApp::ImportCollections(const std::vector<boost::json::object>& items, bool deleteMissing) {
  if (items.empty()) return Fail("no collections to import");

  std::vector<CollectionPtr> imported;
  imported.reserve(items.size());
  for (const auto& item : items) {
    auto stored = FindImportTarget(*this, item);
    if (!stored) return Fail(stored.error());
    CollectionPtr c;
    if (*stored) {
      auto merged = MergeIntoStored(**stored, item, deleteMissing);
      if (!merged) return Fail(merged.error());
      c = *merged;
    } else {
      c = std::make_shared<Collection>();
      if (auto r = c->UnmarshalJSON(item); !r) return Fail(r.error());
    }
    c->IntegrityChecks(false);
    imported.push_back(std::move(c));
  }

  // Tables before the views that may select from them; then oldest first.
  std::stable_sort(imported.begin(), imported.end(), [](const CollectionPtr& a, const CollectionPtr& b) {
    if (a->IsView() != b->IsView()) return !a->IsView();
    if (a->created != b->created) return a->created < b->created;
    return a->updated < b->updated;
  });

  return RunInTransaction([&](App& tx) -> Result<> {
    auto rows = tx.CollectionQuery().OrderBy({"updated ASC"}).All();
    if (!rows) return Fail(rows.error());
    std::vector<CollectionPtr> stored;
    std::map<std::string, CollectionPtr> storedById;
    for (const auto& row : *rows) {
      auto c = Collection::FromRow(row);
      if (!c) return Fail(c.error());
      (*c)->IntegrityChecks(false);
      storedById[(*c)->id] = *c;
      stored.push_back(*c);
    }

    if (deleteMissing) {
      for (const auto& s : stored) {
        if (s->system) continue;
        bool kept = std::any_of(imported.begin(), imported.end(), [&](const CollectionPtr& c) { return c->id == s->id; });
        if (kept) continue;
        if (auto r = tx.Delete(*s); !r) return r;
      }
    }

    for (const auto& c : imported) {
      if (auto r = tx.SaveNoValidate(*c); !r) {
        return Fail(Errorf("failed to save collection {}: {}", types::Quote(c->name), r.error()));
      }
    }

    for (const auto& c : imported) {
      auto it = storedById.find(c->id);
      const Collection* original = it != storedById.end() ? it->second.get() : c.get();
      auto validated = ValidateCollection(Context::Background(), tx, *c, original);
      if (auto r = WithoutOwnRenamedTable(std::move(validated), *c, original); !r) {
        std::string msg = fmt::format("Data validations failed for collection {} ({}):\n{}", types::Quote(c->name),
                                      c->id, ValidationJSON(r.error()));
        return Fail(validation::ToError(validation::Errors{
            {"collections", validation::FieldError{"validation_collections_import_failure", std::move(msg), {}}}}));
      }
    }
    return Ok();
  });
}

Result<> BaseApp::ImportCollectionsByMarshaledJSON(std::string_view text, bool deleteMissing) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_array()) return Fail("failed to decode the collections: expected an array of objects");
  std::vector<boost::json::object> items;
  for (const auto& v : parsed->get_array()) {
    if (!v.is_object()) return Fail("failed to decode the collections: expected an array of objects");
    items.push_back(v.get_object());
  }
  return ImportCollections(items, deleteMissing);
}

}  // namespace tw::core
