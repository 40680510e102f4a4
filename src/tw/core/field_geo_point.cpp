/*
 * Converts the raw values a record may hold for a geo point field into a GeoPoint, then validates
 * and stores them. ToGeoPoint sends each input form to FromJSONValue: an existing GeoPoint, text,
 * JSONRaw, a parsed JSON value, or anything else through its JSON text. PrepareValue,
 * ValidateValue and DriverValue all call it, so they read the same point. ValidateValue treats a
 * failed conversion as the zero point, so a bad value fails validation only when the field is
 * required. PrepareValue and DriverValue return the conversion error instead.
 */
#include "tw/core/field_geo_point.h"

#include <boost/json.hpp>

#include "tw/core/field_util.h"
#include "tw/core/record.h"
#include "tw/tools/json/json.h"

namespace tw::core {

namespace {

// Null yields (0, 0). An object may omit lon or lat or set either to null, which leaves that
// coordinate at 0. A non-number such as {"lon":"1"} is an error, and keys other than lon and lat
// are ignored.
Result<GeoPoint> FromJSONValue(const boost::json::value& j) {
  GeoPoint p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail("invalid geoPoint value: expected an object with lon and lat");
  const auto& o = j.get_object();
  // Pairs each key with the member of p it fills, so both coordinates share one lookup and type
  // check.
  for (auto [key, out] : {std::pair{"lon", &p.lon}, std::pair{"lat", &p.lat}}) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) continue;
    if (!it->value().is_number()) return Fail(fmt::format("invalid geoPoint value: {} must be a number", key));
    *out = it->value().to_number<double>();
  }
  return p;
}

// Every input form ends in FromJSONValue: a boost::json::value is read directly, and every other
// value that is not already a point is turned into text and parsed.
Result<GeoPoint> ToGeoPoint(const Value& raw) {
  if (raw.IsNull()) return GeoPoint{};
  if (auto* p = raw.As<GeoPoint>()) return *p;
  std::string text;
  if (auto* s = raw.As<std::string>()) {
    text = *s;
  } else if (auto* j = raw.As<JSONRaw>()) {
    text = j->text;
  } else if (auto* j = raw.As<boost::json::value>()) {
    return FromJSONValue(*j);
  } else {
    text = raw.ToJSONText();
  }
  // An empty string counts as no point rather than as a parse error.
  if (text.empty()) return GeoPoint{};
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(Errorf("unable to marshalize value for scanning: {}", parsed.error()));
  return FromJSONValue(*parsed);
}

}  // namespace

// The column default is the zero point that the code treats as empty, so new rows start without a
// point.
std::string GeoPointField::ColumnType(App&) const { return R"(JSON DEFAULT '{"lon":0,"lat":0}' NOT NULL)"; }

Result<Value> GeoPointField::PrepareValue(Record&, const Value& raw) const {
  auto p = ToGeoPoint(raw);
  if (!p) return Fail(p.error());
  return Value(*p);
}

Result<> GeoPointField::ValidateValue(const Context&, App&, Record& record) const {
  auto p = ToGeoPoint(record.GetRaw(GetName()));
  GeoPoint point = p ? *p : GeoPoint{};
  // Because (0, 0) is the empty value, a point exactly at that location cannot satisfy a required
  // field.
  if (point.lon == 0 && point.lat == 0) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  // Written so that NaN falls outside the ranges.
  if (!(point.lat >= -90 && point.lat <= 90)) {
    return Fail(ValueError("validation_invalid_latitude", "Latitude must be between -90 and 90 degrees."));
  }
  // Latitude is checked first, so a point with both coordinates out of range reports only the
  // latitude error.
  if (!(point.lon >= -180 && point.lon <= 180)) {
    return Fail(ValueError("validation_invalid_longitude", "Longitude must be between -180 and 180 degrees."));
  }
  return Ok();
}

Result<> GeoPointField::ValidateSettings(const Context&, App&, Collection&) const {
  return fieldutil::ErrorsResult(ValidateCommonSettings(*this));
}

boost::json::object GeoPointField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["required"] = required;
  return o;
}

Result<> GeoPointField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  return fieldutil::ReadBool(o, "required", required);
}

// Re-reads the raw value through ToGeoPoint, so whatever form is stored is written in a GeoPoint's
// database form, and an unparsable value fails the write.
Result<db::Value> GeoPointField::DriverValue(const Record& record) const {
  auto p = ToGeoPoint(record.GetRaw(GetName()));
  if (!p) return Fail(p.error());
  return Value(*p).ToDB();
}

}  // namespace tw::core
