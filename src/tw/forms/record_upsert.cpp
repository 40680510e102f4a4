/*
 * Moves submitted values onto a record and saves it, with extra rules for auth collections. Load
 * first captures the three password inputs into the form, then sets each known field on the
 * record, restoring hidden fields from the stored original for callers without superuser access.
 * Submit compares the record against its original and the captured inputs, and only when no rule
 * fails does it hand the record to the app's context-aware save. Load must run before Submit for
 * the password rules to see the submitted values.
 */
#include "tw/forms/record_upsert.h"

#include "tw/core/field.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::forms {

namespace json = boost::json;

namespace {

constexpr const char* kPassword = "password";
constexpr const char* kPasswordConfirm = "passwordConfirm";
constexpr const char* kOldPassword = "oldPassword";

// Null reads as empty text, so an absent or null password input counts as not given.
std::string Text(const core::Value& v) {
  if (v.IsNull()) return {};
  return v.ToString();
}

validation::FieldError ValuesMismatch() { return {"validation_values_mismatch", "Values don't match.", {}}; }

}  // namespace

void RecordUpsert::Load(const json::object& data) {
  std::vector<std::pair<std::string, core::Value>> values;
  values.reserve(data.size());
  // Each JSON value is converted to a core value, and the vector overload does the rest, so both
  // entry points share one path.
  for (const auto& kv : data) values.emplace_back(std::string(kv.key()), core::Value::FromJSON(kv.value()));
  Load(values);
}

void RecordUpsert::Load(const std::vector<std::pair<std::string, core::Value>>& data) {
  const auto& c = record_->Collection();
  const bool isAuth = c && c->IsAuth();
  if (isAuth) {
    for (const auto& [key, v] : data) {
      // Only auth collections keep these inputs in the form; for other collections a "password"
      // key reaches the record only if the collection has such a field.
      if (key == kPassword) password_ = Text(v);
      if (key == kPasswordConfirm) passwordConfirm_ = Text(v);
      if (key == kOldPassword) oldPassword_ = Text(v);
    }
  }

  auto original = record_->Original();
  for (const auto& [key, v] : data) {
    if (key == "expand") continue;
    // The confirmation and the old password are form-only inputs and never record fields;
    // "password" itself still falls through and is set on the record.
    if (isAuth && (key == kPasswordConfirm || key == kOldPassword)) continue;
    core::FieldPtr field = c ? c->fields.GetByName(key) : nullptr;
    if (!field) continue;
    record_->Set(key, v);
    // The value is set first and then overwritten with the original's raw value, so a hidden-field
    // input from a non-superuser is dropped. The auth password is exempt so that Submit can check
    // it instead.
    if (access_ != kSuperuser && field->GetHidden() && !(isAuth && key == kPassword)) {
      record_->SetRaw(key, original->GetRaw(key));
    }
  }
}

Result<> RecordUpsert::Submit() {
  const auto& c = record_->Collection();
  if (c && c->IsAuth()) {
    const bool regular = access_ == kRegular;
    const bool isNew = record_->IsNew();
    auto original = record_->Original();

    // A password set by other means than this form (a hook, a random one
    // for OAuth2 sign-ups) is not checked against the form's fields.
    bool checkPasswords = true;
    core::Value raw = record_->GetRaw(kPassword);
    if (const auto* pv = raw.As<core::PasswordValue>()) {
      // The stored password counts as set elsewhere when its plain text differs from the form's
      // input, or when a new record already has a hash but no plain text. For example, a hook that
      // sets plain "abc" while password_ is empty turns the checks off.
      if ((!pv->plain.empty() && pv->plain != password_) || (pv->plain.empty() && !pv->hash.empty() && isNew)) {
        checkPasswords = false;
      }
    }

    validation::Errors errs;
    // Regular callers may not change the email of an existing record, and may not change verified
    // at all; managers and superusers skip both checks.
    if (!isNew && regular && record_->Email() != original->Email()) errs.Set("email", ValuesMismatch());
    if (regular && record_->Verified() != original->Verified()) errs.Set("verified", ValuesMismatch());
    if (checkPasswords) {
      // An empty password is an error only on create, or when one of the other two password inputs
      // was given; an update with all three empty leaves the password alone.
      if (password_.empty() && (isNew || !passwordConfirm_.empty() || !oldPassword_.empty())) {
        errs.Set(kPassword, validation::ErrRequired());
      }
      if (passwordConfirm_.empty() && (isNew || !password_.empty() || !oldPassword_.empty())) {
        errs.Set(kPasswordConfirm, validation::ErrRequired());
      } else if (passwordConfirm_ != password_) {
        errs.Set(kPasswordConfirm, ValuesMismatch());
      }
      // A regular caller who changes the password of an existing record must give the old one,
      // which is checked against the stored original rather than against the edited record.
      if (!isNew && regular && (!password_.empty() || !passwordConfirm_.empty())) {
        if (oldPassword_.empty()) {
          errs.Set(kOldPassword, validation::ErrRequired());
        } else if (!original->ValidatePassword(oldPassword_)) {
          errs.Set(kOldPassword,
                   validation::FieldError{"validation_invalid_old_password", "Missing or invalid old password.", {}});
        }
      }
    }
    if (!errs.empty()) return Fail(validation::ToError(std::move(errs)));
  }
  // Reached for every collection type; non-auth records skip all the form rules above.
  return app_->SaveWithContext(ctx_, *record_);
}

}  // namespace tw::forms
