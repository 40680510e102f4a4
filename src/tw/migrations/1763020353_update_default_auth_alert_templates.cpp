// Replaces the earlier default body of the new-location alert mail with the
// current default in every auth collection that still has it unchanged;
// Down does the opposite.
#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

namespace {

const std::string& EarlierBody() {
  static const std::string body =
      "<p>Hello,</p>\n"
      "<p>We noticed a login to your {APP_NAME} account from a new location.</p>\n"
      "<p>If this was you, you may disregard this email.</p>\n"
      "<p><strong>If this wasn't you, you should immediately change your {APP_NAME} account password to revoke "
      "access from all other locations.</strong></p>\n"
      "<p>\n"
      "  Thanks,<br/>\n"
      "  {APP_NAME} team\n"
      "</p>";
  return body;
}

const std::string& CurrentBody() {
  static const std::string body = core::NewAuthCollection("x")->auth.authAlert.emailTemplate.body;
  return body;
}

Result<> Replace(core::App& app, const std::string& from, const std::string& to) {
  auto all = app.FindAllCollections({core::kCollectionTypeAuth});
  if (!all) return Fail(all.error());
  for (auto& c : *all) {
    if (c->auth.authAlert.emailTemplate.body != from) continue;
    c->auth.authAlert.emailTemplate.body = to;
    if (auto r = app.Save(*c); !r) return r;
  }
  return Ok();
}

}  // namespace

void AddUpdateDefaultAuthAlertTemplates(core::MigrationsList& list) {
  list.Register([](core::App& app) { return Replace(app, EarlierBody(), CurrentBody()); },
                [](core::App& app) { return Replace(app, CurrentBody(), EarlierBody()); });
}

}  // namespace tw::migrations
