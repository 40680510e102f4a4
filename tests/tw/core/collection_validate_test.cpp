// The collection validation: one broken collection per row, the key where
// the failure must show and its code; then the rules that need a stored
// collection to compare with.
#include <gtest/gtest.h>

#include <functional>

#include "test_app.h"
#include "tw/core/field_number.h"
#include "tw/core/field_text.h"
#include "tw/tools/dbutils/index.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

// The code of the error at a dotted path ("fields.1.name") of a validation
// failure, or a description of what is there instead.
std::string CodeAt(const Error& err, std::string_view path) {
  // Errors without a validation::Errors payload are reported as such instead of being searched.
  const auto* errs = err.payload<validation::Errors>();
  if (!errs) return "<not a validation error: " + err.message() + ">";
  // Consumes one dotted segment per iteration: "fields.2.name" looks up "fields", descends into
  // its nested errors, then "2", then "name", whose field-error code is returned.
  while (true) {
    auto dot = path.find('.');
    auto* entry = errs->Get(path.substr(0, dot));
    if (!entry) return "<nothing at " + std::string(path) + ">";
    // The last segment must hold a field error. Every other outcome returns a bracketed marker, so
    // the comparison fails with a readable reason.
    if (dot == std::string_view::npos) return entry->field() ? entry->field()->code : "<not a field error>";
    if (!entry->nested()) return "<no nested errors at " + std::string(path) + ">";
    errs = entry->nested();
    path.remove_prefix(dot + 1);
  }
}

// Only the name is set; every other option keeps the field type's default.
FieldPtr Text(std::string name) {
  auto f = std::make_shared<TextField>();
  f->SetName(std::move(name));
  return f;
}

// Same as Text, but builds a number field; a field's type is what the type-change case compares.
FieldPtr Number(std::string name) {
  auto f = std::make_shared<NumberField>();
  f->SetName(std::move(name));
  return f;
}

struct ValidationApp : TestApp {
  CollectionPtr posts;  // stored base collection

  // Saving through the hooks and then reloading the cache makes the name "posts" and the id
  // "posts_coll_id1" visible to validation. The id and name clash cases depend on this.
  ValidationApp() {
    posts = NewBaseCollection("posts", "posts_coll_id1");
    posts->fields.Add(Text("title"));
    auto r = app->Save(*posts);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(app->ReloadCachedCollections());
  }
};

// One row per broken collection: its type, the change applied to a fresh default collection, the
// dotted error path and the expected code.
struct Case {
  const char* name;
  const char* type;
  std::function<void(Collection&)> mutate;
  const char* path;
  const char* code;
};

}  // namespace

TEST(CollectionValidate, BrokenNewCollections) {
  ValidationApp app;
  // A raw table and index that belong to no collection. The cases expect "Plain" to clash with the
  // table name regardless of case, and "IDX_plain_title" to clash with the index name.
  ASSERT_TRUE(app->NonconcurrentDB()
                  .NewQuery("CREATE TABLE plain (id TEXT, title TEXT); CREATE INDEX idx_plain_title ON plain (title)")
                  .Execute());

  // Unchanged defaults pass.
  for (const char* type : {"base", "auth"}) {
    // Untouched defaults must pass, otherwise every case below could fail for an unrelated reason.
    auto c = NewCollection(type, "fresh");
    auto r = app->Validate(*c);
    EXPECT_TRUE(r) << type << ": " << r.error().message();
  }

  // Returns a mutator that appends one index statement to the collection.
  auto index = [](std::string statement) { return [statement](Collection& c) { c.indexes.push_back(statement); }; };
  // The secret is always filled, so only the name and the client id vary between cases.
  auto provider = [](std::string name, std::string clientId) {
    OAuth2ProviderConfig p;
    p.name = std::move(name);
    p.clientId = std::move(clientId);
    p.clientSecret = "s";
    return p;
  };

  // The expected paths place a field added to a fresh base collection at index 1, and one added to
  // an auth collection at index 6, right after the defaults. "no fields" and "no primary key" are
  // separate cases: the second keeps the list non-empty by adding title.
  const std::vector<Case> cases = {
      {"id too long", "base", [](Collection& c) { c.id = std::string(101, 'a'); }, "id",
       "validation_length_out_of_range"},
      {"id with a space", "base", [](Collection& c) { c.id = "bad id"; }, "id", "validation_match_invalid"},
      {"id taken", "base", [](Collection& c) { c.id = "posts_coll_id1"; }, "id", "validation_invalid_or_existing_id"},
      {"no type", "base", [](Collection& c) { c.type = ""; }, "type", "validation_required"},
      {"unknown type", "base", [](Collection& c) { c.type = "table"; }, "type", "validation_in_invalid"},
      {"no name", "base", [](Collection& c) { c.name = ""; }, "name", "validation_required"},
      {"name too long", "base", [](Collection& c) { c.name = std::string(256, 'n'); }, "name",
       "validation_length_out_of_range"},
      {"name with _via_", "base", [](Collection& c) { c.name = "a_VIA_b"; }, "name", "validation_found_via"},
      {"name with a dash", "base", [](Collection& c) { c.name = "my-posts"; }, "name", "validation_match_invalid"},
      {"name taken in another case", "base", [](Collection& c) { c.name = "POSTS"; }, "name",
       "validation_collection_name_exists"},
      {"name is another collection's id", "base", [](Collection& c) { c.name = "posts_coll_id1"; }, "name",
       "validation_collection_name_id_duplicate"},
      {"name of an internal table", "base", [](Collection& c) { c.name = "Plain"; }, "name",
       "validation_collection_name_invalid"},

      {"no fields", "base", [](Collection& c) { c.fields = FieldsList(); }, "fields", "validation_required"},
      {"no primary key", "base", [](Collection& c) { c.fields.RemoveByName("id"); c.fields.Add(Text("title")); },
       "fields", "validation_missing_primary_key"},
      {"duplicated field id", "base",
       [](Collection& c) {
         // "a" lands at index 1 and "b" at index 2.
         c.fields.Add(Text("a"));
         auto b = Text("b");
         c.fields.Add(b);
         // The id is changed after adding, through the shared pointer, so the list holds "b"
         // carrying a's id. The error is reported on the later field, index 2.
         b->SetId(c.fields[1]->GetId());
       },
       "fields.2.id", "validation_duplicated_field_id"},
      {"names differing in case", "base",
       [](Collection& c) {
         // Field names compare case-insensitively, and the second name is the one flagged.
         c.fields.Add(Text("Title"));
         c.fields.Add(Text("title"));
       },
       "fields.2.name", "validation_duplicated_field_name"},
      {"invalid field name", "base", [](Collection& c) { c.fields.Add(Text("bad name")); }, "fields.1.name",
       "validation_match_invalid"},
      {"reserved auth field name", "auth", [](Collection& c) { c.fields.Add(Text("passwordConfirm")); },
       "fields.6.name", "validation_reserved_field_name"},
      {"auth without password", "auth", [](Collection& c) { c.fields.RemoveByName("password"); }, "fields",
       "validation_missing_password_field"},
      {"auth password not hidden", "auth", [](Collection& c) { c.fields.GetByName("password")->SetHidden(false); },
       "fields.password", "validation_must_be_system_and_hidden"},
      {"auth password not system", "auth", [](Collection& c) { c.fields.GetByName("password")->SetSystem(false); },
       "fields.password", "validation_must_be_system_and_hidden"},
      {"auth without tokenKey", "auth", [](Collection& c) { c.fields.RemoveByName("tokenKey"); }, "fields",
       "validation_missing_tokenKey_field"},
      {"auth tokenKey not hidden", "auth", [](Collection& c) { c.fields.GetByName("tokenKey")->SetHidden(false); },
       "fields.tokenKey", "validation_must_be_system_and_hidden"},
      {"auth email of another type", "auth",
       [](Collection& c) {
         // A text field named email does not count: the check wants the email field's own type, so
         // the error is on the list as a whole.
         c.fields.RemoveByName("email");
         c.fields.Add(Text("email"));
       },
       "fields", "validation_missing_email_field"},
      {"auth email not system", "auth", [](Collection& c) { c.fields.GetByName("email")->SetSystem(false); },
       "fields.email", "validation_must_be_system"},
      {"auth without emailVisibility", "auth", [](Collection& c) { c.fields.RemoveByName("emailVisibility"); },
       "fields", "validation_missing_emailVisibility_field"},
      {"auth without verified", "auth", [](Collection& c) { c.fields.RemoveByName("verified"); }, "fields",
       "validation_missing_verified_field"},
      {"auth verified not system", "auth", [](Collection& c) { c.fields.GetByName("verified")->SetSystem(false); },
       "fields.verified", "validation_must_be_system"},

      {"unparsable index", "base", index("CREATE INDEX idx_x"), "indexes.0", "validation_invalid_index_expression"},
      {"repeated index name", "base",
       [](Collection& c) {
         // Index names compare ignoring case, so IDX_A repeats idx_a.
         c.indexes = {"CREATE INDEX idx_a ON x (id)", "CREATE INDEX IDX_A ON x (created)"};
       },
       "indexes.1", "validation_duplicated_index_name"},
      {"repeated index definition", "base",
       [](Collection& c) {
         // The two statements differ only in index name and table; the test expects them to count
         // as the same definition.
         c.indexes = {"CREATE INDEX idx_a ON x (id)", "CREATE INDEX idx_b ON y (id)"};
       },
       "indexes.1", "validation_duplicated_index_definition"},
      {"index name of another table", "base", index("CREATE INDEX IDX_plain_title ON fresh (id)"), "indexes.0",
       "validation_existing_index_name"},
      {"auth without tokenKey index", "auth", [](Collection& c) { c.indexes.erase(c.indexes.begin()); }, "indexes",
       "validation_missing_required_unique_index"},

      {"manage rule empty", "auth", [](Collection& c) { c.auth.manageRule = ""; }, "manageRule",
       "validation_nil_or_not_empty_required"},
      {"alert template without body", "auth", [](Collection& c) { c.auth.authAlert.emailTemplate.body = ""; },
       "authAlert.emailTemplate.body", "validation_required"},
      {"disabled otp template still checked", "auth", [](Collection& c) { c.auth.otp.emailTemplate.subject = ""; },
       "otp.emailTemplate.subject", "validation_required"},
      {"verification template without subject", "auth",
       [](Collection& c) { c.auth.verificationTemplate.subject = ""; }, "verificationTemplate.subject",
       "validation_required"},
      {"short token secret", "auth", [](Collection& c) { c.auth.authToken.secret = "short"; }, "authToken.secret",
       "validation_length_out_of_range"},
      {"no token duration", "auth", [](Collection& c) { c.auth.fileToken.duration = 0; }, "fileToken.duration",
       "validation_required"},
      {"token duration too short", "auth", [](Collection& c) { c.auth.verificationToken.duration = 9; },
       "verificationToken.duration", "validation_min_greater_equal_than_required"},
      {"token duration too long", "auth", [](Collection& c) { c.auth.emailChangeToken.duration = 94670857; },
       "emailChangeToken.duration", "validation_max_less_equal_than_required"},
      {"enabled otp too short", "auth",
       [](Collection& c) {
         // Length is only checked while OTP is enabled, so both lines are needed.
         c.auth.otp.enabled = true;
         c.auth.otp.length = 3;
       },
       "otp.length", "validation_min_greater_equal_than_required"},
      {"enabled mfa too long", "auth",
       [](Collection& c) {
         c.auth.mfa.enabled = true;
         // Enabling OTP gives MFA a second auth method, so the "not enough auths" error does not
         // fire and the duration is the only error left.
         c.auth.otp.enabled = true;
         // This value lies above the accepted maximum.
         c.auth.mfa.duration = 86401;
       },
       "mfa.duration", "validation_max_less_equal_than_required"},
      {"mfa with password only", "auth", [](Collection& c) { c.auth.mfa.enabled = true; }, "mfa.enabled",
       "validation_mfa_not_enough_auths"},
      {"password auth without identity fields", "auth",
       [](Collection& c) { c.auth.passwordAuth.identityFields = {}; }, "passwordAuth.identityFields",
       "validation_required"},
      {"unknown identity field", "auth", [](Collection& c) { c.auth.passwordAuth.identityFields = {"login"}; },
       "passwordAuth.identityFields", "validation_missing_field"},
      {"identity field without unique index", "auth",
       [](Collection& c) {
         c.fields.Add(Text("username"));
         // username has no unique index; the repeated "email" is dropped rather than flagged, as
         // the next test shows.
         c.auth.passwordAuth.identityFields = {"email", "username", "email"};
       },
       "passwordAuth.identityFields", "validation_missing_unique_constraint"},
      {"unknown oauth2 provider", "auth", [&](Collection& c) { c.auth.oauth2.providers = {provider("nope", "id")}; },
       "oauth2.providers.0.name", "validation_missing_provider"},
      {"repeated oauth2 provider", "auth",
       [&](Collection& c) { c.auth.oauth2.providers = {provider("github", "a"), provider("github", "b")}; },
       "oauth2.providers.1.name", "validation_duplicated_provider"},
      {"oauth2 provider without client id", "auth",
       [&](Collection& c) { c.auth.oauth2.providers = {provider("google", "")}; }, "oauth2.providers.0.clientId",
       "validation_required"},
  };

  // Each case starts from a fresh default collection named "fresh". SCOPED_TRACE tags failures
  // with the case name, and ASSERT_FALSE stops the loop if a case unexpectedly passes.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewCollection(tc.type, "fresh");
    tc.mutate(*c);
    auto r = app->Validate(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeAt(r.error(), tc.path), tc.code) << r.error().message();
  }
}

TEST(CollectionValidate, DuplicatedIdentityFieldsAreDropped) {
  ValidationApp app;
  auto c = NewAuthCollection("members");
  c->auth.passwordAuth.identityFields = {"email", "email"};
  auto r = app->Validate(*c);
  ASSERT_TRUE(r) << r.error().message();
  // Validate edits the collection in place: the repeated entry is removed instead of failing
  // validation.
  EXPECT_EQ(c->auth.passwordAuth.identityFields, (std::vector<std::string>{"email"}));
}

TEST(CollectionValidate, ViewCollectionsTakeNoWriteRulesAndNoIndexes) {
  ValidationApp app;
  auto v = NewViewCollection("posts_view");
  v->view.viewQuery = "SELECT id, title FROM posts";
  // An empty string is still a set rule, and write rules on a view must be left unset.
  v->createRule = "";
  v->indexes = {"CREATE INDEX idx_v ON posts_view (title)"};
  auto r = app->Validate(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeAt(r.error(), "createRule"), "validation_nil");
  EXPECT_EQ(CodeAt(r.error(), "indexes"), "validation_indexes_not_supported");

  // createRule and indexes stay set here, so the following checks look only at the viewQuery key.
  v->view.viewQuery = "";
  r = app->Validate(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeAt(r.error(), "viewQuery"), "validation_required");

  v->view.viewQuery = "SELECT nope FROM missing_table";
  r = app->Validate(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeAt(r.error(), "viewQuery"), "validation_invalid_view_query");
  // The SQL error text comes after a fixed prefix and is capped at 500 characters.
  const auto* fe = r.error().payload<validation::Errors>()->Get("viewQuery")->field();
  EXPECT_TRUE(fe->message.starts_with("Invalid query - ")) << fe->message;
  EXPECT_LE(fe->message.size(), std::string("Invalid query - ").size() + 500);
}

TEST(CollectionValidate, StoredCollectionsKeepWhatCannotChange) {
  ValidationApp app;
  auto users = NewAuthCollection("users");
  // A system auth collection with a rule and an extra field, used by the system-only checks below.
  users->system = true;
  users->listRule = "verified = true";
  users->fields.Add(Number("age"));
  auto r = app->Save(*users);
  ASSERT_TRUE(r) << r.error().message();

  auto regular = NewBaseCollection("regular");
  regular->fields.Add(Text("title"));
  auto code = Text("code");
  // A system field inside a non-system collection, used by the field-change checks.
  code->SetSystem(true);
  regular->fields.Add(code);
  r = app->Save(*regular);
  ASSERT_TRUE(r) << r.error().message();

  struct StoredCase {
    const char* name;
    const char* collection;
    std::function<void(Collection&)> mutate;
    const char* path;
    const char* code;
  };
  // Each of these mutations would pass on a new collection; it fails only when compared with the
  // stored version.
  const std::vector<StoredCase> cases = {
      {"id change", "users", [](Collection& c) { c.id = "another"; }, "id", "validation_values_mismatch"},
      {"type change", "users", [](Collection& c) { c.type = "base"; }, "type", "validation_collection_type_change"},
      {"system flag change", "users", [](Collection& c) { c.system = false; }, "system",
       "validation_collection_system_flag_change"},
      {"system name change", "users", [](Collection& c) { c.name = "people"; }, "name",
       "validation_collection_system_name_change"},
      {"system rule change", "users", [](Collection& c) { c.listRule.reset(); }, "listRule",
       "validation_collection_system_rule_change"},
      {"system auth rule change", "users", [](Collection& c) { c.auth.authRule = "verified = true"; }, "authRule",
       "validation_collection_system_rule_change"},
      {"system field renamed", "regular", [](Collection& c) { c.fields.GetByName("code")->SetName("key"); },
       "fields", "validation_system_field_change"},
      {"system field removed", "regular", [](Collection& c) { c.fields.RemoveByName("code"); }, "fields",
       "validation_system_field_change"},
      {"field type change", "users",
       [](Collection& c) {
         // The replacement shares the number field's id, and the error is expected at index 6,
         // where age sits after the auth defaults, so Add takes its place.
         auto replacement = Text("age");
         replacement->SetId(c.fields.GetByName("age")->GetId());
         c.fields.Add(replacement);
       },
       "fields.6", "validation_field_type_change"},
      {"unique system index changed", "users",
       [](Collection& c) {
         // indexes[1] is removed by its parsed name and a unique email index with another name is
         // added. The test still expects the stored system index to be judged changed.
         c.RemoveIndex(dbutils::ParseIndex(c.indexes[1]).indexName);
         c.indexes.push_back("CREATE UNIQUE INDEX idx_other ON users (email)");
       },
       "indexes", "validation_invalid_unique_system_field_index"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a new database lookup, which the earlier cases' unsaved mutations
    // never reached.
    auto stored = app->FindCollectionByNameOrId(tc.collection);
    ASSERT_TRUE(stored);
    auto c = *stored;
    tc.mutate(*c);
    r = app->Validate(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeAt(r.error(), tc.path), tc.code) << r.error().message();
  }

  // Renamed indexes with other collations and sort orders still count.
  auto c = *app->FindCollectionByNameOrId("users");
  // The tokenKey index gets a new name, NOCASE collation and DESC order, while the second index is
  // kept. The test expects this to pass because the same column is still uniquely indexed.
  c->indexes = {"CREATE UNIQUE INDEX renamed_token ON users (tokenKey COLLATE NOCASE DESC)", c->indexes[1]};
  r = app->Validate(*c);
  EXPECT_TRUE(r) << r.error().message();

  // What is not system may change: names, rules, fields.
  auto other = *app->FindCollectionByNameOrId("regular");
  // Everything below belongs to a non-system collection, so renaming it, emptying its rule and
  // renaming its field are all accepted.
  other->name = "renamed";
  other->listRule = "";
  other->fields.GetByName("title")->SetName("heading");
  r = app->Validate(*other);
  EXPECT_TRUE(r) << r.error().message();
}
