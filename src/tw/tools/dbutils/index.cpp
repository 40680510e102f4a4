/*
 * Parses the text of a SQLite CREATE INDEX statement into an Index, and writes an Index back out
 * as text. Parse moves a Scanner cursor over the keywords, the index and table names and the
 * parenthesised column list. SplitColumns cuts that list at top-level commas. ParseColumn then
 * peels an optional sort word and an optional COLLATE clause off the right end of each part. Walk
 * is the shared loop that knows about quotes and parentheses, and every top-level search uses it.
 * Build puts plain names back into back-ticks through AppendTicked.
 */
#include "tw/tools/dbutils/index.h"

#include <algorithm>
#include <cctype>

namespace tw::dbutils {

namespace {

// Characters that open or close a quoted part. A plain name that holds any of them is rejected,
// not escaped.
constexpr std::string_view kQuoteChars = "`\"'[]";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsWordChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Bytes at or above 0x80 count as word characters, so a UTF-8 name stays one word.
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Declared here because Unquote calls it before its definition.
char ClosingQuote(char open);

// Removes white space around the text and one pair of enclosing quotes
// (back-ticks, double or single quotes, square brackets), then white space
// inside them.
std::string_view Unquote(std::string_view s) {
  // Example: " [ Order ] " trims to "[ Order ]", the brackets match, and the inside trims to
  // "Order". A lone "[" keeps its bracket, because the size must be at least 2.
  s = TrimSpace(s);
  if (s.size() >= 2) {
    char close = ClosingQuote(s.front());
    if (close && s.back() == close) s = TrimSpace(s.substr(1, s.size() - 2));
  }
  return s;
}

// An unquoted name is safe inside back-ticks: no quote characters and no
// control characters.
bool IsSafeName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || kQuoteChars.find(c) != std::string_view::npos) return false;
  }
  return true;
}

char ClosingQuote(char open) {
  switch (open) {
    case '`':
    case '"':
    case '\'':
      return open;
    case '[':
      return ']';
    default:
      return 0;
  }
}

// Walks SQL text, skipping quoted parts, and reports each character outside
// quotes together with the parenthesis depth before it; `visit(pos, depth)`
// returns false to stop. Returns the depth where the walk ended, or -1 when a
// quote is left open or a ")" has no "(".
template <class Visit>
int Walk(std::string_view s, Visit visit) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A quote character jumps to the next matching closer, and quoted text is never passed to
    // visit. A doubled quote such as 'it''s' simply reads as two quoted parts.
    if (char close = ClosingQuote(c)) {
      size_t end = s.find(close, i + 1);
      if (end == std::string_view::npos) return -1;
      i = end;
      continue;
    }
    // visit sees the depth from before this character is counted, so a "(" reports its outer depth
    // and a ")" its inner one.
    if (!visit(i, depth)) return depth;
    if (c == '(') ++depth;
    // A stray ")" ends the walk at once with -1.
    if (c == ')' && --depth < 0) return -1;
  }
  return depth;
}

// An expression that cannot end the statement early: balanced quotes and
// parentheses, no ";" and no comment outside quotes.
bool IsSafeExpression(std::string_view s) {
  bool ok = true;
  int depth = Walk(s, [&](size_t i, int) {
    std::string_view rest = s.substr(i);
    // Only top-level characters reach this check, so a ";" or a comment opener inside quotes is
    // allowed, while one outside stops the walk.
    ok = s[i] != ';' && !rest.starts_with("--") && !rest.starts_with("/*");
    return ok;
  });
  // The depth must come back to zero. The -1 from an open quote or a stray ")" fails here too.
  return ok && depth == 0;
}

// The position of the last white space character outside quotes and
// parentheses, or npos.
size_t LastTopLevelSpace(std::string_view s) {
  size_t pos = std::string_view::npos;
  Walk(s, [&](size_t i, int depth) {
    // Each later space overwrites an earlier one, so the last top-level space wins. A space inside
    // "lower(a b)" is at depth 1 and is skipped.
    if (depth == 0 && IsSpace(s[i])) pos = i;
    return true;
  });
  return pos;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Stricter than IsWordChar: only ASCII letters, digits, "_" and "$" pass, because the
    // collation is written back without quotes.
    if (!IsWordChar(c) || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<IndexColumn> ParseColumn(std::string_view raw) {
  raw = TrimSpace(raw);
  // The whole part must pass IsSafeExpression before anything is peeled off it.
  if (raw.empty() || !IsSafeExpression(raw)) return std::nullopt;
  IndexColumn col;

  // The sort word is read first because it comes last in the text. Example: in "name COLLATE
  // nocase desc" the last word "desc" becomes sort "DESC", and raw shrinks to "name COLLATE
  // nocase".
  size_t pos = LastTopLevelSpace(raw);
  if (pos != std::string_view::npos) {
    std::string_view word = raw.substr(pos + 1);
    if (EqualFold(word, "ASC") || EqualFold(word, "DESC")) {
      for (char c : word) col.sort += Upper(c);
      raw = TrimSpace(raw.substr(0, pos));
    }
  }

  pos = LastTopLevelSpace(raw);
  if (pos != std::string_view::npos) {
    std::string_view before = TrimSpace(raw.substr(0, pos));
    size_t keyPos = LastTopLevelSpace(before);
    // Continuing the example: the last word is "nocase" and the text before it is "name COLLATE",
    // whose last word is COLLATE. So collate becomes "nocase" and raw becomes "name".
    if (keyPos != std::string_view::npos && EqualFold(before.substr(keyPos + 1), "COLLATE")) {
      std::string_view collate = Unquote(raw.substr(pos + 1));
      if (!IsIdentifier(collate)) return std::nullopt;
      col.collate = collate;
      raw = TrimSpace(before.substr(0, keyPos));
    }
  }

  // A name ending in COLLATE lacks its collation.
  size_t lastSpace = LastTopLevelSpace(raw);
  if (lastSpace != std::string_view::npos && EqualFold(raw.substr(lastSpace + 1), "COLLATE")) return std::nullopt;

  // An expression is kept with its quotes as written; only a plain name is unquoted. Build uses
  // the same test ("(" or white space), so a parsed plain name goes back into back-ticks.
  std::string_view stripped = Unquote(raw);
  bool expression = stripped.find('(') != std::string_view::npos ||
                    std::find_if(stripped.begin(), stripped.end(), IsSpace) != stripped.end();
  if (expression) {
    col.name = raw;
  } else {
    // A plain name is later written inside back-ticks, so a quote or control character in it
    // rejects the whole statement.
    if (!IsSafeName(stripped)) return std::nullopt;
    col.name = stripped;
  }
  return col;
}

// A forward-only cursor over the statement. Every reader skips leading white space and leaves the
// cursor just after what it consumed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // Consumes the keyword (any case) when it stands at the cursor as a whole word.
  bool Keyword(std::string_view kw) {
    SkipSpace();
    // The length test comes first so that substr never starts past the end. The next check stops
    // "INDEX" from matching the start of "INDEXES".
    if (s_.size() - i_ < kw.size() || !EqualFold(s_.substr(i_, kw.size()), kw)) return false;
    if (i_ + kw.size() < s_.size() && IsWordChar(s_[i_ + kw.size()])) return false;
    i_ += kw.size();
    return true;
  }

  // Reads one to `maxParts` dot-separated name parts, each bare or quoted,
  // stripped and checked. Fails on anything else directly after a part.
  bool Name(size_t maxParts, std::vector<std::string>& parts) {
    SkipSpace();
    while (true) {
      // Fails when a dot asks for more than maxParts parts, e.g. "a.b.c" with maxParts 2, or when
      // the text ends where a part should start.
      if (parts.size() == maxParts || i_ >= s_.size()) return false;
      std::string_view part;
      // A quoted part runs to the next matching closer, dots and spaces included. A bare part
      // stops at white space, at any of "().,;" or at a quote character.
      if (char close = ClosingQuote(s_[i_])) {
        size_t end = s_.find(close, i_ + 1);
        if (end == std::string_view::npos) return false;
        part = s_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
      } else {
        size_t start = i_;
        while (i_ < s_.size() && !IsSpace(s_[i_]) && std::string_view("().,;").find(s_[i_]) == std::string_view::npos &&
               kQuoteChars.find(s_[i_]) == std::string_view::npos) {
          ++i_;
        }
        part = s_.substr(start, i_ - start);
      }
      part = TrimSpace(part);
      if (!IsSafeName(part)) return false;
      parts.emplace_back(part);
      // A dot directly after a part starts the next part; no white space may come before the dot.
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        continue;
      }
      // The name must end at the end of the text, at white space or at "(". So "t;" or "t," is
      // rejected rather than cut short.
      return i_ == s_.size() || IsSpace(s_[i_]) || s_[i_] == '(';
    }
  }

  // Reads "( ... )" with balanced parentheses and returns what is inside.
  std::optional<std::string_view> Parenthesized() {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '(') return std::nullopt;
    std::string_view rest = s_.substr(i_);
    size_t close = std::string_view::npos;
    // Walk starts at the "(", so the matching ")" is the first one seen at depth 1. Returning
    // false stops the walk there.
    Walk(rest, [&](size_t pos, int depth) {
      if (rest[pos] == ')' && depth == 1) close = pos;
      return close == std::string_view::npos;
    });
    if (close == std::string_view::npos) return std::nullopt;
    // Moves the cursor past the ")". The returned view leaves out both parentheses and points into
    // the statement text.
    i_ += close + 1;
    return rest.substr(1, close - 1);
  }

  size_t pos() const { return i_; }
  void set_pos(size_t p) { i_ = p; }
  std::string_view rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Splits on commas outside quotes and parentheses.
std::vector<std::string_view> SplitColumns(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  Walk(s, [&](size_t i, int depth) {
    if (depth == 0 && s[i] == ',') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
    return true;
  });
  // The text after the last comma is always pushed, so an empty list yields one empty part, which
  // ParseColumn rejects.
  out.push_back(s.substr(start));
  return out;
}

std::optional<Index> Parse(std::string_view statement) {
  Scanner sc(statement);
  Index idx;
  if (!sc.Keyword("CREATE")) return std::nullopt;
  // UNIQUE is optional; when it is absent, the cursor has only skipped white space.
  idx.unique = sc.Keyword("UNIQUE");
  if (!sc.Keyword("INDEX")) return std::nullopt;
  // Keyword may already have consumed "IF" and "NOT" when EXISTS is missing, so the cursor is put
  // back to this mark.
  size_t mark = sc.pos();
  if (sc.Keyword("IF") && sc.Keyword("NOT") && sc.Keyword("EXISTS")) {
    idx.optional = true;
  } else {
    sc.set_pos(mark);
  }

  std::vector<std::string> name;
  if (!sc.Name(2, name)) return std::nullopt;
  // With one part there is no schema. With two parts, the first is the schema and the last is
  // always the index name.
  if (name.size() == 2) idx.schemaName = name[0];
  idx.indexName = name.back();

  if (!sc.Keyword("ON")) return std::nullopt;
  std::vector<std::string> table;
  if (!sc.Name(1, table)) return std::nullopt;
  idx.tableName = table[0];

  auto list = sc.Parenthesized();
  if (!list) return std::nullopt;
  for (std::string_view raw : SplitColumns(*list)) {
    auto col = ParseColumn(raw);
    if (!col) return std::nullopt;
    idx.columns.push_back(std::move(*col));
  }

  std::string_view rest = TrimSpace(sc.rest());
  // One trailing ";" is allowed and dropped. Anything else that is left must be a WHERE clause.
  if (rest.ends_with(';')) rest = TrimSpace(rest.substr(0, rest.size() - 1));
  if (!rest.empty()) {
    Scanner tail(rest);
    if (!tail.Keyword("WHERE")) return std::nullopt;
    std::string_view where = TrimSpace(tail.rest());
    // The condition is copied into the output verbatim, so it gets the same ";" and comment checks
    // as a column expression.
    if (where.empty() || !IsSafeExpression(where)) return std::nullopt;
    idx.where = where;
  }
  return idx;
}

void AppendTicked(std::string& out, std::string_view name) {
  out += '`';
  for (char c : name) {
    // A back-tick inside the name is doubled, which is how SQL writes it inside back-ticks.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

}  // namespace

bool Index::IsValid() const {
  // Every column needs a name; collate and sort may be empty.
  if (indexName.empty() || tableName.empty() || columns.empty()) return false;
  for (const auto& c : columns) {
    if (c.name.empty()) return false;
  }
  return true;
}

std::string Index::Build() const {
  if (!IsValid()) return {};
  std::string out = "CREATE ";
  if (unique) out += "UNIQUE ";
  out += "INDEX ";
  if (optional) out += "IF NOT EXISTS ";
  if (!schemaName.empty()) {
    AppendTicked(out, schemaName);
    out += '.';
  }
  AppendTicked(out, indexName);
  out += " ON ";
  AppendTicked(out, tableName);
  out += " (";
  bool multiline = columns.size() > 1;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    // The first column gets a line break only when there are several columns. Every later column
    // gets a comma, a line break and the indent.
    out += i ? ",\n  " : (multiline ? "\n  " : "");
    bool expression = c.name.find('(') != std::string::npos ||
                      std::find_if(c.name.begin(), c.name.end(), IsSpace) != c.name.end();
    if (expression) {
      out += c.name;
    } else {
      AppendTicked(out, c.name);
    }
    // The collation, the sort word and the condition are written without quotes. Parse accepts
    // only identifier collations, ASC or DESC, and conditions that pass IsSafeExpression.
    if (!c.collate.empty()) out += " COLLATE " + c.collate;
    if (!c.sort.empty()) out += " " + c.sort;
  }
  if (multiline) out += '\n';
  out += ')';
  if (!where.empty()) out += " WHERE " + where;
  return out;
}

// Any parse failure becomes a default Index, whose IsValid is false.
Index ParseIndex(std::string_view statement) { return Parse(statement).value_or(Index{}); }

std::optional<Index> FindSingleColumnUniqueIndex(const std::vector<std::string>& indexes, std::string_view column) {
  for (const auto& text : indexes) {
    Index idx = ParseIndex(text);
    // An unparsable statement gives an Index with unique false, so it is skipped. An expression
    // column matches only if its whole text equals column.
    if (idx.unique && idx.columns.size() == 1 && EqualFold(idx.columns[0].name, column)) return idx;
  }
  return std::nullopt;
}

}  // namespace tw::dbutils
