// Upgrading a data folder of the older storage layout: a small data.db with
// the old `_collections` (a `schema` column and per-type options), `_admins`,
// `_params` keyed by `key`, `_externalAuths` with `collectionId`/`recordId`,
// an old auth table and a base table, laid out here before the first
// bootstrap.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "system_app.h"
#include "tw/core/field_number.h"
#include "tw/core/field_password.h"
#include "tw/core/field_relation.h"

using namespace tw;
using namespace tw::core;
using tw::testing::ExecFile;
using tw::testing::QueryFile;
using tw::testing::SystemApp;
using Strings = std::vector<std::string>;

namespace {

// Builds one SQL script, run by ExecFile as a batch, that lays out an old-layout data.db with one
// history row, one admin, the settings row, two collections with their tables and one
// external-auth row. Both hashes are quoted with q, so any string is accepted; the second test
// passes placeholders because it never checks a password.
std::string OldLayout(const std::string& adminHash, const std::string& userHash) {
  // The old settings document, stored as the `_params` value. The first test reads back appName,
  // appUrl without its trailing slash, senderName, logs and smtp. It also checks that the
  // verification template's `{ACTION_URL}` placeholder is replaced by the old `actionUrl` value.
  // Only the enabled OAuth2 provider is expected to reach the users collection.
  const char* settings = R"JSON({
    "meta": {"appName": "Old App", "appUrl": "https://old.example.com/", "senderName": "Olga",
             "verificationTemplate": {"subject": "Verify old", "body": "<a href=\"{ACTION_URL}\">go</a>",
                                      "actionUrl": "{APP_URL}/v/{TOKEN}"}},
    "logs": {"maxDays": 9, "logIp": false},
    "smtp": {"enabled": false, "host": "mail.example.com", "port": 2525},
    "adminAuthToken": {"secret": "admin-secret-admin-secret-admin-secret-1234", "duration": 1209600},
    "recordAuthToken": {"secret": "record-secret-record-secret-record-secret-12", "duration": 100000},
    "googleAuth": {"enabled": true, "clientId": "gid", "clientSecret": "gsecret"},
    "githubAuth": {"enabled": false, "clientId": "hid"}
  })JSON";
  // The old schema nests each field's settings under "options". The field id "usrname1" must still
  // be the id of the upgraded `name` field.
  const char* usersSchema = R"JSON([
    {"id": "usrname1", "name": "name", "type": "text", "system": false, "required": false, "presentable": false,
     "options": {"min": null, "max": 100, "pattern": ""}}
  ])JSON";
  // Old auth options that the first test expects to be translated. minPasswordLength 8 becomes the
  // password field's min, and onlyVerified true becomes the auth rule "verified=true". The email
  // and username flags give the identity fields email then username, and allowOAuth2Auth turns
  // OAuth2 on.
  const char* usersOptions = R"JSON({"allowEmailAuth": true, "allowOAuth2Auth": true, "allowUsernameAuth": true,
    "exceptEmailDomains": null, "manageRule": null, "minPasswordLength": 8, "onlyEmailDomains": null,
    "onlyVerified": true, "requireEmail": false})JSON";
  // noDecimal must become the number field's onlyInt. The two relations differ only in maxSelect:
  // 1 must give a single relation and null a multiple one.
  const char* postsSchema = R"JSON([
    {"id": "psttitle", "name": "title", "type": "text", "system": false, "required": true, "presentable": true,
     "options": {"min": null, "max": null, "pattern": ""}},
    {"id": "pstviews", "name": "views", "type": "number", "system": false, "required": false, "presentable": false,
     "options": {"noDecimal": true, "min": 0, "max": null}},
    {"id": "pstauthr", "name": "author", "type": "relation", "system": false, "required": false, "presentable": false,
     "options": {"collectionId": "oldusers0000001", "cascadeDelete": false, "minSelect": null, "maxSelect": 1,
                 "displayFields": null}},
    {"id": "psttagss", "name": "tags", "type": "relation", "system": false, "required": false, "presentable": false,
     "options": {"collectionId": "oldusers0000001", "cascadeDelete": false, "minSelect": null, "maxSelect": null,
                 "displayFields": null}}
  ])JSON";
  // Turns a string into an SQL literal by doubling each single quote and wrapping the result in
  // quotes, so "a'b" becomes 'a''b'.
  auto q = [](std::string s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // Already an SQL literal, so it is passed to fmt without q; every created and updated column
  // gets this same value.
  const std::string stamp = "'2023-05-01 10:00:00.000Z'";
  // Named fmt placeholders fill in the literals. Any literal brace in the SQL must be written
  // doubled, as in '{{}}' for an empty JSON object, or fmt rejects the format string. Only
  // `1640988000_init` is recorded as applied, so the first bootstrap still has every later system
  // migration to run.
  return fmt::format(
      R"SQL(
CREATE TABLE _migrations (file VARCHAR(255) PRIMARY KEY NOT NULL, applied INTEGER NOT NULL);
INSERT INTO _migrations VALUES ('1640988000_init', 1700000000);
CREATE TABLE _admins (id TEXT PRIMARY KEY NOT NULL, avatar INTEGER DEFAULT 0 NOT NULL, email TEXT UNIQUE NOT NULL,
  tokenKey TEXT UNIQUE NOT NULL, passwordHash TEXT NOT NULL, lastResetSentAt TEXT DEFAULT '' NOT NULL,
  created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);
INSERT INTO _admins VALUES ('adminid00000001', 0, 'admin@example.com', 'admintokenkeyadmintokenkeyadmintokenkey',
  {admin}, '', {stamp}, {stamp});
CREATE TABLE _params (id TEXT PRIMARY KEY NOT NULL, key TEXT UNIQUE NOT NULL, value JSON DEFAULT NULL,
  created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);
INSERT INTO _params VALUES ('paramsid0000001', 'settings', {settings}, {stamp}, {stamp});
CREATE TABLE _collections (id TEXT PRIMARY KEY NOT NULL, system BOOLEAN DEFAULT FALSE NOT NULL,
  type TEXT DEFAULT 'base' NOT NULL, name TEXT UNIQUE NOT NULL, schema JSON DEFAULT '[]' NOT NULL,
  indexes JSON DEFAULT '[]' NOT NULL, listRule TEXT DEFAULT NULL, viewRule TEXT DEFAULT NULL,
  createRule TEXT DEFAULT NULL, updateRule TEXT DEFAULT NULL, deleteRule TEXT DEFAULT NULL,
  options JSON DEFAULT '{{}}' NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);
INSERT INTO _collections VALUES ('oldusers0000001', FALSE, 'auth', 'users', {usersSchema}, '[]',
  'id = @request.auth.id', 'id = @request.auth.id', '', '@request.data.name != ''x''', NULL, {usersOptions},
  {stamp}, {stamp});
INSERT INTO _collections VALUES ('oldposts0000001', FALSE, 'base', 'posts', {postsSchema},
  '["CREATE INDEX `idx_title` ON `posts` (`title`)"]', '', '', '@request.data.title != ''''', NULL, NULL, '{{}}',
  {stamp}, {stamp});
CREATE TABLE users (id TEXT PRIMARY KEY NOT NULL, username TEXT NOT NULL, email TEXT DEFAULT '' NOT NULL,
  emailVisibility BOOLEAN DEFAULT FALSE NOT NULL, verified BOOLEAN DEFAULT FALSE NOT NULL, tokenKey TEXT NOT NULL,
  passwordHash TEXT NOT NULL, lastResetSentAt TEXT DEFAULT '' NOT NULL,
  lastVerificationSentAt TEXT DEFAULT '' NOT NULL, name TEXT DEFAULT '' NOT NULL, created TEXT DEFAULT '' NOT NULL,
  updated TEXT DEFAULT '' NOT NULL);
CREATE UNIQUE INDEX `_oldusers0000001_username_idx` ON `users` (username COLLATE NOCASE);
CREATE UNIQUE INDEX `_oldusers0000001_email_idx` ON `users` (`email`) WHERE `email` != '';
CREATE UNIQUE INDEX `_oldusers0000001_tokenKey_idx` ON `users` (`tokenKey`);
INSERT INTO users VALUES ('user00000000001', 'alice', 'alice@example.com', FALSE, TRUE,
  'alicetokenkeyalicetokenkeyalicetokenkey', {user}, '', '', 'Alice', {stamp}, {stamp});
CREATE TABLE posts (id TEXT PRIMARY KEY NOT NULL, title TEXT DEFAULT '' NOT NULL, views NUMERIC DEFAULT 0 NOT NULL,
  author TEXT DEFAULT '' NOT NULL, tags JSON DEFAULT '[]' NOT NULL, created TEXT DEFAULT '' NOT NULL,
  updated TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_title` ON `posts` (`title`);
INSERT INTO posts VALUES ('post00000000001', 'Hello', 3, 'user00000000001', '["user00000000001"]', {stamp}, {stamp});
CREATE TABLE _externalAuths (id TEXT PRIMARY KEY NOT NULL, collectionId TEXT NOT NULL, recordId TEXT NOT NULL,
  provider TEXT NOT NULL, providerId TEXT NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL);
CREATE UNIQUE INDEX _externalAuths_record_provider_idx ON _externalAuths (collectionId, recordId, provider);
INSERT INTO _externalAuths VALUES ('extauth00000001', 'oldusers0000001', 'user00000000001', 'google', 'g-123',
  {stamp}, {stamp});
)SQL",
      fmt::arg("admin", q(adminHash)), fmt::arg("user", q(userHash)), fmt::arg("stamp", stamp),
      fmt::arg("settings", q(settings)), fmt::arg("usersSchema", q(usersSchema)),
      fmt::arg("usersOptions", q(usersOptions)), fmt::arg("postsSchema", q(postsSchema)));
}

}  // namespace

TEST(OldLayout, AnOldDataFolderIsUpgradedInPlace) {
  // The SQL needs the hashes before the folder exists, and ValidatePassword later checks them
  // against these cleartexts.
  auto adminHash = HashPassword("admin-password", 4);
  auto userHash = HashPassword("alice-password", 4);
  ASSERT_TRUE(adminHash && userHash);
  // The prepare callback runs before the App is constructed, so the first bootstrap finds the old
  // files. logs.db gets plain text rather than a database, and the upgrade must remove it.
  SystemApp app([&](const std::filesystem::path& data) {
    ExecFile(data / "data.db", OldLayout(*adminHash, *userHash));
    std::ofstream(data / "logs.db") << "old logs";
  });
  ASSERT_TRUE(app.bootstrap) << app.bootstrap.error().message();
  const auto db = app.data / "data.db";

  // Tables: the old ones are gone, the new system ones exist.
  auto tables = QueryFile(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // The expected list is sorted by name: `_admins` is gone, `_superusers` and the other new system
  // tables exist, and `_params` and `_externalAuths` are kept.
  EXPECT_EQ(tables, (Strings{"_authOrigins", "_collections", "_externalAuths", "_mfas", "_migrations", "_otps",
                             "_params", "_superusers", "posts", "users"}));
  EXPECT_FALSE(std::filesystem::exists(app.data / "logs.db"));
  // Eight is the length of the system migration list, so every one is recorded, including the init
  // row that was already there.
  EXPECT_EQ(QueryFile(db, "SELECT count(*) FROM _migrations"), Strings{"8"});

  // Admins became verified superusers with their password and the old
  // admin token settings.
  auto su = app->FindAuthRecordByEmail("_superusers", "admin@example.com");
  ASSERT_TRUE(su) << su.error().message();
  // The admin keeps its old id when it becomes a superuser record.
  EXPECT_EQ((*su)->id, "adminid00000001");
  EXPECT_TRUE((*su)->Verified());
  EXPECT_TRUE((*su)->ValidatePassword("admin-password"));
  auto superusers = *app->FindCollectionByNameOrId("_superusers");
  // The old admin token secret and duration are moved onto the `_superusers` collection's auth
  // token.
  EXPECT_EQ(superusers->auth.authToken.secret, "admin-secret-admin-secret-admin-secret-1234");
  EXPECT_EQ(superusers->auth.authToken.duration, 1209600);

  // Settings moved to the new row and document.
  EXPECT_EQ(QueryFile(db, "SELECT id FROM _params"), Strings{"settings"});
  auto s = app->Settings().Snapshot();
  EXPECT_EQ(s.meta.appName, "Old App");
  EXPECT_EQ(s.meta.appURL, "https://old.example.com");
  EXPECT_EQ(s.meta.senderName, "Olga");
  EXPECT_EQ(s.logs.maxDays, 9);
  EXPECT_FALSE(s.logs.logIP);
  EXPECT_EQ(s.smtp.host, "mail.example.com");
  EXPECT_EQ(s.smtp.port, 2525);

  // The auth collection: new fields first, options from the old ones.
  auto users = *app->FindCollectionByNameOrId("users");
  // The collection keeps its old id, which the posts relations still point to.
  EXPECT_EQ(users->id, "oldusers0000001");
  // The auth system fields come first, username follows them, then the old custom field, with
  // created and updated last.
  EXPECT_EQ(users->fields.FieldNames(), (Strings{"id", "password", "tokenKey", "email", "emailVisibility", "verified",
                                                 "username", "name", "created", "updated"}));
  EXPECT_EQ(users->fields.GetByName("name")->GetId(), "usrname1");
  EXPECT_EQ(dynamic_cast<PasswordField*>(users->fields.GetByName("password").get())->min, 8);
  // The old `@request.data` becomes `@request.body`, and the doubled quote in the SQL literal
  // reads back as a single one.
  EXPECT_EQ(users->updateRule, Rule("@request.body.name != 'x'"));
  // An empty-string rule and a missing (NULL) rule stay distinct: Rule("") for the old '' and
  // Rule() for the old NULL.
  EXPECT_EQ(users->createRule, Rule(""));
  EXPECT_EQ(users->deleteRule, Rule());
  EXPECT_EQ(users->auth.authRule, Rule("verified=true"));
  EXPECT_EQ(users->auth.passwordAuth.identityFields, (Strings{"email", "username"}));
  EXPECT_TRUE(users->auth.oauth2.enabled);
  // Only the enabled provider is carried over; the disabled one is dropped.
  ASSERT_EQ(users->auth.oauth2.providers.size(), 1u);
  EXPECT_EQ(users->auth.oauth2.providers[0].name, "google");
  EXPECT_EQ(users->auth.oauth2.providers[0].clientId, "gid");
  EXPECT_EQ(users->auth.authToken.secret, "record-secret-record-secret-record-secret-12");
  EXPECT_EQ(users->auth.verificationTemplate.subject, "Verify old");
  EXPECT_EQ(users->auth.verificationTemplate.body, "<a href=\"{APP_URL}/v/{TOKEN}\">go</a>");
  // The hash column is renamed to `password` and the two sent-at columns are dropped. The loop
  // below checks that none of the old names is left.
  auto columns = app->TableColumns("users");
  ASSERT_TRUE(columns);
  EXPECT_TRUE(std::find(columns->begin(), columns->end(), "password") != columns->end());
  for (const char* gone : {"passwordHash", "lastResetSentAt", "lastVerificationSentAt"}) {
    EXPECT_TRUE(std::find(columns->begin(), columns->end(), gone) == columns->end()) << gone;
  }
  auto alice = app->FindAuthRecordByEmail("users", "alice@example.com");
  ASSERT_TRUE(alice) << alice.error().message();
  // The stored hash survived the column rename and still validates the old cleartext.
  EXPECT_TRUE((*alice)->ValidatePassword("alice-password"));
  EXPECT_EQ((*alice)->GetString("username"), "alice");

  // The base collection: options moved to the fields' top level.
  auto posts = *app->FindCollectionByNameOrId("posts");
  EXPECT_EQ(posts->fields.FieldNames(), (Strings{"id", "title", "views", "author", "tags", "created", "updated"}));
  EXPECT_TRUE(dynamic_cast<NumberField*>(posts->fields.GetByName("views").get())->onlyInt);
  auto* author = dynamic_cast<RelationField*>(posts->fields.GetByName("author").get());
  auto* tags = dynamic_cast<RelationField*>(posts->fields.GetByName("tags").get());
  ASSERT_TRUE(author && tags);
  EXPECT_EQ(author->collectionId, "oldusers0000001");
  // maxSelect 1 gave a single relation, while the null maxSelect of `tags` gave a multiple one.
  EXPECT_FALSE(author->IsMultiple());
  EXPECT_TRUE(tags->IsMultiple());
  EXPECT_EQ(posts->createRule, Rule("@request.body.title != ''"));
  // The old index list is kept verbatim.
  EXPECT_EQ(posts->indexes, Strings{"CREATE INDEX `idx_title` ON `posts` (`title`)"});
  auto post = app->FindRecordById("posts", "post00000000001");
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ((*post)->GetString("title"), "Hello");

  // External auths keep their rows under the new column names.
  EXPECT_EQ(QueryFile(db, "SELECT collectionRef || '/' || recordRef || '/' || provider FROM _externalAuths"),
            Strings{"oldusers0000001/user00000000001/google"});
}

TEST(OldLayout, UnreadableOldSettingsFailTheUpgradeAndLeaveTheFolderAsItWas) {
  SystemApp app([&](const std::filesystem::path& data) {
    // The appended UPDATE runs after the layout, so the settings value is no longer JSON and the
    // settings step of the migration must fail.
    ExecFile(data / "data.db", OldLayout("x", "y") + "UPDATE _params SET value = 'sealed-looking text';");
  });
  ASSERT_FALSE(app.bootstrap);
  // The message is compared verbatim: the failing migration's file name, then the inner error
  // chain.
  EXPECT_EQ(app.bootstrap.error().message(),
            "failed to apply migration 1717233556_v0.23_migrate: failed to fetch old settings: invalid settings db "
            "data or missing encryption key \"\"");
  const auto db = app.data / "data.db";
  // Only the original history row remains, so neither the failed migration nor anything after it
  // is recorded.
  EXPECT_EQ(QueryFile(db, "SELECT file FROM _migrations"), Strings{"1640988000_init"});
  // The admin row is still there and no `_superusers` table was created, so the old tables are
  // left as they were.
  EXPECT_EQ(QueryFile(db, "SELECT count(*) FROM _admins"), Strings{"1"});
  EXPECT_EQ(QueryFile(db, "SELECT count(*) FROM sqlite_master WHERE name = '_superusers'"), Strings{"0"});
  // QueryFile returns nothing when the file can't be opened, so this passes whether auxiliary.db
  // is missing or simply has no `_logs` table.
  EXPECT_TRUE(QueryFile(app.data / "auxiliary.db", "SELECT name FROM sqlite_master WHERE name = '_logs'").empty());
}
