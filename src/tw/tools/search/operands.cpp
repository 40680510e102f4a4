/*
 * Turns the operand tokens of one comparison into SQL fragments for the filter builder. Text and
 * number literals, and known date macros, become fresh named placeholders whose values travel in
 * the result's params. Other identifiers go to the FieldResolver, falling back to the bare
 * keywords null, true and false. Function tokens are looked up by name, and the FilterFunction
 * found is called with the argument tokens and the same resolver. DateMacro reads the clock once
 * per call, so the parts of one macro value agree on one instant.
 */
#include "tw/tools/search/operands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include "tw/tools/search/identifiers.h"
#include "tw/tools/types/datetime.h"
#include "tw/tools/types/quote.h"

namespace tw::search {

namespace {

// Wraps SQL text that needs no bound value, used for the keywords below.
ResolverResult Raw(std::string sql) {
  ResolverResult r;
  r.identifier = std::move(sql);
  return r;
}

}  // namespace

ResolverResult Placeholder(db::Value v) {
  // For value 5 the identifier is "{:t", the eight random characters and "}", and params maps the
  // bare name to 5; the random suffix keeps the many literals of one query from sharing a name.
  std::string name = "t" + RandomSuffix(8);
  ResolverResult r;
  r.identifier = "{:" + name + "}";
  r.params.Set(std::move(name), std::move(v));
  return r;
}

std::optional<db::Value> DateMacro(std::string_view name) {
  using namespace std::chrono;
  // "@now" and "@day" have four characters, the shortest macros, so shorter names skip the table
  // lookup.
  if (name.size() < 4 || name[0] != '@') return std::nullopt;
  // Most identifiers starting with "@" are request and collection paths:
  // only a known macro name reads the clock.
  static constexpr std::string_view kMacros[] = {
      "@now",     "@yesterday", "@tomorrow",   "@second",   "@minute",     "@hour",     "@day",       "@month",
      "@weekday", "@year",      "@todayStart", "@todayEnd", "@monthStart", "@monthEnd", "@yearStart", "@yearEnd"};
  if (std::find(std::begin(kMacros), std::end(kMacros), name) == std::end(kMacros)) return std::nullopt;
  // today is midnight of the current system_clock day, and hms holds the time since then, so
  // @hour, @minute and @second read the clock time of that day.
  auto now = time_point_cast<milliseconds>(system_clock::now());
  auto today = floor<days>(now);
  year_month_day ymd{today};
  hh_mm_ss hms{now - today};
  auto text = [](sys_time<milliseconds> t) { return db::Value(types::DateTime::FromTimePoint(t).String()); };
  // Each "End" macro is the next period's start minus one millisecond, e.g. @todayEnd is
  // 23:59:59.999 of today.
  constexpr milliseconds kLastMs{1};

  if (name == "@now") return text(now);
  if (name == "@yesterday") return text(now - days{1});
  if (name == "@tomorrow") return text(now + days{1});
  if (name == "@second") return db::Value(int64_t(hms.seconds().count()));
  if (name == "@minute") return db::Value(int64_t(hms.minutes().count()));
  if (name == "@hour") return db::Value(int64_t(hms.hours().count()));
  if (name == "@day") return db::Value(int64_t(unsigned(ymd.day())));
  if (name == "@month") return db::Value(int64_t(unsigned(ymd.month())));
  // c_encoding numbers Sunday 0 through Saturday 6.
  if (name == "@weekday") return db::Value(int64_t(weekday(today).c_encoding()));
  if (name == "@year") return db::Value(int64_t(int(ymd.year())));
  if (name == "@todayStart") return text(today);
  if (name == "@todayEnd") return text(today + days{1} - kLastMs);
  if (name == "@monthStart") return text(sys_days(ymd.year() / ymd.month() / 1));
  // last picks the month's final day, e.g. the 29th of February in a leap year, then one day on
  // and one millisecond back.
  if (name == "@monthEnd") return text(sys_days(ymd.year() / ymd.month() / last) + days{1} - kLastMs);
  if (name == "@yearStart") return text(sys_days(ymd.year() / January / 1));
  if (name == "@yearEnd") return text(sys_days(ymd.year() / December / 31) + days{1} - kLastMs);
  // Reached only by a name in kMacros that has no branch above.
  return std::nullopt;
}

Result<ResolverResult> ResolveToken(const Token& token, FieldResolver& resolver) {
  switch (token.type) {
    case TokenType::Text:
      return Placeholder(db::Value(token.literal));
    case TokenType::Number: {
      const std::string& n = token.literal;
      double d = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), d);
      // When from_chars rejects the text, for instance a digit run too large for a double, strtod
      // gives its own reading instead, so a Number token never fails here.
      if (ec != std::errc() || end != n.data() + n.size()) d = std::strtod(n.c_str(), nullptr);
      return Placeholder(db::Value(d));
    }
    case TokenType::Identifier: {
      // Macros are checked before the resolver, so a field named like a macro cannot be reached by
      // that name.
      if (auto macro = DateMacro(token.literal)) return Placeholder(std::move(*macro));
      auto r = resolver.Resolve(token.literal);
      // A resolver error or an empty identifier falls through, so that null, true and false still
      // resolve.
      if (r && !r->identifier.empty()) return r;
      std::string lower = Lower(token.literal);
      if (lower == "null") return Raw("NULL");
      if (lower == "true") return Raw("1");
      if (lower == "false") return Raw("0");
      // The resolver's own error wins over the generic one when no keyword matched.
      if (!r) return r;
      return Fail("empty identifier");
    }
    case TokenType::Function: {
      const FilterFunction* fn = FindFunction(token.literal);
      if (!fn) return Fail(fmt::format("unknown function {}", types::Quote(token.literal)));
      // The function receives its argument tokens unresolved and resolves them itself through the
      // resolver.
      return (*fn)(token.meta, resolver);
    }
    default:
      return Fail(fmt::format("unresolvable token type {}", TokenTypeName(token.type)));
  }
}

}  // namespace tw::search
