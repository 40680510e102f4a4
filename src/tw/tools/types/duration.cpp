#include "tw/tools/types/duration.h"

#include <array>
#include <cstdint>
#include <optional>

namespace tw::types {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// How duration errors quote their input: `"` and `\` are escaped, and every
// byte of a control or non-ASCII character is written as \xNN. (This is
// stricter than Quote(), which keeps printable UTF-8.)
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + QuoteForError(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nothing when the value exceeds 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

struct Fraction {
  uint64_t digits = 0;  // the fraction's digits as an integer ...
  double scale = 1;     // ... and the power of ten to divide them by
};

// Consumes leading digits after a decimal point; digits beyond what fits
// in 63 bits are skipped (they add no precision at nanosecond scale).
Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool full = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (full) continue;
    if (f.digits > (kMaxMagnitude - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t next = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kMaxMagnitude) {
      full = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr std::array<Unit, 8> kUnits = {{
      {"ns", 1},
      {"us", 1'000},
      {"\u00B5s", 1'000},  // micro sign
      {"\u03BCs", 1'000},  // Greek small mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const auto& unit : kUnits) {
    if (unit.name == u) return unit.nanos;
  }
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(orig));

  uint64_t total = 0;  // magnitude, at most 2^63
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Fail(Invalid(orig));

    size_t before = s.size();
    auto whole = LeadingInt(s);
    if (!whole) return Fail(Invalid(orig));
    bool hasWhole = s.size() != before;

    Fraction frac;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      frac = LeadingFraction(s);
      hasFrac = s.size() != before;
    }
    if (!hasWhole && !hasFrac) return Fail(Invalid(orig));  // ".s", "-."

    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !IsDigit(s[n])) ++n;
    if (n == 0) return Fail(Error("time: missing unit in duration " + QuoteForError(orig)));
    std::string_view unitName = s.substr(0, n);
    s.remove_prefix(n);
    auto unit = UnitNanos(unitName);
    if (!unit) {
      return Fail(Error("time: unknown unit " + QuoteForError(unitName) + " in duration " +
                        QuoteForError(orig)));
    }

    uint64_t v = *whole;
    if (v > kMaxMagnitude / *unit) return Fail(Invalid(orig));
    v *= *unit;
    if (frac.digits > 0) {
      // A double keeps nanosecond accuracy here: the fraction's share is
      // below one hour, about 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(frac.digits) *
                                 (static_cast<double>(*unit) / frac.scale));
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    if (v > kMaxMagnitude - total) return Fail(Invalid(orig));
    total += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec's fraction digits (".25"), trailing zeros and a bare
// point left out, and returns v / 10^prec.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  char digits[20];
  int n = 0;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    auto d = static_cast<char>(v % 10);
    v /= 10;
    significant = significant || d != 0;
    if (significant) digits[n++] = static_cast<char>('0' + d);
  }
  if (n > 0) {
    out += '.';
    while (n > 0) out += digits[--n];
  }
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";

  if (u < 1'000'000'000) {
    int prec;
    const char* unit;
    if (u < 1'000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "\u00B5s";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac;
    uint64_t whole = AppendFraction(frac, u, prec);
    return out + std::to_string(whole) + frac + unit;
  }

  std::string frac;
  uint64_t secs = AppendFraction(frac, u, 9);
  uint64_t mins = secs / 60, hours = mins / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  return out + std::to_string(secs % 60) + frac + "s";
}

}  // namespace tw::types
