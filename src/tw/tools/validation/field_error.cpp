/*
 * FieldError::Text scans the message for "{{", reads the name with ReadPlaceholder, looks it up
 * with Param and writes the value through ParamText; anything that does not resolve is copied
 * unchanged. ToError pairs that text with the FieldError as its payload.
 */
#include "tw/tools/validation/field_error.h"

#include <cctype>
#include <cmath>

#include "tw/tools/json/json.h"

namespace tw::validation {

std::string ParamText(const ParamValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    // Not-a-number and the infinities have no JSON form.
    if (std::isnan(*d)) return "NaN";
    if (std::isinf(*d)) return *d < 0 ? "-Inf" : "+Inf";
    std::string out;
    json::AppendNumber(out, *d);
    return out;
  }
  // Only the string alternative is left at this point, so std::get cannot throw.
  return std::get<std::string>(v);
}

const ParamValue* FieldError::Param(std::string_view name) const {
  // This is a linear search in insertion order, so if the vector holds a name twice, the first one
  // wins.
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

FieldError& FieldError::SetParam(std::string name, ParamValue value) {
  for (auto& [k, v] : params) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  params.emplace_back(std::move(name), std::move(value));
  return *this;
}

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads a "{{ .name }}" placeholder starting at `pos` (which holds "{{").
// Returns the name and sets `end` past the closing braces, or returns an
// empty name when the text there is not a placeholder.
std::string_view ReadPlaceholder(std::string_view s, size_t pos, size_t& end) {
  // Skips the two opening braces; on any failure end is left untouched and the caller copies the
  // text as it is.
  size_t i = pos + 2;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '.') return {};
  size_t start = ++i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  std::string_view name = s.substr(start, i - start);
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (name.empty() || s.substr(i, 2) != "}}") return {};
  end = i + 2;
  return name;
}

}  // namespace

std::string FieldError::Text() const {
  std::string_view m = message;
  std::string out;
  out.reserve(m.size());
  size_t i = 0;
  while (i < m.size()) {
    size_t open = m.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(m.substr(i, open - i));
    size_t end = 0;
    std::string_view name = ReadPlaceholder(m, open, end);
    const ParamValue* v = name.empty() ? nullptr : Param(name);
    if (!v) {
      // When the text is not a placeholder or names no parameter, only the "{{" is copied and
      // scanning resumes right after it, so "{{{{.a}}" still fills the inner "{{.a}}".
      out.append("{{");
      i = open + 2;
      continue;
    }
    // Example: "between {{.min}} and {{.max}}" with min 3 and max 10 gives "between 3 and 10".
    out += ParamText(*v);
    i = end;
  }
  out.append(m.substr(i));
  return out;
}

Error ToError(FieldError fe) {
  // Text is computed before fe is moved into the payload.
  std::string text = fe.Text();
  return Error::WithPayload(std::move(text), ErrorKind::Validation, std::move(fe));
}

}  // namespace tw::validation
