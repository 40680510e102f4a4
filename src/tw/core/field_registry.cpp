// The built-in field types, registered once on first use.
#include <mutex>

#include "tw/core/field.h"

namespace tw::core {

template <class T>
static FieldFactory Factory() {
  return [] { return std::make_shared<T>(); };
}

void RegisterBuiltinFieldTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One line per type, in this order: text, number, bool, email, url,
    // editor, date, autodate, select, file, relation, json, password, geoPoint.
  });
}

}  // namespace tw::core
