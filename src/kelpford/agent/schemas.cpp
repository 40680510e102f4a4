/*
 * Builds the JSON Schema objects of the agent's tools from four helpers. Type makes a typed leaf
 * with an optional description, Name makes a non-empty string, Nullable makes a type that also
 * admits null, and Object gathers named properties and lists the required ones. Object forbids
 * other properties by default. Every input schema is closed at its top level, while the output
 * schemas pass false so answers may carry members beyond those listed.
 */
#include "kelpford/agent/schemas.h"

#include <initializer_list>
#include <string>

#include <boost/json.hpp>

#include "kelpford/agent/texts.h"

namespace kelpford::agent::schemas {

namespace json = boost::json;

namespace {

// One property: its name, its schema, and whether Object lists it under required.
struct Prop {
  const char* name;
  json::value schema;
  bool required = false;
};

json::object Type(const char* type, const char* description = nullptr) {
  json::object o{{"type", type}};
  if (description) o["description"] = description;
  return o;
}

// A text that names something in a path: never empty.
json::object Name(const char* description = nullptr) {
  json::object o = Type("string", description);
  // minLength 1 keeps a collection name or record id from ever producing an empty path segment.
  o["minLength"] = 1;
  return o;
}

json::object Object(std::initializer_list<Prop> props, bool closed = true) {
  json::object properties;
  json::array required;
  for (const auto& p : props) {
    // A repeated name overwrites the earlier schema, while required would list it twice.
    properties[p.name] = p.schema;
    if (p.required) required.push_back(json::string(p.name));
  }
  json::object o{{"type", "object"}, {"properties", std::move(properties)}};
  // required is left out when no property needs it. For example, Empty() gives
  // {"type":"object","properties":{},"additionalProperties":false}.
  if (!required.empty()) o["required"] = std::move(required);
  if (closed) o["additionalProperties"] = false;
  return o;
}

// For example, Nullable("string") gives {"type":["string","null"]}; this fits the rules, which
// ListCollections sets to null when the backend omits them.
json::object Nullable(const char* type) { return json::object{{"type", json::array{type, "null"}}}; }

}  // namespace

json::object Empty() { return Object({}); }

json::object CollectionRef() { return Object({{"name", Name(texts::kArgCollectionName), true}}); }

// Only the top level is closed; the collection object itself stays open, because its contents are
// passed through to the backend as they are.
json::object NewCollection() { return Object({{"collection", Type("object", texts::kArgNewCollection), true}}); }

json::object CollectionChange() {
  return Object({{"name", Name(texts::kArgCollectionName), true}, {"changes", Type("object", texts::kArgChanges), true}});
}

json::object CreateBackend() {
  return Object({{"name", Name(texts::kArgBackendName), true}, {"relay", Type("string", texts::kArgRelayFirstTime)}});
}

json::object Connect() {
  return Object({{"code", Name(texts::kArgCode), true}, {"relay", Type("string", texts::kArgRelayWithCode)}});
}

json::object RecordList() {
  return Object({{"collection", Name(), true},
                 {"filter", Type("string", texts::kArgFilter)},
                 {"sort", Type("string", texts::kArgSort)},
                 {"page", Type("integer")},
                 {"perPage", Type("integer", texts::kArgPerPage)}});
}

json::object NewRecord() {
  return Object({{"collection", Name(), true}, {"data", Type("object", texts::kArgData), true}});
}

json::object RecordChange() {
  return Object({{"collection", Name(), true}, {"id", Name(), true}, {"data", Type("object", texts::kArgDataChanges), true}});
}

json::object RecordRef() { return Object({{"collection", Name(), true}, {"id", Name(), true}}); }

json::object PendingOutput() {
  return Object({{"approveURL", Type("string"), true}, {"code", Type("string"), true}, {"expires", Type("string"), true}},
                false);
}

json::object StatusOutput() {
  return Object({{"dataDir", Type("string"), true},
                 {"linked", Type("boolean"), true},
                 {"app", Type("string")},
                 {"appURL", Type("string")},
                 {"relay", Type("string")},
                 {"serverRunning", Type("boolean"), true},
                 {"localURL", Type("string")},
                 {"pendingApproval", PendingOutput()},
                 {"docs", Type("string")},
                 {"next", Type("string"), true}},
                false);
}

json::object PairingOutput() {
  return Object(
      {{"status", Type("string"), true}, {"app", Type("string")}, {"appURL", Type("string")}, {"next", Type("string"), true}},
      false);
}

json::object CollectionsOutput() {
  json::object field = Object({{"name", Type("string"), true}, {"type", Type("string"), true}, {"required", Type("boolean")}},
                              false);
  json::object rules = Object({{"listRule", Nullable("string"), true},
                               {"viewRule", Nullable("string"), true},
                               {"createRule", Nullable("string"), true},
                               {"updateRule", Nullable("string"), true},
                               {"deleteRule", Nullable("string"), true}},
                              false);
  // Each summary matches what ListCollections builds: name, type, a fields array of field
  // summaries and the five rules.
  json::object summary = Object({{"name", Type("string"), true},
                                 {"type", Type("string"), true},
                                 {"fields", json::object{{"type", "array"}, {"items", std::move(field)}}, true},
                                 {"rules", std::move(rules), true}},
                                false);
  return Object({{"collections", json::object{{"type", "array"}, {"items", std::move(summary)}}, true}}, false);
}

}  // namespace kelpford::agent::schemas
