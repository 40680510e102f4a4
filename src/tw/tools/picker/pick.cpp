/*
 * Implements the "fields" query. ParseFields splits the text with Tokenize into "path" or
 * "path:modifier" items, and ParseModifier turns a modifier expression into a callable; "excerpt"
 * is the only known name. PickValue and PickObject walk the JSON. Each object keeps the keys some
 * field covers, descends into them with the remaining path tails, and arrays are walked item by
 * item. Pick works on a copy and writes it back only when the whole walk succeeds, so a failing
 * modifier leaves the input as it was while Pick still returns Ok.
 */
#include "tw/tools/picker/pick.h"

#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "tw/tools/picker/excerpt.h"
#include "tw/tools/picker/tokenizer.h"
#include "tw/tools/types/quote.h"

namespace tw::picker {

namespace json = boost::json;

namespace {

// Only blanks and tabs are trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view s) {
  // One pair of matching quotes is removed: "'200'" gives "200", while "'200\"" is kept as is.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

bool TruthyArg(std::string_view s) {
  s = Unquote(s);
  // Any other spelling, "yes" included, is false.
  return s == "true" || s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "True";
}

Result<Modifier> ExcerptModifier(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("max argument is required - expected (max, withEllipsis?)");
  if (args.size() > 2) return Fail("too many arguments - expected (max, withEllipsis?)");
  std::string_view maxText = Unquote(args[0]);
  long long max = 0;
  auto [ptr, ec] = std::from_chars(maxText.data(), maxText.data() + maxText.size(), max);
  // Non-numeric text or trailing text such as "200px" sets max to 0, which reports the same error
  // as a non-positive value.
  if (ec != std::errc() || ptr != maxText.data() + maxText.size()) max = 0;
  if (max <= 0) return Fail("max argument must be > 0");
  bool withEllipsis = args.size() > 1 && TruthyArg(args[1]);
  size_t limit = size_t(max);
  return Modifier([limit, withEllipsis](const json::value& v) -> Result<json::value> {
    // Non-string values pass through unchanged.
    if (!v.is_string()) return v;
    const auto& s = v.get_string();
    return json::value(Excerpt(std::string_view(s.data(), s.size()), limit, withEllipsis));
  });
}

// Whether `path` names `key` itself or something inside it.
bool Covers(std::string_view path, std::string_view key) {
  // "a.b" covers key "a", but "ab" does not, since the character after the key must be '.'.
  return path.starts_with(key) && (path.size() == key.size() || path[key.size()] == '.');
}

Result<> PickValue(json::value& data, const std::vector<Field>& fields);

Result<> PickObject(json::object& obj, std::vector<Field> fields) {
  // An empty list keeps the object whole.
  if (fields.empty()) return Ok();
  for (const auto& f : fields) {
    // Only the first "*" is expanded. It adds a field, with its own modifier, for each key no path
    // of this level covers. With "*,a.b" on {a, c}, only c is added, and a keeps just b.
    if (f.path != "*") continue;
    // "*" keeps each key no explicit path of this level names.
    std::vector<Field> added;
    for (const auto& kv : obj) {
      bool named = false;
      for (const auto& g : fields) named = named || Covers(g.path, kv.key());
      if (!named) added.push_back({std::string(kv.key()), f.modifier});
    }
    fields.insert(fields.end(), added.begin(), added.end());
    break;
  }

  std::vector<std::string> drop;
  for (auto& kv : obj) {
    std::string_view key = kv.key();
    const Field* exact = nullptr;
    std::vector<Field> rest;
    for (const auto& f : fields) {
      if (!Covers(f.path, key)) continue;
      if (f.path.size() == key.size()) {
        // Among several exact fields, one with a modifier wins over one without. Between two with
        // modifiers, the first listed wins.
        if (!exact || (!exact->modifier && f.modifier)) exact = &f;
      } else {
        // Deeper fields pass their tail down: "expand.author.name" becomes "author.name" inside
        // "expand".
        rest.push_back({f.path.substr(key.size() + 1), f.modifier});
      }
    }
    // Uncovered keys are collected and erased after the loop, because erasing during iteration
    // would invalidate it.
    if (!exact && rest.empty()) {
      drop.emplace_back(key);
      continue;
    }
    // An exact path keeps the whole value, so "a,a.b" keeps all of a and the deeper path is
    // ignored.
    if (exact) {
      if (exact->modifier) {
        auto v = exact->modifier(kv.value());
        // A modifier failure stops the walk at once, and the keys gathered for dropping stay in
        // place.
        if (!v) return Fail(v.error());
        kv.value() = std::move(*v);
      }
      continue;
    }
    if (auto r = PickValue(kv.value(), rest); !r) return r;
  }
  for (const auto& k : drop) obj.erase(k);
  return Ok();
}

Result<> PickValue(json::value& data, const std::vector<Field>& fields) {
  // Arrays reuse the same fields for every item. Scalars are left as they are.
  if (auto* o = data.if_object()) return PickObject(*o, fields);
  if (auto* a = data.if_array()) {
    for (auto& item : *a) {
      if (auto r = PickValue(item, fields); !r) return r;
    }
  }
  return Ok();
}

}  // namespace

Result<Modifier> ParseModifier(std::string_view expr) {
  expr = Trim(expr);
  size_t open = expr.find('(');
  // The name is the text before '(' or the whole expression. A bare "excerpt" gets no arguments
  // and fails in ExcerptModifier.
  std::string_view name = Trim(expr.substr(0, open));
  if (name.empty()) return Fail(fmt::format("invalid or empty modifier expression {}", types::Quote(expr)));
  std::vector<std::string> args;
  if (open != std::string_view::npos) {
    // After '(' the expression must end in ')'. The inside is tokenized: "excerpt(200,true)" gives
    // "200" and "true".
    if (expr.back() != ')') return Fail(fmt::format("invalid or empty modifier expression {}", types::Quote(expr)));
    auto list = Tokenize(expr.substr(open + 1, expr.size() - open - 2));
    if (!list) return Fail(list.error());
    args = std::move(*list);
  }
  if (name == "excerpt") return ExcerptModifier(args);
  return Fail(fmt::format("missing or invalid modifier {}", types::Quote(name)));
}

Result<std::vector<Field>> ParseFields(std::string_view text) {
  auto items = Tokenize(text);
  if (!items) return Fail(items.error());
  std::vector<Field> fields;
  for (const auto& item : *items) {
    std::string_view s = item;
    size_t colon = s.find(':');
    // The path is the trimmed text before the first colon; everything after that colon is the
    // modifier expression.
    Field f{std::string(Trim(s.substr(0, colon))), {}};
    if (colon != std::string_view::npos) {
      auto m = ParseModifier(s.substr(colon + 1));
      if (!m) return Fail(m.error());
      f.modifier = std::move(*m);
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

Result<> Pick(json::value& data, std::string_view text) {
  auto fields = ParseFields(text);
  if (!fields) return Fail(fields.error());
  json::value picked = data;
  // On failure the copy is discarded, data stays untouched, and Ok is still returned.
  if (PickValue(picked, *fields)) data = std::move(picked);
  return Ok();
}

Result<> PickSearchResult(json::value& result, std::string_view text) {
  auto* o = result.if_object();
  // Only an object holding "items" narrows the pick; any other value is picked whole.
  auto* items = o ? o->if_contains("items") : nullptr;
  if (!items) return Pick(result, text);
  return Pick(*items, text);
}

}  // namespace tw::picker
