/*
 * Turns filter text into a db::Expr. BuildExprWithLimit first fills in placeholders from the
 * parameter maps. It then looks up the parsed group tree in the process-wide ParseCache, keyed by
 * the text and the limit, and parses only on a miss. BuildGroups walks the tree, resolving each
 * comparison's operands via ResolveToken and BuildComparison while counting down an expression
 * budget. The result is a nested ConcatExp that writes the AND/OR SQL when built. Parsed trees are
 * shared and immutable, but resolution runs on every call with the caller's resolver.
 */
#include "tw/tools/search/filter.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "tw/tools/json/json.h"
#include "tw/tools/search/comparison.h"
#include "tw/tools/search/operands.h"
#include "tw/tools/types/quote.h"

namespace tw::search {

namespace {

using Groups = std::vector<ExprGroup>;

// ---------------------------------------------------------------- placeholders

// A text as a double-quoted filter text the scanner reads back unchanged.
std::string FilterText(std::string_view s) {
  // Quotes and control characters are escaped, so a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

Result<std::string> FilterLiteral(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return std::string("null");
    case boost::json::kind::bool_: return std::string(v.get_bool() ? "true" : "false");
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      double d = v.get_double();
      // NaN and infinity have no filter syntax and are refused.
      if (!std::isfinite(d)) return Fail("unsupported number " + std::to_string(d));
      char buf[400];
      // Fixed notation avoids exponents, so 1e20 becomes "100000000000000000000". If the buffer is
      // too small, the conversion fails instead of being cut short.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return Fail("unsupported number");
      return std::string(buf, end);
    }
    case boost::json::kind::string: return FilterText(v.get_string());
    // Arrays and objects are serialized to JSON and passed as quoted text.
    default: return FilterText(json::Serialize(v));
  }
}

// ---------------------------------------------------------------- parse cache

class ParseCache {
 public:
  static ParseCache& Get() {
    static ParseCache cache;
    return cache;
  }
  // The shared lock lets many threads look up entries at once.
  std::shared_ptr<const Groups> Find(std::string_view key) {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  void Store(std::string key, std::shared_ptr<const Groups> groups) {
    std::unique_lock lock(mu_);
    // Once 500 entries are held, new keys are neither stored nor evicted, so later texts are
    // parsed on every call. emplace keeps the first value stored for a key.
    if (m_.size() < kMaxEntries) m_.emplace(std::move(key), std::move(groups));
  }
  size_t Size() {
    std::shared_lock lock(mu_);
    return m_.size();
  }

 private:
  static constexpr size_t kMaxEntries = 500;
  ParseCache() { m_.reserve(50); }
  std::shared_mutex mu_;
  struct Hash {
    using is_transparent = void;
    // The transparent hash, together with std::equal_to<>, lets Find look up a string_view without
    // building a std::string.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const Groups>, Hash, std::equal_to<>> m_;
};

// ---------------------------------------------------------------- building

bool ContainsWordCI(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && (s[i + j] | 0x20) == (word[j] | 0x20)) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

// Items joined by AND/OR, parenthesised unless there is a single plain one.
class ConcatExp : public db::Expression {
 public:
  explicit ConcatExp(std::vector<std::pair<bool, db::Expr>> parts) : parts_(std::move(parts)) {}
  // Parts that build to empty text are skipped. The part's flag chooses OR or AND before every
  // part except the first one written.
  std::string Build(db::Params& params) const override {
    std::string out;
    out.reserve(256);
    out += '(';
    int n = 0;
    for (const auto& [orJoin, e] : parts_) {
      std::string s = e ? e->Build(params) : std::string();
      if (s.empty()) continue;
      if (n++) out += orJoin ? " OR " : " AND ";
      out += s;
    }
    // With every part empty the result is empty text, so the condition can be dropped.
    if (n == 0) return {};
    std::string_view inner = std::string_view(out).substr(1);
    // Parentheses are dropped only for a single part with no " AND " or " OR " anywhere in it. So
    // "a = 1" stays bare, while a single "(x OR y)" is wrapped again.
    if (n == 1 && !ContainsWordCI(inner, " AND ") && !ContainsWordCI(inner, " OR ")) return std::string(inner);
    out += ')';
    return out;
  }

 private:
  std::vector<std::pair<bool, db::Expr>> parts_;
};

Result<db::Expr> BuildOne(const Expr& e, FieldResolver& resolver) {
  auto l = ResolveToken(e.left, resolver);
  // Errors quote the operand's literal so the user can find it in the filter.
  if (!l) return Fail(Errorf("invalid left operand {} - {}", types::Quote(e.left.literal), l.error()));
  auto r = ResolveToken(e.right, resolver);
  if (!r) return Fail(Errorf("invalid right operand {} - {}", types::Quote(e.right.literal), r.error()));
  return BuildComparison(*l, e.op, *r);
}

Result<db::Expr> BuildGroups(const Groups& groups, FieldResolver& resolver, int& remaining) {
  if (groups.empty()) return Fail("empty filter expression");
  std::vector<std::pair<bool, db::Expr>> parts;
  parts.reserve(groups.size());
  for (const auto& g : groups) {
    Result<db::Expr> e;
    if (const Expr* x = std::get_if<Expr>(&g.item)) {
      // The budget counts comparisons across the whole tree, nested groups included; the groups
      // themselves are free. With a limit of 2, "a=1 && (b=2 || c=3)" fails at c=3.
      if (remaining <= 0) return Fail("max filter expressions limit reached");
      --remaining;
      e = BuildOne(*x, resolver);
    } else {
      e = BuildGroups(std::get<Groups>(g.item), resolver, remaining);
    }
    if (!e) return Fail(e.error());
    // "||" joins the item to the previous one with OR, and anything else uses AND.
    parts.emplace_back(g.join == "||", std::move(*e));
  }
  return std::make_shared<ConcatExp>(std::move(parts));
}

}  // namespace

Result<std::string> ReplacePlaceholders(std::string_view filter, const std::vector<FilterParams>& params) {
  std::vector<std::pair<std::string, std::string>> repl;
  // All maps are flattened in order. When two maps share a key, the earlier one wins, because the
  // scan below takes the first match.
  for (const auto& map : params) {
    for (const auto& [key, value] : map) {
      auto lit = FilterLiteral(value);
      if (!lit) return Fail(Errorf("failed to serialize param {}: {}", types::Quote(key), lit.error()));
      repl.emplace_back("{:" + std::string(key) + "}", std::move(*lit));
    }
  }
  // With nothing to replace, the text is returned as it is.
  if (repl.empty() || filter.find("{:") == std::string_view::npos) return std::string(filter);
  std::string out;
  out.reserve(filter.size());
  size_t i = 0;
  while (i < filter.size()) {
    size_t at = filter.find("{:", i);
    if (at == std::string_view::npos) break;
    out.append(filter.substr(i, at - i));
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto& r : repl) {
      // The closing brace is part of the key, so "{:a}" never matches inside "{:ab}".
      if (filter.substr(at).starts_with(r.first)) {
        hit = &r;
        break;
      }
    }
    if (hit) {
      out += hit->second;
      // Replacement text is not scanned again, so a value containing "{:x}" stays as written.
      i = at + hit->first.size();
    } else {
      // An unknown placeholder stays literally, and scanning resumes after its "{:".
      out += "{:";
      i = at + 2;
    }
  }
  out.append(filter.substr(i));
  return out;
}

Result<db::Expr> BuildExprWithLimit(std::string_view filter, FieldResolver& resolver, int maxExpressions,
                                    const std::vector<FilterParams>& params) {
  // Without parameter maps the filter is used as given.
  std::string replaced;
  std::string_view text = filter;
  if (!params.empty()) {
    auto r = ReplacePlaceholders(filter, params);
    if (!r) return Fail(r.error());
    replaced = std::move(*r);
    text = replaced;
  }

  // The key is assembled in a per-thread buffer: a cached rule costs no
  // allocation to look up.
  thread_local std::string key;
  // The key is the text, "/" and the limit, for example "a=1/200". If to_chars fails, no digits
  // are appended.
  key.assign(text);
  key += '/';
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, maxExpressions);
  key.append(digits, ec == std::errc() ? end : digits);
  auto& cache = ParseCache::Get();
  std::shared_ptr<const Groups> groups = cache.Find(key);
  if (!groups) {
    auto parsed = Parse(text);
    if (!parsed) return Fail(parsed.error());
    groups = std::make_shared<const Groups>(std::move(*parsed));
    // Parse failures return before Store, so they are not cached.
    cache.Store(key, groups);
  }
  // Each call starts its own budget from the limit.
  int remaining = maxExpressions;
  return BuildGroups(*groups, resolver, remaining);
}

Result<db::Expr> BuildExpr(std::string_view filter, FieldResolver& resolver, const std::vector<FilterParams>& params) {
  return BuildExprWithLimit(filter, resolver, kDefaultMaxFilterExpressions, params);
}

size_t ParseCacheSize() { return ParseCache::Get().Size(); }

}  // namespace tw::search
