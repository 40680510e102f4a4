// Helpers for the field type tests: a hand-built collection, and the
// validation codes or keys an error carries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tw/core/collection.h"
#include "tw/core/record.h"
#include "tw/tools/validation/errors.h"

namespace tw::testing {

inline core::CollectionPtr FieldsCollection(std::string name, std::vector<core::FieldPtr> fields,
                                            std::string type = core::kCollectionTypeBase) {
  auto c = std::make_shared<core::Collection>();
  c->id = "c_" + name;
  c->name = std::move(name);
  c->type = std::move(type);
  c->fields.Add(fields);
  return c;
}

// "" for success, the FieldError code of a value failure, else the text of
// the error in angle brackets.
inline std::string CodeOf(const Result<>& r) {
  if (r) return "";
  if (auto* fe = r.error().payload<validation::FieldError>()) return fe->code;
  return "<" + r.error().message() + ">";
}

// The FieldError of a value failure (points into `r`).
inline const validation::FieldError* FieldErrorOf(const Result<>& r) {
  return r ? nullptr : r.error().payload<validation::FieldError>();
}

// The keys of a settings failure (empty for success).
inline std::set<std::string> ErrorKeys(const Result<>& r) {
  std::set<std::string> keys;
  if (r) return keys;
  auto* errs = r.error().payload<validation::Errors>();
  if (!errs) return {"<" + r.error().message() + ">"};
  for (const auto& [k, v] : *errs) keys.insert(k);
  return keys;
}

// The code under `key` of a settings failure, or "".
inline std::string SettingsCode(const Result<>& r, std::string_view key) {
  if (r) return "";
  auto* errs = r.error().payload<validation::Errors>();
  if (!errs) return "";
  auto* e = errs->Get(key);
  return e && e->field() ? e->field()->code : "";
}

// The keys of an object, in order.
inline std::vector<std::string> KeysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

}  // namespace tw::testing
