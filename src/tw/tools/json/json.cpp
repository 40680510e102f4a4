/*
 * Turns JSON text into Boost.JSON values and writes values back as compact or indented text with
 * its own number and string formatting. Parse and IsValid hand the text to Boost.JSON. The writers
 * share AppendNumber for doubles and AppendString or AppendKey for strings, which scan for the
 * first byte needing an escape eight bytes at a time and copy clean strings in one append. Write
 * recurses through arrays and objects and adds newlines and indentation only when an indent is
 * given. AppendCompact checks and strips white space in one pass through Compactor, and rolls the
 * output back when the text is not a single JSON value.
 */
#include "tw/tools/json/json.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/parse.hpp>

namespace tw::json {

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  // The error-code overload reports bad input through `ec` instead of throwing, so a parse failure
  // becomes a Fail carrying its message.
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return Fail(ec.message());
  return v;
}

// Builds the whole value and discards it, so checking costs a full parse.
bool IsValid(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  return !ec;
}

void AppendNumber(std::string& out, double d) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero is handled on its own so that negative zero keeps its sign: -0.0 gives "-0".
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Without a precision, std::to_chars gives the shortest text that reads back to the same double.
  // Magnitudes from 1e-6 up to but not including 1e21 are written plainly, so 2.5 gives "2.5" and
  // 1e20 gives "100000000000000000000". Everything else uses scientific form.
  if (a >= 1e-6 && a < 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // "1e-07" -> "1e-7", keeping the sign of the exponent.
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e), exp = s.substr(e + 1);
      // An exponent without a sign gets '+', so "1e21" style output always reads "1e+21".
      char sign = '+';
      if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        sign = exp[0];
        exp.erase(0, 1);
      }
      while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
      out += mant + "e" + sign + exp;
      return;
    }
  }
  out.append(buf, r.ptr);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a string literal cannot carry as they are.
constexpr auto kNeedsEscape = [] {
  // Lookup table for the byte loop in FirstEscape: control bytes below 0x20, the quote, the
  // backslash and <, > and &. Every other byte, including those at or above 0x80, is copied as it
  // is.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

// Whether none of eight bytes is a control character or one of " \\ < > &.
inline bool Clean8(const char* p) {
  // Word-at-a-time test. hasZero is nonzero when some byte of x is zero, so XOR with a repeated
  // character zeroes exactly the bytes equal to that character. The first term flags bytes below
  // 0x20 in the same way, by subtracting 0x20 from every byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t v;
  std::memcpy(&v, p, 8);
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t hit = ((v - kOnes * 0x20) & ~v & kHigh)  // a byte below 0x20
                 | hasZero(v ^ (kOnes * '"')) | hasZero(v ^ (kOnes * '\\')) | hasZero(v ^ (kOnes * '<')) |
                 hasZero(v ^ (kOnes * '>')) | hasZero(v ^ (kOnes * '&'));
  return hit == 0;
}

void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

// Limits container nesting so that recursion through Value and Container cannot exhaust the stack
// on deeply nested input.
constexpr int kMaxCompactDepth = 1000;

// A validating copy of JSON text without insignificant white space; string
// contents keep their escapes, and <, > and & are escaped like AppendString
// does. Numbers are kept as written.
class Compactor {
 public:
  Compactor(std::string& out, std::string_view s) : out_(out), s_(s) {}

  // Succeeds only when one value is followed by nothing but white space. So "1 2" fails here, and
  // so does "01": the number stops after "0" and leaves "1" unread.
  bool Run() {
    if (!Value()) return false;
    Space();
    return i_ == s_.size();
  }

 private:
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Skips white space before testing, so callers never need to skip it themselves.
  bool Peek(char c) {
    Space();
    return i_ < s_.size() && s_[i_] == c;
  }
  // Dispatches on the first byte. Anything unrecognised is tried as a number, which rejects it
  // unless it starts with a digit or '-'.
  bool Value() {
    Space();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Container('}', true);
      case '[': return Container(']', false);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  bool Literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    out_ += w;
    i_ += w.size();
    return true;
  }
  bool Container(char close, bool object) {
    if (++depth_ > kMaxCompactDepth) return false;
    out_ += s_[i_++];
    // An empty container is closed at once. Otherwise entries follow, and each object entry is a
    // string key, a colon and a value.
    if (Peek(close)) {
      out_ += s_[i_++];
      --depth_;
      return true;
    }
    for (;;) {
      if (object) {
        if (!Peek('"') || !String() || !Peek(':')) return false;
        out_ += s_[i_++];
      }
      if (!Value()) return false;
      Space();
      if (i_ >= s_.size()) return false;
      // A comma always demands another entry, so a trailing comma as in [1,] fails in Value.
      if (s_[i_] == ',') {
        out_ += s_[i_++];
        continue;
      }
      if (s_[i_] != close) return false;
      out_ += s_[i_++];
      --depth_;
      return true;
    }
  }
  bool String() {
    size_t start = i_++;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out_.append(s_.substr(start, ++i_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return false;
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) return false;
          }
          i_ += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          i_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        out_.append(s_.substr(start, i_ - start));
        AppendEscaped(out_, c);
        start = ++i_;
        continue;
      }
      ++i_;
    }
    return false;
  }
  bool Digits() {
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  // Follows the JSON number grammar: an optional minus, a single 0 or a run of digits, then an
  // optional fraction and an optional exponent, each needing at least one digit. The text is
  // copied unchanged, so 1.50E+3 stays 1.50E+3.
  bool Number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    out_.append(s_.substr(start, i_ - start));
    return true;
  }

  std::string& out_;
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
};

// The index of the first byte of `s` that needs escaping, or its size.
size_t FirstEscape(std::string_view s) {
  // Whole eight-byte words are skipped while Clean8 finds nothing in them. The byte loop then
  // finds the exact position inside the first word with a hit, or finishes a tail shorter than
  // eight bytes.
  size_t i = 0;
  while (i + 8 <= s.size() && Clean8(s.data() + i)) i += 8;
  while (i < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Appends `prefix`, `s` and `suffix` (literals) with one growth of `out`.
// The size is returned as computed: libstdc++ 12 may hand the callback the
// grown capacity instead of the requested size.
template <size_t P, size_t S>
void AppendRaw(std::string& out, const char (&prefix)[P], std::string_view s, const char (&suffix)[S]) {
  // P and S include each literal's terminating NUL, which is not copied.
  constexpr size_t kPre = P - 1, kSuf = S - 1;
  const size_t old = out.size();
  const size_t size = old + kPre + s.size() + kSuf;
  // The string grows once to its final size, and all three parts are copied straight into the new
  // space.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p += old;
    std::memcpy(p, prefix, kPre);
    std::memcpy(p + kPre, s.data(), s.size());
    std::memcpy(p + kPre + s.size(), suffix, kSuf);
    return size;
  });
}

// Appends `s` escaped, given that s[i] is the first byte that needs it.
void AppendEscapedFrom(std::string& out, std::string_view s, size_t i) {
  size_t run = 0;
  while (i < s.size()) {
    out.append(s.data() + run, i - run);
    AppendEscaped(out, static_cast<unsigned char>(s[i]));
    run = i + 1;
    i = run + FirstEscape(s.substr(run));
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const size_t clean = FirstEscape(s);
  // The common case needs no escapes: quotes and content go in with a single append.
  if (clean == s.size()) return AppendRaw(out, "\"", s, "\"");
  out += '"';
  AppendEscapedFrom(out, s, clean);
  out += '"';
}

void AppendKey(std::string& out, std::string_view key, bool first) {
  const size_t clean = FirstEscape(key);
  if (clean == key.size()) {
    // For a clean key, the comma, quotes, key and colon all go in with one append.
    return first ? AppendRaw(out, "\"", key, "\":") : AppendRaw(out, ",\"", key, "\":");
  }
  if (!first) out += ',';
  AppendString(out, key);
  out += ':';
}

bool AppendCompact(std::string& out, std::string_view text) {
  // Compactor writes into `out` as it goes, so on failure `out` is cut back to its size before the
  // call.
  size_t mark = out.size();
  if (Compactor(out, text).Run()) return true;
  out.resize(mark);
  return false;
}

void Append(std::string& out, const boost::json::value& v);

namespace {

void Write(std::string& out, const boost::json::value& v, std::string_view indent, int depth);

// Compact output has no newlines at all. Indented output starts each entry on its own line,
// indented `depth` times.
void NewLine(std::string& out, std::string_view indent, int depth) {
  if (indent.empty()) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

void WriteObject(std::string& out, const boost::json::object& o, std::string_view indent, int depth) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    NewLine(out, indent, depth + 1);
    AppendString(out, std::string_view(kv.key().data(), kv.key().size()));
    // Indented output puts a space after the colon.
    out += indent.empty() ? ":" : ": ";
    Write(out, kv.value(), indent, depth + 1);
  }
  // An empty object stays "{}", with no newline inside.
  if (!o.empty()) NewLine(out, indent, depth);
  out += '}';
}

void Write(std::string& out, const boost::json::value& v, std::string_view indent, int depth) {
  auto newline = [&](int d) { NewLine(out, indent, d); };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // A 24-byte buffer holds any int64 or uint64 in decimal: at most 20 digits plus a sign.
    case boost::json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_: AppendNumber(out, v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, indent, depth + 1);
      }
      if (!a.empty()) newline(depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: WriteObject(out, v.get_object(), indent, depth); break;
  }
}

}  // namespace

// An empty indent gives the compact form, with no newlines anywhere.
void Append(std::string& out, const boost::json::value& v) { Write(out, v, {}, 0); }

std::string Serialize(const boost::json::value& v) {
  std::string out;
  Write(out, v, {}, 0);
  return out;
}

std::string Serialize(const boost::json::object& o) {
  std::string out;
  WriteObject(out, o, {}, 0);
  return out;
}

std::string SerializeIndent(const boost::json::value& v, std::string_view indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

}  // namespace tw::json
