/*
 * Each Entry holds exactly one result in a variant; nested Errors sit behind a unique_ptr so that
 * an Entry can hold the map type that holds Entries. Errors wraps a sorted map with transparent
 * comparison, so Get, Has and Erase take a string_view without building a string. Merge walks
 * nested entries recursively, String renders the whole tree, and ToError wraps that text and the
 * tree in one tw::Error.
 */
#include "tw/tools/validation/errors.h"

namespace tw::validation {

Entry::Entry(FieldError fe) : v_(std::move(fe)) {}
Entry::Entry(Errors nested) : v_(std::make_unique<Errors>(std::move(nested))) {}
Entry::Entry(Error err) : v_(std::move(err)) {}
Entry::~Entry() = default;

// Rebuilds the nested Errors in a fresh unique_ptr, so the copy and the source never share a
// sub-map.
Entry::Entry(const Entry& other) {
  if (auto* n = other.nested()) {
    v_ = std::make_unique<Errors>(*n);
  } else if (auto* f = other.field()) {
    v_ = *f;
  } else {
    v_ = *other.error();
  }
}

Entry& Entry::operator=(const Entry& other) {
  // Deep-copies into a temporary and move-assigns it; the self check avoids a pointless deep copy.
  if (this != &other) *this = Entry(other);
  return *this;
}

const Errors* Entry::nested() const {
  auto* p = std::get_if<std::unique_ptr<Errors>>(&v_);
  return p ? p->get() : nullptr;
}

Errors* Entry::mutable_nested() {
  auto* p = std::get_if<std::unique_ptr<Errors>>(&v_);
  return p ? p->get() : nullptr;
}

std::string Entry::Text() const {
  if (auto* f = field()) return f->Text();
  if (auto* n = nested()) return n->String();
  return error()->message();
}

bool Entry::operator==(const Entry& other) const {
  if (v_.index() != other.v_.index()) return false;
  if (auto* f = field()) return *f == *other.field();
  if (auto* n = nested()) return *n == *other.nested();
  return error()->kind() == other.error()->kind() && error()->message() == other.error()->message();
}

Errors& Errors::Set(std::string key, Entry entry) {
  m_.insert_or_assign(std::move(key), std::move(entry));
  return *this;
}

const Entry* Errors::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

bool Errors::Erase(std::string_view key) {
  auto it = m_.find(key);
  if (it == m_.end()) return false;
  m_.erase(it);
  return true;
}

Errors& Errors::Merge(const Errors& other) {
  for (const auto& [key, entry] : other) {
    auto it = m_.find(key);
    // Entries are merged key by key only when both sides hold nested Errors; any other pair, such
    // as a FieldError meeting nested Errors, is replaced by the entry of other.
    if (it != m_.end() && it->second.nested() && entry.nested()) {
      it->second.mutable_nested()->Merge(*entry.nested());
    } else {
      m_.insert_or_assign(key, entry);
    }
  }
  return *this;
}

std::string Errors::String() const {
  std::string out;
  for (const auto& [key, entry] : m_) {
    // Example: {"a": "x", "b": nested {"c": "y"}} gives "a: x; b: (c: y.)." because the nested
    // String ends with its own period.
    if (!out.empty()) out += "; ";
    out += key;
    out += ": ";
    if (entry.nested()) {
      out += '(';
      out += entry.Text();
      out += ')';
    } else {
      out += entry.Text();
    }
  }
  if (!out.empty()) out += '.';
  return out;
}

Error ToError(Errors errs) {
  // The text is taken before errs is moved into the payload; inside a single call the argument
  // order would be unspecified.
  std::string text = errs.String();
  return Error::WithPayload(std::move(text), ErrorKind::Validation, std::move(errs));
}

}  // namespace tw::validation
