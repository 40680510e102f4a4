// Checks of the settings every field type shares: id, name and help.
#include <cctype>

#include <re2/re2.h>

#include "tw/core/field.h"
#include "tw/tools/validation/rules.h"

namespace tw::core {

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so the limits apply to
// characters. For example, "é" is 2 bytes and counts as 1.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Case-insensitive substring test that compares one byte at a time with std::tolower, so only
// ASCII letters fold.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    bool eq = true;
    for (size_t j = 0; j < needle.size() && eq; ++j) {
      eq = std::tolower(static_cast<unsigned char>(haystack[i + j])) ==
           std::tolower(static_cast<unsigned char>(needle[j]));
    }
    if (eq) return true;
  }
  return false;
}

}  // namespace

// Each key gets only the first failing check in its list. For example, an empty name reports
// Required, not a length or pattern error.
validation::Errors ValidateCommonSettings(const Field& f) {
  using namespace validation;
  static const re2::RE2 kNamePattern(R"(^\w+$)");

  Errors errs;
  auto first = [&](const std::string& key, std::initializer_list<Check> checks) {
    for (const auto& c : checks) {
      if (c) {
        errs.Set(key, *c);
        return;
      }
    }
  };

  const std::string& id = f.GetId();
  first("id", {Required(id.empty()), Length(CountChars(id), 1, 100)});

  const std::string& name = f.GetName();
  Check via;
  // Rejected in any letter case, for example "A_VIA_B".
  if (ContainsFold(name, "_via_")) via = FieldError{"validation_found_via", "must not contain \"_via_\"", {}};
  first("name", {
                    Required(name.empty()),
                    Length(CountChars(name), 1, 100),
                    Match(name, kNamePattern),
                    NotIn(name, {"null", "true", "false", "_rowid_", "collectionId", "collectionName", "expand"}),
                    via,
                });

  // Help may be empty; only its length is limited, to 300 characters.
  first("help", {Length(CountChars(f.GetHelp()), 0, 300)});
  return errs;
}

}  // namespace tw::core
