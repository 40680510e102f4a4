// The functions of the filter language: geoDistance and strftime.
#include <string>
#include <unordered_map>

#include "tw/tools/search/operands.h"

namespace tw::search {

namespace {

// Adds `from` to `to`; one name holding two different values is an error.
Result<> MergeChecked(db::Params& to, const db::Params& from) {
  // Adding the same name twice with an equal value is allowed; only differing values fail.
  for (const auto& [name, value] : from) {
    if (const db::Value* have = to.Find(name); have && !(*have == value)) {
      return Fail(fmt::format("conflicting param key {}", name));
    }
    to.Set(name, value);
  }
  return Ok();
}

Result<ResolverResult> GeoDistance(const std::vector<Token>& args, FieldResolver& resolver) {
  if (args.size() != 4) return Fail(fmt::format("[geoDistance] expected 4 arguments, got {}", args.size()));
  ResolverResult out;
  // Disabled makes equality against the distance a plain IS comparison.
  out.nullFallback = NullFallback::Disabled;
  std::string ids[4];
  for (size_t i = 0; i < 4; ++i) {
    // Only identifiers and numbers are accepted; texts and other token types fail before
    // resolving.
    if (args[i].type != TokenType::Identifier && args[i].type != TokenType::Number) {
      return Fail(fmt::format("[geoDistance] argument {} must be an identifier or number", i + 1));
    }
    auto r = ResolveToken(args[i], resolver);
    if (!r) return Fail(Errorf("[geoDistance] failed to resolve argument {}: {}", i + 1, r.error()));
    ids[i] = r->identifier;
    out.params.Merge(r->params);
  }
  const std::string &lonA = ids[0], &latA = ids[1], &lonB = ids[2], &latB = ids[3];
  // This is the great-circle distance in kilometres on a sphere of radius 6371. The arguments are
  // in the order lonA, latA, lonB, latB. The min and max calls clamp acos's input to [-1, 1]
  // against rounding.
  out.identifier = "(6371 * acos(min(1, max(-1, cos(radians(" + latA + ")) * cos(radians(" + latB + ")) * " +
                   "cos(radians(" + lonB + ") - radians(" + lonA + ")) + " + "sin(radians(" + latA +
                   ")) * sin(radians(" + latB + "))" + "))))";
  return out;
}

Result<ResolverResult> Strftime(const std::vector<Token>& args, FieldResolver& resolver) {
  // At most ten arguments are allowed: a text format, then an optional time value, then text
  // modifiers.
  if (args.empty()) return Fail(fmt::format("[strftime] expected at least 1 arguments, got {}", args.size()));
  if (args.size() > 10) return Fail(fmt::format("[strftime] too many arguments (max allowed 10, got {})", args.size()));
  if (args[0].type != TokenType::Text) return Fail("[strftime] expects the first argument to be a format string");
  if (args.size() > 1 && args[1].type != TokenType::Text && args[1].type != TokenType::Identifier &&
      args[1].type != TokenType::Number) {
    return Fail("[strftime] expects the second argument to be of a valid time-value type");
  }
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i].type != TokenType::Text) {
      return Fail(fmt::format("[strftime] invalid modifier argument {} - can be only string", i));
    }
  }

  ResolverResult out;
  // Enforced means equality against the result always uses the NULL and empty-text fallback.
  out.nullFallback = NullFallback::Enforced;
  std::vector<std::string> ids;
  std::shared_ptr<MultiMatchSubquery> timeMulti;
  for (size_t i = 0; i < args.size(); ++i) {
    auto r = ResolveToken(args[i], resolver);
    if (!r) {
      if (i == 0) return Fail(Errorf("[strftime] failed to resolve format argument: {}", r.error()));
      if (i == 1) return Fail(Errorf("[strftime] failed to resolve time-value argument: {}", r.error()));
      return Fail(Errorf("[strftime] failed to resolve modifier argument {}: {}", i, r.error()));
    }
    // Every argument's parameters are merged with the conflict check, so a name bound to two
    // different values fails.
    if (auto m = MergeChecked(out.params, r->params); !m) return Fail(m.error());
    // Only the time value's multi-match sub-select is carried over; the other arguments'
    // sub-selects are dropped.
    if (i == 1) timeMulti = r->multiMatchSubQuery;
    ids.push_back(r->identifier);
  }

  // The call writes the arguments in order, placing `timeValue` at position 1. With only a format,
  // position 1 is never reached, and the result is "strftime(fmt)".
  auto call = [&](const std::string& timeValue) {
    std::string s = "strftime(";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) s += ",";
      s += i == 1 ? timeValue : ids[i];
    }
    return s + ")";
  };
  out.identifier = call(ids.size() > 1 ? ids[1] : std::string());
  if (timeMulti) {
    // The sub-select is copied so the resolver's own one stays unchanged. Its value is wrapped in
    // the same strftime call, so each value is formatted before it is compared.
    auto sub = std::make_shared<MultiMatchSubquery>(*timeMulti);
    sub->valueIdentifier = call(timeMulti->valueIdentifier);
    // The format and modifier placeholders appear in the sub-select too.
    if (auto m = MergeChecked(sub->params, out.params); !m) return Fail(m.error());
    out.multiMatchSubQuery = std::move(sub);
  }
  return out;
}

}  // namespace

const FilterFunction* FindFunction(std::string_view name) {
  // Names match exactly and case-sensitively; an unknown name gives nullptr.
  static const std::unordered_map<std::string_view, FilterFunction> kFunctions = {
      {"geoDistance", GeoDistance},
      {"strftime", Strftime},
  };
  auto it = kFunctions.find(name);
  return it == kFunctions.end() ? nullptr : &it->second;
}

}  // namespace tw::search
