/*
 * Hashes, validates and stores password field values held in a record as a PasswordValue, which
 * carries the plain text, its bcrypt hash and any hashing error. Setting the field by its name
 * hashes at once through HashPassword. PrepareValue only accepts an existing PasswordValue or a
 * stored "$2" hash. ValidateValue checks length and pattern on the plain text while it is still
 * present. Intercept drops the plain text once a create or update succeeds, leaving only the hash
 * for DriverValue to write.
 */
#include "tw/core/field_password.h"

#include <memory>

#include <boost/json.hpp>
#include <crypt.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

namespace {

// Any raw value that is not a PasswordValue reads as an empty one, so getters and DriverValue see
// empty text rather than an error.
PasswordValue CurrentValue(const Record& record, const std::string& name) {
  auto v = record.GetRaw(name);
  if (auto* p = v.As<PasswordValue>()) return *p;
  return PasswordValue{};
}

}  // namespace

Result<std::string> HashPassword(std::string_view plain, int64_t cost) {
  if (cost <= 0) cost = PasswordField::kDefaultCost;
  // Both checks come before salt generation. The NUL check matters because crypt_r takes a C
  // string and would stop at the first NUL byte.
  if (plain.size() > 72) return Fail("failed to hash the password: longer than 72 bytes");
  if (plain.find('\0') != std::string_view::npos) return Fail("failed to hash the password: contains a NUL byte");

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // crypt_gensalt_rn builds the "$2b$" setting for the given cost; with a null random buffer the
  // library draws the salt itself. It fails for costs bcrypt does not accept, and ValidateSettings
  // limits configured costs to 4 through 31.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof(salt))) {
    return Fail(fmt::format("failed to hash the password: invalid bcrypt cost {}", cost));
  }
  // struct crypt_data is about 32 KB: never on the (coroutine) stack.
  auto data = std::make_unique<crypt_data>();
  std::string p(plain);
  const char* out = crypt_r(p.c_str(), salt, data.get());
  // Overwrites the local copy of the plain text as soon as crypt_r has returned, before either
  // return path.
  std::fill(p.begin(), p.end(), '\0');
  // crypt_r signals failure either with null or with a string starting with '*', so both count as
  // errors.
  if (!out || out[0] == '*') return Fail("failed to hash the password");
  return std::string(out);
}

std::string PasswordField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Value> PasswordField::PrepareValue(Record&, const Value& raw) const {
  if (auto* p = raw.As<PasswordValue>()) return Value(*p);
  PasswordValue out;
  // Only a string beginning with "$2" is taken as a stored hash. Any other input, plain text
  // included, yields an empty PasswordValue, since hashing happens only in the setter.
  if (auto* s = raw.As<std::string>(); s && s->size() > 1 && s->starts_with("$2")) out.hash = *s;
  return Value(std::move(out));
}

Result<> PasswordField::ValidateValue(const Context&, App&, Record& record) const {
  auto v = CurrentValue(record, GetName());
  // A hashing error kept by the setter is reported here, ahead of every other check.
  if (v.lastError) return Fail(*v.lastError);
  if (v.hash.empty()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  // A hash without plain text came from storage or from PrepareValue, so there is no text to check
  // for length or pattern.
  if (v.plain.empty()) return Ok();

  // Lengths are counted in characters through CountChars, while HashPassword's limit is in bytes.
  auto chars = static_cast<int64_t>(fieldutil::CountChars(v.plain));
  if (min > 0 && chars < min) {
    return Fail(ValueError("validation_min_text_constraint", fmt::format("Must be at least {} character(s)", min),
                           {{"min", min}}));
  }
  // A max of 0 falls back to kMaxLength, so an unset max allows up to 71 characters.
  int64_t effectiveMax = max > 0 ? max : kMaxLength;
  if (chars > effectiveMax) {
    return Fail(ValueError("validation_max_text_constraint",
                           fmt::format("Must be less than {} character(s)", effectiveMax), {{"max", effectiveMax}}));
  }
  if (!pattern.empty()) {
    // The pattern is compiled on each validation. An invalid pattern fails the value the same way
    // a mismatch does, and a partial match is enough unless the pattern itself is anchored.
    re2::RE2 re(pattern, re2::RE2::Quiet);
    if (!re.ok() || !re2::RE2::PartialMatch(v.plain, re)) {
      return Fail(ValueError("validation_invalid_format", "Invalid value format"));
    }
  }
  return Ok();
}

Result<> PasswordField::ValidateSettings(const Context&, App&, Collection&) const {
  using namespace validation;
  Errors errs = ValidateCommonSettings(*this);
  auto d = [](int64_t x) { return static_cast<double>(x); };
  // 0 means "not set" for min, max and cost.
  if (min != 0) fieldutil::SetFirst(errs, "min", {MinNumber(d(min), 1), MaxNumber(d(min), d(kMaxLength))});
  if (max != 0) {
    // max must be at least min, or at least 1 when min is unset.
    fieldutil::SetFirst(errs, "max", {MinNumber(d(max), d(std::max<int64_t>(min, 1))), MaxNumber(d(max), d(kMaxLength))});
  }
  if (cost != 0) fieldutil::SetFirst(errs, "cost", {MinNumber(d(cost), 4), MaxNumber(d(cost), 31)});
  if (!pattern.empty()) {
    re2::RE2 re(pattern, re2::RE2::Quiet);
    if (!re.ok()) errs.Set("pattern", FieldError{"validation_invalid_regex", "must be a valid regular expression", {}});
  }
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object PasswordField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["pattern"] = pattern;
  o["min"] = min;
  o["max"] = max;
  o["cost"] = cost;
  o["required"] = required;
  return o;
}

Result<> PasswordField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  if (auto r = fieldutil::ReadString(o, "pattern", pattern); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "min", min); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "max", max); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "cost", cost); !r) return r;
  return fieldutil::ReadBool(o, "required", required);
}

SetterFunc PasswordField::FindSetter(std::string_view key) const {
  if (GetName().empty() || key != GetName()) return {};
  // Captures name and cost by value, so the setter keeps the settings that were in force when it
  // was found.
  return [name = GetName(), cost = cost](Record& record, const Value& raw) {
    if (auto* p = raw.As<PasswordValue>()) {
      record.SetRaw(name, *p);
      return;
    }
    PasswordValue v;
    v.plain = raw.ToString();
    // An empty plain text is no password at all (not the hash of "").
    if (!v.plain.empty()) {
      if (auto h = HashPassword(v.plain, cost)) {
        v.hash = std::move(*h);
      } else {
        // A hashing failure leaves the hash empty and keeps the error for ValidateValue to report.
        v.lastError = h.error();
      }
    }
    record.SetRaw(name, std::move(v));
  };
}

GetterFunc PasswordField::FindGetter(std::string_view key) const {
  const std::string& name = GetName();
  // The plain name returns the plain text, which is empty after a save or for a loaded hash.
  // "name:hash" returns the hash, and any other suffix finds nothing.
  if (name.empty() || !key.starts_with(name)) return {};
  auto suffix = key.substr(name.size());
  if (suffix.empty()) {
    return [name](const Record& record) { return Value(CurrentValue(record, name).plain); };
  }
  if (suffix == ":hash") {
    return [name](const Record& record) { return Value(CurrentValue(record, name).hash); };
  }
  return {};
}

Result<> PasswordField::Intercept(const Context&, App&, Record& record, std::string_view action,
                                  const std::function<Result<>()>& next) const {
  // Only the two success actions clear the plain text, and they do it before next() runs; every
  // other action passes straight through.
  if (action == "afterCreate" || action == "afterUpdate") {
    auto v = record.GetRaw(GetName());
    if (auto* p = v.As<PasswordValue>(); p && !p->plain.empty()) {
      PasswordValue cleared = *p;
      cleared.plain.clear();
      record.SetRaw(GetName(), std::move(cleared));
    }
  }
  return next();
}

Result<db::Value> PasswordField::DriverValue(const Record& record) const {
  return db::Value(CurrentValue(record, GetName()).hash);
}

}  // namespace tw::core
