/*
 * Implements the e-mail field, along with domain-list helpers declared for use beyond it. The
 * settings allow either an except list or an only list, but not both, and every entry must be a
 * domain. A value must be an e-mail address, and its domain, the text after the last '@', must
 * pass those lists.
 */
#include "tw/core/field_email.h"

#include <algorithm>

#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

namespace {

// If the other list is also set, this key gets ErrEmpty instead of per-entry checks, so setting
// both lists flags both keys. Otherwise each bad entry gets an error under its index, nested under
// `key`.
void ValidateDomainList(validation::Errors& errs, const std::string& key, const std::vector<std::string>& list,
                        bool otherSet) {
  if (list.empty()) return;
  if (otherSet) {
    errs.Set(key, validation::ErrEmpty());
    return;
  }
  validation::Errors items;
  // Example: {"a.com", ""} produces a Required error under "1" only, provided IsDomain accepts
  // "a.com".
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) {
      items.Set(std::to_string(i), validation::ErrRequired());
    } else if (auto c = validation::IsDomain(list[i])) {
      items.Set(std::to_string(i), *c);
    }
  }
  if (!items.empty()) errs.Set(key, std::move(items));
}

}  // namespace

void ValidateDomainLists(validation::Errors& errs, const std::vector<std::string>& exceptDomains,
                         const std::vector<std::string>& onlyDomains) {
  ValidateDomainList(errs, "exceptDomains", exceptDomains, !onlyDomains.empty());
  ValidateDomainList(errs, "onlyDomains", onlyDomains, !exceptDomains.empty());
}

// Matching is exact and case-sensitive: "Example.com" does not match "example.com".
bool IsDomainAllowed(std::string_view domain, const std::vector<std::string>& exceptDomains,
                     const std::vector<std::string>& onlyDomains) {
  auto listed = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& d) { return d == domain; });
  };
  // When the only list is set it must contain the domain; when the except list is set it must not
  // contain it.
  if (!onlyDomains.empty() && !listed(onlyDomains)) return false;
  if (!exceptDomains.empty() && listed(exceptDomains)) return false;
  return true;
}

std::string EmailField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Value> EmailField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToString()); }

Result<> EmailField::ValidateValue(const Context&, App&, Record& record) const {
  const std::string value = record.GetRaw(GetName()).ToString();
  if (value.empty()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  if (auto c = validation::IsEmail(value)) return fieldutil::FailWith(std::move(*c));
  const std::string_view domain = std::string_view(value).substr(value.rfind('@') + 1);
  if (!IsDomainAllowed(domain, exceptDomains, onlyDomains)) {
    return fieldutil::FailWith(
        validation::FieldError{"validation_email_domain_not_allowed", "Email domain is not allowed", {}});
  }
  return Ok();
}

Result<> EmailField::ValidateSettings(const Context&, App&, Collection&) const {
  validation::Errors errs = ValidateCommonSettings(*this);
  ValidateDomainLists(errs, exceptDomains, onlyDomains);
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object EmailField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["exceptDomains"] = fieldutil::ToJSONArray(exceptDomains);
  o["onlyDomains"] = fieldutil::ToJSONArray(onlyDomains);
  o["required"] = required;
  return o;
}

Result<> EmailField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  // Every read in the list runs before any result is checked; the first failure in order is
  // returned.
  for (auto r : {fieldutil::ReadStringList(o, "exceptDomains", exceptDomains),
                 fieldutil::ReadStringList(o, "onlyDomains", onlyDomains),
                 fieldutil::ReadBool(o, "required", required)}) {
    if (!r) return r;
  }
  return Ok();
}

}  // namespace tw::core
