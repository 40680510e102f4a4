// The system migrations on real data folders: what a fresh bootstrap
// creates (tables, collections, the settings row, the history), that the
// later migrations leave a fresh folder alone, the auxiliary database's
// re-initialisation, stray index adoption, the auth-alert body update and
// reverting everything.
#include <gtest/gtest.h>

#include "system_app.h"
#include "tw/core/field_email.h"
#include "tw/core/field_file.h"
#include "tw/core/field_password.h"
#include "tw/core/field_text.h"
#include "tw/core/migrations_runner.h"
#include "tw/tools/security/crc32.h"

using namespace tw;
using namespace tw::core;
using tw::testing::QueryFile;
using tw::testing::SystemApp;
using Strings = std::vector<std::string>;

namespace {

// Both the stored history (ordered by file) and the registry order are compared with this list.
// Registration order must therefore equal identifier sort order.
const Strings kSystemMigrations = {
    "1640988000_aux_init",
    "1640988000_init",
    "1717233556_v0.23_migrate",
    "1717233557_v0.23_migrate2",
    "1717233558_v0.23_migrate3",
    "1717233559_v0.23_migrate4",
    "1763020353_update_default_auth_alert_templates",
    "1778828400_normalize_indexes",
};

// Limits rows to the signed-in record's own entries. The test expects it as the list and view rule
// of all four ref collections, and as the delete rule of two of them.
const char* kOwnEntriesRule =
    "@request.auth.id != '' && recordRef = @request.auth.id && collectionRef = @request.auth.collectionId";

// `type` is pasted into the SQL and is only ever "table" or "index" here. SQLite's internal
// objects are excluded, and the names come back sorted.
Strings SchemaNames(const std::filesystem::path& file, const char* type) {
  return QueryFile(file, std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                             "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

bool Contains(const Strings& list, const std::string& s) { return std::find(list.begin(), list.end(), s) != list.end(); }

// Records a test failure and returns nullptr when the lookup fails, so callers assert before using
// the result.
CollectionPtr Find(App& app, const char* name) {
  auto c = app.FindCollectionByNameOrId(name);
  EXPECT_TRUE(c) << name;
  return c ? *c : nullptr;
}

// Picks one migration from the registry by file name and returns an empty list when no file
// matches. A runner can then move just that migration up or down.
MigrationsList OnlySystemMigration(const std::string& file) {
  MigrationsList list;
  for (const auto& m : SystemMigrations().Items()) {
    if (m.File == file) list.Add(m);
  }
  return list;
}

}  // namespace

TEST(SystemMigrations, FreshBootstrapCreatesEveryTableCollectionAndTheSettingsRow) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();

  auto tables = SchemaNames(app.data / "data.db", "table");
  for (const char* t : {"_migrations", "_params", "_collections", "_mfas", "_otps", "_externalAuths", "_authOrigins",
                        "_superusers", "users"}) {
    EXPECT_TRUE(Contains(tables, t)) << t;
  }
  // The log table lives only in auxiliary.db, together with its three indexes.
  EXPECT_FALSE(Contains(tables, "_logs"));
  EXPECT_EQ(SchemaNames(app.data / "auxiliary.db", "table"), Strings{"_logs"});
  EXPECT_EQ(SchemaNames(app.data / "auxiliary.db", "index"),
            (Strings{"idx_logs_created_hour", "idx_logs_level", "idx_logs_message"}));
  auto indexes = SchemaNames(app.data / "data.db", "index");
  // The names include the collection ids, which are checked against `_superusers` and `users`
  // further down.
  for (const char* i : {"idx__collections_type", "idx_mfas_collectionRef_recordRef", "idx_otps_collectionRef_recordRef",
                        "idx_externalAuths_record_provider", "idx_externalAuths_collection_provider",
                        "idx_authOrigins_unique_pairs", "idx_tokenKey_twc_3142635823", "idx_email_twc_3142635823",
                        "idx_tokenKey__tw_users_auth_", "idx_email__tw_users_auth_"}) {
    EXPECT_TRUE(Contains(indexes, i)) << i;
  }

  // The history, in identifier order.
  EXPECT_EQ(QueryFile(app.data / "data.db", "SELECT file FROM _migrations ORDER BY file"), kSystemMigrations);
  Strings listed;
  for (const auto& m : SystemMigrations().Items()) listed.push_back(m.File);
  EXPECT_EQ(listed, kSystemMigrations);

  EXPECT_EQ(QueryFile(app.data / "data.db", "SELECT id FROM _params"), Strings{"settings"});
  // A fresh bootstrap creates the `_superusers` table but no superuser record.
  EXPECT_EQ(QueryFile(app.data / "data.db", "SELECT count(*) FROM _superusers"), Strings{"0"});
  EXPECT_EQ(QueryFile(app.data / "data.db", "SELECT name FROM _collections ORDER BY name"),
            (Strings{"_authOrigins", "_externalAuths", "_mfas", "_otps", "_superusers", "users"}));
}

TEST(SystemMigrations, SystemCollectionsHaveTheirFieldsRulesAndOptions) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();

  struct Case {
    const char* name;
    Strings fields;
    bool system;
    // A default Rule is no rule, which differs from Rule(""), as seen in the users createRule.
    Rule list, view, create, update, del;
  } cases[] = {
      {"_mfas", {"id", "collectionRef", "recordRef", "method", "created", "updated"}, true, kOwnEntriesRule,
       kOwnEntriesRule, {}, {}, {}},
      {"_otps", {"id", "collectionRef", "recordRef", "password", "sentTo", "created", "updated"}, true,
       kOwnEntriesRule, kOwnEntriesRule, {}, {}, {}},
      {"_externalAuths", {"id", "collectionRef", "recordRef", "provider", "providerId", "created", "updated"}, true,
       kOwnEntriesRule, kOwnEntriesRule, {}, {}, kOwnEntriesRule},
      {"_authOrigins", {"id", "collectionRef", "recordRef", "fingerprint", "created", "updated"}, true,
       kOwnEntriesRule, kOwnEntriesRule, {}, {}, kOwnEntriesRule},
      {"_superusers", {"id", "password", "tokenKey", "email", "emailVisibility", "verified", "created", "updated"},
       true, {}, {}, {}, {}, {}},
      {"users",
       {"id", "password", "tokenKey", "email", "emailVisibility", "verified", "name", "avatar", "created", "updated"},
       false, "id = @request.auth.id", "id = @request.auth.id", "", "id = @request.auth.id", "id = @request.auth.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto col = Find(*app, c.name);
    ASSERT_TRUE(col);
    EXPECT_EQ(col->fields.FieldNames(), c.fields);
    EXPECT_EQ(col->system, c.system);
    EXPECT_EQ(col->listRule, c.list);
    EXPECT_EQ(col->viewRule, c.view);
    EXPECT_EQ(col->createRule, c.create);
    EXPECT_EQ(col->updateRule, c.update);
    EXPECT_EQ(col->deleteRule, c.del);
    // Every system collection field is a system field; a fresh folder keeps
    // the default ids that the id-normalising migration would give them.
    for (const auto& f : col->fields) {
      // Only system collections are checked; `users` has a non-system `name` field, checked
      // separately below.
      if (c.system) {
        EXPECT_TRUE(f->GetSystem()) << f->GetName();
      }
    }
  }

  auto superusers = Find(*app, "_superusers");
  EXPECT_EQ(superusers->id, "twc_3142635823");
  EXPECT_EQ(superusers->auth.authToken.duration, 86400);
  EXPECT_TRUE(dynamic_cast<EmailField*>(superusers->fields.GetByName("email").get())->required);

  auto users = Find(*app, "users");
  EXPECT_EQ(users->id, "_tw_users_auth_");
  EXPECT_EQ(users->auth.authToken.duration, 432000);
  EXPECT_EQ(users->auth.oauth2.mappedFields.name, "name");
  EXPECT_EQ(users->auth.oauth2.mappedFields.avatarURL, "avatar");
  auto* avatar = dynamic_cast<FileField*>(users->fields.GetByName("avatar").get());
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->maxSelect, 1);
  EXPECT_EQ(avatar->mimeTypes, (Strings{"image/jpeg", "image/png", "image/svg+xml", "image/gif", "image/webp"}));
  EXPECT_EQ(dynamic_cast<TextField*>(users->fields.GetByName("name").get())->max, 255);
  EXPECT_FALSE(users->fields.GetByName("name")->GetSystem());

  auto otps = Find(*app, "_otps");
  auto* password = dynamic_cast<PasswordField*>(otps->fields.GetByName("password").get());
  ASSERT_TRUE(password);
  EXPECT_EQ(password->cost, 8);
  EXPECT_TRUE(password->GetHidden());
  EXPECT_TRUE(otps->fields.GetByName("sentTo")->GetHidden());
  // The expected id is "text" followed by the Crc32 of the field name.
  EXPECT_EQ(otps->fields.GetByName("sentTo")->GetId(), "text" + std::to_string(security::Crc32("sentTo")));
}

TEST(SystemMigrations, ASecondBootstrapAppliesNothingAndALostAuxiliaryDatabaseIsRecreated) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  // Concatenating file and applied time means any re-applied migration changes its entry.
  auto stamps = QueryFile(app.data / "data.db", "SELECT file || applied FROM _migrations ORDER BY file");

  ASSERT_TRUE(app->Bootstrap());
  EXPECT_EQ(QueryFile(app.data / "data.db", "SELECT file || applied FROM _migrations ORDER BY file"), stamps);

  // The bootstrap is cleared before the files are deleted, and the -wal and -shm files go with the
  // database, so nothing of the old auxiliary database is left.
  ASSERT_TRUE(app->ClearBootstrap());
  for (const char* f : {"auxiliary.db", "auxiliary.db-wal", "auxiliary.db-shm"}) std::filesystem::remove(app.data / f);
  auto r = app->Bootstrap();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(SchemaNames(app.data / "auxiliary.db", "table"), Strings{"_logs"});
  auto after = QueryFile(app.data / "data.db", "SELECT file || applied FROM _migrations ORDER BY file");
  // Only the auxiliary init was applied again.
  ASSERT_EQ(after.size(), stamps.size());
  // After sorting, `1640988000_aux_init` comes first ('a' before 'i'), so only the first entry's
  // applied time may differ.
  EXPECT_NE(after[0], stamps[0]);
  EXPECT_TRUE(std::equal(after.begin() + 1, after.end(), stamps.begin() + 1));
}

TEST(SystemMigrations, StrayIndexesAreAdoptedUnlessTheListHasThemUnderAnotherName) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  auto posts = NewBaseCollection("posts");
  auto title = std::make_shared<TextField>();
  title->SetName("title");
  auto body = std::make_shared<TextField>();
  body->SetName("body");
  posts->fields.Add({title, body});
  // idx_title is the collection's own index on title; below, stray_same covers the same column
  // under another name.
  posts->AddIndex("idx_title", false, "title");
  ASSERT_TRUE(app->Save(*posts));

  // Two indexes are created outside the collection, and the normalising migration's history row is
  // deleted so that RunSystemMigrations applies it again.
  ASSERT_TRUE(app->DB()
                  .NewQuery("CREATE INDEX stray_same ON posts (title); CREATE INDEX stray_body ON posts (body); "
                            "DELETE FROM _migrations WHERE file = '1778828400_normalize_indexes'")
                  .Execute());
  auto r = app->RunSystemMigrations();
  ASSERT_TRUE(r) << r.error().message();

  auto stored = Find(*app, "posts");
  // stray_same duplicates idx_title and is dropped; stray_body is adopted as the second list entry
  // and kept in the database.
  ASSERT_EQ(stored->indexes.size(), 2u);
  EXPECT_NE(stored->indexes[1].find("stray_body"), std::string::npos) << stored->indexes[1];
  auto indexes = SchemaNames(app.data / "data.db", "index");
  EXPECT_FALSE(Contains(indexes, "stray_same"));
  EXPECT_TRUE(Contains(indexes, "stray_body"));
  EXPECT_TRUE(Contains(indexes, "idx_title"));
}

TEST(SystemMigrations, TheEarlierDefaultAuthAlertBodyIsReplacedAndRestored) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  const std::string current = Find(*app, "users")->auth.authAlert.emailTemplate.body;
  const std::string earlier =
      "<p>Hello,</p>\n<p>We noticed a login to your {APP_NAME} account from a new location.</p>\n"
      "<p>If this was you, you may disregard this email.</p>\n<p><strong>If this wasn't you, you should immediately "
      "change your {APP_NAME} account password to revoke access from all other locations.</strong></p>\n<p>\n  "
      "Thanks,<br/>\n  {APP_NAME} team\n</p>";
  // Guards the literal against accidental edits, since the migration matches the body exactly.
  ASSERT_EQ(earlier.size(), 333u);

  auto list = OnlySystemMigration("1763020353_update_default_auth_alert_templates");
  auto users = Find(*app, "users");
  users->auth.authAlert.emailTemplate.body = earlier;
  // users gets the earlier default body and members gets a custom one, which the migration must
  // leave alone in both directions.
  ASSERT_TRUE(app->Save(*users));
  auto custom = NewAuthCollection("members");
  custom->auth.authAlert.emailTemplate.body = "mine";
  ASSERT_TRUE(app->Save(*custom));

  MigrationsRunner runner(*app, list);
  ASSERT_TRUE(runner.Down(1));  // currently: users holds the earlier body, nothing to restore
  EXPECT_EQ(Find(*app, "users")->auth.authAlert.emailTemplate.body, earlier);
  // Up replaces the earlier body with the current one and leaves the custom body as it is.
  auto up = runner.Up();
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(Find(*app, "users")->auth.authAlert.emailTemplate.body, current);
  EXPECT_EQ(Find(*app, "_superusers")->auth.authAlert.emailTemplate.body, current);
  EXPECT_EQ(Find(*app, "members")->auth.authAlert.emailTemplate.body, "mine");

  // After Up, Down puts the earlier body back on users.
  ASSERT_TRUE(runner.Down(1));
  EXPECT_EQ(Find(*app, "users")->auth.authAlert.emailTemplate.body, earlier);
  EXPECT_EQ(Find(*app, "members")->auth.authAlert.emailTemplate.body, "mine");
}

TEST(SystemMigrations, RevertingEverythingDropsTheSystemTablesButKeepsTheHistoryTable) {
  SystemApp app;
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  MigrationsRunner runner(*app, SystemMigrations());
  // Every system migration is reverted, and the returned list has one entry per reverted
  // migration.
  auto r = runner.Down(SystemMigrations().size());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), kSystemMigrations.size());
  // Only the history table remains, now empty, and auxiliary.db has no tables left.
  EXPECT_EQ(SchemaNames(app.data / "data.db", "table"), Strings{"_migrations"});
  EXPECT_TRUE(SchemaNames(app.data / "auxiliary.db", "table").empty());
  EXPECT_EQ(QueryFile(app.data / "data.db", "SELECT count(*) FROM _migrations"), Strings{"0"});
}
