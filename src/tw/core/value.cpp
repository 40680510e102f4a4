/*
 * Converts the dynamic field Value, a variant over null, bool, integer, double, string, string
 * list, date-time, raw JSON, geo point, password, file list, record, record list and generic JSON,
 * into the forms other code asks for: text, numbers, bools, dates, deduplicated string lists, JSON
 * trees or text, and database values. Each converter is a single std::visit over an Overload of
 * lambdas, and some end with a generic fallback lambda. ToStringList, ToDB and ToJSONText reuse
 * ToString or ToJSON, and Equals compares lists through ToJSONText. PasswordValue::Validate checks
 * plain text against a stored crypt hash.
 */
#include "tw/core/value.h"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>
#include <crypt.h>

#include "tw/core/record.h"
#include "tw/tools/json/json.h"

namespace tw::core {

namespace {

// Merges several lambdas into one visitor, so each variant alternative picks its own overload.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string NumberText(double d) {
  std::string s;
  json::AppendNumber(s, d);
  return s;
}

// Trims whitespace and an optional leading '+', which std::from_chars rejects, then requires the
// rest to parse fully: " +2.5 " gives 2.5, while "2.5x" and "" fail.
bool ParseDouble(std::string_view s, double& out) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A JSON string yields its contents without quotes; any other value is serialized, so 1 gives "1"
// and null gives "null".
std::string JsonText(const boost::json::value& j) {
  if (j.is_string()) return std::string(j.get_string());
  return json::Serialize(j);
}

// Keeps first-seen order while dropping empty strings and duplicates; the linear scan makes
// building a list quadratic in its length.
void AddUnique(Value::StringList& out, std::string s) {
  if (s.empty()) return;
  for (const auto& x : out) {
    if (x == s) return;
  }
  out.push_back(std::move(s));
}

}  // namespace

bool PasswordValue::Validate(std::string_view plainText) const {
  // An empty hash or a recorded error matches no password.
  if (hash.empty() || lastError) return false;
  auto data = std::make_unique<crypt_data>();
  std::string p(plainText);
  // The stored hash is passed as the setting, so crypt_r reuses its algorithm and salt and
  // reproduces the same string for the right password.
  const char* out = crypt_r(p.c_str(), hash.c_str(), data.get());
  // A null result, or one starting with '*', marks a crypt failure.
  if (!out || out[0] == '*') return false;
  std::string_view computed(out);
  if (computed.size() != hash.size()) return false;
  unsigned char diff = 0;
  // Every byte is compared by ORing the differences, so the loop does not stop at the first
  // mismatch.
  for (size_t i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return diff == 0;
}

Value Value::FromJSON(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64: return Value(static_cast<long long>(j.get_int64()));
    // A uint64 number becomes a double, so values above 2^53 may round.
    case boost::json::kind::uint64: return Value(static_cast<double>(j.get_uint64()));
    case boost::json::kind::double_: return Value(j.get_double());
    case boost::json::kind::string: return Value(std::string(j.get_string()));
    // Arrays and objects are kept whole as a JSON value.
    default: {
      Value v;
      v.v_ = j;
      return v;
    }
  }
}

bool Value::IsNull() const {
  // Three cases count as null: no value, a JSON null, and an empty record pointer.
  if (std::holds_alternative<std::monostate>(v_)) return true;
  if (auto* j = std::get_if<boost::json::value>(&v_)) return j->is_null();
  if (auto* r = std::get_if<RecordPtr>(&v_)) return !*r;
  return false;
}

std::string Value::ToString() const {
  return std::visit(
      Overload{
          [](const std::monostate&) { return std::string(); },
          [](bool b) { return std::string(b ? "true" : "false"); },
          [](int64_t i) { return std::to_string(i); },
          [](double d) { return NumberText(d); },
          [](const std::string& s) { return s; },
          [](const StringList& l) {
            // A string list renders as JSON array text, so {"a","b"} becomes ["a","b"].
            boost::json::array a;
            for (const auto& s : l) a.emplace_back(s);
            return json::Serialize(a);
          },
          [](const types::DateTime& d) { return d.String(); },
          [](const JSONRaw& j) { return j.text; },
          [](const GeoPoint& p) {
            // Renders a compact object such as {"lon":1.5,"lat":2.5}.
            return "{\"lon\":" + NumberText(p.lon) + ",\"lat\":" + NumberText(p.lat) + "}";
          },
          [](const PasswordValue& p) { return p.plain; },
          [](const FileList& f) {
            // Only a file list with exactly one name entry yields that name. An empty list,
            // several files or a non-string item yields "".
            if (f.size() == 1) {
              if (auto* s = std::get_if<std::string>(&f[0])) return *s;
            }
            return std::string();
          },
          [](const RecordPtr& r) { return r ? r->id : std::string(); },
          [](const RecordList&) { return std::string(); },
          [](const boost::json::value& j) { return JsonText(j); },
      },
      v_);
}

double Value::ToFloat() const {
  return std::visit(Overload{
                        [](bool b) { return b ? 1.0 : 0.0; },
                        [](int64_t i) { return double(i); },
                        [](double d) { return d; },
                        [](const std::string& s) {
                          double d = 0;
                          // Unparsable text converts to 0, as do alternatives with no numeric
                          // meaning, such as lists and records.
                          return ParseDouble(s, d) ? d : 0.0;
                        },
                        [](const JSONRaw& j) {
                          double d = 0;
                          return ParseDouble(j.text, d) ? d : 0.0;
                        },
                        [](const boost::json::value& j) {
                          if (j.is_number()) return j.to_number<double>();
                          return 0.0;
                        },
                        [](const auto&) { return 0.0; },
                    },
                    v_);
}

int64_t Value::ToInt() const {
  // Integers return directly, which keeps values above 2^53 exact instead of rounding them through
  // a double.
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  double d = ToFloat();
  if (!std::isfinite(d)) return 0;
  // The cast truncates toward zero: "3.9" gives 3 and "-3.9" gives -3. NaN and infinities give 0.
  return static_cast<int64_t>(d);
}

bool Value::ToBool() const {
  return std::visit(Overload{
                        [](bool b) { return b; },
                        [](int64_t i) { return i != 0; },
                        [](double d) { return d != 0; },
                        [](const std::string& s) {
                          // Only these six spellings are true; "yes", "on" and "2" are all false.
                          return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
                        },
                        [](const JSONRaw& j) { return j.text == "true"; },
                        [](const boost::json::value& j) { return j.is_bool() && j.get_bool(); },
                        [](const auto&) { return false; },
                    },
                    v_);
}

types::DateTime Value::ToDateTime() const {
  if (auto* d = std::get_if<types::DateTime>(&v_)) return *d;
  // Integers and doubles are read as Unix seconds: 90 becomes 90000 ms and 1.5 becomes 1500 ms.
  if (auto* i = std::get_if<int64_t>(&v_)) return types::DateTime::FromUnixMilli(*i * 1000);
  if (auto* f = std::get_if<double>(&v_)) return types::DateTime::FromUnixMilli(static_cast<int64_t>(*f * 1000));
  // Every other alternative goes through its text form, and unparsable text gives a default
  // DateTime.
  auto r = types::DateTime::Parse(ToString());
  return r ? *r : types::DateTime();
}

Value::StringList Value::ToStringList() const {
  StringList out;
  std::visit(Overload{
                 [&](const std::monostate&) {},
                 [&](const StringList& l) {
                   for (const auto& s : l) AddUnique(out, s);
                 },
                 [&](const std::string& s) {
                   // Text containing '[' is tried as a JSON array: ["a","a",2] gives a and 2, with
                   // non-string items serialized. If parsing fails or the JSON is not an array,
                   // the whole text becomes one entry.
                   if (s.find('[') != std::string::npos) {
                     if (auto j = json::Parse(s); j && j->is_array()) {
                       for (const auto& item : j->get_array()) AddUnique(out, JsonText(item));
                       return;
                     }
                   }
                   AddUnique(out, s);
                 },
                 [&](const JSONRaw& j) { out = Value(j.text).ToStringList(); },
                 [&](const FileList& f) {
                   for (const auto& item : f) {
                     if (auto* s = std::get_if<std::string>(&item)) AddUnique(out, *s);
                   }
                 },
                 [&](const RecordList& l) {
                   for (const auto& r : l) {
                     if (r) AddUnique(out, r->id);
                   }
                 },
                 [&](const boost::json::value& j) {
                   // Null items of a JSON array are dropped, and a non-null scalar or object
                   // becomes a single entry.
                   if (j.is_array()) {
                     for (const auto& item : j.get_array()) {
                       if (!item.is_null()) AddUnique(out, JsonText(item));
                     }
                   } else if (!j.is_null()) {
                     AddUnique(out, JsonText(j));
                   }
                 },
                 [&](const auto&) { AddUnique(out, ToString()); },
             },
             v_);
  return out;
}

boost::json::value Value::ToJSON() const {
  return std::visit(Overload{
                        [](const std::monostate&) { return boost::json::value(); },
                        [](bool b) { return boost::json::value(b); },
                        [](int64_t i) { return boost::json::value(i); },
                        [](double d) { return boost::json::value(d); },
                        [](const std::string& s) { return boost::json::value(s); },
                        [](const StringList& l) {
                          boost::json::array a;
                          for (const auto& s : l) a.emplace_back(s);
                          return boost::json::value(std::move(a));
                        },
                        [](const types::DateTime& d) { return boost::json::value(d.String()); },
                        [](const JSONRaw& j) {
                          // Empty or unparsable raw JSON becomes null.
                          if (j.text.empty()) return boost::json::value();
                          auto p = json::Parse(j.text);
                          return p ? *p : boost::json::value();
                        },
                        [](const GeoPoint& p) {
                          return boost::json::value(boost::json::object{{"lon", p.lon}, {"lat", p.lat}});
                        },
                        [](const PasswordValue&) { return boost::json::value(""); },
                        [](const FileList& f) {
                          // Only the name entries of a file list are exported; other items are
                          // skipped.
                          boost::json::array a;
                          for (const auto& item : f) {
                            if (auto* s = std::get_if<std::string>(&item)) a.emplace_back(*s);
                          }
                          return boost::json::value(std::move(a));
                        },
                        [](const RecordPtr& r) {
                          // Records are exported through PublicExport, and a null pointer becomes
                          // JSON null.
                          return r ? boost::json::value(r->PublicExport()) : boost::json::value();
                        },
                        [](const RecordList& l) {
                          boost::json::array a;
                          for (const auto& r : l) {
                            if (r) a.emplace_back(r->PublicExport());
                          }
                          return boost::json::value(std::move(a));
                        },
                        [](const boost::json::value& j) { return j; },
                    },
                    v_);
}

db::Value Value::ToDB() const {
  // Scalars map to native database values, a password stores its hash, a record stores its id, and
  // empty raw JSON becomes NULL. Lists, geo points and generic JSON values are stored as JSON text
  // from ToJSONText.
  return std::visit(Overload{
                        [](const std::monostate&) { return db::Value(); },
                        [](bool b) { return db::Value(b); },
                        [](int64_t i) { return db::Value(static_cast<long long>(i)); },
                        [](double d) { return db::Value(d); },
                        [](const std::string& s) { return db::Value(s); },
                        [](const types::DateTime& d) { return db::Value(d.String()); },
                        [](const JSONRaw& j) { return j.text.empty() ? db::Value() : db::Value(j.text); },
                        [](const PasswordValue& p) { return db::Value(p.hash); },
                        [](const RecordPtr& r) { return r ? db::Value(r->id) : db::Value(); },
                        [this](const auto&) { return db::Value(ToJSONText()); },
                    },
                    v_);
}

void Value::AppendJSON(std::string& out) const {
  // Writes a JSON array of only the items for which text returns a string pointer, so skipped
  // items leave no stray comma.
  auto strings = [&out](const auto& list, auto&& text) {
    out += '[';
    bool first = true;
    for (const auto& item : list) {
      const std::string* s = text(item);
      if (!s) continue;
      if (!first) out += ',';
      first = false;
      json::AppendString(out, *s);
    }
    out += ']';
  };
  std::visit(Overload{
                 [&](const std::monostate&) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t i) {
                   // 24 bytes hold the longest int64, which is 20 characters with its sign.
                   char buf[24];
                   auto r = std::to_chars(buf, buf + sizeof buf, i);
                   out.append(buf, r.ptr);
                 },
                 [&](double d) { json::AppendNumber(out, d); },
                 [&](const std::string& s) { json::AppendString(out, s); },
                 [&](const StringList& l) { strings(l, [](const std::string& s) { return &s; }); },
                 [&](const types::DateTime& d) {
                   out += '"';
                   d.AppendTo(out);  // digits and separators only
                   out += '"';
                 },
                 [&](const JSONRaw& j) {
                   // Raw text is written in compact form; empty text, or an AppendCompact call
                   // that returns false, writes null.
                   if (j.text.empty() || !json::AppendCompact(out, j.text)) out += "null";
                 },
                 [&](const GeoPoint& p) {
                   out += "{\"lon\":";
                   json::AppendNumber(out, p.lon);
                   out += ",\"lat\":";
                   json::AppendNumber(out, p.lat);
                   out += '}';
                 },
                 [&](const PasswordValue&) { out += "\"\""; },
                 [&](const FileList& f) { strings(f, [](const FileItem& i) { return std::get_if<std::string>(&i); }); },
                 [&](const RecordPtr& r) {
                   if (r) {
                     // Records write their public JSON straight into out, without building a tree
                     // first.
                     r->AppendPublicJSON(out);
                   } else {
                     out += "null";
                   }
                 },
                 [&](const RecordList& l) {
                   out += '[';
                   bool first = true;
                   for (const auto& r : l) {
                     // Null records are skipped, and the first flag places commas only between
                     // records that are written.
                     if (!r) continue;
                     if (!first) out += ',';
                     first = false;
                     r->AppendPublicJSON(out);
                   }
                   out += ']';
                 },
                 [&](const boost::json::value& j) { json::Append(out, j); },
             },
             v_);
}

// Builds a JSON tree and serializes it, whereas AppendJSON writes directly into a buffer.
std::string Value::ToJSONText() const { return json::Serialize(ToJSON()); }

bool Value::Equals(const Value& o) const {
  if (v_.index() == o.v_.index()) {
    // Generic JSON values compare structurally.
    if (auto* a = std::get_if<boost::json::value>(&v_)) return *a == std::get<boost::json::value>(o.v_);
    if (auto* a = std::get_if<RecordPtr>(&v_)) {
      auto& b = std::get<RecordPtr>(o.v_);
      // Records compare by id, with a null pointer counting as "", so two null pointers are equal.
      return (a->get() ? (*a)->id : "") == (b ? b->id : "");
    }
    // Lists compare by their JSON text, so record lists compare by public export and file lists
    // only by their name entries, in order.
    if (Is<RecordList>() || Is<FileList>()) return ToJSONText() == o.ToJSONText();
    return std::visit(
        [&](const auto& a) -> bool {
          using T = std::decay_t<decltype(a)>;
          // These alternatives all returned above, so this branch is never reached for them.
          if constexpr (std::is_same_v<T, RecordPtr> || std::is_same_v<T, RecordList> ||
                        std::is_same_v<T, FileList> || std::is_same_v<T, boost::json::value>) {
            return false;
          } else {
            return a == std::get<T>(o.v_);
          }
        },
        v_);
  }
  // Across alternatives, an integer and a double compare by value, so 2 equals 2.0; the string "2"
  // never equals the number 2.
  bool aNum = Is<int64_t>() || Is<double>(), bNum = o.Is<int64_t>() || o.Is<double>();
  if (aNum && bNum) return ToFloat() == o.ToFloat();
  // Any two null forms are equal, such as no value and a JSON null.
  if (IsNull() && o.IsNull()) return true;
  return false;
}

}  // namespace tw::core
