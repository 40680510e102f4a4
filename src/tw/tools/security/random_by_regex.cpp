/*
 * Produces a random string matched by a regular expression in two passes. Parser first turns the
 * pattern into a tree of Node values: sets of code points, concatenations, alternations, bounded
 * repeats, and empty nodes for assertions and flags. Generate then walks that tree, picking each
 * branch, repeat count and character with the CSPRNG-backed RandomBelow. Unbounded quantifiers get
 * a finite bound at parse time from maxRepeat. Before any output is produced, RepeatProduct
 * rejects trees whose nested repeat bounds multiply past kMaxRepeatProduct.
 */
#include "tw/tools/security/random_by_regex.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tw/tools/security/random.h"

namespace tw::security {

namespace {

constexpr char32_t kPrintableFirst = 0x20;
constexpr char32_t kPrintableLast = 0x7E;
constexpr int kMaxRepeatCount = 1000;  // as RE2 allows
constexpr int kMaxNesting = 100;
// Bounds the work of nested repetitions such as ((a{1000}){1000}){1000}.
constexpr uint64_t kMaxRepeatProduct = 100000;
// Generate checks this size on entry to each node, so the walk fails at the first node visited
// after the output has passed 1 MiB.
constexpr size_t kMaxOutput = size_t{1} << 20;

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A set of code points as inclusive ranges.
struct CharSet {
  // Add appends without merging. Size and Pick treat each range on its own, so a code point that
  // lies in two ranges is counted once for each of them.
  std::vector<std::pair<char32_t, char32_t>> ranges;

  void Add(char32_t lo, char32_t hi) { ranges.emplace_back(lo, hi); }
  void Add(char32_t c) { Add(c, c); }
  void Add(const CharSet& o) { ranges.insert(ranges.end(), o.ranges.begin(), o.ranges.end()); }

  bool Contains(char32_t c) const {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first <= c && c <= r.second; });
  }

  // Printable ASCII minus this set.
  CharSet Complement() const {
    // Scans the 95 printable ASCII code points, so members outside that span, such as non-ASCII
    // ones, simply drop out. The result holds one single-point range per character kept.
    CharSet out;
    for (char32_t c = kPrintableFirst; c <= kPrintableLast; ++c) {
      if (!Contains(c)) out.Add(c);
    }
    return out;
  }

  uint64_t Size() const {
    uint64_t n = 0;
    for (const auto& [lo, hi] : ranges) n += uint64_t(hi - lo) + 1;
    return n;
  }

  char32_t Pick() const {
    // Draws a uniform index over the total size and walks the ranges, subtracting each span in
    // turn. For example, with [0-9] and [a-f] the size is 16, and index 12 skips the 10 digits to
    // land on 'c'. The set must not be empty.
    uint64_t i = RandomBelow(Size());
    for (const auto& [lo, hi] : ranges) {
      uint64_t span = uint64_t(hi - lo) + 1;
      if (i < span) return static_cast<char32_t>(lo + i);
      i -= span;
    }
    return ranges.front().first;  // not reached: i < Size()
  }
};

CharSet Printable() {
  CharSet s;
  s.Add(kPrintableFirst, kPrintableLast);
  return s;
}

CharSet Digits() {
  CharSet s;
  s.Add('0', '9');
  return s;
}

CharSet WordChars() {
  CharSet s;
  s.Add('0', '9');
  s.Add('A', 'Z');
  s.Add('a', 'z');
  s.Add('_');
  return s;
}

CharSet Spaces() {
  CharSet s;
  for (char c : std::string_view(" \t\n\f\r\v")) s.Add(static_cast<char32_t>(c));
  return s;
}

// Set uses `set`. Concat and Alt use `children` in order. Repeat has exactly one child and
// inclusive bounds min..max, and max is already finite. Empty produces nothing and stands for
// assertions and flag-only groups.
struct Node {
  enum class Kind { Empty, Set, Concat, Alt, Repeat };
  Kind kind = Kind::Empty;
  CharSet set;
  std::vector<Node> children;
  int min = 0, max = 0;

  static Node Literal(char32_t c) {
    Node n;
    n.kind = Kind::Set;
    n.set.Add(c);
    return n;
  }
  static Node OfSet(CharSet s) {
    Node n;
    n.kind = Kind::Set;
    n.set = std::move(s);
    return n;
  }
};

// A recursive-descent parser whose only changing state is pos_. Each Parse method consumes exactly
// the construct it returns. Alternation binds loosest, then concatenation, then a quantified atom.
class Parser {
 public:
  Parser(std::string_view pattern, int maxRepeat) : p_(pattern), maxRepeat_(std::max(0, maxRepeat)) {}

  Result<Node> Parse() {
    auto n = ParseAlt(0);
    if (!n) return n;
    // ParseConcat stops at ')' even at the top level, so any input left over here is an unmatched
    // ')'.
    if (pos_ < p_.size()) return Err("unexpected )");
    return n;
  }

 private:
  std::unexpected<Error> Err(std::string_view what) const {
    return Fail(fmt::format("invalid regular expression: {}", what));
  }

  bool AtEnd() const { return pos_ >= p_.size(); }
  // Returns '\0' past the end. Tests that must not treat a literal NUL byte as the end therefore
  // pair Peek with AtEnd.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }

  Result<char32_t> NextCodePoint() {
    // Callers check AtEnd first, because this byte is read unguarded. The lead byte gives the
    // length: 0xxxxxxx, 110xxxxx, 1110xxxx or 11110xxx means 1 to 4 bytes, and each following byte
    // must be 10xxxxxx. For example, 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9.
    auto b = static_cast<unsigned char>(p_[pos_]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos_ + len > p_.size()) return Err("invalid UTF-8");
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i < len; ++i) {
      auto cb = static_cast<unsigned char>(p_[pos_ + i]);
      if ((cb & 0xC0) != 0x80) return Err("invalid UTF-8");
      c = (c << 6) | (cb & 0x3F);
    }
    pos_ += len;
    return c;
  }

  Result<Node> ParseAlt(int depth) {
    // depth counts nested groups, so the recursion stops at kMaxNesting levels. A single branch is
    // returned unwrapped. Empty branches, as in "a|", are empty Concat nodes and are chosen as
    // often as any other branch.
    if (depth > kMaxNesting) return Err("expression nests too deeply");
    Node alt;
    alt.kind = Node::Kind::Alt;
    for (;;) {
      auto branch = ParseConcat(depth);
      if (!branch) return branch;
      alt.children.push_back(std::move(*branch));
      if (Peek() != '|' || AtEnd()) break;
      ++pos_;
    }
    if (alt.children.size() == 1) return std::move(alt.children.front());
    return alt;
  }

  Result<Node> ParseConcat(int depth) {
    Node seq;
    seq.kind = Node::Kind::Concat;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      auto atom = ParseAtom(depth);
      if (!atom) return atom;
      auto quantified = ParseQuantifiers(std::move(*atom));
      if (!quantified) return quantified;
      seq.children.push_back(std::move(*quantified));
    }
    return seq;
  }

  // A {n}, {n,} or {n,m} at the current position: its bounds (max -1 for
  // none) and its length, or nothing when the text is not a repetition.
  struct Braces {
    int min = 0, max = 0;
    size_t len = 0;
    bool tooLarge = false;
  };
  std::optional<Braces> PeekBraces() const {
    // Only looks ahead, leaving pos_ unchanged. Text such as "{a}" or "{1," returns nothing, and
    // ParseAtom then takes the '{' as a literal. Digits saturate at 100000, so a long number
    // cannot overflow int and is still flagged tooLarge.
    if (Peek() != '{') return std::nullopt;
    size_t i = pos_ + 1;
    auto number = [&](int& out) {
      size_t start = i;
      long v = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        v = std::min<long>(v * 10 + (p_[i] - '0'), 100000);
        ++i;
      }
      out = static_cast<int>(v);
      return i > start;
    };
    Braces b;
    if (!number(b.min)) return std::nullopt;
    if (i < p_.size() && p_[i] == '}') {
      b.max = b.min;
    } else if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (i < p_.size() && p_[i] == '}') {
        b.max = -1;
      } else if (!number(b.max) || i >= p_.size() || p_[i] != '}') {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    b.len = i + 1 - pos_;
    b.tooLarge = b.min > kMaxRepeatCount || b.max > kMaxRepeatCount;
    return b;
  }

  Result<Node> ParseQuantifiers(Node atom) {
    // Loops so that a second quantifier, as in "a**" or "a{2}{3}", is read and then rejected. A
    // '?' right after the first quantifier only makes it lazy. With maxRepeat 10, "a+" repeats 1
    // to 10 times and "a{15,}" repeats exactly 15 times.
    bool quantified = false;
    for (;;) {
      int min = 0, max = 0;
      char c = AtEnd() ? '\0' : Peek();
      if (c == '*' || c == '+' || c == '?') {
        min = c == '+' ? 1 : 0;
        max = c == '?' ? 1 : -1;
        ++pos_;
      } else if (auto b = PeekBraces()) {
        if (b->tooLarge) return Err("bad repetition count");
        if (b->max >= 0 && b->max < b->min) return Err("bad repetition count");
        min = b->min;
        max = b->max;
        pos_ += b->len;
      } else {
        return atom;
      }
      if (quantified) return Err("bad repetition operator");
      quantified = true;
      if (!AtEnd() && Peek() == '?') ++pos_;  // lazy: same strings
      if (max < 0) max = std::max(min, maxRepeat_);
      Node rep;
      rep.kind = Node::Kind::Repeat;
      rep.min = min;
      rep.max = max;
      rep.children.push_back(std::move(atom));
      atom = std::move(rep);
    }
  }

  Result<Node> ParseAtom(int depth) {
    // A '{' that does not start a valid brace quantifier is a literal, so "{x}" is accepted. A
    // valid one with nothing before it fails.
    char c = Peek();
    switch (c) {
      case '(':
        return ParseGroup(depth);
      case '[':
        return ParseClass();
      case '.':
        ++pos_;
        return Node::OfSet(Printable());
      case '^':
      case '$':
        ++pos_;
        return Node{};
      case '*':
      case '+':
      case '?':
        return Err("missing argument to repetition operator");
      case '\\':
        return ParseEscape();
      case '{':
        if (PeekBraces()) return Err("missing argument to repetition operator");
        ++pos_;
        return Node::Literal('{');
      default: {
        auto cp = NextCodePoint();
        if (!cp) return std::unexpected(cp.error());
        return Node::Literal(*cp);
      }
    }
  }

  Result<Node> ParseGroup(int depth) {
    // Group names and captures are not kept, so a group yields only its inner tree. A flag-only
    // group such as "(?i)" returns Empty and does not change the output, so "(?i)abc" always gives
    // lowercase "abc". "(?)" fails because it has no flags.
    ++pos_;  // (
    if (Peek() == '?') {
      ++pos_;
      if (Peek() == 'P' || Peek() == '<') {
        if (Peek() == 'P') ++pos_;
        if (Peek() != '<') return Err("invalid named capture group");
        ++pos_;
        size_t start = pos_;
        while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_')) ++pos_;
        if (pos_ == start || Peek() != '>') return Err("invalid named capture group");
        ++pos_;
      } else {
        // Flags: (?i) (?-s) (?i:...). They change matching, not which
        // strings can be produced, so they are skipped.
        size_t start = pos_;
        while (!AtEnd() && std::string_view("imsU-").find(Peek()) != std::string_view::npos) ++pos_;
        if (Peek() == ')' && pos_ > start) {
          ++pos_;
          return Node{};
        }
        if (Peek() != ':') return Err("invalid or unsupported group");
        ++pos_;
      }
    }
    auto inner = ParseAlt(depth + 1);
    if (!inner) return inner;
    if (AtEnd() || Peek() != ')') return Err("missing closing )");
    ++pos_;
    return inner;
  }

  // \xHH or \x{H...} after the "\x".
  Result<char32_t> ParseHex() {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The braced form takes any number of hex digits but fails once the value passes 0x10FFFF,
    // which also prevents overflow. The plain form needs exactly two digits: "\x41" gives 'A' and
    // "\x4" fails.
    char32_t v = 0;
    if (Peek() == '{') {
      ++pos_;
      size_t start = pos_;
      while (!AtEnd() && digit(Peek()) >= 0) {
        v = v * 16 + digit(Peek());
        if (v > 0x10FFFF) return Err("invalid escape sequence \\x");
        ++pos_;
      }
      if (pos_ == start || Peek() != '}') return Err("invalid escape sequence \\x");
      ++pos_;
      return v;
    }
    for (int i = 0; i < 2; ++i) {
      int d = AtEnd() ? -1 : digit(Peek());
      if (d < 0) return Err("invalid escape sequence \\x");
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // The escapes allowed both inside and outside classes. Sets the set or the
  // literal it stands for.
  Result<> ParseCommonEscape(std::optional<CharSet>& set, char32_t& literal) {
    // Writes either `set` or `literal`, and callers test `set` to tell which one, so "\x00" is
    // still a literal. Any escaped ASCII punctuation stands for itself, such as "\." or "\-".
    // Letters and digits not listed, such as "\1", fail.
    if (AtEnd()) return Err("trailing backslash at end of expression");
    char c = Peek();
    ++pos_;
    switch (c) {
      case 'd': set = Digits(); return Ok();
      case 'D': set = Digits().Complement(); return Ok();
      case 'w': set = WordChars(); return Ok();
      case 'W': set = WordChars().Complement(); return Ok();
      case 's': set = Spaces(); return Ok();
      case 'S': set = Spaces().Complement(); return Ok();
      case 'n': literal = '\n'; return Ok();
      case 't': literal = '\t'; return Ok();
      case 'r': literal = '\r'; return Ok();
      case 'f': literal = '\f'; return Ok();
      case 'v': literal = '\v'; return Ok();
      case 'a': literal = '\a'; return Ok();
      case 'x': {
        auto v = ParseHex();
        if (!v) return std::unexpected(v.error());
        literal = *v;
        return Ok();
      }
      default:
        if (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c))) {
          literal = static_cast<char32_t>(c);
          return Ok();
        }
        return Err(fmt::format("invalid or unsupported escape sequence \\{}", c));
    }
  }

  Result<Node> ParseEscape() {
    ++pos_;  // backslash
    // \A \z \b \B are zero-width and only recognised here, because class members call
    // ParseCommonEscape directly. \Q quotes up to the next \E or to the end of the pattern.
    if (!AtEnd()) {
      char c = Peek();
      if (c == 'A' || c == 'z' || c == 'b' || c == 'B') {
        ++pos_;
        return Node{};
      }
      if (c == 'Q') {
        ++pos_;
        Node seq;
        seq.kind = Node::Kind::Concat;
        while (!AtEnd() && !(Peek() == '\\' && Peek(1) == 'E')) {
          auto cp = NextCodePoint();
          if (!cp) return std::unexpected(cp.error());
          seq.children.push_back(Node::Literal(*cp));
        }
        if (!AtEnd()) pos_ += 2;
        // A quantifier after \Q...\E applies to the last character only.
        if (seq.children.size() == 1) return std::move(seq.children.front());
        if (!seq.children.empty() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || PeekBraces())) {
          Node last = std::move(seq.children.back());
          seq.children.pop_back();
          auto q = ParseQuantifiers(std::move(last));
          if (!q) return q;
          seq.children.push_back(std::move(*q));
        }
        return seq;
      }
    }
    std::optional<CharSet> set;
    char32_t literal = 0;
    if (auto r = ParseCommonEscape(set, literal); !r) return std::unexpected(r.error());
    return set ? Node::OfSet(std::move(*set)) : Node::Literal(literal);
  }

  // [:punct:] is std::ispunct over printable ASCII, and [:graph:] is printable ASCII without the
  // space. An unknown name returns nothing and the caller fails.
  std::optional<CharSet> PosixClass(std::string_view name) const {
    CharSet s;
    if (name == "alpha") {
      s.Add('A', 'Z');
      s.Add('a', 'z');
    } else if (name == "digit") {
      s = Digits();
    } else if (name == "alnum") {
      s.Add('0', '9');
      s.Add('A', 'Z');
      s.Add('a', 'z');
    } else if (name == "upper") {
      s.Add('A', 'Z');
    } else if (name == "lower") {
      s.Add('a', 'z');
    } else if (name == "space") {
      s = Spaces();
    } else if (name == "blank") {
      s.Add(' ');
      s.Add('\t');
    } else if (name == "xdigit") {
      s.Add('0', '9');
      s.Add('A', 'F');
      s.Add('a', 'f');
    } else if (name == "word") {
      s = WordChars();
    } else if (name == "punct") {
      for (char32_t c = kPrintableFirst; c <= kPrintableLast; ++c) {
        if (std::ispunct(static_cast<int>(c))) s.Add(c);
      }
    } else if (name == "print") {
      s = Printable();
    } else if (name == "graph") {
      s.Add(kPrintableFirst + 1, kPrintableLast);
    } else {
      return std::nullopt;
    }
    return s;
  }

  // One class member that stands for a single character (for ranges), or a set.
  Result<> ParseClassItem(std::optional<CharSet>& set, char32_t& literal) {
    if (Peek() == '\\') {
      ++pos_;
      return ParseCommonEscape(set, literal);
    }
    if (Peek() == '[' && Peek(1) == ':') {
      // A "[:" with no later ":]" falls through, and its '[' becomes a literal member. A '^' at
      // the start of the name complements that class against printable ASCII, as in [[:^digit:]].
      size_t end = p_.find(":]", pos_ + 2);
      if (end != std::string_view::npos) {
        std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
        bool negated = name.starts_with('^');
        if (negated) name.remove_prefix(1);
        auto s = PosixClass(name);
        if (!s) return Err("invalid character class range");
        set = negated ? s->Complement() : std::move(*s);
        pos_ = end + 2;
        return Ok();
      }
    }
    auto cp = NextCodePoint();
    if (!cp) return std::unexpected(cp.error());
    literal = *cp;
    return Ok();
  }

  Result<Node> ParseClass() {
    // A ']' first after "[" or "[^" is a literal, so "[]a]" holds ']' and 'a'. A '-' makes a range
    // only when a member other than ']' follows, so "[a-]" holds 'a' and '-'. "[z-a]" and "[a-\d]"
    // fail.
    ++pos_;  // [
    bool negated = false;
    if (Peek() == '^' && !AtEnd()) {
      negated = true;
      ++pos_;
    }
    CharSet set;
    bool first = true;
    for (;;) {
      if (AtEnd()) return Err("missing closing ]");
      if (Peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      std::optional<CharSet> itemSet;
      char32_t lo = 0;
      if (auto r = ParseClassItem(itemSet, lo); !r) return std::unexpected(r.error());
      if (itemSet) {
        set.Add(*itemSet);
        continue;
      }
      if (Peek() == '-' && pos_ + 1 < p_.size() && Peek(1) != ']') {
        ++pos_;
        std::optional<CharSet> hiSet;
        char32_t hi = 0;
        if (auto r = ParseClassItem(hiSet, hi); !r) return std::unexpected(r.error());
        if (hiSet || hi < lo) return Err("invalid character class range");
        set.Add(lo, hi);
      } else {
        set.Add(lo);
      }
    }
    if (negated) {
      // The complement is taken after all members are collected, over printable ASCII only. So
      // "[^a]" can give any of the other 94 printable characters, but never a non-ASCII one.
      set = set.Complement();
      if (set.ranges.empty()) return Err("the negated character class leaves no printable character");
    }
    return Node::OfSet(std::move(set));
  }

  std::string_view p_;
  size_t pos_ = 0;
  int maxRepeat_;
};

// The largest number of times one leaf can be produced.
uint64_t RepeatProduct(const Node& n) {
  // The largest product along any path to a leaf, using each Repeat's max (at least 1) and capping
  // at kMaxRepeatProduct + 1 so it cannot overflow. Siblings are compared, not summed. For
  // example, "(a{100}){100}" gives 10000 and passes, while "((a{1000}){1000})" is capped to 100001
  // and rejected.
  uint64_t inner = 1;
  for (const auto& c : n.children) inner = std::max(inner, RepeatProduct(c));
  if (n.kind == Node::Kind::Repeat) inner = std::min<uint64_t>(inner * std::max(1, n.max), kMaxRepeatProduct + 1);
  return inner;
}

Result<> Generate(const Node& n, std::string& out) {
  // Alt picks one child uniformly. Repeat draws a count uniformly in [min, max] and generates its
  // child anew each time, so "[ab]{2}" can give "ab". Errors pass upward unchanged.
  if (out.size() > kMaxOutput) return Fail("the generated value is too long");
  switch (n.kind) {
    case Node::Kind::Empty:
      return Ok();
    case Node::Kind::Set:
      AppendUTF8(out, n.set.Pick());
      return Ok();
    case Node::Kind::Concat:
      for (const auto& c : n.children) {
        if (auto r = Generate(c, out); !r) return r;
      }
      return Ok();
    case Node::Kind::Alt:
      return Generate(n.children[RandomBelow(n.children.size())], out);
    case Node::Kind::Repeat: {
      uint64_t count = n.min + RandomBelow(uint64_t(n.max - n.min) + 1);
      for (uint64_t i = 0; i < count; ++i) {
        if (auto r = Generate(n.children.front(), out); !r) return r;
      }
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> RandomStringByRegex(std::string_view pattern, int maxRepeat) {
  auto tree = Parser(pattern, maxRepeat).Parse();
  if (!tree) return std::unexpected(tree.error());
  // This check runs before generation, so a pattern that nests too deeply fails without drawing
  // any random bytes.
  if (RepeatProduct(*tree) > kMaxRepeatProduct) return Fail("invalid regular expression: bad repetition operator");
  std::string out;
  if (auto r = Generate(*tree, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace tw::security
