/*
 * Checks filter field names against an allow-list and turns them into SQL identifier text. The
 * constructor sorts each allowed entry into an exact name or a compiled RE2 pattern; Resolve
 * refuses any field Allowed rejects, then emits a bracketed column for a plain name, or a
 * JSON_EXTRACT on the first segment's column for a dotted name.
 */
#include "tw/tools/search/simple_field_resolver.h"

#include <re2/re2.h>

#include "tw/tools/search/identifiers.h"
#include "tw/tools/types/quote.h"

namespace tw::search {

namespace {

// The dot is not in this set, so an entry such as "meta.id" stays a plain name and is matched
// exactly.
bool IsPattern(std::string_view s) { return s.find_first_of("^$*+?()[]{}|\\") != std::string_view::npos; }

bool IsIndex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

SimpleFieldResolver::SimpleFieldResolver(std::vector<std::string> allowedFields) {
  for (auto& f : allowedFields) {
    if (!IsPattern(f)) {
      names_.push_back(std::move(f));
      continue;
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(f, opts);
    // An entry that fails to compile is dropped without an error, so fields it was meant to allow
    // are refused.
    if (re->ok()) patterns_.push_back(std::move(re));
  }
}

SimpleFieldResolver::~SimpleFieldResolver() = default;

bool SimpleFieldResolver::Allowed(std::string_view field) const {
  for (const auto& n : names_) {
    if (n == field) return true;
  }
  for (const auto& re : patterns_) {
    // FullMatch anchors at both ends: pattern "tag_.*" allows "tag_x" but not "old_tag_x".
    if (RE2::FullMatch(re2::StringPiece(field.data(), field.size()), *re)) return true;
  }
  return false;
}

Result<ResolverResult> SimpleFieldResolver::Resolve(std::string_view field) {
  if (!Allowed(field)) return Fail(fmt::format("failed to resolve field {}", types::Quote(field)));

  ResolverResult r;
  size_t dot = field.find('.');
  if (dot == std::string_view::npos) {
    r.identifier = "[[" + SanitizeColumn(field) + "]]";
    return r;
  }
  // Path parts go into SQL text: they keep only identifier characters.
  std::string path = "$";
  size_t start = dot + 1;
  for (;;) {
    size_t end = field.find('.', start);
    std::string part = SanitizeColumn(field.substr(start, end == std::string_view::npos ? end : end - start));
    // Example: "data.items.0.name", with parts SanitizeColumn leaves unchanged, gives the path
    // "$.items[0].name"; an all-digit part becomes an array subscript.
    path += IsIndex(part) ? "[" + part + "]" : "." + part;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  r.identifier = fmt::format("JSON_EXTRACT([[{}]], '{}')", SanitizeColumn(field.substr(0, dot)), path);
  r.nullFallback = NullFallback::Disabled;
  return r;
}

}  // namespace tw::search
