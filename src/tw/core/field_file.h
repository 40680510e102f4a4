// FileField: names of files stored for the record, plus new uploads until
// the save stores them. Single (maxSelect 0 or 1) keeps a name (or one
// upload), multiple a list of names and uploads; the column holds the name
// or a JSON array of names. The modifier keys "+name", "name+" and "name-"
// prepend, append and remove entries; "name:unsaved" reads the uploads.
#pragma once

#include <string>
#include <optional>
#include <vector>

#include "tw/core/field.h"
#include "tw/tools/filesystem/system.h"
#include "tw/tools/logger/logger.h"

namespace tw::core {

class FileField : public Field,
                  public SetterFinder,
                  public RecordInterceptor,
                  public GetterFinder,
                  public DriverValuer,
                  public MultiValuer,
                  public MaxBodySizeCalculator {
 public:
  const SetterFinder* AsSetterFinder() const override { return this; }
  const DriverValuer* AsDriverValuer() const override { return this; }
  const RecordInterceptor* AsRecordInterceptor() const override { return this; }
  static constexpr int64_t kDefaultMaxSize = 5242880;

  int64_t maxSize = 0;  // bytes per file; not positive: kDefaultMaxSize
  int64_t maxSelect = 0;
  std::vector<std::string> mimeTypes;
  std::vector<std::string> thumbs;  // "WxH", "WxHt", "WxHb" or "WxHf"
  bool protected_ = false;          // JSON key "protected": served only with a file token
  bool required = false;

  std::string Type() const override { return field_types::kFile; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  SetterFunc FindSetter(std::string_view key) const override;
  GetterFunc FindGetter(std::string_view key) const override;
  const GetterFinder* AsGetterFinder() const override { return this; }
  Result<db::Value> DriverValue(const Record& record) const override;
  bool IsMultiple() const override { return maxSelect > 1; }
  int64_t CalculateMaxBodySize() const override;
  // Stores the uploads with the database write and deletes replaced files
  // once it is committed; a failed save leaves no new file behind.
  Result<> Intercept(const Context& ctx, App& app, Record& record, std::string_view action,
                     const std::function<Result<>()>& next) const override;

  // The per-file size limit in effect.
  int64_t EffectiveMaxSize() const { return maxSize > 0 ? maxSize : kDefaultMaxSize; }
};

// Deletes the files `names` of `record` and their thumbnails. Names with a
// "/" or "\\" are skipped. Returns the names that could not be deleted with
// the error.
struct DeleteFilesFailure {
  std::vector<std::string> names;
  Error error;
};
std::optional<DeleteFilesFailure> DeleteRecordFiles(filesystem::System& fs, const Record& record,
                                                    const std::vector<std::string>& names, logger::Logger& log);

// The entries of a file field value: stored names and uploads, unique and
// non-empty, in order (a text holding a JSON array is read as a list).
Value::FileList FileItems(const Value& v);

}  // namespace tw::core
