#include "tw/tools/logger/data.h"

#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/field_error.h"
#include "tw/tools/validation/json.h"

namespace tw::logger {

namespace bj = boost::json;

namespace {

// The validation errors an error carries, searching its causes and the
// errors joined into it.
const validation::Errors* FindValidationErrors(const Error& err) {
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
      if (nested.empty()) continue;
      out[a.key] = std::move(nested);
      continue;
    }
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

}  // namespace

bj::value ErrorToJSON(const Error& err) {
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
