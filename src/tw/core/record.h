// Record: one row of a collection. Values are kept by field name; reads
// and writes go through the field types (setters for modifier keys such as
// "tags+", getters such as "password:hash"). Original() reflects the loaded
// values, so changes can be detected and written selectively.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/core/collection.h"
#include "tw/core/model.h"
#include "tw/core/value.h"
#include "tw/tools/store/store.h"

namespace tw::core {

class Record : public BaseModel, public HookTagger, public FilesManager {
 public:
  // A record of `collection` with every field's prepared zero value as its
  // original data (the id field is skipped).
  static RecordPtr New(CollectionPtr collection);
  // A saved record loaded from a row of its table.
  static Result<RecordPtr> FromRow(CollectionPtr collection, const db::Row& row);

  const CollectionPtr& Collection() const { return collection_; }

  std::string TableName() const override;
  std::vector<std::string> HookTags() const override;
  std::string BaseFilesPath() const override;
  Result<db::ColumnMap> DBExport(App& app) override;

  // Marks a record with an id as saved and snapshots its field values as
  // the original data ("missing record primary key" when the id is empty).
  Result<> PostScan();

  // ---- values
  void SetRaw(std::string_view key, Value v);
  // The first field setter for `key`, else the field named `key` with its
  // prepared value; returns the field used, or nullptr.
  FieldPtr SetIfFieldExists(std::string_view key, const Value& v);
  // "expand" replaces the expand data; else a field takes the key; else raw.
  void Set(std::string_view key, const Value& v);
  void Load(const std::vector<std::pair<std::string, Value>>& data);
  Value GetRaw(std::string_view key) const;
  Value Get(std::string_view key) const;

  bool GetBool(std::string_view key) const { return Get(key).ToBool(); }
  std::string GetString(std::string_view key) const { return Get(key).ToString(); }
  int64_t GetInt(std::string_view key) const { return Get(key).ToInt(); }
  double GetFloat(std::string_view key) const { return Get(key).ToFloat(); }
  types::DateTime GetDateTime(std::string_view key) const { return Get(key).ToDateTime(); }
  std::vector<std::string> GetStringSlice(std::string_view key) const { return Get(key).ToStringList(); }
  GeoPoint GetGeoPoint(std::string_view key) const;

  // Field name -> Get(name), in field order.
  std::vector<std::pair<std::string, Value>> FieldsData() const;
  // Data entries that are not fields and not internal ("@twInternal...").
  std::vector<std::pair<std::string, Value>> CustomData() const;

  // ---- auth shortcuts
  std::string Email() const { return GetString("email"); }
  void SetEmail(std::string_view v) { Set("email", std::string(v)); }
  bool EmailVisibility() const { return GetBool("emailVisibility"); }
  void SetEmailVisibility(bool v) { Set("emailVisibility", v); }
  bool Verified() const { return GetBool("verified"); }
  void SetVerified(bool v) { Set("verified", v); }
  std::string TokenKey() const { return GetString("tokenKey"); }
  void SetTokenKey(std::string_view v) { Set("tokenKey", std::string(v)); }
  void RefreshTokenKey() { Set("tokenKey:autogenerate", std::string()); }
  void SetPassword(std::string_view plain) { Set("password", std::string(plain)); }
  std::string SetRandomPassword();
  bool ValidatePassword(std::string_view plain) const;
  bool IsSuperuser() const;

  // ---- tokens (record_tokens.cpp); auth collection records only
  Result<std::string> NewAuthToken() const;
  // Not refreshable; a duration of zero or less: the auth token duration.
  Result<std::string> NewStaticAuthToken(std::chrono::seconds duration) const;
  Result<std::string> NewVerificationToken() const;
  Result<std::string> NewPasswordResetToken() const;
  Result<std::string> NewEmailChangeToken(std::string_view newEmail) const;
  Result<std::string> NewFileToken() const;

  // ---- copies
  RecordPtr Original() const;
  RecordPtr Fresh() const;
  RecordPtr Clone() const;

  // ---- expand
  std::map<std::string, Value> Expand() const;
  void SetExpand(std::map<std::string, Value> e);
  void MergeExpand(const std::map<std::string, Value>& e);
  RecordPtr ExpandedOne(std::string_view key) const;
  std::vector<RecordPtr> ExpandedAll(std::string_view key) const;

  // ---- export
  void Hide(const std::vector<std::string>& names);
  void Unhide(const std::vector<std::string>& names);
  Record& WithCustomData(bool v) { exportCustomData_ = v; return *this; }
  Record& IgnoreEmailVisibility(bool v) { ignoreEmailVisibility_ = v; return *this; }
  Record& IgnoreUnchangedFields(bool v) { ignoreUnchangedFields_ = v; return *this; }
  boost::json::object PublicExport() const;
  // Appends the JSON text of PublicExport() without building it.
  void AppendPublicJSON(std::string& out) const;
  std::string MarshalJSON() const;
  // Set for every key of a JSON object (modifier keys apply).
  Result<> UnmarshalJSON(const boost::json::object& o);
  // What the record would hold after applying the modifier keys of `data`.
  std::vector<std::pair<std::string, Value>> ReplaceModifiers(const std::vector<std::pair<std::string, Value>>& data) const;

 private:
  explicit Record(CollectionPtr c) : collection_(std::move(c)) {}

  CollectionPtr collection_;
  mutable std::mutex mu_;  // guards the members below
  // Field values as loaded or last saved, in the collection's field order.
  std::vector<std::pair<std::string, Value>> originalData_;
  const Value* findOriginal(std::string_view key) const;
  std::map<std::string, bool, std::less<>> customVisibility_;
  std::vector<std::pair<std::string, Value>> data_;  // in the order first set
  std::optional<std::map<std::string, Value>> expand_;
  bool exportCustomData_ = false;
  bool ignoreEmailVisibility_ = false;
  bool ignoreUnchangedFields_ = false;
};

inline constexpr const char* kSuperusersCollectionName = "_superusers";
// The e-mail of the temporary superuser a first-run installer makes; such a
// record is removed once a real superuser is created.
inline constexpr const char* kInstallerSuperuserEmail = "__twinstaller@example.com";

// Internal keys begin with this and are never exported.
inline constexpr std::string_view kInternalKeyPrefix = "@twInternal";

}  // namespace tw::core
