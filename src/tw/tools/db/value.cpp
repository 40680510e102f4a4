/*
 * Converts and formats the dynamically typed Values that queries bind and read, following SQLite's
 * casting rules: text becomes a number through its leading numeric prefix, and REALs are printed
 * with a fraction. Params is a small ordered list of named Values searched linearly, where setting
 * a name again replaces its value in place. Row pairs a pointer to column names with one row's
 * values and looks columns up by name.
 */
#include "tw/tools/db/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tw::db {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The longest numeric prefix of `s` after leading spaces, as SQLite reads
// text when casting it to a number ("12abc" is 12, "x" is 0).
struct Number {
  bool isInt = true;
  int64_t i = 0;
  double d = 0;
};

Number ParseNumber(std::string_view s) {
  size_t p = 0;
  while (p < s.size() && IsSpace(s[p])) ++p;
  s.remove_prefix(p);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  Number n;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  int64_t i = 0;
  auto ri = std::from_chars(b, e, i);
  // An integer prefix followed by '.', 'e' or 'E' is parsed again as a double: "3.5x" gives 3.5,
  // while "12abc" stays the integer 12.
  bool fractional = ri.ec == std::errc() && ri.ptr < e && (*ri.ptr == '.' || *ri.ptr == 'e' || *ri.ptr == 'E');
  if (ri.ec == std::errc() && !fractional) {
    n.i = i;
    n.d = double(i);
    return n;
  }
  double d = 0;
  auto rd = std::from_chars(b, e, d, std::chars_format::general);
  // Text with nothing numeric ("x", "-") keeps the defaults, isInt true and 0. A number too large
  // for int64 fails the integer parse and ends up here, so 99999999999999999999 becomes a double.
  if (rd.ec != std::errc() && rd.ec != std::errc::result_out_of_range) return n;
  n.isInt = false;
  n.d = d;
  return n;
}

int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  // Out-of-range doubles are clamped to the int64 limits, since converting them directly is
  // undefined behaviour. NaN gives 0, and other values truncate toward zero (2.9 gives 2, -2.9
  // gives -2).
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Inf" : "-Inf";
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // SQLite writes a REAL that has no fraction as "1.0", keeping it a real.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

int64_t Value::AsInt() const {
  struct V {
    int64_t operator()(Null) const { return 0; }
    int64_t operator()(int64_t i) const { return i; }
    int64_t operator()(double d) const { return Truncate(d); }
    int64_t operator()(const std::string& s) const {
      auto n = ParseNumber(s);
      // Text such as "7.9" parses as a double and truncates to 7.
      return n.isInt ? n.i : Truncate(n.d);
    }
    // A blob converts through its bytes as if they were text.
    int64_t operator()(const Blob& b) const { return (*this)(b.bytes); }
  };
  return std::visit(V{}, v_);
}

double Value::AsFloat() const {
  struct V {
    double operator()(Null) const { return 0; }
    double operator()(int64_t i) const { return double(i); }
    double operator()(double d) const { return d; }
    double operator()(const std::string& s) const { return ParseNumber(s).d; }
    double operator()(const Blob& b) const { return (*this)(b.bytes); }
  };
  return std::visit(V{}, v_);
}

std::string Value::AsText() const {
  struct V {
    std::string operator()(Null) const { return {}; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& b) const { return b.bytes; }
  };
  return std::visit(V{}, v_);
}

std::string Value::DisplayLiteral() const {
  struct V {
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(const std::string& s) const {
      std::string out = "'";
      for (char c : s) {
        // Single quotes are doubled, so it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    std::string operator()(const Blob& b) const {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string out = "X'";
      for (unsigned char c : b.bytes) {
        // Each byte becomes two uppercase hex digits, high nibble first.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out + "'";
    }
  };
  return std::visit(V{}, v_);
}

Params& Params::Set(std::string name, Value v) {
  // A name that is already set keeps its position and takes the new value, so names stay unique.
  for (auto& [n, val] : items_) {
    if (n == name) {
      val = std::move(v);
      return *this;
    }
  }
  // Parameter lists grow one by one while a statement is built; room for
  // a few saves the first reallocations.
  if (items_.capacity() == 0) items_.reserve(4);
  items_.emplace_back(std::move(name), std::move(v));
  return *this;
}

const Value* Params::Find(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (n == name) return &v;
  }
  return nullptr;
}

void Params::Merge(const Params& other) {
  if (items_.empty()) {
    // An empty list takes a copy of the other's items; otherwise each item goes through Set, so
    // the values in other win for names both lists hold.
    items_ = other.items_;
    return;
  }
  for (const auto& [n, v] : other.items_) Set(n, v);
}

const Value* Row::Get(std::string_view column) const {
  if (!cols_) return nullptr;
  // Stops at the shorter of names and values; with repeated column names the first one wins.
  for (size_t i = 0; i < cols_->size() && i < vals_.size(); ++i) {
    if ((*cols_)[i] == column) return &vals_[i];
  }
  return nullptr;
}

const std::vector<std::string>& Row::columns() const {
  // A static empty list keeps the returned reference valid for rows without column names.
  static const std::vector<std::string> none;
  return cols_ ? *cols_ : none;
}

std::string Row::Text(std::string_view column) const {
  auto* v = Get(column);
  // A missing column reads as empty text, and Int and Float below give 0 for it.
  return v ? v->AsText() : std::string();
}

int64_t Row::Int(std::string_view column) const {
  auto* v = Get(column);
  return v ? v->AsInt() : 0;
}

double Row::Float(std::string_view column) const {
  auto* v = Get(column);
  return v ? v->AsFloat() : 0;
}

}  // namespace tw::db
