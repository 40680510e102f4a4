// JSON text in and out. Parsing goes through Boost.JSON; serialising is our
// own so numbers come out the way JavaScript clients expect: integers
// without a fraction, other numbers in their shortest round-trip form
// (2.5, 1e-7, 1e+21), never Boost's "2.5E0".
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tw/tools/errors/error.h"

namespace tw::json {

Result<boost::json::value> Parse(std::string_view text);
std::string Serialize(const boost::json::value& v);
// The same for an object, without first copying it into a value.
std::string Serialize(const boost::json::object& o);
// With two-space indentation and a newline between entries.
std::string SerializeIndent(const boost::json::value& v, std::string_view indent = "  ");
// Appends a number the way Serialize writes it.
void AppendNumber(std::string& out, double d);
// Appends a JSON string literal (quotes included), escaping <, > and & too.
void AppendString(std::string& out, std::string_view s);
// Appends an object key and its colon, preceded by a comma unless `first`.
void AppendKey(std::string& out, std::string_view key, bool first);
bool IsValid(std::string_view text);
// Appends what Serialize(v) returns.
void Append(std::string& out, const boost::json::value& v);
// Appends `text` without insignificant white space after checking that it
// is one JSON value (numbers kept as written; <, > and & escaped inside
// strings). Invalid text appends nothing and gives false.
bool AppendCompact(std::string& out, std::string_view text);

}  // namespace tw::json
