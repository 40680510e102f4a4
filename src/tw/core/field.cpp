/*
 * Keeps a process-wide registry of field type factories and implements the JSON handling that
 * every Field shares. NewField and FieldTypes first call RegisterBuiltinFieldTypes and then read
 * the registry under its mutex. The registry keeps type names in registration order so they can be
 * listed. Clone builds a fresh field of the same type and fills it through a ToJSON/FromJSON round
 * trip. The read helpers leave a setting unchanged when its key is absent or null, and fail only
 * on a value of the wrong JSON type.
 */
#include "tw/core/field.h"

#include <mutex>

#include <boost/json.hpp>

#include "tw/core/fields_list.h"

namespace tw::core {

namespace {

// `factories` pairs each name with its factory and is searched linearly; `order` lists each name
// once, by its first registration.
struct Registry {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::pair<std::string, FieldFactory>> factories;
};

// A function-local static is built on first use, so registrations made during static
// initialisation still find it.
Registry& GetRegistry() {
  static Registry r;
  return r;
}

// Returns false only when the key holds a non-bool; with {"hidden": null}, `out` keeps its current
// value and the call succeeds.
bool ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().get_bool();
  return true;
}

bool ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

}  // namespace

// Registering a name again replaces its factory in place and leaves `order` alone; registering
// "text" twice still lists it once.
void RegisterFieldType(std::string type, FieldFactory factory) {
  auto& r = GetRegistry();
  std::lock_guard lk(r.mu);
  for (auto& [name, f] : r.factories) {
    if (name == type) {
      f = std::move(factory);
      return;
    }
  }
  r.order.push_back(type);
  r.factories.emplace_back(std::move(type), std::move(factory));
}

void RegisterBuiltinFieldTypes();

FieldPtr NewField(std::string_view type) {
  RegisterBuiltinFieldTypes();
  auto& r = GetRegistry();
  std::lock_guard lk(r.mu);
  // The factory runs while the registry lock is held.
  for (auto& [name, f] : r.factories) {
    if (name == type) return f();
  }
  return nullptr;
}

const std::vector<std::string>& FieldTypes() {
  RegisterBuiltinFieldTypes();
  return GetRegistry().order;
}

void Field::CommonToJSON(boost::json::object& o, bool withHelp) const {
  o["name"] = name_;
  o["id"] = id_;
  o["system"] = system_;
  o["hidden"] = hidden_;
  o["presentable"] = presentable_;
  if (withHelp) o["help"] = help_;
}

Result<> Field::CommonFromJSON(const boost::json::object& o) {
  if (!ReadString(o, "name", name_)) return Fail("invalid field name value");
  if (!ReadString(o, "id", id_)) return Fail("invalid field id value");
  if (!ReadBool(o, "system", system_)) return Fail("invalid field system value");
  if (!ReadBool(o, "hidden", hidden_)) return Fail("invalid field hidden value");
  if (!ReadBool(o, "presentable", presentable_)) return Fail("invalid field presentable value");
  if (!ReadString(o, "help", help_)) return Fail("invalid field help value");
  return Ok();
}

boost::json::object Field::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  return o;
}

Result<> Field::FromJSON(const boost::json::object& o) { return CommonFromJSON(o); }

// Returns nullptr for an unregistered type or a failed round trip; ToJSON is virtual, so the
// type's own settings are copied too.
FieldPtr Field::Clone() const {
  auto copy = NewField(Type());
  if (!copy) return nullptr;
  if (auto r = copy->FromJSON(ToJSON()); !r) return nullptr;
  return copy;
}

// Wraps one FieldError into an Error so value checks can return it as a failure.
Error ValueError(std::string code, std::string message, validation::Params params) {
  return validation::ToError(validation::FieldError{std::move(code), std::move(message), std::move(params)});
}

}  // namespace tw::core
