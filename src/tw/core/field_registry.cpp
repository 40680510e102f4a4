// The built-in field types, registered once on first use.
#include <mutex>

#include "tw/core/field.h"
#include "tw/core/field_autodate.h"
#include "tw/core/field_bool.h"
#include "tw/core/field_date.h"
#include "tw/core/field_editor.h"
#include "tw/core/field_email.h"
#include "tw/core/field_file.h"
#include "tw/core/field_geo_point.h"
#include "tw/core/field_json.h"
#include "tw/core/field_number.h"
#include "tw/core/field_password.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_select.h"
#include "tw/core/field_text.h"
#include "tw/core/field_url.h"

namespace tw::core {

// Wraps make_shared for T as a FieldFactory, so each call of the factory creates a new field with
// default settings.
template <class T>
static FieldFactory Factory() {
  return [] { return std::make_shared<T>(); };
}

// Registers each built-in type under its field_types name; the fourteen calls map one name to one
// field class.
void RegisterBuiltinFieldTypes() {
  // call_once makes repeated or concurrent calls register the types a single time. Callers that
  // arrive during the first call wait until it finishes, and later calls return at once.
  static std::once_flag once;
  std::call_once(once, [] {
    // One line per type, in this order: text, number, bool, email, url,
    // editor, date, autodate, select, file, relation, json, password, geoPoint.
    RegisterFieldType(field_types::kText, Factory<TextField>());
    RegisterFieldType(field_types::kNumber, Factory<NumberField>());
    RegisterFieldType(field_types::kBool, Factory<BoolField>());
    RegisterFieldType(field_types::kEmail, Factory<EmailField>());
    RegisterFieldType(field_types::kURL, Factory<URLField>());
    RegisterFieldType(field_types::kEditor, Factory<EditorField>());
    RegisterFieldType(field_types::kDate, Factory<DateField>());
    RegisterFieldType(field_types::kAutodate, Factory<AutodateField>());
    RegisterFieldType(field_types::kSelect, Factory<SelectField>());
    RegisterFieldType(field_types::kFile, Factory<FileField>());
    RegisterFieldType(field_types::kRelation, Factory<RelationField>());
    RegisterFieldType(field_types::kJSON, Factory<JSONField>());
    RegisterFieldType(field_types::kPassword, Factory<PasswordField>());
    // Any type name not registered here has no factory from this function.
    RegisterFieldType(field_types::kGeoPoint, Factory<GeoPointField>());
  });
}

}  // namespace tw::core
