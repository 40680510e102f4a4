/*
 * Validates a URL text column. An empty value passes unless required; otherwise the value is
 * checked as a URL, and the host taken by Host is matched against exceptDomains and onlyDomains by
 * IsDomainAllowed. ValidateSettings checks the two domain lists with ValidateDomainLists, and
 * ToJSON and FromJSON carry them with required.
 */
#include "tw/core/field_url.h"

#include "tw/core/field_email.h"
#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

std::string_view URLField::Host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = url.substr(sep + 3);
  // The authority ends at the first path, query or fragment delimiter.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string URLField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Value> URLField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToString()); }

Result<> URLField::ValidateValue(const Context&, App&, Record& record) const {
  const std::string value = record.GetRaw(GetName()).ToString();
  if (value.empty()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  if (validation::IsURL(value)) {
    return fieldutil::FailWith(validation::FieldError{"validation_invalid_url", "Must be a valid url", {}});
  }
  if (!IsDomainAllowed(Host(value), exceptDomains, onlyDomains)) {
    return fieldutil::FailWith(
        validation::FieldError{"validation_url_domain_not_allowed", "Url domain is not allowed", {}});
  }
  return Ok();
}

Result<> URLField::ValidateSettings(const Context&, App&, Collection&) const {
  validation::Errors errs = ValidateCommonSettings(*this);
  ValidateDomainLists(errs, exceptDomains, onlyDomains);
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object URLField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["exceptDomains"] = fieldutil::ToJSONArray(exceptDomains);
  o["onlyDomains"] = fieldutil::ToJSONArray(onlyDomains);
  o["required"] = required;
  return o;
}

Result<> URLField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  for (auto r : {fieldutil::ReadStringList(o, "exceptDomains", exceptDomains),
                 fieldutil::ReadStringList(o, "onlyDomains", onlyDomains),
                 fieldutil::ReadBool(o, "required", required)}) {
    if (!r) return r;
  }
  return Ok();
}

}  // namespace tw::core
