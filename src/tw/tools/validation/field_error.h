// FieldError: one failed check of one value, as a stable code, a message
// template with "{{.name}}" placeholders and the parameters that fill them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::validation {

// A parameter value: an integer, another number or a text.
using ParamValue = std::variant<int64_t, double, std::string>;
// Parameters in the order they were added.
using Params = std::vector<std::pair<std::string, ParamValue>>;

// The text form of a parameter value: numbers in their shortest round-trip
// form without a fraction for whole numbers (5, 2.5, 1e+21), texts as they are.
std::string ParamText(const ParamValue& v);

struct FieldError {
  std::string code;
  std::string message;
  Params params;

  // The value of the named parameter, or nullptr.
  const ParamValue* Param(std::string_view name) const;
  // Replaces the named parameter's value, or appends it; returns *this.
  FieldError& SetParam(std::string name, ParamValue value);

  // The message with every "{{.name}}" (white space allowed inside the braces)
  // replaced by the parameter's text; placeholders without a parameter stay.
  std::string Text() const;

  bool operator==(const FieldError&) const = default;
};

// A tw::Error of kind Validation whose text is fe.Text() and whose payload is
// the FieldError.
Error ToError(FieldError fe);

}  // namespace tw::validation
