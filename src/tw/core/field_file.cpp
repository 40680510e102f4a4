/*
 * Implements the file field, whose value mixes stored file names (strings) and pending uploads
 * (FilePtr) in one FileItem list. FileItems normalizes any value to such a list, and StoredValue
 * collapses it to the last item for single fields. FindSetter applies the set, prepend, append and
 * remove modifiers. Intercept drives the save: the execute actions upload pending files, run the
 * write and replace uploads with their names, remembering uploaded and replaced names under
 * internal record keys. The after-success and after-failure actions read those keys to delete
 * replaced files or roll back uploads through DeleteRecordFiles.
 */
#include "tw/core/field_file.h"

#include <algorithm>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "tw/core/app.h"
#include "tw/core/field_util.h"
#include "tw/core/record.h"
#include "tw/tools/json/json.h"
#include "tw/tools/logger/logger.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

// Items of different kinds never match. Names compare by text and uploads by pointer identity, so
// two uploads of the same content are distinct.
bool SameItem(const FileItem& a, const FileItem& b) {
  if (a.index() != b.index()) return false;
  if (auto* s = std::get_if<std::string>(&a)) return *s == std::get<std::string>(b);
  return std::get<FilePtr>(a) == std::get<FilePtr>(b);
}

// Empty names and null upload pointers count as empty and are never added.
bool IsEmptyItem(const FileItem& item) {
  if (auto* s = std::get_if<std::string>(&item)) return s->empty();
  return !std::get<FilePtr>(item);
}

// Keeps the first occurrence, so the order of first appearance is preserved.
void AddUnique(Value::FileList& out, const FileItem& item) {
  if (IsEmptyItem(item)) return;
  for (const auto& x : out) {
    if (SameItem(x, item)) return;
  }
  out.push_back(item);
}

// The stored form: the last entry (a name, or a one-upload list) when
// single, the whole list when multiple.
Value StoredValue(Value::FileList items, bool multiple) {
  if (multiple) return Value(std::move(items));
  if (items.empty()) return Value(std::string());
  auto& last = items.back();
  // A single field keeps a name as a plain string but wraps an upload in a one-item list, because
  // a string cannot hold a FilePtr.
  if (auto* s = std::get_if<std::string>(&last)) return Value(std::move(*s));
  return Value(Value::FileList{std::move(last)});
}

// Returns only the stored names and skips uploads.
std::vector<std::string> Names(const Value::FileList& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (auto* s = std::get_if<std::string>(&item)) out.push_back(*s);
  }
  return out;
}

// Returns the uploads pending on the record, for the :unsaved and :uploaded getters.
Value Uploads(const Record& record, const std::string& name) {
  Value::FileList out;
  for (auto& item : FileItems(record.GetRaw(name))) {
    if (std::holds_alternative<FilePtr>(item)) out.push_back(std::move(item));
  }
  return Value(std::move(out));
}

}  // namespace

// Only a FileList goes through the dedup step. Any other value is read as names through
// ToStringList without deduplication.
Value::FileList FileItems(const Value& v) {
  Value::FileList out;
  if (auto* list = v.As<Value::FileList>()) {
    for (const auto& item : *list) AddUnique(out, item);
    return out;
  }
  for (auto& s : v.ToStringList()) out.emplace_back(std::move(s));
  return out;
}

std::string FileField::ColumnType(App&) const {
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

Result<Value> FileField::PrepareValue(Record&, const Value& raw) const {
  return StoredValue(FileItems(raw), IsMultiple());
}

Result<> FileField::ValidateValue(const Context&, App&, Record& record) const {
  auto items = FileItems(record.GetRaw(GetName()));
  if (items.empty()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }

  // A maxSelect of 0 or less is treated as 1. For example, maxSelect 0 with two items fails.
  int64_t max = maxSelect > 0 ? maxSelect : 1;
  if (static_cast<int64_t>(items.size()) > max) {
    return Fail(ValueError("validation_too_many_files", "The maximum allowed files is {{.maxSelect}}",
                           {{"maxSelect", max}}));
  }

  // A name can only refer to a file the record already has; new files
  // arrive as uploads.
  auto known = Names(FileItems(record.Original()->GetRaw(GetName())));
  // Names missing from the original value are collected as "a.png, b.png" for the message.
  std::string invalid;
  for (const auto& n : Names(items)) {
    if (std::find(known.begin(), known.end(), n) != known.end()) continue;
    if (!invalid.empty()) invalid += ", ";
    invalid += n;
  }
  if (!invalid.empty()) {
    return Fail(ValueError("validation_invalid_file", "Invalid new files: {{.invalidFiles}}.",
                           {{"invalidFiles", invalid}}));
  }

  // Each upload: its size, and its detected type when types are limited.
  for (const auto& item : items) {
    const auto* f = std::get_if<FilePtr>(&item);
    if (!f) continue;
    if ((*f)->Size > EffectiveMaxSize()) {
      return Fail(ValueError("validation_file_size_limit",
                             "Failed to upload {{.file}} - the maximum allowed file size is {{.maxSize}} bytes.",
                             {{"file", (*f)->OriginalName}, {"maxSize", EffectiveMaxSize()}}));
    }
    if (mimeTypes.empty()) continue;
    auto type = (*f)->ContentType();
    std::string bare = type ? *type : std::string();
    // Parameters are cut off, so "text/plain; charset=utf-8" becomes "text/plain". An unknown type
    // becomes "", which fails unless "" is listed. The comparison is exact.
    if (auto semi = bare.find(';'); semi != std::string::npos) bare.resize(semi);
    if (std::find(mimeTypes.begin(), mimeTypes.end(), bare) == mimeTypes.end()) {
      std::string allowed;
      for (const auto& m : mimeTypes) allowed += (allowed.empty() ? "" : ", ") + m;
      return Fail(ValueError("validation_invalid_mime_type",
                             "\"{{.file}}\" mime type must be one of: {{.types}}.",
                             {{"file", (*f)->OriginalName}, {"types", allowed}}));
    }
  }
  return Ok();
}

Result<> FileField::ValidateSettings(const Context&, App&, Collection&) const {
  using namespace validation;
  // Matches WxH with an optional t, b or f suffix, for example "100x50t". The all-zero sizes are
  // rejected by NotIn.
  static const re2::RE2 kThumbPattern(R"(^(\d+)x(\d+)(t|b|f)?$)");
  constexpr auto kMax = static_cast<double>(fieldutil::kMaxSafeInteger);

  Errors errs = ValidateCommonSettings(*this);
  fieldutil::SetFirst(errs, "maxSelect",
                      {MinNumber(static_cast<double>(maxSelect), 0), MaxNumber(static_cast<double>(maxSelect), kMax)});
  fieldutil::SetFirst(errs, "maxSize",
                      {MinNumber(static_cast<double>(maxSize), 0), MaxNumber(static_cast<double>(maxSize), kMax)});
  Errors thumbErrs;
  for (size_t i = 0; i < thumbs.size(); ++i) {
    const auto& t = thumbs[i];
    // An empty entry fails the pattern too (the common rules let "" pass).
    Check match = t.empty() ? Check(ErrMatchInvalid()) : Match(t, kThumbPattern);
    // Only the first failure for each entry is kept, under its index within "thumbs".
    fieldutil::SetFirst(thumbErrs, std::to_string(i), {match, NotIn(t, {"0x0", "0x0t", "0x0b", "0x0f"})});
  }
  if (!thumbErrs.empty()) errs.Set("thumbs", std::move(thumbErrs));
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object FileField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["maxSize"] = maxSize;
  o["maxSelect"] = maxSelect;
  o["mimeTypes"] = fieldutil::ToJSONArray(mimeTypes);
  o["thumbs"] = fieldutil::ToJSONArray(thumbs);
  o["protected"] = protected_;
  o["required"] = required;
  return o;
}

Result<> FileField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  // Reads run in order and stop at the first failure; settings read before it stay applied.
  if (auto r = fieldutil::ReadInt(o, "maxSize", maxSize); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "maxSelect", maxSelect); !r) return r;
  if (auto r = fieldutil::ReadStringList(o, "mimeTypes", mimeTypes); !r) return r;
  if (auto r = fieldutil::ReadStringList(o, "thumbs", thumbs); !r) return r;
  if (auto r = fieldutil::ReadBool(o, "protected", protected_); !r) return r;
  return fieldutil::ReadBool(o, "required", required);
}

SetterFunc FileField::FindSetter(std::string_view key) const {
  // Keys that ParseListModifier does not match to this field's name get an empty setter.
  auto m = fieldutil::ParseListModifier(key, GetName());
  if (!m) return {};
  return [name = GetName(), multiple = IsMultiple(), m = *m](Record& record, const Value& raw) {
    using fieldutil::ListModifier;
    auto given = FileItems(raw);
    Value::FileList current, out;
    // Set replaces the value outright, so the current value is read only for the other modifiers.
    if (m != ListModifier::Set) current = FileItems(record.GetRaw(name));
    switch (m) {
      case ListModifier::Set: out = std::move(given); break;
      // The given items come first, then current items not already present. For example, current
      // [a,b] and given [c,a] give [c,a,b].
      case ListModifier::Prepend:
        out = std::move(given);
        for (const auto& item : current) AddUnique(out, item);
        break;
      // Current items are kept and new ones are added after them. For example, current [a,b] and
      // given [c,a] give [a,b,c].
      case ListModifier::Append:
        out = std::move(current);
        for (const auto& item : given) AddUnique(out, item);
        break;
      case ListModifier::Remove:
        // Drops current items that match any given item by SameItem, so an upload is removed only
        // by passing the same pointer.
        for (const auto& item : current) {
          bool removed = std::any_of(given.begin(), given.end(), [&](const FileItem& g) { return SameItem(g, item); });
          if (!removed) out.push_back(item);
        }
        break;
    }
    // For a single field only the last item survives, so appending to it replaces the file.
    record.SetRaw(name, StoredValue(std::move(out), multiple));
  };
}

GetterFunc FileField::FindGetter(std::string_view key) const {
  const std::string& name = GetName();
  // Only keys made of the field name followed exactly by ":unsaved" or ":uploaded" get a getter.
  if (name.empty() || !key.starts_with(name)) return {};
  auto suffix = key.substr(name.size());
  if (suffix == ":unsaved") {
    return [name](const Record& record) { return Uploads(record, name); };
  }
  if (suffix == ":uploaded") {
    return [name](const Record& record) {
      // Returns the same uploads as :unsaved but logs a warning on each call.
      logger::Default().Warn("[file field getter] please replace :uploaded with :unsaved");
      return Uploads(record, name);
    };
  }
  return {};
}

Result<db::Value> FileField::DriverValue(const Record& record) const {
  // Uploads are written under the names they are stored with.
  std::vector<std::string> names;
  for (const auto& item : FileItems(record.GetRaw(GetName()))) {
    if (auto* s = std::get_if<std::string>(&item)) names.push_back(*s);
    if (auto* f = std::get_if<FilePtr>(&item)) names.push_back((*f)->Name);
  }
  return fieldutil::StringListDBValue(names, IsMultiple());
}

namespace {

// Record keys that are followed by the field name. They carry names from the execute step to the
// after-save and failure steps.
constexpr std::string_view kDeletedPrefix = "@twInternal_deletedFilesPrefix_";
constexpr std::string_view kUploadedPrefix = "@twInternal_uploadedFilesPrefix_";

std::vector<std::string> InternalNames(const Record& record, std::string_view prefix, const std::string& field) {
  return record.GetRaw(std::string(prefix) + field).ToStringList();
}

void SetInternalNames(Record& record, std::string_view prefix, const std::string& field,
                      const std::vector<std::string>& names) {
  if (names.empty()) {
    // An empty list clears the key to a null Value rather than storing an empty list.
    record.SetRaw(std::string(prefix) + field, Value());
    return;
  }
  record.SetRaw(std::string(prefix) + field, Value(names));
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::optional<DeleteFilesFailure> DeleteRecordFiles(filesystem::System& fs, const Record& record,
                                                    const std::vector<std::string>& names, logger::Logger& log) {
  // Without an id nothing is deleted, and every name is returned as failed.
  if (record.id.empty()) return DeleteFilesFailure{names, Error("the record doesn't have an id")};
  const std::string base = record.BaseFilesPath();
  std::vector<std::string> failed;
  std::vector<Error> errs;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    // Empty names and names containing '/' or '\\' are skipped and not reported as failed.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) continue;
    auto r = fs.Delete(base + "/" + name);
    // A file that is already missing counts as deleted, and its thumbs are still cleared.
    if (!r && !filesystem::IsNotFound(r.error())) {
      failed.push_back(name);
      errs.push_back(Errorf("file {} ({}): {}", i, types::Quote(name), r.error()));
      continue;
    }
    // Failures to delete thumbs are only logged; they do not add the name to the failed list.
    auto thumbErrs = fs.DeletePrefix(base + "/thumbs_" + name + "/");
    if (!thumbErrs.empty()) {
      log.Warn("Failed to delete file thumbs", {logger::Attr("error", Error::Joined(thumbErrs))});
    }
  }
  // nullopt means every name that was not skipped was deleted or already missing.
  if (failed.empty()) return std::nullopt;
  return DeleteFilesFailure{failed, Errorf("failed to delete all files: {}", Error::Joined(errs))};
}

Result<> FileField::Intercept(const Context&, App& app, Record& record, std::string_view action,
                              const std::function<Result<>()>& next) const {
  const std::string& name = GetName();
  if (action == "createExecute" || action == "updateExecute") {
    // The value stored before this save.
    Value::FileList oldItems;
    if (!record.IsNew()) {
      // For an existing record, the stored row is read again by its last saved key. If that lookup
      // fails, the in-memory original stands in.
      auto stored = app.FindRecordById(record.Collection(), record.LastSavedPK());
      oldItems = FileItems(stored ? (*stored)->GetRaw(name) : record.Original()->GetRaw(name));
    } else {
      oldItems = FileItems(record.Original()->GetRaw(name));
    }
    auto items = FileItems(record.GetRaw(name));
    std::vector<FilePtr> pending;
    for (const auto& item : items) {
      if (auto* f = std::get_if<FilePtr>(&item)) pending.push_back(*f);
    }
    std::unique_ptr<filesystem::System> fs;
    std::vector<std::string> uploaded;
    if (!pending.empty()) {
      // Uploads are placed under the record's files path, which requires an id.
      if (record.id.empty()) return Fail("uploading files requires the record to have a valid nonempty id");
      auto opened = app.NewFilesystem();
      if (!opened) return Fail(opened.error());
      fs = std::move(*opened);
      const std::string base = record.BaseFilesPath();
      for (const auto& f : pending) {
        // Each upload is stored under the FilePtr's Name, not its OriginalName.
        auto r = fs->UploadFile(*f, base + "/" + f->Name);
        if (!r) {
          // When an upload fails, the uploads already done are deleted so that no partial set
          // remains. A failed cleanup is only logged.
          if (auto d = DeleteRecordFiles(*fs, record, uploaded, app.Logger())) {
            app.Logger().Warn("Failed to cleanup the uploaded files after a failed upload",
                              {logger::Attr("error", d->error)});
          }
          return Fail(Errorf("failed to upload all files: {}", Errorf("{}: {}", types::Quote(f->Name), r.error())));
        }
        uploaded.push_back(f->Name);
      }
    }

    // The database write runs only after every upload has succeeded.
    auto r = next();
    if (!r) {
      // A failed write removes this save's uploads. If that cleanup also fails, both errors are
      // returned joined.
      if (fs && !uploaded.empty()) {
        if (auto d = DeleteRecordFiles(*fs, record, uploaded, app.Logger())) {
          std::string failedNames;
          for (const auto& n : d->names) failedNames += (failedNames.empty() ? "" : ", ") + n;
          app.Logger().Error("Failed to cleanup the new uploaded file after record db write failure",
                             {logger::Attr("error", d->error), logger::Attr("failedToDelete", failedNames)});
          return Fail(Error::Joined({r.error(), d->error}));
        }
      }
      return r;
    }

    // Uploads are replaced by their stored names, so after a successful write the record holds
    // only names.
    std::vector<std::string> newNames;
    for (const auto& item : items) {
      if (auto* s = std::get_if<std::string>(&item)) newNames.push_back(*s);
      if (auto* f = std::get_if<FilePtr>(&item)) newNames.push_back((*f)->Name);
    }
    std::vector<std::string> toDelete;
    // Old names missing from the new value are marked for deletion once the save succeeds. For
    // example, old [a,b] and new [b, upload c] mark a.
    for (const auto& n : Names(oldItems)) {
      if (!Contains(newNames, n)) toDelete.push_back(n);
    }
    SetInternalNames(record, kDeletedPrefix, name, toDelete);
    Value::FileList stored;
    for (auto& n : newNames) stored.emplace_back(n);
    record.SetRaw(name, StoredValue(std::move(stored), IsMultiple()));
    // The uploaded names are remembered so that a failure action can remove them.
    SetInternalNames(record, kUploadedPrefix, name, uploaded);
    return Ok();
  }

  if (action == "afterCreate" || action == "afterUpdate") {
    // The next handler runs first, and its result is returned whatever the cleanup below does.
    auto r = next();
    // After success this save's uploads stay in place, so their key is cleared.
    SetInternalNames(record, kUploadedPrefix, name, {});
    auto current = Names(FileItems(record.GetRaw(name)));
    std::vector<std::string> toDelete;
    // Names that are back in the value since the execute step are not deleted.
    for (const auto& n : InternalNames(record, kDeletedPrefix, name)) {
      if (!Contains(current, n)) toDelete.push_back(n);
    }
    if (toDelete.empty()) {
      SetInternalNames(record, kDeletedPrefix, name, {});
      return r;
    }
    auto fs = app.NewFilesystem();
    if (!fs) {
      app.Logger().Warn("Failed to delete the replaced files", {logger::Attr("error", fs.error())});
      return r;
    }
    auto d = DeleteRecordFiles(**fs, record, toDelete, app.Logger());
    // Names that could not be deleted stay under the deleted key; otherwise the key is cleared.
    SetInternalNames(record, kDeletedPrefix, name, d ? d->names : std::vector<std::string>{});
    if (d) app.Logger().Warn("Failed to delete the replaced files", {logger::Attr("error", d->error)});
    return r;
  }

  if (action == "afterCreateFailure" || action == "afterUpdateError") {
    auto r = next();
    // Inside a transaction the outer save decides what happens.
    if (app.IsTransactional()) return r;
    auto uploaded = InternalNames(record, kUploadedPrefix, name);
    SetInternalNames(record, kDeletedPrefix, name, {});
    // afterCreateFailure means the record was never stored, so the filesystem is opened even
    // without uploads in order to remove its directory.
    const bool neverStored = action == "afterCreateFailure";
    if (uploaded.empty() && !neverStored) return r;
    auto fs = app.NewFilesystem();
    if (!fs) return r;
    if (!uploaded.empty()) {
      if (auto d = DeleteRecordFiles(**fs, record, uploaded, app.Logger())) {
        std::string failedNames;
        for (const auto& n : d->names) failedNames += (failedNames.empty() ? "" : ", ") + n;
        app.Logger().Error("Failed to cleanup all new files after record commit failure",
                           {logger::Attr("error", d->error), logger::Attr("failedToDelete", failedNames)});
      }
      SetInternalNames(record, kUploadedPrefix, name, {});
    }
    if (neverStored && !record.id.empty()) {
      // Removes the whole base files directory of the record that was never stored; a failure is
      // only logged.
      if (auto e = (*fs)->driver().DeleteDir(record.BaseFilesPath()); !e) {
        app.Logger().Warn("Failed to delete empty dir after new record commit failure", {logger::Attr("error", e.error())});
      }
    }
    return r;
  }
  // Every other action passes through untouched.
  return next();
}

// The request body bound for this field is the per-file size times the file count, with the count
// at least 1, and saturates at INT64_MAX. For example, 10 MiB with maxSelect 3 gives 30 MiB.
int64_t FileField::CalculateMaxBodySize() const {
  int64_t size = EffectiveMaxSize();
  int64_t count = std::max<int64_t>(1, maxSelect);
  if (count > INT64_MAX / size) return INT64_MAX;
  return size * count;
}

}  // namespace tw::core
