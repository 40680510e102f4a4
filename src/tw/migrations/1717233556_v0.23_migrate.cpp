// Upgrades a data database of the older storage layout: collections with a
// `schema` column and per-type options, admins in `_admins`, settings in a
// `_params` row keyed by `key`, external auths with `collectionId` and
// `recordId`. A database that already has `_mfas` and `_authOrigins` (every
// one the init migration made) is left alone.
#include <cctype>
#include <climits>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/settings.h"
#include "tw/migrations/migrations_internal.h"
#include "tw/tools/json/json.h"
#include "tw/tools/security/crc32.h"
#include "tw/tools/security/encrypt.h"
#include "tw/tools/types/quote.h"

namespace tw::migrations {

using namespace tw::core;
namespace bj = boost::json;

namespace {

// ---------------------------------------------------------------- JSON access

const bj::object& EmptyObject() {
  // A shared static empty object lets Obj return a reference even when nothing is found.
  static const bj::object o;
  return o;
}

// Missing keys and non-object values both give the empty object, so chained lookups such as
// Obj(Obj(s, "backups"), "s3") never fail.
const bj::object& Obj(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_object() ? v->get_object() : EmptyObject();
}

// Non-string values read as empty text, not as their JSON text.
std::string Str(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only a real JSON true counts; a string "true" or the number 1 reads as false.
bool Bool(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Doubles are truncated toward zero, e.g. 3.9 gives 3; strings, bools, null and missing keys all
// give 0.
int64_t Int(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

// An explicit null counts as absent, so the settings code below overwrites a default only with a
// real value.
bool Has(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && !v->is_null();
}

// Copies `key` of `from` to `to` (under `as` when given), when present.
void Move(const bj::object& from, bj::object& to, std::string_view key, std::string_view as = {}) {
  // Null values are skipped as well as missing ones, so defaults already in `to` stay; an empty
  // `as` keeps the original key name.
  if (auto* v = from.if_contains(key); v && !v->is_null()) to[as.empty() ? key : as] = *v;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again; each "@request.data" becomes "@request.body" exactly once.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// The id is the type followed by the decimal CRC-32 of the name, so the same type and name always
// give the same id, in every collection and every database.
std::string FieldId(std::string_view type, std::string_view name) {
  return std::string(type) + std::to_string(security::Crc32(name));
}

// Any failure is passed up; whatever the statement returns is discarded.
Result<> Exec(App& app, const std::string& sql, const db::Params& params = {}) {
  auto r = app.DB().NewQuery(sql).Bind(params).Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// ---------------------------------------------------------------- old settings

Result<bj::object> LoadOldSettings(App& app) {
  // Reads the single old settings row; a NULL value becomes empty text, which fails to parse and
  // so goes down the decryption path.
  auto row = app.DB().NewQuery("SELECT [[value]] FROM {{_params}} WHERE [[key]] = 'settings' LIMIT 1").Scalar();
  if (!row) return Fail(row.error());
  std::string raw = row->IsNull() ? std::string() : row->AsText();

  auto parsed = json::Parse(raw);
  // Text that is not a JSON object is treated as encrypted with the key held in the environment
  // variable whose name the app provides.
  if (!parsed || !parsed->is_object()) {
    const std::string& envName = app.EncryptionEnv();
    const char* key = envName.empty() ? nullptr : std::getenv(envName.c_str());
    // If the variable name or its value is missing, the migration fails rather than going on with
    // empty settings.
    if (!key || !*key) {
      return Fail(fmt::format("invalid settings db data or missing encryption key {}", types::Quote(envName)));
    }
    auto plain = security::Decrypt(raw, key);
    if (!plain) return Fail(plain.error());
    // The decrypted text must itself parse as a JSON object.
    parsed = json::Parse(*plain);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object()) return Fail("the old settings are not a JSON object");
  }
  return parsed->get_object();
}

// ---------------------------------------------------------------- collections

bj::object ConvertField(const bj::object& old) {
  // Turns one old schema field into the new flat layout: the common flags at the top level, and
  // the per-type options copied out of "options", some of them under new names. Types that are
  // neither listed nor bool are returned unchanged.
  std::string type = Str(old, "type");
  const bj::object& opts = Obj(old, "options");
  bj::object f;
  Move(old, f, "id");
  f["name"] = Str(old, "name");
  f["type"] = type;
  f["system"] = Bool(old, "system");
  f["required"] = Bool(old, "required");
  f["presentable"] = Bool(old, "presentable");
  // Defaults to false; only text fields take the old value.
  f["hidden"] = false;

  // Each pair is (old option, new key); an empty new key makes Move keep the old name.
  auto keys = [&](std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
    for (auto [from, to] : list) Move(opts, f, from, to);
  };
  if (type == "text") {
    f["hidden"] = Bool(old, "hidden");
    f["primaryKey"] = Bool(old, "primaryKey");
    keys({{"min", ""}, {"max", ""}, {"pattern", ""}, {"autogeneratePattern", ""}});
  } else if (type == "number") {
    // E.g. an old number option noDecimal:true becomes onlyInt:true.
    keys({{"noDecimal", "onlyInt"}, {"min", ""}, {"max", ""}});
  } else if (type == "email" || type == "url") {
    keys({{"exceptDomains", ""}, {"onlyDomains", ""}});
  } else if (type == "editor") {
    keys({{"convertUrls", "convertURLs"}});
  } else if (type == "date") {
    keys({{"min", ""}, {"max", ""}});
  } else if (type == "json") {
    keys({{"maxSize", ""}});
  } else if (type == "select") {
    keys({{"values", ""}, {"maxSelect", ""}});
  } else if (type == "relation") {
    keys({{"collectionId", ""}, {"cascadeDelete", ""}, {"minSelect", ""}});
    int64_t maxSelect = Int(opts, "maxSelect");
    // A missing or non-positive old maxSelect becomes INT64_MAX; e.g. 0 gives INT64_MAX and 3
    // stays 3.
    f["maxSelect"] = maxSelect <= 0 ? INT64_MAX : maxSelect;
  } else if (type == "file") {
    keys({{"maxSelect", ""}, {"maxSize", ""}, {"thumbs", ""}, {"mimeTypes", ""}, {"protected", ""}});
  } else if (type != "bool") {
    return old;  // other types are kept as they are
  }
  return f;
}

// Every migrated collection starts with this id field; its id comes from FieldId and so is the
// same in each collection.
bj::object IdField() {
  return {{"id", FieldId("text", "id")},
          {"name", "id"},
          {"type", "text"},
          {"system", true},
          {"hidden", false},
          {"presentable", false},
          {"primaryKey", true},
          {"required", true},
          {"min", 15},
          {"max", 15},
          {"pattern", "^[a-z0-9]+$"},
          {"autogeneratePattern", "[a-z0-9]{15}"}};
}

// onCreate is always true; onUpdate decides whether the value is also refreshed on every update
// ("updated" passes true).
bj::object AutodateField(const char* name, bool onUpdate) {
  return {{"id", FieldId("autodate", name)}, {"name", name},        {"type", "autodate"}, {"system", false},
          {"hidden", false},                 {"presentable", false}, {"onCreate", true},   {"onUpdate", onUpdate}};
}

// The system fields of an auth collection, in order: password, tokenKey, email, emailVisibility,
// verified and username. The password minimum, the email requirement and the email domain lists
// come from the old options.
bj::array AuthFields(const bj::object& opts) {
  bj::array out;
  out.push_back(bj::object{{"id", FieldId("password", "password")},
                           {"name", "password"},
                           {"type", "password"},
                           {"system", true},
                           {"hidden", true},
                           {"presentable", false},
                           {"required", true},
                           {"min", Int(opts, "minPasswordLength")},
                           {"cost", 10}});
  out.push_back(bj::object{{"id", FieldId("text", "tokenKey")},
                           {"name", "tokenKey"},
                           {"type", "text"},
                           {"system", true},
                           {"hidden", true},
                           {"presentable", false},
                           {"required", true},
                           {"min", 30},
                           {"max", 60},
                           {"autogeneratePattern", "[a-zA-Z0-9_]{50}"}});
  bj::object email{{"id", FieldId("email", "email")},
                   {"name", "email"},
                   {"type", "email"},
                   {"system", true},
                   {"hidden", false},
                   {"presentable", false},
                   {"required", Bool(opts, "requireEmail")}};
  // The old domain lists are copied under the key names of the new email field.
  Move(opts, email, "exceptEmailDomains", "exceptDomains");
  Move(opts, email, "onlyEmailDomains", "onlyDomains");
  out.push_back(std::move(email));
  for (const char* name : {"emailVisibility", "verified"}) {
    out.push_back(bj::object{{"id", FieldId("bool", name)},
                             {"name", name},
                             {"type", "bool"},
                             {"system", true},
                             {"hidden", false},
                             {"presentable", false},
                             {"required", false}});
  }
  // Unlike the fields above, username is not marked as system.
  out.push_back(bj::object{{"id", FieldId("text", "username")},
                           {"name", "username"},
                           {"type", "text"},
                           {"system", false},
                           {"hidden", false},
                           {"presentable", false},
                           {"required", true},
                           {"min", 3},
                           {"max", 150},
                           {"pattern", R"(^[\w][\w\.\-]*$)"},
                           {"autogeneratePattern", "users[0-9]{6}"}});
  return out;
}

// The provider keys of the old settings; each name without its trailing "Auth" becomes the
// provider name.
constexpr const char* kOldProviders[] = {
    "googleAuth",   "facebookAuth", "githubAuth",    "gitlabAuth", "discordAuth",  "twitterAuth",  "microsoftAuth",
    "spotifyAuth",  "kakaoAuth",    "twitchAuth",    "stravaAuth", "giteeAuth",    "livechatAuth", "giteaAuth",
    "oidcAuth",     "oidc2Auth",    "oidc3Auth",     "appleAuth",  "instagramAuth", "vkAuth",      "yandexAuth",
    "patreonAuth",  "mailcowAuth",  "bitbucketAuth", "planningcenterAuth",
};

// Only a non-empty secret or a positive duration overrides the default already held in `t`.
void TokenFrom(const bj::object& settings, const char* key, TokenConfig& t) {
  const bj::object& old = Obj(settings, key);
  if (auto s = Str(old, "secret"); !s.empty()) t.secret = s;
  if (auto d = Int(old, "duration"); d > 0) t.duration = d;
}

void TemplateFrom(const bj::object& meta, const char* key, EmailTemplate& t) {
  const bj::object& old = Obj(meta, key);
  if (auto s = Str(old, "subject"); !s.empty()) t.subject = s;
  // The old {ACTION_URL} placeholder is replaced by the old template's actionUrl text, so the new
  // body no longer uses that placeholder.
  if (auto b = Str(old, "body"); !b.empty()) t.body = Replace(b, "{ACTION_URL}", Str(old, "actionUrl"));
}

// A missing or NULL rule stays NULL; any other rule gets the renamed request namespace.
std::optional<std::string> MigrateRule(const db::Value* v) {
  if (!v || v->IsNull()) return std::nullopt;
  return Replace(v->AsText(), "@request.data", "@request.body");
}

AuthOptions NewAuthOptions(const bj::object& opts, const bj::object& settings) {
  // Starts from a fresh auth collection's defaults, so every option the old data lacks keeps its
  // default; only the auth options of that collection are used.
  AuthOptions a = NewAuthCollection("x")->auth;
  TokenFrom(settings, "recordAuthToken", a.authToken);
  TokenFrom(settings, "recordPasswordResetToken", a.passwordResetToken);
  TokenFrom(settings, "recordEmailChangeToken", a.emailChangeToken);
  TokenFrom(settings, "recordVerificationToken", a.verificationToken);
  TokenFrom(settings, "recordFileToken", a.fileToken);

  // onlyVerified becomes a rule that requires verified=true; otherwise the rule is empty text.
  a.authRule = Bool(opts, "onlyVerified") ? Rule("verified=true") : Rule("");
  // Only a non-empty old manageRule sets one; otherwise it stays unset.
  a.manageRule = std::nullopt;
  if (auto manage = Str(opts, "manageRule"); !manage.empty()) {
    a.manageRule = Replace(manage, "@request.data", "@request.body");
  }

  a.passwordAuth.identityFields.clear();
  if (Bool(opts, "allowEmailAuth")) a.passwordAuth.identityFields.push_back("email");
  if (Bool(opts, "allowUsernameAuth")) a.passwordAuth.identityFields.push_back("username");
  // Password auth is enabled only when at least one identity field was allowed.
  a.passwordAuth.enabled = !a.passwordAuth.identityFields.empty();

  a.oauth2.providers.clear();
  for (const char* key : kOldProviders) {
    const bj::object& p = Obj(settings, key);
    if (!Bool(p, "enabled")) continue;
    OAuth2ProviderConfig cfg;
    std::string_view name(key);
    // Drops the four-character "Auth" suffix, e.g. "googleAuth" gives "google".
    cfg.name = std::string(name.substr(0, name.size() - 4));
    cfg.clientId = Str(p, "clientId");
    cfg.clientSecret = Str(p, "clientSecret");
    cfg.authURL = Str(p, "authUrl");
    cfg.tokenURL = Str(p, "tokenUrl");
    cfg.userInfoURL = Str(p, "userApiUrl");
    cfg.displayName = Str(p, "displayName");
    // pkce is set only when the old config has a non-null value; otherwise the default stays.
    if (Has(p, "pkce")) cfg.pkce = Bool(p, "pkce");
    a.oauth2.providers.push_back(std::move(cfg));
  }
  // OAuth2 stays off unless the old option allowed it and at least one provider was enabled.
  a.oauth2.enabled = Bool(opts, "allowOAuth2Auth") && !a.oauth2.providers.empty();
  a.oauth2.mappedFields.username = "username";

  const bj::object& meta = Obj(settings, "meta");
  TemplateFrom(meta, "verificationTemplate", a.verificationTemplate);
  TemplateFrom(meta, "resetPasswordTemplate", a.resetPasswordTemplate);
  TemplateFrom(meta, "confirmEmailChangeTemplate", a.confirmEmailChangeTemplate);
  return a;
}

// Rewrites one _collections row in place (fields, indexes, options and rules) and, for auth
// collections, also alters the collection's table. All the old columns are read before anything is
// written.
Result<> ConvertCollectionRow(App& app, const db::Row& row, const bj::object& settings) {
  const std::string id = row.Text("id");
  const std::string name = row.Text("name");
  const std::string type = row.Text("type");

  // Empty columns are read as empty JSON. Only a broken schema fails; unreadable options or
  // indexes fall back to empty.
  auto schema = json::Parse(row.Text("schema").empty() ? "[]" : row.Text("schema"));
  if (!schema || !schema->is_array()) return Fail(fmt::format("invalid schema of the old collection {}", name));
  auto oldOptions = json::Parse(row.Text("options").empty() ? "{}" : row.Text("options"));
  const bj::object& opts = oldOptions && oldOptions->is_object() ? oldOptions->get_object() : EmptyObject();
  auto oldIndexes = json::Parse(row.Text("indexes").empty() ? "[]" : row.Text("indexes"));
  bj::array indexes = oldIndexes && oldIndexes->is_array() ? oldIndexes->get_array() : bj::array();

  // The five rules are read before the update; MigrateRule keeps NULL rules as NULL.
  Rule rules[5];
  const char* ruleColumns[] = {"listRule", "viewRule", "createRule", "updateRule", "deleteRule"};
  for (int i = 0; i < 5; ++i) rules[i] = MigrateRule(row.Get(ruleColumns[i]));

  bj::array fields;
  fields.push_back(IdField());
  std::string options = "{}";
  if (type == kCollectionTypeAuth) {
    // The auth system fields come right after the id field and before the converted schema fields.
    for (auto& f : AuthFields(opts)) fields.push_back(f);
    // Unique indexes on username (case-insensitive), non-empty email and tokenKey are placed ahead
    // of the old indexes; index names use the collection id, table names use the collection name.
    bj::array prefixed{
        bj::value(fmt::format("CREATE UNIQUE INDEX `_{}_username_idx` ON `{}` (username COLLATE NOCASE)", id, name)),
        bj::value(fmt::format("CREATE UNIQUE INDEX `_{}_email_idx` ON `{}` (`email`) WHERE `email` != ''", id, name)),
        bj::value(fmt::format("CREATE UNIQUE INDEX `_{}_tokenKey_idx` ON `{}` (`tokenKey`)", id, name))};
    for (auto& i : indexes) prefixed.push_back(i);
    indexes = std::move(prefixed);

    auto holder = NewAuthCollection(name, id);
    holder->auth = NewAuthOptions(opts, settings);
    // The options JSON comes from a real auth collection, so its format matches the new layout.
    options = holder->OptionsJSON();

    // The hash column is renamed to match the new password field; a failure here fails the row.
    auto rename = app.DB().RenameColumn(name, "passwordHash", "password").Execute();
    if (!rename) return Fail(rename.error());
    // The results are ignored, so a table without these columns does not stop the migration.
    for (const char* col : {"lastResetSentAt", "lastVerificationSentAt", "lastLoginAlertSentAt"}) {
      (void)app.DB().DropColumn(name, col).Execute();
    }
  } else if (type == kCollectionTypeView) {
    // Views keep only their query, stored under the new key.
    options = json::Serialize(bj::object{{"viewQuery", Str(opts, "query")}});
  }

  for (const auto& f : schema->get_array()) {
    if (f.is_object()) fields.push_back(ConvertField(f.get_object()));
  }

  // Base and auth collections always get created and updated; views get each one only when their
  // table has a column of that name.
  bool withCreated = true, withUpdated = true;
  if (type == kCollectionTypeView) {
    withCreated = withUpdated = false;
    auto cols = app.TableColumns(name);
    if (cols) {
      for (auto c : *cols) {
        // Names are lower-cased, so a column called "Created" also matches.
        for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (c == "created") withCreated = true;
        if (c == "updated") withUpdated = true;
      }
    }
  }
  if (withCreated) fields.push_back(AutodateField("created", false));
  if (withUpdated) fields.push_back(AutodateField("updated", true));

  db::ColumnMap cols;
  // The fields go into the old "schema" column, which ConvertCollections renames to "fields" once
  // every row is done.
  cols.Set("schema", json::Serialize(fields));
  cols.Set("indexes", json::Serialize(indexes));
  cols.Set("options", options);
  // A rule without a value is written as SQL NULL.
  for (int i = 0; i < 5; ++i) cols.Set(ruleColumns[i], rules[i] ? db::Value(*rules[i]) : db::Value());
  auto r = app.DB().Update(kCollectionsTable, cols, db::HashExp({{"id", id}})).Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// Converts every row, renames the column, reloads the cached collections so they are read in the
// new layout, and then validates each one.
Result<> ConvertCollections(App& app, const bj::object& settings) {
  auto rows = app.DB().NewQuery("SELECT * FROM {{_collections}}").All();
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    if (auto r = ConvertCollectionRow(app, row, settings); !r) return r;
  }
  // This has to come after all the rows, because ConvertCollectionRow writes to "schema".
  if (auto r = app.DB().RenameColumn(kCollectionsTable, "schema", "fields").Execute(); !r) return Fail(r.error());

  // The rows were changed through raw SQL, so the cache is reloaded before the collections are
  // read back.
  if (auto r = app.ReloadCachedCollections(); !r) return Fail(Errorf("failed to retrieve all collections: {}", r.error()));
  auto all = app.FindAllCollections();
  if (!all) return Fail(Errorf("failed to retrieve all collections: {}", all.error()));
  for (auto& c : *all) {
    // The first collection that fails validation fails the whole migration, with its name in the
    // error.
    if (auto r = app.Validate(*c); !r) {
      return Fail(Errorf("migrated collection {} validation failure: {}", types::Quote(c->name), r.error()));
    }
  }
  return Ok();
}

// ---------------------------------------------------------------- superusers

Result<> MigrateSuperusers(App& app, const bj::object& settings) {
  // The superusers collection takes its token settings from the old admin settings; saving it
  // creates its table before the copy below.
  auto c = NewSuperusersCollection();
  TokenFrom(settings, "adminAuthToken", c->auth.authToken);
  TokenFrom(settings, "adminPasswordResetToken", c->auth.passwordResetToken);
  TokenFrom(settings, "adminFileToken", c->auth.fileToken);
  if (auto r = app.Save(*c); !r) return Fail(Errorf("failed to migrate token configs: {}", r.error()));

  // Admins become verified superusers and keep their id, email, password hash, token key and
  // timestamps.
  auto r = Exec(app,
                "INSERT INTO {{_superusers}} ([[id]], [[verified]], [[email]], [[password]], [[tokenKey]],  "
                "[[created]], [[updated]])\n"
                "SELECT [[id]], true, [[email]], [[passwordHash]], [[tokenKey]], [[created]], [[updated]] FROM "
                "{{_admins}};");
  // _admins is dropped only if the copy succeeded; either failure gives the same error.
  if (r) r = app.DeleteTable("_admins");
  if (!r) return Fail(Errorf("failed to migrate admins->superusers: {}", r.error()));
  return Ok();
}

// ---------------------------------------------------------------- settings

Result<> MigrateSettingsRow(App& app, const bj::object& old) {
  // The old table is moved aside so that a fresh _params table can be created; it is dropped only
  // after the new settings are saved.
  if (auto r = Exec(app, "ALTER TABLE {{_params}} RENAME TO {{_params_old}}"); !r) return r;
  if (auto r = CreateParamsTable(app); !r) return r;

  SettingsData d;
  const bj::object& meta = Obj(old, "meta");
  // Each setting overrides the default only when the old data has a non-null value for it.
  if (Has(meta, "appName")) d.meta.appName = Str(meta, "appName");
  if (Has(meta, "appUrl")) {
    d.meta.appURL = Str(meta, "appUrl");
    // A single trailing slash is dropped from the app URL.
    if (d.meta.appURL.ends_with('/')) d.meta.appURL.pop_back();
  }
  if (Has(meta, "hideControls")) d.meta.hideControls = Bool(meta, "hideControls");
  if (Has(meta, "senderName")) d.meta.senderName = Str(meta, "senderName");
  if (Has(meta, "senderAddress")) d.meta.senderAddress = Str(meta, "senderAddress");

  const bj::object& logs = Obj(old, "logs");
  if (Has(logs, "maxDays")) d.logs.maxDays = Int(logs, "maxDays");
  if (Has(logs, "minLevel")) d.logs.minLevel = Int(logs, "minLevel");
  if (Has(logs, "logIp")) d.logs.logIP = Bool(logs, "logIp");

  const bj::object& smtp = Obj(old, "smtp");
  if (Has(smtp, "enabled")) d.smtp.enabled = Bool(smtp, "enabled");
  if (Has(smtp, "port")) d.smtp.port = Int(smtp, "port");
  if (Has(smtp, "host")) d.smtp.host = Str(smtp, "host");
  if (Has(smtp, "username")) d.smtp.username = Str(smtp, "username");
  if (Has(smtp, "password")) d.smtp.password = Str(smtp, "password");
  if (Has(smtp, "authMethod")) d.smtp.authMethod = Str(smtp, "authMethod");
  if (Has(smtp, "tls")) d.smtp.tls = Bool(smtp, "tls");
  if (Has(smtp, "localName")) d.smtp.localName = Str(smtp, "localName");

  // Used for both the backups' S3 config and the files' S3 config, with the same present-keys-only
  // rule.
  auto s3 = [](const bj::object& o, S3Config& c) {
    if (Has(o, "enabled")) c.enabled = Bool(o, "enabled");
    if (Has(o, "bucket")) c.bucket = Str(o, "bucket");
    if (Has(o, "region")) c.region = Str(o, "region");
    if (Has(o, "endpoint")) c.endpoint = Str(o, "endpoint");
    if (Has(o, "accessKey")) c.accessKey = Str(o, "accessKey");
    if (Has(o, "secret")) c.secret = Str(o, "secret");
    if (Has(o, "forcePathStyle")) c.forcePathStyle = Bool(o, "forcePathStyle");
  };
  const bj::object& backups = Obj(old, "backups");
  if (Has(backups, "cron")) d.backups.cron = Str(backups, "cron");
  if (Has(backups, "cronMaxKeep")) d.backups.cronMaxKeep = Int(backups, "cronMaxKeep");
  s3(Obj(backups, "s3"), d.backups.s3);
  s3(Obj(old, "s3"), d.s3);

  auto settings = std::make_shared<Settings>();
  settings->Assign(d);
  // Marked as new, so Save inserts a row into the fresh _params table.
  settings->MarkAsNew();
  if (auto r = app.Save(*settings); !r) return r;
  return app.DeleteTable("_params_old");
}

// ---------------------------------------------------------------- external auths

Result<> DropIndexesOf(App& app, const std::string& table) {
  // Lists the indexes on `table` from sqlite_master; indexes with NULL sql are made by SQLite
  // itself, cannot be dropped by name and are skipped.
  auto names = app.DB()
                   .Select({"name"})
                   .From("sqlite_master")
                   .AndWhere(db::HashExp({{"type", "index"}, {"tbl_name", table}}))
                   .AndWhere(db::NewExp("sql IS NOT NULL"))
                   .Column();
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    // Each index name is quoted before it is placed in the SQL.
    if (auto r = Exec(app, "DROP INDEX IF EXISTS " + db::QuoteSimpleName(n.AsText())); !r) return r;
  }
  return Ok();
}

Result<> MigrateExternalAuths(App& app) {
  // The old table is renamed and its indexes dropped first; SQLite index names are global, so the
  // new collection can then create indexes with the same names.
  if (auto r = Exec(app, "ALTER TABLE {{_externalAuths}} RENAME TO {{_externalAuths_old}}"); !r) return r;
  if (auto r = DropIndexesOf(app, "_externalAuths_old"); !r) return r;
  auto c = NewExternalAuthsCollection();
  if (auto r = app.Save(*c); !r) return r;
  // The old collectionId and recordId columns are copied into collectionRef and recordRef.
  if (auto r = Exec(app,
                    "INSERT INTO {{_externalAuths}} ([[id]], [[collectionRef]], [[recordRef]], [[provider]], "
                    "[[providerId]], [[created]], [[updated]]) "
                    "SELECT [[id]], [[collectionId]], [[recordId]], [[provider]], [[providerId]], [[created]], "
                    "[[updated]] FROM {{_externalAuths_old}};");
      !r) {
    return r;
  }
  // The old table is dropped only after every row has been copied.
  return app.DeleteTable("_externalAuths_old");
}

// ---------------------------------------------------------------- the migration

Result<> Up(App& app) {
  // When both tables exist the database already has the new layout, and nothing is changed.
  if (app.HasTable(kMFAsCollection) && app.HasTable(kAuthOriginsCollection)) return Ok();

  // The old settings are read once, up front, because MigrateSettingsRow later moves the old
  // _params table away.
  auto settings = LoadOldSettings(app);
  if (!settings) return Fail(Errorf("failed to fetch old settings: {}", settings.error()));

  if (auto r = ConvertCollections(app, *settings); !r) return r;
  if (auto r = MigrateSuperusers(app, *settings); !r) return r;
  if (auto r = MigrateSettingsRow(app, *settings); !r) return Fail(Errorf("failed to migrate settings: {}", r.error()));
  if (auto r = MigrateExternalAuths(app); !r) return Fail(Errorf("failed to migrate externalAuths: {}", r.error()));

  // The three collections that are new in this layout are created last.
  if (auto r = app.Save(*NewMFAsCollection()); !r) return Fail(Errorf("failed to create mfas collection: {}", r.error()));
  if (auto r = app.Save(*NewOTPsCollection()); !r) return Fail(Errorf("failed to create otps collection: {}", r.error()));
  if (auto r = app.Save(*NewAuthOriginsCollection()); !r) {
    return Fail(Errorf("failed to create authOrigins collection: {}", r.error()));
  }

  std::error_code ec;
  // The old logs.db in the data directory is removed; a missing file is not an error, and any
  // other failure only logs a warning.
  std::filesystem::remove(std::filesystem::path(app.DataDir()) / "logs.db", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    app.Logger().Warn("Failed to delete old logs.db file", {{"error", ec.message()}});
  }
  return Ok();
}

}  // namespace

// Registered without a down step.
void AddV023Migrate(MigrationsList& list) { list.Register(Up, {}); }

}  // namespace tw::migrations
