/*
 * Turns log attributes and errors into JSON, either as Boost.JSON objects through DataToJSON or as
 * text appended directly through AppendDataJSON. Both paths follow the same rules. An attribute
 * with an empty key and a group value has its members merged into the parent. An empty-keyed null
 * or empty group is left out, and a keyed group with no members is skipped. The text path fails on
 * a repeated key at any level and restores the output, while the object path lets a later value
 * replace an earlier one.
 */
#include "tw/tools/logger/data.h"

#include <charconv>
#include <string_view>

#include "tw/tools/json/json.h"

#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/field_error.h"
#include "tw/tools/validation/json.h"

namespace tw::logger {

namespace bj = boost::json;

namespace {

// The validation errors an error carries, searching its causes and the
// errors joined into it.
const validation::Errors* FindValidationErrors(const Error& err) {
  // Searches depth first: the error's own payload, then its cause chain, then each joined error in
  // order. The first match wins.
  if (auto* v = err.ownPayload<validation::Errors>()) return v;
  if (auto* c = err.cause()) {
    if (auto* v = FindValidationErrors(*c)) return v;
  }
  for (const auto& j : err.joined()) {
    if (auto* v = FindValidationErrors(j)) return v;
  }
  return nullptr;
}

bool IsEmptyValue(const AttrValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return true;
  if (auto* g = std::get_if<Attrs>(&v)) return g->empty();
  return false;
}

bj::value ValueToJSON(const AttrValue& v);

void AddAttrs(bj::object& out, const Attrs& attrs) {
  out.reserve(out.size() + attrs.size());
  for (const auto& a : attrs) {
    // An unkeyed group is flattened into this object instead of being nested.
    if (a.key.empty()) {
      if (auto* g = std::get_if<Attrs>(&a.value)) {
        AddAttrs(out, *g);
        continue;
      }
      if (IsEmptyValue(a.value)) continue;
    }
    if (auto* g = std::get_if<Attrs>(&a.value)) {
      bj::object nested;
      AddAttrs(nested, *g);
      // A group whose members were all left out adds no key.
      if (nested.empty()) continue;
      out[a.key] = std::move(nested);
      continue;
    }
    // A repeated key replaces the earlier value in place.
    out[a.key] = ValueToJSON(a.value);
  }
}

bj::value ValueToJSON(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> bj::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return bj::string(x);
        } else if constexpr (std::is_same_v<T, Error>) {
          return ErrorToJSON(x);
        } else if constexpr (std::is_same_v<T, ErrorMap>) {
          bj::object o;
          for (const auto& [k, e] : x) o[k] = ErrorToJSON(e);
          return o;
        } else if constexpr (std::is_same_v<T, bj::value>) {
          return x;
        } else {
          bj::object o;
          AddAttrs(o, x);
          return o;
        }
      },
      v);
}

// The members of `attrs` as AddAttrs would store them, written into `out`
// (no braces). `keys` holds the keys written at this level so far: a
// repeated one makes the whole call fail.
bool AppendMembers(std::string& out, const Attrs& attrs, std::vector<std::string_view>& keys) {
  for (const auto& a : attrs) {
    const auto* group = std::get_if<Attrs>(&a.value);
    if (a.key.empty()) {
      if (group) {
        if (!AppendMembers(out, *group, keys)) return false;
        continue;
      }
      if (IsEmptyValue(a.value)) continue;
    }
    // A linear scan over this level's keys. A nested group starts its own list.
    for (auto k : keys) {
      if (k == a.key) return false;
    }
    const size_t mark = out.size();
    // keys.empty() decides whether a comma is written. Left-out entries never reach keys, so the
    // first member actually written is the one without a comma.
    json::AppendKey(out, a.key, keys.empty());
    if (group) {
      out += '{';
      const size_t open = out.size();
      std::vector<std::string_view> nested;
      if (!AppendMembers(out, *group, nested)) return false;
      if (out.size() == open) {  // an empty group is left out
        out.resize(mark);
        continue;
      }
      out += '}';
    } else if (auto* sv = std::get_if<std::string>(&a.value)) {
      json::AppendString(out, *sv);
    } else if (auto* i = std::get_if<int64_t>(&a.value)) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *i);
      out.append(buf, r.ptr);
    } else if (auto* d = std::get_if<double>(&a.value)) {
      json::AppendNumber(out, *d);
    } else if (auto* b = std::get_if<bool>(&a.value)) {
      out += *b ? "true" : "false";
    } else if (std::holds_alternative<std::nullptr_t>(a.value)) {
      out += "null";
    } else {
      // Errors, error maps and JSON values go through ValueToJSON and the compact writer.
      json::Append(out, ValueToJSON(a.value));
    }
    keys.push_back(a.key);
  }
  return true;
}

}  // namespace

bool AppendDataJSON(std::string& out, const Attrs& attrs) {
  const size_t start = out.size();
  std::vector<std::string_view> keys;
  keys.reserve(attrs.size());
  out += '{';
  if (!AppendMembers(out, attrs, keys)) {
    // Any failure, even deep inside a nested group, cuts the output back to where this call
    // started.
    out.resize(start);
    return false;
  }
  out += '}';
  return true;
}

bj::value ErrorToJSON(const Error& err) {
  // Payloads are tried in order: a stored JSON value, then validation errors, then a single field
  // error. Validation errors found only on a cause or a joined error are wrapped, with the message
  // placed under "raw".
  if (auto* own = err.ownPayload<bj::value>()) return *own;
  if (auto* own = err.ownPayload<validation::Errors>()) return validation::ToJSON(*own);
  if (auto* fe = err.ownPayload<validation::FieldError>()) return validation::ToJSON(*fe);
  if (auto* wrapped = FindValidationErrors(err)) {
    return bj::object{{"data", validation::ToJSON(*wrapped)}, {"raw", err.message()}};
  }
  return bj::string(err.message());
}

bj::object DataToJSON(const Attrs& attrs) {
  bj::object out;
  AddAttrs(out, attrs);
  return out;
}

}  // namespace tw::logger
