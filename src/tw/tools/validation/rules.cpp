/*
 * Each Err function builds a FieldError with a fixed code and a template whose placeholders name
 * its params, so Text and ToJSON can fill them in. Each check returns one of these or nullopt, and
 * the value checks let an empty input pass so that Required alone rejects it.
 */
#include "tw/tools/validation/rules.h"

#include <cctype>

#include <re2/re2.h>

namespace tw::validation {

namespace {

FieldError Make(std::string code, std::string message, Params params = {}) {
  return FieldError{std::move(code), std::move(message), std::move(params)};
}

// The size_t bounds are stored as int64_t, so they take the integer alternative of ParamValue and
// print without a fraction.
Params Bounds(size_t min, size_t max) {
  return {{"min", static_cast<int64_t>(min)}, {"max", static_cast<int64_t>(max)}};
}

}  // namespace

FieldError ErrRequired() { return Make("validation_required", "cannot be blank"); }
FieldError ErrNilOrNotEmptyRequired() {
  return Make("validation_nil_or_not_empty_required", "cannot be blank");
}
FieldError ErrLengthTooLong(size_t min, size_t max) {
  return Make("validation_length_too_long", "the length must be no more than {{.max}}", Bounds(min, max));
}
FieldError ErrLengthTooShort(size_t min, size_t max) {
  return Make("validation_length_too_short", "the length must be no less than {{.min}}", Bounds(min, max));
}
FieldError ErrLengthOutOfRange(size_t min, size_t max) {
  return Make("validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
              Bounds(min, max));
}
FieldError ErrLengthInvalid(size_t min, size_t max) {
  return Make("validation_length_invalid", "the length must be exactly {{.min}}", Bounds(min, max));
}
FieldError ErrLengthEmptyRequired() {
  // Carries min and max of 0, so it has the same params as the other length errors.
  return Make("validation_length_empty_required", "the value must be empty", Bounds(0, 0));
}
FieldError ErrIsEmail() { return Make("validation_is_email", "must be a valid email address"); }
FieldError ErrIsURL() { return Make("validation_is_url", "must be a valid URL"); }
FieldError ErrIsDomain() { return Make("validation_is_domain", "must be a valid domain"); }
FieldError ErrInInvalid() { return Make("validation_in_invalid", "must be a valid value"); }
FieldError ErrNotInInvalid() { return Make("validation_not_in_invalid", "must not be in list"); }
FieldError ErrMatchInvalid() { return Make("validation_match_invalid", "must be in a valid format"); }
FieldError ErrMinGreaterEqualThanRequired(ParamValue threshold) {
  return Make("validation_min_greater_equal_than_required", "must be no less than {{.threshold}}",
              {{"threshold", std::move(threshold)}});
}
FieldError ErrMaxLessEqualThanRequired(ParamValue threshold) {
  return Make("validation_max_less_equal_than_required", "must be no greater than {{.threshold}}",
              {{"threshold", std::move(threshold)}});
}
FieldError ErrEmpty() { return Make("validation_empty", "must be blank"); }
FieldError ErrDateInvalid() { return Make("validation_date_invalid", "must be a valid date"); }

Check Required(bool isEmpty) {
  if (isEmpty) return ErrRequired();
  return std::nullopt;
}

Check NilOrNotEmpty(bool isNil, bool isEmpty) {
  if (!isNil && isEmpty) return ErrNilOrNotEmptyRequired();
  return std::nullopt;
}

Check Empty(bool isEmpty) {
  if (!isEmpty) return ErrEmpty();
  return std::nullopt;
}

Check Length(size_t count, size_t min, size_t max) {
  // A zero count counts as an empty value and passes whatever the bounds.
  if (count == 0) return std::nullopt;
  bool tooShort = min > 0 && count < min;
  bool tooLong = max > 0 && count > max;
  if (!tooShort && !tooLong) return std::nullopt;
  // Examples: Length(12, 5, 10) is out of range; Length(4, 5, 5) says "exactly 5"; Length(3, 5, 0)
  // is too short and names only min; Length(12, 0, 10) is too long.
  if (min > 0 && max > 0) return min == max ? ErrLengthInvalid(min, max) : ErrLengthOutOfRange(min, max);
  return tooLong ? ErrLengthTooLong(min, max) : ErrLengthTooShort(min, max);
}

Check ZeroLength(size_t count) {
  if (count > 0) return ErrLengthEmptyRequired();
  return std::nullopt;
}

Check MinNumber(double value, double threshold) {
  // The threshold is stored as a double, so a bound of 18 becomes 18.0, which ParamText writes as
  // 18.
  if (value < threshold) return ErrMinGreaterEqualThanRequired(threshold);
  return std::nullopt;
}

Check MaxNumber(double value, double threshold) {
  if (value > threshold) return ErrMaxLessEqualThanRequired(threshold);
  return std::nullopt;
}

Check MinDate(const types::DateTime& value, const types::DateTime& threshold) {
  // The comparison is in milliseconds since the epoch, so anything finer is ignored; a zero value
  // passes.
  if (!value.IsZero() && value.UnixMilli() < threshold.UnixMilli()) {
    return ErrMinGreaterEqualThanRequired(threshold.String());
  }
  return std::nullopt;
}

Check MaxDate(const types::DateTime& value, const types::DateTime& threshold) {
  if (!value.IsZero() && value.UnixMilli() > threshold.UnixMilli()) {
    return ErrMaxLessEqualThanRequired(threshold.String());
  }
  return std::nullopt;
}

Check In(std::string_view value, std::initializer_list<std::string_view> list) {
  // The explicit template argument makes this call resolve to the template In rather than back to
  // this overload, which would recurse without end.
  return In<std::initializer_list<std::string_view>>(value, list);
}

Check NotIn(std::string_view value, std::initializer_list<std::string_view> list) {
  return NotIn<std::initializer_list<std::string_view>>(value, list);
}

Check Match(std::string_view value, const re2::RE2& pattern) {
  // PartialMatch accepts a match anywhere in the value; an empty value passes without running the
  // regex.
  if (value.empty() || RE2::PartialMatch(value, pattern)) return std::nullopt;
  return ErrMatchInvalid();
}

bool IsEmptyString(std::string_view s) { return s.empty(); }

bool IsBlankString(std::string_view s) {
  for (char c : s) {
    // The cast to unsigned char is needed because std::isspace is undefined for negative char
    // values; an empty string returns true.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tw::validation
