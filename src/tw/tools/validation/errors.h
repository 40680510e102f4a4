// Errors: the result of checking a document, as a map from key (a field name,
// a list index) to what went wrong there: a FieldError, the nested Errors of a
// sub-document, or an internal tw::Error. Keys are kept sorted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "tw/tools/errors/error.h"
#include "tw/tools/validation/field_error.h"

namespace tw::validation {

class Errors;

// One entry of Errors. Copies are deep: nested Errors are not shared.
class Entry {
 public:
  Entry(FieldError fe);  // NOLINT: implicit on purpose, so Set() takes any kind
  Entry(Errors nested);  // NOLINT
  Entry(Error err);      // NOLINT
  Entry(const Entry& other);
  Entry& operator=(const Entry& other);
  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&&) noexcept = default;
  ~Entry();

  // Exactly one of these is non-null.
  const FieldError* field() const { return std::get_if<FieldError>(&v_); }
  const Errors* nested() const;
  const Error* error() const { return std::get_if<Error>(&v_); }
  Errors* mutable_nested();

  // FieldError::Text(), the nested errors' String(), or the error's message.
  std::string Text() const;

  // tw::Error entries compare by kind and message.
  bool operator==(const Entry& other) const;

 private:
  std::variant<FieldError, std::unique_ptr<Errors>, Error> v_;
};

class Errors {
 public:
  using Map = std::map<std::string, Entry, std::less<>>;

  Errors() = default;
  Errors(std::initializer_list<std::pair<const std::string, Entry>> entries) : m_(entries) {}

  // Adds or replaces the entry under `key`.
  Errors& Set(std::string key, Entry entry);
  // The entry under `key`, or nullptr.
  const Entry* Get(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  bool Erase(std::string_view key);

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

  // Adds the entries of `other`. Where both hold nested Errors under the same
  // key they are merged in turn; otherwise the entry of `other` wins.
  Errors& Merge(const Errors& other);

  // "key: message; key2: message2." in key order; nested entries are written
  // in parentheses ("fields: (0: (name: cannot be blank.).)."); "" when empty.
  std::string String() const;

  bool operator==(const Errors&) const = default;

 private:
  Map m_;
};

// A tw::Error of kind Validation whose text is errs.String() and whose payload
// is the Errors (read back with err.payload<validation::Errors>()).
Error ToError(Errors errs);

}  // namespace tw::validation
