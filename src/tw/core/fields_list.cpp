/*
 * Implements FieldsList as a vector of field pointers kept in list order. Lookups scan it and
 * return the first match, and removals erase every match. Every addition, including the JSON
 * readers and the initializer-list constructor, goes through the private add, which fills in a
 * missing id and then replaces or moves any field it matches. JSON input builds each field with
 * FieldFromJSON from its "type" key, and ToJSON writes "type" followed by the field's own members.
 */
#include "tw/core/fields_list.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/tools/json/json.h"
#include "tw/tools/security/crc32.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

// Fails when "type" is absent, not a string, empty or unknown to NewField; an error from the
// field's own FromJSON is wrapped with the unmarshal prefix.
Result<FieldPtr> FieldFromJSON(const boost::json::value& v) {
  if (!v.is_object()) return Fail("failed to unmarshal field: expected an object");
  const auto& o = v.get_object();
  auto it = o.find("type");
  std::string type;
  if (it != o.end() && it->value().is_string()) type = std::string(it->value().get_string());
  auto field = type.empty() ? nullptr : NewField(type);
  if (!field) return Fail(fmt::format("missing or unknown field type in {}", json::Serialize(v)));
  if (auto r = field->FromJSON(o); !r) return Fail(Errorf("failed to unmarshal field: {}", r.error()));
  return field;
}

FieldPtr FieldsList::GetById(std::string_view id) const {
  for (const auto& f : fields_) {
    if (f->GetId() == id) return f;
  }
  return nullptr;
}

FieldPtr FieldsList::GetByName(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f->GetName() == name) return f;
  }
  return nullptr;
}

std::vector<std::string> FieldsList::FieldNames() const {
  std::vector<std::string> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f->GetName());
  return out;
}

// Fields that share a name collapse to the last one in list order.
std::map<std::string, FieldPtr> FieldsList::AsMap() const {
  std::map<std::string, FieldPtr> out;
  for (const auto& f : fields_) out[f->GetName()] = f;
  return out;
}

void FieldsList::RemoveById(std::string_view id) {
  std::erase_if(fields_, [&](const FieldPtr& f) { return f->GetId() == id; });
}

void FieldsList::RemoveByName(std::string_view name) {
  std::erase_if(fields_, [&](const FieldPtr& f) { return f->GetName() == name; });
}

FieldsList FieldsList::Clone() const {
  FieldsList out;
  for (const auto& f : fields_) {
    // Pushed straight into the vector, bypassing add, so ids and order are copied as they are; a
    // field whose Clone returns null is left out.
    if (auto c = f->Clone()) out.fields_.push_back(std::move(c));
  }
  return out;
}

void FieldsList::Add(const std::vector<FieldPtr>& fields) {
  for (const auto& f : fields) add(-1, f);
}

void FieldsList::AddAt(int position, const std::vector<FieldPtr>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    // Each field of a batch goes one slot after the previous one, e.g. position 2 with three
    // fields puts them at 2, 3 and 4; a negative position appends them all.
    add(position < 0 ? -1 : position + static_cast<int>(i), fields[i]);
  }
}

void FieldsList::add(int position, FieldPtr f) {
  if (!f) return;
  bool generated = false;
  if (f->GetId().empty()) {
    // The generated id is the type followed by the decimal CRC-32 of the name. Suffixes from 2 up
    // are then tried until GetById finds no field with that id, e.g. if "text123" is taken,
    // "text1232" is tried next.
    std::string base = f->Type() + std::to_string(security::Crc32(f->GetName()));
    std::string id = base;
    for (int i = 2; i < 1000 && GetById(id); ++i) id = base + std::to_string(i);
    f->SetId(id);
    generated = true;
  }

  size_t insertAt = (position < 0 || static_cast<size_t>(position) > fields_.size()) ? fields_.size()
                                                                                     : static_cast<size_t>(position);

  auto match = fields_.end();
  // A field with a generated id is matched by name and takes that field's id, so a replacement
  // keeps the stored id; a field that brought its own id is matched by id only.
  if (generated) {
    if (!f->GetName().empty()) {
      match = std::find_if(fields_.begin(), fields_.end(),
                           [&](const FieldPtr& x) { return x->GetName() == f->GetName(); });
      if (match != fields_.end()) f->SetId((*match)->GetId());
    }
  } else {
    match = std::find_if(fields_.begin(), fields_.end(), [&](const FieldPtr& x) { return x->GetId() == f->GetId(); });
  }

  if (match != fields_.end()) {
    // When appending, a match is replaced in its own slot; an explicit position removes the match
    // and reinserts the field there.
    if (position < 0) {
      *match = std::move(f);
      return;
    }
    fields_.erase(match);
    // The erase shortened the vector, so the index is clamped again: with three fields and
    // position 3, removing the match leaves two and the field goes to index 2.
    insertAt = std::min(insertAt, fields_.size());
  }
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(f));
}

Result<> FieldsList::AddMarshaledJSON(std::string_view text) { return AddMarshaledJSONAt(-1, text); }

Result<> FieldsList::AddMarshaledJSONAt(int position, std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) {
    return Fail(Errorf("failed to unmarshal the provided JSON - expects array of objects or just single object: {}",
                       parsed.error()));
  }
  boost::json::value v = std::move(*parsed);
  if (v.is_object()) v = boost::json::array{std::move(v)};
  if (!v.is_array()) {
    return Fail("failed to unmarshal the provided JSON - expects array of objects or just single object: "
                "neither an array nor an object");
  }
  // The fields keep the ids they came with (or none), so that the add rule
  // runs against this list: a field without id takes the id of the field
  // of the same name here, and generated ids avoid the ids used here.
  std::vector<FieldPtr> fields;
  // Every item is built before any is added, so one bad item leaves the list unchanged.
  for (const auto& item : v.get_array()) {
    auto f = FieldFromJSON(item);
    if (!f) {
      return Fail(Errorf("failed to unmarshal the provided JSON - expects array of objects or just single object: {}",
                         f.error()));
    }
    fields.push_back(std::move(*f));
  }
  AddAt(position, fields);
  return Ok();
}

boost::json::array FieldsList::ToJSON() const {
  boost::json::array a;
  a.reserve(fields_.size());
  for (const auto& f : fields_) {
    boost::json::object o;
    o["type"] = f->Type();
    // The field's own members are copied after "type", so a "type" member of its own would
    // overwrite it.
    for (auto& kv : f->ToJSON()) o[kv.key()] = kv.value();
    a.emplace_back(std::move(o));
  }
  return a;
}

Result<FieldsList> FieldsList::FromJSON(const boost::json::value& v) {
  FieldsList out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("failed to unmarshal field type: expected an array of fields");
  for (const auto& item : v.get_array()) {
    auto f = FieldFromJSON(item);
    if (!f) return Fail(f.error());
    // Adding at -1 means a later item with the same id, or without an id and with the same name,
    // replaces the earlier one in its slot.
    out.add(-1, *f);
  }
  return out;
}

Result<FieldsList> FieldsList::FromDB(const db::Value& column) {
  // A null column, or one whose text is empty, reads as an empty list; only text or blob columns
  // are parsed.
  if (column.IsNull()) return FieldsList();
  if (!column.IsText() && !column.IsBlob()) {
    return Fail(fmt::format("failed to unmarshal FieldsList value {}", types::Quote(column.AsText())));
  }
  std::string text = column.AsText();
  if (text.empty()) return FieldsList();
  auto v = json::Parse(text);
  if (!v) return Fail(fmt::format("failed to unmarshal FieldsList value {}", types::Quote(text)));
  return FromJSON(*v);
}

std::string FieldsList::String() const { return json::Serialize(ToJSON()); }

}  // namespace tw::core
