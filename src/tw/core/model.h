// Anything written through the model pipeline: a table name, a primary key
// and whether it is stored yet, plus optional abilities (pre/post
// validation, hook tags, a storage prefix) detected with dynamic_cast.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tw/tools/context/context.h"
#include "tw/tools/db/value.h"

namespace tw::core {

class BaseApp;
using App = BaseApp;

class Model : public std::enable_shared_from_this<Model> {
 public:
  virtual ~Model() = default;
  virtual std::string TableName() const = 0;
  virtual std::string PK() const = 0;
  virtual std::string LastSavedPK() const = 0;
  // New means never saved: the last saved primary key is empty.
  bool IsNew() const { return LastSavedPK().empty(); }
  virtual void MarkAsNew() = 0;
  virtual void MarkAsNotNew() = 0;
  // The columns to write, by name.
  virtual Result<db::ColumnMap> DBExport(App& app) = 0;
};

// The common id handling: `id` is the primary key; saving remembers it.
class BaseModel : public Model {
 public:
  std::string id;

  std::string PK() const override { return id; }
  std::string LastSavedPK() const override { return lastSavedPK_; }
  void MarkAsNew() override { lastSavedPK_.clear(); }
  void MarkAsNotNew() override { lastSavedPK_ = id; }

 private:
  std::string lastSavedPK_;
};

class PreValidator {
 public:
  virtual ~PreValidator() = default;
  virtual Result<> PreValidate(const Context& ctx, App& app) = 0;
};

class PostValidator {
 public:
  virtual ~PostValidator() = default;
  virtual Result<> PostValidate(const Context& ctx, App& app) = 0;
};

class HookTagger {
 public:
  virtual ~HookTagger() = default;
  virtual std::vector<std::string> HookTags() const = 0;
};

class FilesManager {
 public:
  virtual ~FilesManager() = default;
  virtual std::string BaseFilesPath() const = 0;
};

}  // namespace tw::core
