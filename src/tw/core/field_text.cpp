/*
 * Validates and generates a text column that may serve as the primary key. CheckPlain runs the
 * checks that need no database (required, length in UTF-8 characters, pattern, primary-key
 * characters and reserved names). ValidateValue adds the primary-key rules that query the table.
 * ValidateSettings checks the settings and tries the autogenerate pattern by drawing sample values
 * through CheckPlain. Intercept fills an empty value of a new record before passing on to the next
 * step, and compiled regular expressions are shared across calls through a locked cache.
 */
#include "tw/core/field_text.h"

#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "tw/core/app.h"
#include "tw/core/field_util.h"
#include "tw/core/record.h"
#include "tw/tools/db/query.h"
#include "tw/tools/security/random_by_regex.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

using validation::FieldError;

// The column default makes SQLite itself produce "r" followed by 14 lowercase hex digits from 7
// random bytes when no id is given.
constexpr std::string_view kPKColumn = "TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";

// Compiled patterns shared by all text fields (settings change rarely, so
// the cache is simply emptied when it grows large).
std::shared_ptr<const re2::RE2> CompilePattern(const std::string& pattern) {
  // The mutex guards the shared map across threads. Clearing the whole map at 256 entries bounds
  // its size, and callers holding a shared_ptr keep their compiled pattern alive after a clear.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> cache;
  std::lock_guard lk(mu);
  if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (cache.size() >= 256) cache.clear();
  cache.emplace(pattern, re);
  return re;
}

bool IsValidPattern(const std::string& pattern) { return CompilePattern(pattern)->ok(); }

FieldError InvalidRegex() { return FieldError{"validation_invalid_regex", "must be a valid regular expression", {}}; }

// Characters a primary key may not hold: they would be unsafe in file
// paths, URLs and filters.
constexpr char kForbiddenPKCharsText[] = "./\\|\"'`<>:?*%$\0\t\n\r ";
// Subtracting one drops only the literal's terminating NUL; the explicit length keeps the embedded
// '\0' as a forbidden character, which a plain C-string view would cut off.
constexpr std::string_view kForbiddenPKChars(kForbiddenPKCharsText, sizeof kForbiddenPKCharsText - 1);

constexpr std::array<std::string_view, 22> kReservedPKs = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string TextField::ColumnType(App&) const {
  if (primaryKey) return std::string(kPKColumn);
  return "TEXT DEFAULT '' NOT NULL";
}

Result<Value> TextField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToString()); }

std::optional<FieldError> TextField::CheckPlain(std::string_view value) const {
  // A primary key is always treated as required, whatever the required flag says.
  if ((required || primaryKey) && value.empty()) return validation::ErrRequired();
  if (value.empty()) return std::nullopt;

  // The length is counted in UTF-8 characters, not bytes: "héllo" is 6 bytes but 5 characters.
  const auto count = static_cast<int64_t>(fieldutil::CountChars(value));
  if (min > 0 && count < min) {
    return FieldError{"validation_min_text_constraint", "Must be at least {{.min}} character(s).", {{"min", min}}};
  }
  const int64_t maxChars = max > 0 ? max : kDefaultMaxChars;
  if (count > maxChars) {
    return FieldError{"validation_max_text_constraint", "Must be no more than {{.max}} character(s).",
                      {{"max", maxChars}}};
  }
  if (!pattern.empty()) {
    auto re = CompilePattern(pattern);
    // PartialMatch succeeds on any matching substring, so a pattern must carry its own ^ and $
    // anchors to constrain the whole value. A pattern that fails to compile rejects every
    // non-empty value.
    if (!re->ok() || !re2::RE2::PartialMatch(value, *re)) {
      return FieldError{"validation_invalid_format", "Invalid value format.", {}};
    }
  }
  // The default id pattern allows only lowercase letters and digits, which already excludes all
  // forbidden characters and matches no reserved name in upper case.
  if (primaryKey && pattern != kDefaultIdPattern) {
    for (char c : value) {
      if (kForbiddenPKChars.find(c) != std::string_view::npos) {
        return FieldError{"validation_forbidden_pk_character", "'{{.ch}}' is not a valid primary key character.",
                          {{"ch", std::string(1, c)}}};
      }
    }
    // No reserved name is longer than four bytes, so longer values skip the comparison.
    if (value.size() <= 4) {
      for (auto reserved : kReservedPKs) {
        if (EqualFold(value, reserved)) {
          return FieldError{"validation_reserved_pk", "The primary key '{{.reserved}}' is reserved and cannot be used.",
                            {{"reserved", std::string(reserved)}}};
        }
      }
    }
  }
  return std::nullopt;
}

Result<> TextField::ValidateValue(const Context& ctx, App& app, Record& record) const {
  const std::string value = record.GetRaw(GetName()).ToString();

  if (primaryKey) {
    // On an existing record the primary key must equal the last saved one. An unchanged key
    // returns at once, without running CheckPlain again.
    if (!record.IsNew()) {
      if (value != record.LastSavedPK()) {
        return fieldutil::FailWith(
            FieldError{"validation_pk_change", "The record primary key cannot be changed.", {}});
      }
      return Ok();
    }
    // With a custom pattern ids may differ only in letter case, which the
    // table's own (case-sensitive) key would let through.
    if (pattern != kDefaultIdPattern && !value.empty()) {
      auto found = app.DB()
                       .NewQuery("SELECT 1 FROM " + db::QuoteSimpleName(record.TableName()) +
                                 " WHERE [[id]] = {:id} COLLATE NOCASE LIMIT 1")
                       .Bind({{"id", value}})
                       .WithContext(ctx)
                       .Scalar();
      // Scalar fails with NoRows when nothing matches, so a value means a case-insensitive
      // duplicate, such as "Abc" against a stored "abc". Any other failure is returned as a plain
      // error, not a field message.
      if (found) {
        return fieldutil::FailWith(
            FieldError{"validation_pk_invalid", "The record primary key is invalid or already exists.", {}});
      }
      if (!found.error().HasKind(ErrorKind::NoRows)) {
        return Fail(Errorf("checking the primary key {}: {}", types::Quote(value), found.error()));
      }
    }
  }

  if (auto fe = CheckPlain(value)) return fieldutil::FailWith(std::move(*fe));
  return Ok();
}

Result<> TextField::ValidateSettings(const Context&, App&, Collection& collection) const {
  using namespace validation;
  constexpr double kMaxSafe = static_cast<double>(fieldutil::kMaxSafeInteger);

  Errors errs = ValidateCommonSettings(*this);

  fieldutil::SetFirst(errs, "min", {MinNumber(double(min), 0), MaxNumber(double(min), kMaxSafe)});
  if (max != 0) {
    fieldutil::SetFirst(errs, "max", {MinNumber(double(max), double(std::max<int64_t>(min, 0))),
                                      MaxNumber(double(max), kMaxSafe)});
  }

  if (!pattern.empty() && !IsValidPattern(pattern)) {
    errs.Set("pattern", InvalidRegex());
  } else if (primaryKey && pattern.empty()) {
    errs.Set("pattern", ErrRequired());
  }

  if (!autogeneratePattern.empty()) {
    if (!IsValidPattern(autogeneratePattern)) {
      errs.Set("autogeneratePattern", InvalidRegex());
    } else {
      // Ten values are drawn, and each must pass CheckPlain. The pattern is therefore judged by
      // samples: a generation error or the first bad sample stops the loop.
      for (int i = 0; i < 10; ++i) {
        auto v = Autogenerate();
        if (!v) {
          errs.Set("autogeneratePattern", FieldError{"validation_invalid_autogenerate_pattern", v.error().message(), {}});
          break;
        }
        if (CheckPlain(*v)) {
          errs.Set("autogeneratePattern",
                   FieldError{"validation_invalid_autogenerate_pattern_value",
                              fmt::format("The provided autogenerate pattern could produce invalid field values, ex.: {}",
                                          types::Quote(*v)),
                              {}});
          break;
        }
      }
    }
  }

  if (primaryKey) {
    // The name rule is skipped when the name already has an error, so the common message is kept.
    if (!errs.Has("name") && GetName() != "id") {
      errs.Set("name", FieldError{"validation_in_invalid", "The primary key must be named \"id\".", {}});
    }
    if (GetHidden()) errs.Set("hidden", ErrEmpty());
    if (!required) errs.Set("required", ErrRequired());
    // The collection's field list may or may not contain this object; counting it once either way
    // gives the total. One other primary-key text field makes the total 2.
    int pks = 0;
    bool selfListed = false;
    for (const auto& f : collection.fields) {
      auto* tf = dynamic_cast<const TextField*>(f.get());
      if (!tf || !tf->primaryKey) continue;
      ++pks;
      selfListed = selfListed || tf == this;
    }
    if (!selfListed) ++pks;
    if (pks > 1) {
      errs.Set("primaryKey", FieldError{"validation_unsupported_composite_pk",
                                        "Composite PKs are not supported and the collection must have only 1 PK.", {}});
    }
  }

  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object TextField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["min"] = min;
  o["max"] = max;
  o["pattern"] = pattern;
  o["autogeneratePattern"] = autogeneratePattern;
  o["required"] = required;
  o["primaryKey"] = primaryKey;
  return o;
}

Result<> TextField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  // The braced list evaluates every read, left to right, before the loop. All valid keys are
  // therefore assigned even when an earlier one fails, and the first failure is returned.
  for (auto r : {fieldutil::ReadInt(o, "min", min), fieldutil::ReadInt(o, "max", max),
                 fieldutil::ReadString(o, "pattern", pattern),
                 fieldutil::ReadString(o, "autogeneratePattern", autogeneratePattern),
                 fieldutil::ReadBool(o, "required", required), fieldutil::ReadBool(o, "primaryKey", primaryKey)}) {
    if (!r) return r;
  }
  return Ok();
}

Result<std::string> TextField::Autogenerate() const {
  if (autogeneratePattern.empty()) return std::string();
  return security::RandomStringByRegex(autogeneratePattern);
}

SetterFunc TextField::FindSetter(std::string_view key) const {
  const std::string& name = GetName();
  if (key == name) {
    return [name](Record& record, const Value& raw) { record.SetRaw(name, Value(raw.ToString())); };
  }
  // 13 is the length of ":autogenerate", so the key must be exactly the field name plus that
  // suffix.
  if (key.size() == name.size() + 13 && key.starts_with(name) && key.substr(name.size()) == ":autogenerate") {
    return [name, gen = autogeneratePattern](Record& record, const Value& raw) {
      std::string v = raw.ToString();
      if (!gen.empty()) {
        // If generation fails, the given text is stored unchanged, without a suffix.
        if (auto suffix = security::RandomStringByRegex(gen)) v += *suffix;
      }
      record.SetRaw(name, Value(std::move(v)));
    };
  }
  return {};
}

Result<> TextField::Intercept(const Context&, App&, Record& record, std::string_view action,
                              const std::function<Result<>()>& next) const {
  // This runs before next(), so the validation that follows sees the generated value, and a
  // non-empty value given by the caller is never replaced.
  if ((action == "validate" || action == "create") && !autogeneratePattern.empty() && record.IsNew() &&
      record.GetRaw(GetName()).ToString().empty()) {
    auto v = Autogenerate();
    if (!v) return Fail(Errorf("failed to autogenerate {} value: {}", types::Quote(GetName()), v.error()));
    record.SetRaw(GetName(), Value(std::move(*v)));
  }
  return next();
}

}  // namespace tw::core
