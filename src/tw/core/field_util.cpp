/*
 * Provides helpers shared by the field types. The Read functions copy typed settings out of a JSON
 * object and leave the target untouched when the key is missing or null. SetFirst and ErrorsResult
 * turn validation checks into a Result. ParseListModifier and ApplyListModifier implement the
 * "+name", "name+" and "name-" setter keys. StringListValue and StringListDBValue give a list its
 * single-value or multi-value form in memory and in the database.
 */
#include "tw/core/field_util.h"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/tools/json/json.h"

namespace tw::core::fieldutil {

namespace {

const boost::json::value* Find(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A JSON null counts as absent, so it keeps the current setting instead of failing the type
  // check.
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

std::unexpected<Error> Invalid(std::string_view key) { return Fail(fmt::format("invalid field {} value", key)); }

void AddUnique(Value::StringList& out, const std::string& s) {
  if (s.empty()) return;
  for (const auto& x : out) {
    if (x == s) return;
  }
  out.push_back(s);
}

}  // namespace

Result<> ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  auto* v = Find(o, key);
  if (!v) return Ok();
  if (!v->is_bool()) return Invalid(key);
  out = v->get_bool();
  return Ok();
}

Result<> ReadInt(const boost::json::object& o, std::string_view key, int64_t& out) {
  auto* v = Find(o, key);
  if (!v) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return Invalid(key);
    out = static_cast<int64_t>(v->get_uint64());
    return Ok();
  }
  // Whole-valued doubles are accepted: 3.0 reads as 3, while 3.5, 1e19, NaN and infinities are
  // rejected.
  if (v->is_double()) {
    double d = v->get_double();
    // 2^63 itself is out of range; everything below it converts exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return Invalid(key);
    }
    out = static_cast<int64_t>(d);
    return Ok();
  }
  return Invalid(key);
}

Result<> ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  auto* v = Find(o, key);
  if (!v) return Ok();
  if (!v->is_string()) return Invalid(key);
  out = std::string(v->get_string());
  return Ok();
}

Result<> ReadStringList(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
  auto* v = Find(o, key);
  if (!v) return Ok();
  if (!v->is_array()) return Invalid(key);
  std::vector<std::string> list;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return Invalid(key);
    list.emplace_back(item.get_string());
  }
  // The list is built in a temporary, so a bad item leaves out exactly as it was.
  out = std::move(list);
  return Ok();
}

boost::json::array ToJSONArray(const std::vector<std::string>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

void SetFirst(validation::Errors& errs, const std::string& key, std::initializer_list<validation::Check> checks) {
  for (const auto& c : checks) {
    // Only the first failing check is stored for the key; when none fails, the key's existing
    // error, if any, stays.
    if (c) {
      errs.Set(key, *c);
      return;
    }
  }
}

Result<> ErrorsResult(validation::Errors errs) {
  if (errs.empty()) return Ok();
  return Fail(validation::ToError(std::move(errs)));
}

std::unexpected<Error> FailWith(validation::FieldError fe) { return Fail(validation::ToError(std::move(fe))); }

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Only bytes of the form 10xxxxxx continue a UTF-8 sequence, so each character is counted
    // once, at its lead byte: "é" (C3 A9) counts as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<ListModifier> ParseListModifier(std::string_view key, std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (key == name) return ListModifier::Set;
  if (key.size() != name.size() + 1) return std::nullopt;
  // For name "tags", "+tags" is Prepend, "tags+" Append and "tags-" Remove; any other one-longer
  // key yields nothing, as does an empty name.
  if (key.front() == '+' && key.substr(1) == name) return ListModifier::Prepend;
  if (key.substr(0, name.size()) != name) return std::nullopt;
  if (key.back() == '+') return ListModifier::Append;
  if (key.back() == '-') return ListModifier::Remove;
  return std::nullopt;
}

Value::StringList ApplyListModifier(ListModifier m, const Value::StringList& current, const Value::StringList& given) {
  Value::StringList out;
  switch (m) {
    case ListModifier::Set:
      // AddUnique drops empty strings and later duplicates, keeping first occurrences in order.
      for (const auto& s : given) AddUnique(out, s);
      break;
    case ListModifier::Prepend:
      for (const auto& s : given) AddUnique(out, s);
      for (const auto& s : current) AddUnique(out, s);
      break;
    case ListModifier::Append:
      for (const auto& s : current) AddUnique(out, s);
      for (const auto& s : given) AddUnique(out, s);
      break;
    case ListModifier::Remove:
      // With current [a,b] and given [b,c]: Remove gives [a], Append gives [a,b,c] and Prepend
      // gives [b,c,a].
      for (const auto& s : current) {
        bool removed = false;
        for (const auto& g : given) removed = removed || g == s;
        if (!removed) AddUnique(out, s);
      }
      break;
  }
  return out;
}

Value StringListValue(Value::StringList list, bool multiple) {
  if (multiple) return Value(std::move(list));
  // A single value keeps the last item: ["x","y"] becomes "y", and an empty list becomes "".
  return Value(list.empty() ? std::string() : std::move(list.back()));
}

db::Value StringListDBValue(const Value::StringList& list, bool multiple) {
  if (!multiple) return db::Value(list.empty() ? std::string() : list.back());
  return db::Value(json::Serialize(ToJSONArray(list)));
}

}  // namespace tw::core::fieldutil
