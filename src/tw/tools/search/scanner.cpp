/*
 * Splits filter text into tokens one at a time: Scan looks at the next character, picks a
 * sub-scanner, and that sub-scanner moves pos_ past what it consumed. Groups come back as their
 * raw inner text for the parser to rescan, while a function call is scanned whole, its arguments
 * becoming nested tokens in meta with call nesting capped at kMaxFunctionDepth. Errors quote the
 * offending text, and where a single character is reported it is cut to one whole UTF-8 character.
 */
#include "tw/tools/search/scanner.h"

#include <array>

#include "tw/tools/types/quote.h"

namespace tw::search {

namespace {

using types::Quote;

// Only space, tab and newline count, so a '\r' outside a comment is an unexpected character.
bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// '#' and '@' may start a name but not continue it, so an identifier stops at a second '@'.
bool IsIdentifierStart(char c) { return IsLetter(c) || c == '#' || c == '@' || c == '_'; }
// '.' and ':' continue a name, as in "a.b:c".
bool IsIdentifierChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == ':'; }
bool IsSignChar(char c) {
  return c == '=' || c == '!' || c == '<' || c == '>' || c == '?' || c == '~';
}
bool IsJoinChar(char c) { return c == '&' || c == '|'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// ScanSign matches the whole run of sign characters against this list, so "=<" fails rather than
// splitting into "=" and "<".
constexpr std::array<std::string_view, 16> kSigns = {
    "=", "!=", "<", "<=", ">", ">=", "~", "!~", "?=", "?!=", "?<", "?<=", "?>", "?>=", "?~", "?!~",
};

// Identifiers and function names may not end in "." or ":" nor be a lone
// "#", "@" or "_".
bool IsValidName(std::string_view s) {
  // "a." and "a:" fail, as does a lone start character.
  if (s.empty() || s.back() == '.' || s.back() == ':') return false;
  return !(s == "#" || s == "@" || s == "_");
}

// The length of the UTF-8 sequence starting at `s[0]` (1 for stray bytes).
size_t Utf8Length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte decides the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4, anything else 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A truncated or malformed sequence is reported as its first byte alone.
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string_view TokenTypeName(TokenType t) {
  switch (t) {
    case TokenType::Eof: return "eof";
    case TokenType::Whitespace: return "whitespace";
    case TokenType::Comment: return "comment";
    case TokenType::Identifier: return "identifier";
    case TokenType::Text: return "text";
    case TokenType::Number: return "number";
    case TokenType::Sign: return "sign";
    case TokenType::Join: return "join";
    case TokenType::Group: return "group";
    case TokenType::Function: return "function";
    case TokenType::Unexpected: return "unexpected";
  }
  // Reached only for a value outside the listed enumerators.
  return "unexpected";
}

Result<Token> Scanner::Scan() {
  // Every call at the end returns Eof again, so callers stop on it.
  if (AtEnd()) return Token{TokenType::Eof, "", {}};
  char c = Peek();
  if (IsWhitespace(c)) return ScanWhitespace();
  if (c == '(') return ScanGroup();
  if (IsIdentifierStart(c)) return ScanIdentifier(0);
  // A leading '-' always starts a number, so "-a" fails as an invalid number.
  if (IsDigit(c) || c == '-') return ScanNumber();
  if (IsQuote(c)) return ScanText();
  if (IsSignChar(c)) return ScanSign();
  if (IsJoinChar(c)) return ScanJoin();
  // '/' can only begin a "//" comment; a single '/' fails in ScanComment.
  if (c == '/') return ScanComment();
  std::string_view ch = s_.substr(pos_, Utf8Length(s_.substr(pos_)));
  return Fail(fmt::format("unexpected character {}", Quote(ch)));
}

Result<Token> Scanner::ScanWhitespace() {
  size_t start = pos_;
  while (!AtEnd() && IsWhitespace(Peek())) ++pos_;
  return Token{TokenType::Whitespace, std::string(s_.substr(start, pos_ - start)), {}};
}

Result<Token> Scanner::ScanIdentifier(int funcDepth) {
  size_t start = pos_;
  // The first character was already checked by the caller.
  ++pos_;
  while (!AtEnd() && IsIdentifierChar(Peek())) ++pos_;
  std::string lit(s_.substr(start, pos_ - start));
  // Only a bracket right after the name makes a call; "f (x)" is an identifier followed by
  // whitespace and a group.
  if (Peek() == '(') {
    if (!IsValidName(lit)) return Fail(fmt::format("invalid function name {}", Quote(lit)));
    // A top-level call has depth 1 and a call among its arguments depth 2.
    if (funcDepth + 1 > kMaxFunctionDepth) {
      return Fail(fmt::format("max nested function arguments reached (max: {})", kMaxFunctionDepth));
    }
    return ScanFunctionArgs(std::move(lit), funcDepth + 1);
  }
  if (!IsValidName(lit)) return Fail(fmt::format("invalid identifier {}", Quote(lit)));
  return Token{TokenType::Identifier, std::move(lit), {}};
}

Result<Token> Scanner::ScanFunctionArgs(std::string name, int funcDepth) {
  ++pos_;  // "("
  std::vector<Token> args;
  // After an argument only ',' or ')' may follow, and a comma may not lead or repeat; ')' ends the
  // list in either state, so "f()" and "f(a,)" both scan.
  bool expectComma = false;
  bool complete = false;
  while (!AtEnd()) {
    char c = Peek();
    if (c == ')') {
      ++pos_;
      complete = true;
      break;
    }
    if (IsWhitespace(c)) {
      // A run of white space always scans; the error form is kept for
      // symmetry with comments.
      if (auto ws = ScanWhitespace(); !ws) {
        return Fail(Errorf("failed to scan whitespaces in function {}: {}", Quote(name), ws.error()));
      }
      continue;
    }
    if (c == '/') {
      if (auto cm = ScanComment(); !cm) {
        return Fail(Errorf("failed to scan comment in function {}: {}", Quote(name), cm.error()));
      }
      continue;
    }
    if (c == ',') {
      if (!expectComma) return Fail(fmt::format("unexpected comma in function {}", Quote(name)));
      ++pos_;
      expectComma = false;
      continue;
    }
    if (expectComma) {
      return Fail(fmt::format("expected comma after the last argument in function {}", Quote(name)));
    }
    size_t argStart = pos_;
    // Quotes the text consumed by the failed argument, from its start to where its scanner
    // stopped.
    auto failed = [&](std::string_view kind, const Error& e) {
      std::string_view arg = s_.substr(argStart, pos_ - argStart);
      if (kind == "identifier") {
        // A failed call is named by its function name only.
        size_t n = 1;
        while (n < arg.size() && IsIdentifierChar(arg[n])) ++n;
        arg = arg.substr(0, n);
      }
      return Fail(Errorf("invalid {} argument {} in function {}: {}", kind, Quote(arg), Quote(name), e));
    };
    Result<Token> arg;
    if (IsQuote(c)) {
      arg = ScanText();
      if (!arg) return failed("text", arg.error());
    } else if (IsIdentifierStart(c)) {
      arg = ScanIdentifier(funcDepth);
      if (!arg) return failed("identifier", arg.error());
    } else if (IsDigit(c) || c == '-') {
      arg = ScanNumber();
      if (!arg) return failed("number", arg.error());
    } else {
      std::string_view ch = s_.substr(pos_, Utf8Length(s_.substr(pos_)));
      return Fail(fmt::format("unsupported argument character {} in function {}", Quote(ch), Quote(name)));
    }
    args.push_back(std::move(*arg));
    expectComma = true;
  }
  if (!complete) return Fail(fmt::format("invalid or incomplete function {} (expected ')')", Quote(name)));
  return Token{TokenType::Function, std::move(name), std::move(args)};
}

Result<Token> Scanner::ScanNumber() {
  size_t start = pos_;
  // Only one dot is taken, so "1.2.3" scans "1.2" and the next '.' is unexpected.
  ++pos_;  // a digit or the leading "-"
  bool dot = false;
  while (!AtEnd()) {
    char c = Peek();
    if (IsDigit(c)) {
      ++pos_;
    } else if (c == '.' && !dot) {
      dot = true;
      ++pos_;
    } else {
      break;
    }
  }
  std::string lit(s_.substr(start, pos_ - start));
  // "-" and "5." are rejected; "-0" and "007" are accepted.
  if (lit == "-" || lit.back() == '.') return Fail(fmt::format("invalid number {}", Quote(lit)));
  return Token{TokenType::Number, std::move(lit), {}};
}

Result<Token> Scanner::ScanText() {
  size_t start = pos_;
  // Only the opening quote character closes the text, so a '"' inside single quotes is kept as is.
  char quote = s_[pos_++];
  std::string lit;
  while (!AtEnd()) {
    char c = s_[pos_++];
    if (c == quote) return Token{TokenType::Text, std::move(lit), {}};
    if (c != '\\') {
      lit += c;
      continue;
    }
    // A backslash as the last character leaves the text unclosed.
    if (AtEnd()) break;
    char n = s_[pos_++];
    // Only these escapes are translated; any other keeps its backslash, so "\x" stays two
    // characters.
    switch (n) {
      case '"':
      case '\'':
      case '\\': lit += n; break;
      case 'n': lit += '\n'; break;
      case 'r': lit += '\r'; break;
      case 't': lit += '\t'; break;
      default:
        lit += '\\';
        lit += n;
    }
  }
  // The message quotes from the opening quote to the end of the input.
  return Fail(fmt::format("invalid quoted text {}", Quote(s_.substr(start))));
}

Result<Token> Scanner::ScanSign() {
  size_t start = pos_;
  while (!AtEnd() && IsSignChar(Peek())) ++pos_;
  std::string lit(s_.substr(start, pos_ - start));
  for (auto sign : kSigns) {
    if (lit == sign) return Token{TokenType::Sign, std::move(lit), {}};
  }
  return Fail(fmt::format("invalid sign operator {}", Quote(lit)));
}

Result<Token> Scanner::ScanJoin() {
  size_t start = pos_;
  while (!AtEnd() && IsJoinChar(Peek())) ++pos_;
  std::string lit(s_.substr(start, pos_ - start));
  // "&", "|&" or "&&&" fail.
  if (lit != "&&" && lit != "||") return Fail(fmt::format("invalid join operator {}", Quote(lit)));
  return Token{TokenType::Join, std::move(lit), {}};
}

Result<Token> Scanner::ScanGroup() {
  ++pos_;  // "("
  size_t start = pos_;
  int open = 1;
  while (!AtEnd()) {
    char c = s_[pos_];
    if (IsQuote(c)) {
      // A quoted text is one unit: brackets inside it do not count.
      ++pos_;
      while (!AtEnd() && s_[pos_] != c) pos_ += s_[pos_] == '\\' ? 2 : 1;
      if (!AtEnd()) ++pos_;
      continue;
    }
    if (c == '(') {
      ++open;
    } else if (c == ')' && --open == 0) {
      // The brackets themselves are dropped: "(a=1 && (b=2))" yields "a=1 && (b=2)".
      std::string lit(s_.substr(start, pos_ - start));
      ++pos_;
      return Token{TokenType::Group, std::move(lit), {}};
    }
    ++pos_;
  }
  // On failure the whole remaining input counts as consumed.
  pos_ = s_.size();
  return Fail(fmt::format("invalid formatted group - missing {} closing bracket(s)", open));
}

Result<Token> Scanner::ScanComment() {
  ++pos_;  // "/"
  if (Peek() != '/') return Fail("invalid comment");
  ++pos_;
  size_t start = pos_;
  while (!AtEnd() && Peek() != '\n') ++pos_;
  std::string_view lit = s_.substr(start, pos_ - start);
  while (!lit.empty() && (IsWhitespace(lit.front()) || lit.front() == '\r')) lit.remove_prefix(1);
  while (!lit.empty() && (IsWhitespace(lit.back()) || lit.back() == '\r')) lit.remove_suffix(1);
  return Token{TokenType::Comment, std::string(lit), {}};
}

}  // namespace tw::search
