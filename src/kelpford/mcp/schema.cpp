/*
 * Validates a JSON value against a schema object by walking both together, depth first, and stops
 * at the first mismatch. Check tests the type first, then minLength on texts. For objects it
 * checks the required keys before the keys present, recursing into each property whose schema is
 * an object. The dotted path of the value being checked is carried down, so each message names the
 * argument, as in "options.page".
 */
#include "kelpford/mcp/schema.h"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace kelpford::mcp {

namespace json = boost::json;

namespace {

// How a JSON value is named in an error.
std::string KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a number";
    case json::kind::string: return "a text";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

std::string Wanted(std::string_view type) {
  if (type == "object") return "an object";
  if (type == "string") return "a text";
  if (type == "integer") return "an integer";
  if (type == "number") return "a number";
  if (type == "boolean") return "a boolean";
  if (type == "array") return "an array";
  if (type == "null") return "null";
  return std::string(type);
}

bool IsType(const json::value& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_bool();
  if (type == "array") return v.is_array();
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  // Besides int64 and uint64 values, a double counts when it is finite, whole and below 2^53 in
  // magnitude: 3.0 passes, while 2.5 and 1e300 do not.
  if (type == "integer") {
    if (v.is_int64() || v.is_uint64()) return true;
    // 2.0 is an integer in JSON Schema; 2.5 is not.
    return v.is_double() && std::isfinite(v.get_double()) && std::floor(v.get_double()) == v.get_double() &&
           std::fabs(v.get_double()) < 9007199254740992.0;
  }
  return true;  // a type this checker does not know is not checked
}

// Code points in a UTF-8 text (what minLength counts).
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a continuation byte 10xxxxxx: "é" is two bytes but one code
    // point.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The root value has an empty path and is named as a whole.
std::string Name(const std::string& path) { return path.empty() ? "the arguments" : fmt::format("argument {:?}", path); }

std::optional<std::string> Check(const json::object& schema, const json::value& v, const std::string& path) {
  if (auto* t = schema.if_contains("type"); t && t->is_string()) {
    std::string_view type = t->get_string();
    if (!IsType(v, type)) return fmt::format("{} must be {}, not {}", Name(path), Wanted(type), KindOf(v));
  }
  // minLength is read only as an integer and applied only to texts; a minimum of 1 gets the
  // wording "must not be empty".
  if (auto* m = schema.if_contains("minLength"); m && m->is_int64() && v.is_string()) {
    if (int64_t(CodePoints(v.get_string())) < m->get_int64()) {
      return m->get_int64() == 1 ? fmt::format("{} must not be empty", Name(path))
                                 : fmt::format("{} must be at least {} characters long", Name(path), m->get_int64());
    }
  }
  // Arrays, texts and other non-objects end here, so array items are never checked.
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  const json::object* props = nullptr;
  if (auto* p = schema.if_contains("properties"); p && p->is_object()) props = &p->get_object();

  if (auto* req = schema.if_contains("required"); req && req->is_array()) {
    for (const auto& r : req->get_array()) {
      // Entries that are not texts are skipped. Required keys are checked in the listed order, and
      // the first absent one is reported before any unknown key.
      if (!r.is_string()) continue;
      std::string key(r.get_string());
      if (!o.contains(key)) {
        std::string full = path.empty() ? key : path + "." + key;
        return fmt::format("argument {:?} is required", full);
      }
    }
  }
  bool closed = false;
  // Only an explicit false closes the object; a missing or non-boolean additionalProperties lets
  // unknown keys through.
  if (auto* ap = schema.if_contains("additionalProperties"); ap && ap->is_bool()) closed = !ap->get_bool();
  for (const auto& kv : o) {
    std::string key(kv.key());
    std::string full = path.empty() ? key : path + "." + key;
    const json::value* sub = props ? props->if_contains(kv.key()) : nullptr;
    if (!sub) {
      if (!closed) continue;
      std::string known;
      if (props) {
        // The accepted keys are listed in the order of the schema's properties; a closed schema
        // without properties takes no arguments at all.
        for (const auto& p : *props) known += (known.empty() ? "" : ", ") + std::string(p.key());
      }
      return known.empty() ? fmt::format("argument {:?} is not accepted: this tool takes no arguments", full)
                           : fmt::format("argument {:?} is not accepted (accepted: {})", full, known);
    }
    // A property schema that is not an object is not checked.
    if (!sub->is_object()) continue;
    if (auto err = Check(sub->get_object(), kv.value(), full)) return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Validate(const json::object& schema, const json::value& value) {
  return Check(schema, value, "");
}

}  // namespace kelpford::mcp
