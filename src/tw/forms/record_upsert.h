// RecordUpsert: the form behind record creates and updates from the web API.
// It loads submitted data into a record for a caller of some access level
// and guards what only managers and superusers may change on auth records
// (e-mail, verified, a password without the old one).
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "tw/core/app.h"
#include "tw/core/record.h"
#include "tw/tools/context/context.h"

namespace tw::forms {

class RecordUpsert {
 public:
  enum AccessLevel { kRegular = 0, kManager = 1, kSuperuser = 2 };

  RecordUpsert(core::App& app, core::RecordPtr record) : app_(&app), record_(std::move(record)) {}

  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  void SetApp(core::App& app) { app_ = &app; }
  void SetRecord(core::RecordPtr record) { record_ = std::move(record); }
  const core::RecordPtr& Record() const { return record_; }

  void ResetAccess() { access_ = kRegular; }
  void GrantManagerAccess() { access_ = kManager; }
  void GrantSuperuserAccess() { access_ = kSuperuser; }
  // Manager or superuser.
  bool HasManageAccess() const { return access_ >= kManager; }

  // Sets the record's fields from `data` (unknown keys and "expand" are
  // ignored; auth collections read "password", "passwordConfirm" and
  // "oldPassword" into the form). Without superuser access, hidden fields
  // other than an auth record's password keep their stored values.
  void Load(const boost::json::object& data);
  // The same from values (which may hold uploads).
  void Load(const std::vector<std::pair<std::string, core::Value>>& data);

  // Checks the form's own rules (auth collections), then saves the record
  // with validation. Failures carry validation::Errors by field.
  Result<> Submit();

 private:
  core::App* app_;
  core::RecordPtr record_;
  Context ctx_ = Context::Background();
  AccessLevel access_ = kRegular;
  std::string password_, passwordConfirm_, oldPassword_;
};

}  // namespace tw::forms
