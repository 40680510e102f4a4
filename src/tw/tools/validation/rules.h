// The common checks and the errors they report, each a small function that
// returns the FieldError when the value fails and nothing when it passes.
//
// What counts as "empty" is the caller's decision: Required takes it as a
// flag. Every other check lets an empty value (the empty text, a zero count,
// the zero date) pass, so that "optional but well-formed when present" is a
// single call; pair a check with Required to forbid empty values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tw/tools/types/datetime.h"
#include "tw/tools/validation/field_error.h"

namespace re2 {
class RE2;
}

namespace tw::validation {

using Check = std::optional<FieldError>;

// The errors, for code that reports them without running a check. Length
// errors carry the "min" and "max" parameters, threshold errors "threshold".
FieldError ErrRequired();                 // validation_required
FieldError ErrNilOrNotEmptyRequired();    // validation_nil_or_not_empty_required
FieldError ErrLengthTooLong(size_t min, size_t max);
FieldError ErrLengthTooShort(size_t min, size_t max);
FieldError ErrLengthOutOfRange(size_t min, size_t max);
FieldError ErrLengthInvalid(size_t min, size_t max);
FieldError ErrLengthEmptyRequired();      // validation_length_empty_required
FieldError ErrIsEmail();
FieldError ErrIsURL();
FieldError ErrIsDomain();
FieldError ErrInInvalid();
FieldError ErrNotInInvalid();
FieldError ErrMatchInvalid();
FieldError ErrMinGreaterEqualThanRequired(ParamValue threshold);
FieldError ErrMaxLessEqualThanRequired(ParamValue threshold);
FieldError ErrEmpty();                    // validation_empty ("must be blank")
FieldError ErrDateInvalid();

// Fails when the value is empty.
Check Required(bool isEmpty);
// Fails when the value is present (not nil) but empty.
Check NilOrNotEmpty(bool isNil, bool isEmpty);
// Fails when the value is not empty.
Check Empty(bool isEmpty);

// Fails when count is outside [min, max]; a bound of 0 is no bound, so
// Length(n, 0, 0) always passes. The error names both bounds when both are
// set ("exactly" when they are equal), else the one that is set.
Check Length(size_t count, size_t min, size_t max);
// Fails when count is not 0 ("the value must be empty").
Check ZeroLength(size_t count);

Check MinNumber(double value, double threshold);
Check MaxNumber(double value, double threshold);
// The threshold parameter is the date in its text form.
Check MinDate(const types::DateTime& value, const types::DateTime& threshold);
Check MaxDate(const types::DateTime& value, const types::DateTime& threshold);

// Fails when the value is not one of (In) or is one of (NotIn) the list.
template <class Range>
Check In(std::string_view value, const Range& list);
Check In(std::string_view value, std::initializer_list<std::string_view> list);
template <class Range>
Check NotIn(std::string_view value, const Range& list);
Check NotIn(std::string_view value, std::initializer_list<std::string_view> list);

// Fails unless the pattern matches somewhere in the value (anchor the pattern
// with ^ and $ to check the whole value).
Check Match(std::string_view value, const re2::RE2& pattern);

// "local@domain": a dot-atom local part of at most 64 bytes, a domain of
// letter/digit/hyphen labels (UTF-8 allowed in both parts), at most 254 bytes
// in all.
Check IsEmail(std::string_view value);
// An absolute URL with a scheme and a host (a host name, IPv4 or IPv6 literal).
Check IsURL(std::string_view value);
// At least two dot-separated labels of ASCII letters, digits and hyphens
// (no hyphen at either end), 1-63 bytes each, 253 in all; the last label is
// not all digits.
Check IsDomain(std::string_view value);

bool IsEmptyString(std::string_view s);
// Empty or only white space.
bool IsBlankString(std::string_view s);

namespace detail {
template <class Range>
bool Contains(const Range& list, std::string_view value) {
  for (const auto& item : list) {
    if (std::string_view(item) == value) return true;
  }
  return false;
}
}  // namespace detail

template <class Range>
Check In(std::string_view value, const Range& list) {
  if (value.empty() || detail::Contains(list, value)) return std::nullopt;
  return ErrInInvalid();
}

template <class Range>
Check NotIn(std::string_view value, const Range& list) {
  if (value.empty() || !detail::Contains(list, value)) return std::nullopt;
  return ErrNotInInvalid();
}

}  // namespace tw::validation
