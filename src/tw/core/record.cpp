/*
 * Records keep values in two stores under `mu_`: `originalData_` holds field values as loaded or
 * last scanned, in field order, and `data_` holds values set since, in the order first set. Reads
 * look in `data_` first and fall back to the originals, while `id` lives in its own member. Writes
 * go through `Set`, which sends a key to the expand map, to a field setter, to a field's prepared
 * value or to raw storage. `Original`, `Fresh` and `Clone` copy progressively more of this state.
 * `AppendPublicJSON` writes the export text directly, `PublicExport` parses that text back, and
 * `DBExport` turns field values into columns, optionally dropping unchanged ones.
 */
#include "tw/core/record.h"

#include <algorithm>

#include <boost/json.hpp>

#include "tw/tools/json/json.h"
#include "tw/tools/security/random.h"

namespace tw::core {

namespace {

// Keys with this prefix are left out of `CustomData`, and so out of exports.
bool IsInternalKey(std::string_view key) { return key.starts_with(kInternalKeyPrefix); }

// Field names are short: a plain loop beats a call to memcmp.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// A preparation that fails stores an empty Value instead of failing. `id` stays empty and the
// record is not marked as saved.
RecordPtr Record::New(CollectionPtr collection) {
  auto r = RecordPtr(new Record(std::move(collection)));
  for (const auto& f : r->collection_->fields) {
    if (f->GetName() == "id") continue;
    auto v = f->PrepareValue(*r, Value());
    r->originalData_.emplace_back(f->GetName(), v ? std::move(*v) : Value());
  }
  return r;
}

// Unlike `New`, every field is prepared here, `id` included; an absent or NULL column is prepared
// from an empty Value. The first preparation error aborts the load, and an absent or empty `id`
// column fails after all fields are read.
Result<RecordPtr> Record::FromRow(CollectionPtr collection, const db::Row& row) {
  auto r = RecordPtr(new Record(std::move(collection)));
  for (const auto& f : r->collection_->fields) {
    const db::Value* col = row.Get(f->GetName());
    Value raw;
    if (col && !col->IsNull()) raw = Value(col->AsText());
    auto v = f->PrepareValue(*r, raw);
    if (!v) return Fail(v.error());
    r->originalData_.emplace_back(f->GetName(), std::move(*v));
  }
  if (auto* id = row.Get("id")) r->id = id->AsText();
  if (r->id.empty()) return Fail("missing record primary key");
  r->MarkAsNotNew();
  return r;
}

std::string Record::TableName() const { return collection_->name; }

std::vector<std::string> Record::HookTags() const { return {collection_->name, collection_->id}; }

// The last saved primary key is preferred over the current id, which is used only when that key is
// empty. For example, a collection path "P" and key "abc" give "P/abc".
std::string Record::BaseFilesPath() const {
  std::string pk = LastSavedPK();
  if (pk.empty()) pk = id;
  return collection_->BaseFilesPath() + "/" + pk;
}

// The snapshot is built before taking `mu_` because `GetRaw` locks `mu_` itself and `std::mutex`
// is not recursive. Clearing `data_` afterwards makes later reads fall through to the new
// originals.
Result<> Record::PostScan() {
  if (id.empty()) return Fail("missing record primary key");
  MarkAsNotNew();
  std::vector<std::pair<std::string, Value>> snapshot;
  for (const auto& f : collection_->fields) snapshot.emplace_back(f->GetName(), GetRaw(f->GetName()));
  std::lock_guard lk(mu_);
  originalData_ = std::move(snapshot);
  data_.clear();
  return Ok();
}

// `id` is mirrored into its own member, which `GetRaw` reads, and is also stored in `data_`.
// Re-setting a key overwrites its entry in place, so the first-set order holds.
void Record::SetRaw(std::string_view key, Value v) {
  if (key == "id") id = v.ToString();
  std::lock_guard lk(mu_);
  for (auto& [k, val] : data_) {
    if (k == key) {
      val = std::move(v);
      return;
    }
  }
  data_.emplace_back(std::string(key), std::move(v));
}

// Setters are tried across all fields before names, so a modifier key such as one ending in "+" is
// claimed by whichever field's setter answers first. Only then is an exact field name used, and a
// failed preparation stores an empty Value.
FieldPtr Record::SetIfFieldExists(std::string_view key, const Value& v) {
  for (const auto& f : collection_->fields) {
    if (auto* sf = f->AsSetterFinder()) {
      if (auto setter = sf->FindSetter(key)) {
        setter(*this, v);
        return f;
      }
    }
  }
  if (auto f = collection_->fields.GetByName(key)) {
    auto prepared = f->PrepareValue(*this, v);
    SetRaw(key, prepared ? std::move(*prepared) : Value());
    return f;
  }
  return nullptr;
}

// If the value is not a JSON object, the expand data becomes an empty map rather than being left
// unset. A key no field takes is stored raw.
void Record::Set(std::string_view key, const Value& v) {
  if (key == "expand") {
    std::map<std::string, Value> e;
    if (auto* j = v.As<boost::json::value>(); j && j->is_object()) {
      for (const auto& kv : j->get_object()) e[std::string(kv.key())] = Value::FromJSON(kv.value());
    }
    SetExpand(std::move(e));
    return;
  }
  if (!SetIfFieldExists(key, v)) SetRaw(key, v);
}

void Record::Load(const std::vector<std::pair<std::string, Value>>& data) {
  for (const auto& [k, v] : data) Set(k, v);
}

// It takes no lock: callers hold `mu_`. The pointer it returns stays valid only until
// `originalData_` is replaced.
const Value* Record::findOriginal(std::string_view key) const {
  for (const auto& [k, v] : originalData_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// `id` never comes from the stores. An unknown key gives an empty Value.
Value Record::GetRaw(std::string_view key) const {
  if (key == "id") return Value(id);
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : data_) {
    if (k == key) return v;
  }
  if (const Value* v = findOriginal(key)) return *v;
  return Value();
}

// An unset expand reads as an empty JSON object. A field getter wins over the stores, and getters
// are called with `mu_` unlocked.
Value Record::Get(std::string_view key) const {
  if (key == "expand") {
    std::lock_guard lk(mu_);
    if (!expand_) return Value(boost::json::value(boost::json::object()));
    boost::json::object o;
    for (const auto& [k, v] : *expand_) o[k] = v.ToJSON();
    return Value(boost::json::value(std::move(o)));
  }
  for (const auto& f : collection_->fields) {
    if (auto* gf = f->AsGetterFinder()) {
      if (auto getter = gf->FindGetter(key)) return getter(*this);
    }
  }
  return GetRaw(key);
}

// Any value that is not a GeoPoint yields a default GeoPoint.
GeoPoint Record::GetGeoPoint(std::string_view key) const {
  auto v = Get(key);
  if (auto* p = v.As<GeoPoint>()) return *p;
  return GeoPoint{};
}

std::vector<std::pair<std::string, Value>> Record::FieldsData() const {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& f : collection_->fields) out.emplace_back(f->GetName(), Get(f->GetName()));
  return out;
}

// Only `data_` is scanned, so custom keys exist only after being set, never from the originals.
std::vector<std::pair<std::string, Value>> Record::CustomData() const {
  std::vector<std::pair<std::string, Value>> out;
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : data_) {
    if (IsInternalKey(k) || collection_->fields.GetByName(k)) continue;
    out.emplace_back(k, v);
  }
  return out;
}

// Setting the password, then refreshing the token key through the "tokenKey:autogenerate" setter,
// happens before the plain text is cleared. If the stored value is not a PasswordValue, nothing is
// cleared.
std::string Record::SetRandomPassword() {
  std::string pass = security::RandomString(30);
  SetPassword(pass);
  RefreshTokenKey();
  // The plain text is not kept around once hashed.
  auto v = GetRaw("password");
  if (auto* p = v.As<PasswordValue>()) {
    PasswordValue copy = *p;
    copy.plain.clear();
    SetRaw("password", copy);
  }
  return pass;
}

// Returns false when no PasswordValue is stored.
bool Record::ValidatePassword(std::string_view plain) const {
  auto v = GetRaw("password");
  if (auto* p = v.As<PasswordValue>()) return p->Validate(plain);
  return false;
}

bool Record::IsSuperuser() const { return collection_->name == "_superusers"; }

// The copy has an empty `data_`, so its reads see only the originals. It is marked as saved only
// when a last saved key exists.
RecordPtr Record::Original() const {
  auto r = RecordPtr(new Record(collection_));
  std::lock_guard lk(mu_);
  r->originalData_ = originalData_;
  if (const Value* v = findOriginal("id")) r->id = v->ToString();
  if (r->id.empty()) r->id = LastSavedPK();
  if (!LastSavedPK().empty()) r->MarkAsNotNew();
  return r;
}

// `GetRaw` locks this record's mutex and `SetRaw` locks the copy's, so the two never nest on one
// mutex. Custom data, expand and export flags are not carried over.
RecordPtr Record::Fresh() const {
  auto r = Original();
  for (const auto& f : collection_->fields) r->SetRaw(f->GetName(), GetRaw(f->GetName()));
  return r;
}

// `Original` has released `mu_` by the time it returns, so locking it again here is possible.
RecordPtr Record::Clone() const {
  auto r = Original();
  r->id = id;
  std::lock_guard lk(mu_);
  r->exportCustomData_ = exportCustomData_;
  r->ignoreEmailVisibility_ = ignoreEmailVisibility_;
  r->ignoreUnchangedFields_ = ignoreUnchangedFields_;
  r->customVisibility_ = customVisibility_;
  r->data_ = data_;
  r->expand_ = expand_;
  return r;
}

std::map<std::string, Value> Record::Expand() const {
  std::lock_guard lk(mu_);
  return expand_ ? *expand_ : std::map<std::string, Value>{};
}

void Record::SetExpand(std::map<std::string, Value> e) {
  std::lock_guard lk(mu_);
  expand_ = std::move(e);
}

// Record-valued entries merge by id; anything else is replaced by the incoming value. For example,
// old A with new A keeps a single A, whose own expand merges recursively; old A with new B gives
// the list [A, B]. The nested merge changes the existing record object in place.
void Record::MergeExpand(const std::map<std::string, Value>& e) {
  if (e.empty()) return;
  std::map<std::string, Value> current = Expand();
  if (current.empty()) {
    SetExpand(e);
    return;
  }
  for (const auto& [key, incoming] : e) {
    auto it = current.find(key);
    auto recordsOf = [](const Value& v, bool& isList) -> std::optional<std::vector<RecordPtr>> {
      if (auto* one = v.As<RecordPtr>()) {
        isList = false;
        return std::vector<RecordPtr>{*one};
      }
      if (auto* many = v.As<Value::RecordList>()) {
        isList = true;
        return *many;
      }
      return std::nullopt;
    };
    bool oldList = false, newList = false;
    auto oldRecs = it == current.end() ? std::nullopt : recordsOf(it->second, oldList);
    auto newRecs = recordsOf(incoming, newList);
    if (!oldRecs || !newRecs) {
      current[key] = incoming;
      continue;
    }
    auto merged = *oldRecs;
    for (const auto& nr : *newRecs) {
      auto found = std::find_if(merged.begin(), merged.end(), [&](const RecordPtr& x) { return x && nr && x->id == nr->id; });
      if (found != merged.end() && *found) {
        (*found)->MergeExpand(nr->Expand());
      } else {
        merged.push_back(nr);
      }
    }
    if (!oldList && !newList && merged.size() == 1) {
      current[key] = Value(merged.front());
    } else {
      current[key] = Value(std::move(merged));
    }
  }
  SetExpand(std::move(current));
}

// Gives the first record of a list. An empty list, a missing key or a non-record value gives
// nullptr.
RecordPtr Record::ExpandedOne(std::string_view key) const {
  auto e = Expand();
  auto it = e.find(std::string(key));
  if (it == e.end()) return nullptr;
  if (auto* one = it->second.As<RecordPtr>()) return *one;
  if (auto* many = it->second.As<Value::RecordList>(); many && !many->empty()) return many->front();
  return nullptr;
}

// A null single record gives an empty list.
std::vector<RecordPtr> Record::ExpandedAll(std::string_view key) const {
  auto e = Expand();
  auto it = e.find(std::string(key));
  if (it == e.end()) return {};
  if (auto* one = it->second.As<RecordPtr>()) return *one ? std::vector<RecordPtr>{*one} : std::vector<RecordPtr>{};
  if (auto* many = it->second.As<Value::RecordList>()) return *many;
  return {};
}

// Entries override a field's default visibility in `AppendPublicJSON`, and a later call wins for
// each name.
void Record::Hide(const std::vector<std::string>& names) {
  std::lock_guard lk(mu_);
  for (const auto& n : names) customVisibility_[n] = false;
}

void Record::Unhide(const std::vector<std::string>& names) {
  std::lock_guard lk(mu_);
  for (const auto& n : names) customVisibility_[n] = true;
}

// `showEmail` is computed before the walk takes `mu_` because `EmailVisibility` goes through
// `Get`, which may lock it.
void Record::AppendPublicJSON(std::string& out) const {
  const auto& c = *collection_;
  const bool isAuth = c.IsAuth();
  const bool showEmail = !isAuth || ignoreEmailVisibility_ || EmailVisibility();

  // Field getters may answer for a key (a file field's "name:unsaved");
  // keys nobody answers for are read straight from the stores.
  std::vector<const GetterFinder*> getters;
  for (const auto& f : c.fields) {
    if (auto* g = f->AsGetterFinder()) getters.push_back(g);
  }
  auto hasGetter = [&](std::string_view key) {
    return std::any_of(getters.begin(), getters.end(), [&](const GetterFinder* g) { return bool(g->FindGetter(key)); });
  };

  // Copied under the walk's lock below.
  std::map<std::string, bool, std::less<>> visibility;
  std::optional<std::map<std::string, Value>> expand;
  auto visible = [&](std::string_view key, bool byDefault) {
    // With no overrides every key keeps its default.
    if (visibility.empty()) return byDefault;
    auto it = visibility.find(key);
    return it == visibility.end() ? byDefault : it->second;
  };

  // `first` tracks whether a comma must precede the next key.
  bool first = true;
  auto key = [&](std::string_view k) {
    json::AppendKey(out, k, first);
    first = false;
  };

  out += '{';
  {
    // One lock for the whole walk, let go around field getters (they read
    // the record through Get).
    std::unique_lock lk(mu_);
    if (!customVisibility_.empty()) visibility = customVisibility_;
    if (expand_ && !expand_->empty()) expand = expand_;
    size_t next = 0;
    for (const auto& f : c.fields) {
      const std::string& name = f->GetName();
      // The originals are in field order: try the next one before searching.
      const Value* original = nullptr;
      // The lookup happens before the visibility check so that hidden fields still advance `next`.
      // With `New` records, which skip `id`, the `id` field simply fails to match and the
      // following field matches entry 0.
      if (next < originalData_.size() && SameName(originalData_[next].first, name)) original = &originalData_[next++].second;
      if (!visible(name, !f->GetHidden())) continue;
      // Auth records never write the password or token key, and write the email only when
      // `showEmail` allows it.
      if (isAuth && (name == "password" || name == "tokenKey" || (name == "email" && !showEmail))) continue;
      key(name);
      if (std::string_view(name) == "id") {
        json::AppendString(out, id);
        continue;
      }
      // The lock is released because getters call `Get`, which can lock `mu_` again.
      if (!getters.empty() && hasGetter(name)) {
        lk.unlock();
        Get(name).AppendJSON(out);
        lk.lock();
        continue;
      }
      // Changes shadow the originals, as in `GetRaw`.
      const Value* v = nullptr;
      for (const auto& [k, val] : data_) {
        if (k == name) {
          v = &val;
          break;
        }
      }
      // The search handles fields whose original is not at the expected position.
      if (!v) v = original ? original : findOriginal(name);
      if (v) {
        v->AppendJSON(out);
      } else {
        out += "null";
      }
    }
  }

  // These use the local copies, since the walk's lock has been released.
  const bool showCollectionId = visible("collectionId", true);
  const bool showCollectionName = visible("collectionName", true);
  const bool showExpand = expand && visible("expand", true);
  // `CustomData` locks `mu_` itself, so it runs only after the walk. Keys written below are
  // skipped here so none appears twice.
  if (exportCustomData_) {
    for (const auto& [k, v] : CustomData()) {
      if (!visible(k, true)) continue;
      if ((k == "collectionId" && showCollectionId) || (k == "collectionName" && showCollectionName) ||
          (k == "expand" && showExpand)) {
        continue;  // written below
      }
      if (isAuth && (k == "password" || k == "tokenKey" || (k == "email" && !showEmail))) continue;
      key(k);
      v.AppendJSON(out);
    }
  }
  if (showCollectionId) {
    key("collectionId");
    json::AppendString(out, c.id);
  }
  if (showCollectionName) {
    key("collectionName");
    json::AppendString(out, c.name);
  }
  if (showExpand) {
    key("expand");
    out += '{';
    bool firstExpand = true;
    for (const auto& [k, v] : *expand) {
      if (!firstExpand) out += ',';
      firstExpand = false;
      json::AppendString(out, k);
      out += ':';
      v.AppendJSON(out);
    }
    out += '}';
  }
  out += '}';
}

// Parse failure yields an empty object.
boost::json::object Record::PublicExport() const {
  std::string text;
  AppendPublicJSON(text);
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

std::string Record::MarshalJSON() const {
  std::string out;
  AppendPublicJSON(out);
  return out;
}

// It always succeeds; whatever setters do with bad values is not reported.
Result<> Record::UnmarshalJSON(const boost::json::object& o) {
  for (const auto& kv : o) Set(std::string_view(kv.key().data(), kv.key().size()), Value::FromJSON(kv.value()));
  return Ok();
}

Result<db::ColumnMap> Record::DBExport(App&) {
  db::ColumnMap out;
  RecordPtr original;
  // Dropping unchanged columns applies only to saved records and compares against their loaded
  // values.
  if (ignoreUnchangedFields_ && !IsNew()) original = Original();
  for (const auto& f : collection_->fields) {
    const std::string& name = f->GetName();
    db::Value v;
    if (auto* dv = f->AsDriverValuer()) {
      auto r = dv->DriverValue(*this);
      if (!r) return Fail(r.error());
      v = std::move(*r);
    } else {
      v = GetRaw(name).ToDB();
    }
    // `id` is always written. If the original's driver value fails, `ov` stays default-constructed
    // and the comparison runs against that.
    if (original && name != "id") {
      db::Value ov;
      if (auto* dv = f->AsDriverValuer()) {
        auto r = dv->DriverValue(*original);
        if (r) ov = std::move(*r);
      } else {
        ov = original->GetRaw(name).ToDB();
      }
      if (ov == v) continue;
    }
    out.Set(name, std::move(v));
  }
  return out;
}

// Keys are applied shortest first with stable order, so "tags" lands before "tags+". They are
// applied on a `Fresh` copy, leaving this record untouched.
std::vector<std::pair<std::string, Value>> Record::ReplaceModifiers(
    const std::vector<std::pair<std::string, Value>>& data) const {
  auto keys = data;
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
  auto copy = data;
  auto fresh = Fresh();
  for (const auto& [key, value] : keys) {
    auto f = fresh->SetIfFieldExists(key, value);
    if (!f) continue;
    // The key a field took is dropped and replaced by the field's resulting value, which is
    // appended when no entry under the field name remains; keys no field takes pass through
    // unchanged.
    std::erase_if(copy, [&](const auto& kv) { return kv.first == key; });
    bool replaced = false;
    for (auto& kv : copy) {
      if (kv.first == f->GetName()) {
        kv.second = fresh->Get(f->GetName());
        replaced = true;
      }
    }
    if (!replaced) copy.emplace_back(f->GetName(), fresh->Get(f->GetName()));
  }
  return copy;
}

}  // namespace tw::core
