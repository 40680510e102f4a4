/*
 * Extracts the column and table identifiers of a view's SELECT text without a full SQL grammar,
 * then turns each column into a field definition. Parsing trims the query and strips its comments.
 * It then splits the text into tokens that keep quoted text and parenthesised groups whole, and
 * runs a state machine over those tokens to fill IdentifiersParser's columns and tables.
 * parseQueryToFields matches those lists against the app's collections, so each column gets a
 * typed field from its alias or expression, a copy of a source collection's field, a relation, or
 * a JSON fallback. NewFieldWithSettings and NewViewIdField are field builders shared with the view
 * code.
 */
#include "tw/core/view_query_parser.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Trims white space and semicolons at both ends.
std::string_view TrimQuery(std::string_view s) {
  auto drop = [](char c) { return IsSpace(c) || c == ';'; };
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// The closing character of a quoted run opened by `c`, or 0.
char QuoteEnd(char c) {
  switch (c) {
    case '\'':
    case '"':
    case '`':
      return c;
    case '[':
      return ']';
    default:
      return 0;
  }
}

// Index just past the quoted run that starts at `i` (an unterminated run
// ends with the text). A doubled closing quote stays inside the run.
size_t SkipQuoted(std::string_view s, size_t i) {
  // A doubled closing quote is stepped over as an escape, except for "]". For "'it''s' x" starting
  // at 0, the pair at 3 and 4 is skipped and the run closes at 6, so 7 is returned.
  char end = QuoteEnd(s[i]);
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != end) continue;
    if (end != ']' && j + 1 < s.size() && s[j + 1] == end) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

// Replaces every comment (block and double-dash) outside quoted text by a
// single space.
std::string StripComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (QuoteEnd(c)) {
      size_t j = SkipQuoted(s, i);
      out.append(s.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t j = s.find('\n', i);
      out += ' ';
      i = j == std::string_view::npos ? s.size() : j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t j = s.find("*/", i + 2);
      out += ' ';
      i = j == std::string_view::npos ? s.size() : j + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// One piece of the query: a word, a quoted or parenthesised run together with whatever touches it,
// or a separating comma.
struct Token {
  std::string text;
  bool comma = false;
  // A bare word (no quotes, no parentheses): the only kind that can be a
  // keyword.
  bool word = false;
};

// Accepts letters, digits and underscores only, so "p.id" or "count(*)" never counts as a keyword.
bool IsBareWord(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool IsKeyword(const Token& t, std::string_view kw) { return t.word && EqualFold(t.text, kw); }

// Words after which a parenthesised group is a separate token even when
// only white space stands between them.
bool KeepsGroupApart(std::string_view w) {
  static const char* kWords[] = {"select", "distinct", "all",   "from", "as",     "on",    "using",
                                 "join",   "and",      "or",    "not",  "in",     "where", "having",
                                 "by",     "limit",    "union", "with", "window", "case",  "when",
                                 "then",   "else",     "end",   "over", "filter", "is"};
  for (const char* k : kWords) {
    if (EqualFold(w, k)) return true;
  }
  return false;
}

// Splits on white space and commas outside quotes and parentheses. A group
// in parentheses that follows a function name after white space
// ("count (*)") is joined to it.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  std::string cur;
  bool spaceBefore = false;
  auto flush = [&] {
    if (cur.empty()) return;
    Token t;
    t.word = IsBareWord(cur);
    t.text = std::move(cur);
    out.push_back(std::move(t));
    cur.clear();
  };
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (QuoteEnd(c)) {
      size_t j = SkipQuoted(s, i);
      cur.append(s.substr(i, j - i));
      i = j;
      spaceBefore = false;
      continue;
    }
    if (depth == 0 && IsSpace(c)) {
      flush();
      spaceBefore = true;
      ++i;
      continue;
    }
    if (depth == 0 && c == ',') {
      flush();
      Token t;
      t.comma = true;
      t.text = ",";
      out.push_back(std::move(t));
      spaceBefore = false;
      ++i;
      continue;
    }
    if (c == '(') {
      // For "count (*)", the previous token "count" is a bare word not in the list and white space
      // separates the two. It is taken back and the group is appended to it, giving "count(*)"
      // with the space dropped.
      if (depth == 0 && cur.empty() && spaceBefore && !out.empty() && out.back().word &&
          !KeepsGroupApart(out.back().text)) {
        cur = std::move(out.back().text);
        out.pop_back();
      }
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    }
    cur += c;
    spaceBefore = false;
    ++i;
  }
  flush();
  return out;
}

// Strips back-ticks, double quotes, square brackets and semicolons from each
// dot-separated piece.
std::string CleanIdentifier(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '`' || c == '"' || c == '[' || c == ']' || c == ';') continue;
    out += c;
  }
  return std::string(TrimSpace(out));
}

// "p.title" gives "title"; without a dot the whole text is returned.
std::string LastPiece(std::string_view s) {
  size_t dot = s.rfind('.');
  return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

// The parts are the tokens of one column or table entry. With one part, the alias is its last
// dotted piece ("p.title" gives "title"). Two parts mean an implicit alias ("posts p"). With
// three, the middle must be AS ("count(id) as n"). Any other shape fails, whether "a + b" or "a +
// b * c".
Result<QueryIdentifier> ToIdentifier(const std::vector<std::string>& parts) {
  QueryIdentifier id;
  switch (parts.size()) {
    case 1:
      id.original = CleanIdentifier(parts[0]);
      id.alias = LastPiece(id.original);
      return id;
    case 2:
      id.original = CleanIdentifier(parts[0]);
      id.alias = CleanIdentifier(parts[1]);
      return id;
    case 3:
      if (!EqualFold(parts[1], "as")) {
        return Fail(fmt::format("invalid identifier part - expected \"as\", got {}", parts[1]));
      }
      id.original = CleanIdentifier(parts[0]);
      id.alias = CleanIdentifier(parts[2]);
      return id;
    default:
      return Fail(fmt::format("invalid identifier parts [{}]", fmt::join(parts, " ")));
  }
}

bool IsJoinModifier(const Token& t) {
  for (const char* k : {"left", "right", "full", "inner", "cross", "outer", "natural"}) {
    if (IsKeyword(t, k)) return true;
  }
  return false;
}

// The number of tokens of a join keyword form starting at `i` (modifiers
// then JOIN), or 0.
size_t JoinLength(const std::vector<Token>& toks, size_t i) {
  size_t j = i;
  while (j < toks.size() && IsJoinModifier(toks[j])) ++j;
  if (j < toks.size() && IsKeyword(toks[j], "join")) return j - i + 1;
  return 0;
}

// These keywords end the FROM clause and stop the parse.
bool IsDiscard(const Token& t) {
  for (const char* k : {"where", "group", "having", "order", "limit", "window", "union", "intersect", "except",
                        "with"}) {
    if (IsKeyword(t, k)) return true;
  }
  return false;
}

}  // namespace

Result<> IdentifiersParser::Parse(std::string_view selectQuery) {
  // Earlier results are cleared first, so one parser can be reused.
  columns.clear();
  tables.clear();

  auto toks = Tokenize(StripComments(TrimQuery(selectQuery)));

  // Start ignores everything before the first bare SELECT. A leading WITH clause is therefore
  // skipped, since its parenthesised body is a single token and not a bare word.
  enum class State { Start, Columns, Tables, Skip, Done } state = State::Start;
  std::vector<std::string> parts;
  // Turns the collected parts into one identifier; with no parts it does nothing, so an empty
  // entry such as one left by a trailing comma is ignored.
  auto finish = [&](std::vector<QueryIdentifier>& into) -> Result<> {
    if (parts.empty()) return Ok();
    auto id = ToIdentifier(parts);
    parts.clear();
    if (!id) return Fail(id.error());
    into.push_back(std::move(*id));
    return Ok();
  };

  // For "SELECT p.id, p.title AS t FROM posts p LEFT JOIN users u ON u.id = p.author WHERE x", the
  // columns are p.id/id and p.title/t, the tables are posts/p and users/u, and WHERE ends the
  // loop.
  for (size_t i = 0; i < toks.size() && state != State::Done; ++i) {
    const Token& t = toks[i];
    switch (state) {
      case State::Start:
        if (IsKeyword(t, "select")) {
          state = State::Columns;
          // DISTINCT or ALL after SELECT is stepped over so that it is not read as part of a
          // column.
          if (i + 1 < toks.size() && (IsKeyword(toks[i + 1], "distinct") || IsKeyword(toks[i + 1], "all"))) ++i;
        }
        break;
      case State::Columns:
        if (IsKeyword(t, "from")) {
          if (auto r = finish(columns); !r) return r;
          state = State::Tables;
        } else if (t.comma) {
          if (auto r = finish(columns); !r) return r;
        } else {
          parts.push_back(t.text);
        }
        break;
      case State::Tables:
      case State::Skip:
        // JOIN forms are tested first; they end the table in progress or the previous join
        // condition, and send the parse back to reading a table.
        if (size_t n = JoinLength(toks, i)) {
          if (state == State::Tables) {
            if (auto r = finish(tables); !r) return r;
          }
          parts.clear();
          // Moves to the last token of the join form, so the loop's ++i lands on the joined table.
          i += n - 1;
          state = State::Tables;
        } else if (IsDiscard(t)) {
          if (state == State::Tables) {
            if (auto r = finish(tables); !r) return r;
          }
          state = State::Done;
        } else if (state == State::Skip) {
          // the join condition
        } else if (IsKeyword(t, "on") || IsKeyword(t, "using")) {
          // ON or USING closes the joined table's identifier, and the condition tokens after it
          // are ignored.
          if (auto r = finish(tables); !r) return r;
          state = State::Skip;
        } else if (t.comma) {
          if (auto r = finish(tables); !r) return r;
        } else {
          parts.push_back(t.text);
        }
        break;
      case State::Done:
        break;
    }
  }
  // Input that ends without a discard keyword still finishes its last column or table.
  if (state == State::Columns) return finish(columns);
  if (state == State::Tables) return finish(tables);
  return Ok();
}

// ---------------------------------------------------------------- fields

Result<FieldPtr> NewFieldWithSettings(std::string_view type, const boost::json::object& settings) {
  // NewField returns null for an unknown type, which is reported here; the settings are applied
  // through the field's FromJSON.
  auto f = NewField(type);
  if (!f) return Fail(fmt::format("missing or unknown field type {}", type));
  if (auto r = f->FromJSON(settings); !r) return Fail(r.error());
  return f;
}

// Builds the id field every view uses: a required system text primary key whose values must match
// ^[a-z0-9]+$.
Result<FieldPtr> NewViewIdField() {
  return NewFieldWithSettings(field_types::kText, {{"name", "id"},
                                                   {"system", true},
                                                   {"required", true},
                                                   {"primaryKey", true},
                                                   {"pattern", "^[a-z0-9]+$"}});
}

namespace {

// The type named in "cast(expr as type)", lower-cased, or empty.
std::string CastType(std::string_view expr) {
  std::string lower = Lower(TrimSpace(expr));
  // The prefix test runs before back(), so an empty expression returns early. "CAST(price AS
  // REAL)" yields "real", while "castle(x)" yields nothing because no "(" follows "cast".
  if (!lower.starts_with("cast") || lower.back() != ')') return {};
  std::string_view rest = TrimSpace(std::string_view(lower).substr(4));
  if (rest.empty() || rest.front() != '(') return {};
  std::string_view inner = TrimSpace(rest.substr(1, rest.size() - 2));
  // The last " as " (any white space around it) separates the type.
  for (size_t pos = inner.size(); pos-- > 0;) {
    // Scanning backwards finds the last "as" with white space on both sides, so "cast(a as
    // integer)" yields "integer".
    if (pos + 2 > inner.size() || inner.substr(pos, 2) != "as") continue;
    bool spaceBefore = pos > 0 && IsSpace(inner[pos - 1]);
    bool spaceAfter = pos + 2 < inner.size() && IsSpace(inner[pos + 2]);
    if (spaceBefore && spaceAfter) return std::string(TrimSpace(inner.substr(pos + 2)));
  }
  return {};
}

Result<FieldPtr> CastField(std::string_view type) {
  if (type == "int" || type == "integer") {
    return NewFieldWithSettings(field_types::kNumber, {{"onlyInt", true}});
  }
  if (type == "real" || type == "decimal" || type == "numeric") return NewFieldWithSettings(field_types::kNumber, {});
  if (type == "bool" || type == "boolean") return NewFieldWithSettings(field_types::kBool, {});
  if (type == "text") return NewFieldWithSettings(field_types::kText, {});
  // Types outside this list give a null field rather than an error, so the column falls through to
  // the source-field lookup and then to the JSON fallback.
  return FieldPtr();
}

Result<FieldPtr> JSONField() { return NewFieldWithSettings(field_types::kJSON, {{"maxSize", 1}}); }

}  // namespace

// For each parsed column, in order, this returns its alias with the chosen field and, when the
// column resolves, its source collection and original expression.
Result<std::vector<std::pair<std::string, QueryField>>> parseQueryToFields(App& app, std::string_view selectQuery) {
  IdentifiersParser p;
  if (auto r = p.Parse(selectQuery); !r) return Fail(r.error());

  // Table alias -> collection, for tables that are plain names.
  std::map<std::string, CollectionPtr> collections;
  for (const auto& t : p.tables) {
    // Entries containing "(" are subqueries or function calls, not collection names; failed
    // lookups are ignored and leave the alias unmapped.
    if (t.original.find('(') != std::string::npos) continue;
    auto c = app.FindCollectionByNameOrId(t.original);
    if (c && *c) collections[t.alias] = *c;
  }
  // Bare column names are resolved against the first table of the FROM clause.
  std::string mainAlias = p.tables.empty() ? std::string() : p.tables.front().alias;

  std::vector<std::pair<std::string, QueryField>> out;
  for (const auto& col : p.columns) {
    // Both "*" and "p.*" are rejected, because every view field must be named.
    if (col.alias == "*" || LastPiece(col.original) == "*") {
      return Fail(
          "wildcard columns (*) are not supported - manually type the collection field names you want the view "
          "query to have");
    }

    QueryField qf;
    qf.original = col.original;
    std::string lower = Lower(col.original);

    // A success holding a null pointer means that no field has been chosen yet.
    Result<FieldPtr> field = FieldPtr();
    // The checks run in order: an "id" alias, the count( and total( aggregates, then CAST. "count
    // (*)" has already been joined into "count(*)" by the tokenizer.
    if (col.alias == "id") {
      field = NewViewIdField();
    } else if (lower.starts_with("count(")) {
      field = NewFieldWithSettings(field_types::kNumber, {{"onlyInt", true}});
    } else if (lower.starts_with("total(")) {
      field = NewFieldWithSettings(field_types::kNumber, {});
    } else if (auto cast = CastType(col.original); !cast.empty()) {
      field = CastField(cast);
    }
    if (!field) return Fail(field.error());

    if (!*field && col.alias != "id") {
      // table.column, or a bare column of the first table
      std::string tableAlias, column;
      size_t dot = col.original.find('.');
      if (dot == std::string::npos) {
        tableAlias = mainAlias;
        column = col.original;
      } else if (col.original.find('.', dot + 1) == std::string::npos) {
        tableAlias = col.original.substr(0, dot);
        column = col.original.substr(dot + 1);
      }
      auto it = collections.find(tableAlias);
      if (!column.empty() && it != collections.end()) {
        const CollectionPtr& source = it->second;
        // The source collection is recorded whenever the table alias resolves, even if the column
        // is not one of its fields.
        qf.collection = source;
        // Selecting a source's id under another alias, as in "p.id AS post", gives a single
        // relation to that collection.
        if (column == "id") {
          field = NewFieldWithSettings(field_types::kRelation, {{"collectionId", source->id}, {"maxSelect", 1}});
          if (!field) return Fail(field.error());
        } else if (auto orig = source->fields.GetByName(column)) {
          FieldPtr copy = orig->Clone();
          if (!copy) {
            return Fail(fmt::format("missing expected field {} ({}) in collection {}", types::Quote(column),
                                    types::Quote(orig->GetId()), types::Quote(source->name)));
          }
          // The copy gets a fresh id made of "_clone_" plus four random characters, so it does not
          // share the source field's id.
          copy->SetId("_clone_" + security::PseudorandomString(4));
          field = copy;
        }
      }
    }
    if (!*field) {
      field = JSONField();
      if (!field) return Fail(field.error());
    }
    (*field)->SetName(col.alias);
    qf.field = *field;
    out.emplace_back(col.alias, std::move(qf));
  }
  return out;
}

}  // namespace tw::core
