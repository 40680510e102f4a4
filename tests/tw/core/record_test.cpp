// Records against a real data folder: modifier keys, the public and
// database exports, auth-record rules on save, unique-index failures on
// their fields, cascading deletes and relation expansion.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_app.h"
#include "tw/core/field_number.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_select.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

// Builds a text field; a hidden one is left out of PublicExport until it is unhidden on the
// record, as the export test below expects for "secretNote".
FieldPtr Text(std::string name, bool hidden = false) {
  auto f = std::make_shared<TextField>();
  f->SetName(std::move(name));
  f->SetHidden(hidden);
  return f;
}

FieldPtr Number(std::string name) {
  auto f = std::make_shared<NumberField>();
  f->SetName(std::move(name));
  return f;
}

// Builds a select field whose allowed choices are `values`; the modifier test treats a maxSelect
// of 3 as a list of choices, while the invalid-value test uses 1 for a single choice.
FieldPtr Select(std::string name, std::vector<std::string> values, int64_t maxSelect) {
  auto f = std::make_shared<SelectField>();
  f->SetName(std::move(name));
  f->values = std::move(values);
  f->maxSelect = maxSelect;
  return f;
}

// Builds a relation field that points at `target` by its id, so the target collection must already
// be saved. A maxSelect above 1 lets the field hold a list of ids. The required and cascade flags
// drive the delete behaviour that the RecordCascade cases exercise.
FieldPtr Relation(std::string name, const CollectionPtr& target, int64_t maxSelect, bool required = false,
                  bool cascade = false) {
  auto f = std::make_shared<RelationField>();
  f->SetName(std::move(name));
  f->collectionId = target->id;
  f->maxSelect = maxSelect;
  f->required = required;
  f->cascadeDelete = cascade;
  return f;
}

// The validation code reported for `key`, or "" when there is none.
std::string CodeOf(const Error& err, const std::string& key) {
  // Reads the code by turning the errors into JSON and taking `<key>.code`. It returns "" both
  // when the error carries no validation::Errors payload and when the key is absent, so an empty
  // result cannot tell those two apart.
  auto* errs = err.payload<validation::Errors>();
  if (!errs) return "";
  auto j = validation::ToJSON(*errs);
  if (!j.is_object() || !j.as_object().contains(key)) return "";
  return std::string(j.as_object().at(key).as_object().at("code").as_string());
}

struct RecordApp : TestApp {
  // Uses EXPECT rather than ASSERT, so a failed save is recorded but the test goes on with the
  // same pointer. Returning the collection lets callers wrap construction in a single expression.
  CollectionPtr Save(CollectionPtr c) {
    auto r = app->Save(*c);
    EXPECT_TRUE(r) << r.error().message();
    return c;
  }
  // Index entries are raw SQL statements that are saved along with the collection.
  CollectionPtr Base(std::string name, std::vector<FieldPtr> fields, std::vector<std::string> indexes = {}) {
    auto c = NewBaseCollection(name);
    c->fields.Add(fields);
    c->indexes = std::move(indexes);
    return Save(c);
  }
  // Loads the pairs into a new record and saves it; on failure the unsaved record is still
  // returned after the failure has been recorded.
  RecordPtr Insert(const CollectionPtr& c, std::vector<std::pair<std::string, Value>> data) {
    auto r = Record::New(c);
    r->Load(data);
    auto res = app->Save(*r);
    EXPECT_TRUE(res) << res.error().message();
    return r;
  }
  bool Exists(const CollectionPtr& c, const std::string& id) { return app->FindRecordById(c, id).has_value(); }
};

TEST(RecordModifiers, AppendPrependRemoveAndReplaceModifiers) {
  RecordApp t;
  auto tags = t.Base("tags", {Text("label")});
  auto a = t.Insert(tags, {{"label", "a"}});
  auto b = t.Insert(tags, {{"label", "b"}});
  auto c = t.Insert(tags, {{"label", "c"}});
  auto posts = t.Base("posts", {Relation("tags", tags, 5), Select("kind", {"x", "y", "z"}, 3), Number("views")});

  auto p = Record::New(posts);
  // Set, append, then prepend: {a} becomes {a,b} after "tags+" and then {c,a,b} after "+tags".
  p->Set("tags", Value::StringList{a->id});
  p->Set("tags+", b->id);
  p->Set("+tags", c->id);
  EXPECT_EQ(p->GetStringSlice("tags"), (Value::StringList{c->id, a->id, b->id}));
  // A trailing "-" removes the given id wherever it sits, so {c,a,b} becomes {c,b}.
  p->Set("tags-", a->id);
  EXPECT_EQ(p->GetStringSlice("tags"), (Value::StringList{c->id, b->id}));

  p->Set("kind", Value::StringList{"x"});
  p->Set("kind+", Value::StringList{"y", "z"});
  // Removing one choice from {x,y,z} leaves {y,z}; the "kind+" list above added two choices in a
  // single call.
  p->Set("kind-", "x");
  EXPECT_EQ(p->GetStringSlice("kind"), (Value::StringList{"y", "z"}));

  // On a number field the modifiers do arithmetic: 10 + 5 - 2 = 13.
  p->Set("views", 10);
  p->Set("views+", 5);
  p->Set("views-", 2);
  EXPECT_EQ(p->GetInt("views"), 13);
  ASSERT_TRUE(t.app->Save(*p));

  // The record itself is untouched; the result names bare fields with the
  // values the modifiers would produce.
  auto replaced = p->ReplaceModifiers({{"tags+", a->id}, {"views-", 3}, {"other", "kept"}});
  // The pairs are copied into a map so the result can be looked up by bare field name.
  std::map<std::string, Value> m(replaced.begin(), replaced.end());
  ASSERT_TRUE(m.contains("tags"));
  EXPECT_FALSE(m.contains("tags+"));
  // The append is applied to the stored list {c,b}, giving {c,b,a}.
  EXPECT_EQ(m["tags"].ToStringList(), (Value::StringList{c->id, b->id, a->id}));
  // Stored views is 13, and "views-" of 3 gives 10.
  EXPECT_EQ(m["views"].ToInt(), 10);
  // A key that names no field is passed through unchanged.
  EXPECT_EQ(m["other"].ToString(), "kept");
  EXPECT_EQ(p->GetStringSlice("tags"), (Value::StringList{c->id, b->id}));

  // Saved and reloaded, the list keeps its order.
  auto loaded = t.app->FindRecordById(posts, p->id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->GetStringSlice("tags"), (Value::StringList{c->id, b->id}));
}

TEST(RecordExport, HiddenFieldsEmailVisibilityAndExpand) {
  RecordApp t;
  auto users = NewAuthCollection("members");
  users->fields.Add({Text("secretNote", true)});
  t.Save(users);

  auto u = Record::New(users);
  // The mixed-case address is expected back exactly as written, so it is stored without changing
  // case.
  u->SetEmail("Ann@example.com");
  u->SetPassword("1234567890");
  u->Set("secretNote", "hush");
  ASSERT_TRUE(t.app->Save(*u));

  auto j = u->PublicExport();
  // By default the export leaves out the password, the token key, the e-mail (its visibility is
  // off), the hidden field, and "expand" while nothing is expanded.
  for (const char* absent : {"password", "tokenKey", "email", "secretNote", "expand"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  EXPECT_EQ(j.at("collectionName").as_string(), "members");
  EXPECT_EQ(j.at("collectionId").as_string(), users->id);

  // IgnoreEmailVisibility puts the e-mail in whatever the visibility flag says; after it is turned
  // off, the visibility flag alone puts it back.
  u->IgnoreEmailVisibility(true);
  EXPECT_EQ(u->PublicExport().at("email").as_string(), "Ann@example.com");
  u->IgnoreEmailVisibility(false);
  u->SetEmailVisibility(true);
  EXPECT_TRUE(u->PublicExport().contains("email"));

  // Unhide works on the hidden custom field but not on password or tokenKey, which stay out, as
  // the checks below show; Hide also works on a system key such as collectionName.
  u->Unhide({"secretNote", "password", "tokenKey"});
  u->Hide({"collectionName"});
  j = u->PublicExport();
  EXPECT_EQ(j.at("secretNote").as_string(), "hush");
  EXPECT_FALSE(j.contains("password"));
  EXPECT_FALSE(j.contains("tokenKey"));
  EXPECT_FALSE(j.contains("collectionName"));

  // Custom data only when asked for, never the internal keys.
  u->Set("score", 7);
  // A key with the "@twInternal_" prefix is set raw and must stay out even once custom data is
  // exported.
  u->SetRaw("@twInternal_x", "no");
  EXPECT_FALSE(u->PublicExport().contains("score"));
  u->WithCustomData(true);
  j = u->PublicExport();
  EXPECT_EQ(j.at("score").as_int64(), 7);
  EXPECT_FALSE(j.contains("@twInternal_x"));

  // The expanded record is never saved; its id is set by hand only so it can be found in the
  // output.
  auto other = Record::New(users);
  other->id = "x1";
  u->SetExpand({{"friend", Value(other)}});
  j = u->PublicExport();
  ASSERT_TRUE(j.contains("expand"));
  EXPECT_EQ(j.at("expand").at("friend").at("id").as_string(), "x1");
  // The expanded record is exported with the same rules, so its token key is left out as well.
  EXPECT_FALSE(j.at("expand").at("friend").as_object().contains("tokenKey"));

  // Passwords never reach the JSON, not even the hash.
  EXPECT_EQ(u->MarshalJSON().find("$2"), std::string::npos);
}

TEST(RecordExport, DBExportWithIgnoreUnchangedFieldsKeepsChangedColumns) {
  RecordApp t;
  auto c = t.Base("notes", {Text("title"), Text("body"), Number("n")});
  auto r = t.Insert(c, {{"title", "a"}, {"body", "b"}, {"n", 1}});
  auto loaded = *t.app->FindRecordById(c, r->id);
  loaded->Set("body", "changed");
  // With unchanged fields ignored, the DB export holds only the columns that differ from the
  // loaded values.
  loaded->IgnoreUnchangedFields(true);
  auto cols = loaded->DBExport(*t.app);
  ASSERT_TRUE(cols);
  std::set<std::string> names;
  for (auto& [k, v] : *cols) names.insert(k);
  // Title and n are unchanged and left out; id stays in the set even though it did not change.
  EXPECT_EQ(names, (std::set<std::string>{"id", "body"}));

  // Saving that partial export must not blank the columns it left out.
  ASSERT_TRUE(t.app->Save(*loaded));
  auto again = *t.app->FindRecordById(c, r->id);
  EXPECT_EQ(again->GetString("title"), "a");
  EXPECT_EQ(again->GetString("body"), "changed");
}

TEST(RecordAuth, TokenKeyRenewalPasswordHashAndCrossCollectionIds) {
  RecordApp t;
  auto users = t.Save(NewAuthCollection("users"));
  auto admins = t.Save(NewAuthCollection("admins"));

  auto u = Record::New(users);
  u->SetEmail("a@example.com");
  u->SetPassword("1234567890");
  ASSERT_TRUE(t.app->Save(*u));
  auto stored = *t.app->FindRecordById(users, u->id);
  // The hash is stored under "password:hash" and starts with the bcrypt "$2" prefix.
  EXPECT_TRUE(stored->GetString("password:hash").starts_with("$2"));
  EXPECT_TRUE(stored->ValidatePassword("1234567890"));
  EXPECT_FALSE(stored->ValidatePassword("wrong"));
  std::string key = stored->TokenKey();
  // A freshly generated token key is 50 characters long.
  EXPECT_EQ(key.size(), 50u);

  // Changing the e-mail (token key untouched) renews the key...
  stored->SetEmail("b@example.com");
  ASSERT_TRUE(t.app->Save(*stored));
  std::string key2 = (*t.app->FindRecordById(users, u->id))->TokenKey();
  EXPECT_NE(key2, key);
  // ...and so does a new password; a plain field change does not.
  stored = *t.app->FindRecordById(users, u->id);
  stored->SetPassword("abcdefghij");
  ASSERT_TRUE(t.app->Save(*stored));
  std::string key3 = (*t.app->FindRecordById(users, u->id))->TokenKey();
  EXPECT_NE(key3, key2);
  stored = *t.app->FindRecordById(users, u->id);
  // Verification is an ordinary field here, so the key from the password change must survive it.
  stored->SetVerified(true);
  ASSERT_TRUE(t.app->Save(*stored));
  EXPECT_EQ((*t.app->FindRecordById(users, u->id))->TokenKey(), key3);
  // A caller-chosen key is kept.
  stored = *t.app->FindRecordById(users, u->id);
  stored->SetEmail("c@example.com");
  // An explicit key set in the same save as an e-mail change takes the place of the automatic
  // renewal.
  stored->SetTokenKey(std::string(50, 'k'));
  ASSERT_TRUE(t.app->Save(*stored));
  EXPECT_EQ((*t.app->FindRecordById(users, u->id))->TokenKey(), std::string(50, 'k'));

  // The same id in another auth collection is refused; base collections
  // may reuse it.
  auto clash = Record::New(admins);
  clash->id = u->id;
  clash->SetEmail("d@example.com");
  clash->SetPassword("1234567890");
  auto r = t.app->Save(*clash);
  ASSERT_FALSE(r);
  // The clash is reported on the "id" field with a dedicated code.
  EXPECT_EQ(CodeOf(r.error(), "id"), "validation_invalid_auth_id");
  auto base = t.Base("things", {Text("x")});
  auto same = Record::New(base);
  same->id = u->id;
  EXPECT_TRUE(t.app->Save(*same));
}

TEST(RecordAuth, FindAuthRecordByEmailCaseFollowsIndexCollation) {
  RecordApp t;
  auto users = NewAuthCollection("users");
  for (auto& idx : users->indexes) {
    // Rewrites the default e-mail index so it compares without case; "(`email`)" is 9 characters,
    // so exactly that text is replaced. Only an index that contains that exact text is changed.
    if (auto p = idx.find("(`email`)"); p != std::string::npos) idx.replace(p, 9, "(`email` COLLATE NOCASE)");
  }
  t.Save(users);
  auto plain = t.Save(NewAuthCollection("plain"));  // the default index compares exactly
  for (auto& c : {users, plain}) {
    auto u = Record::New(c);
    u->SetEmail("Mixed@Example.com");
    u->SetPassword("1234567890");
    ASSERT_TRUE(t.app->Save(*u));
  }
  // Lookups follow the index: the NOCASE collection matches any case, while the plain one needs
  // the exact case.
  EXPECT_TRUE(t.app->FindAuthRecordByEmail("users", "mixed@example.com"));
  EXPECT_FALSE(t.app->FindAuthRecordByEmail("plain", "mixed@example.com"));
  EXPECT_TRUE(t.app->FindAuthRecordByEmail("plain", "Mixed@Example.com"));
  // Takes a collection pointer rather than a name; a base collection is refused with an error
  // message, not an empty result.
  auto notAuth = t.app->FindAuthRecordByEmail(t.Base("b", {Text("x")}), "x@example.com");
  ASSERT_FALSE(notAuth);
  EXPECT_NE(notAuth.error().message().find("is not an auth collection"), std::string::npos);
}

TEST(RecordSave, UniqueIndexViolationsBecomeFieldErrors) {
  RecordApp t;
  auto c = t.Base("slugs", {Text("slug"), Text("a"), Text("b")},
                  {"CREATE UNIQUE INDEX idx_slug ON slugs (slug)", "CREATE UNIQUE INDEX idx_ab ON slugs (a, b)"});
  t.Insert(c, {{"slug", "one"}, {"a", "1"}, {"b", "2"}});

  auto dup = Record::New(c);
  // Only slug duplicates an existing row; "a" alone is not unique-indexed, and (x, no b) does not
  // repeat the pair.
  dup->Load({{"slug", "one"}, {"a", "x"}});
  auto r = t.app->Save(*dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error(), "slug"), "validation_not_unique");
  EXPECT_EQ(CodeOf(r.error(), "a"), "");

  auto pair = Record::New(c);
  // A composite unique clash marks every column of that index, and only those.
  pair->Load({{"slug", "two"}, {"a", "1"}, {"b", "2"}});
  r = t.app->Save(*pair);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error(), "a"), "validation_not_unique");
  EXPECT_EQ(CodeOf(r.error(), "b"), "validation_not_unique");
  EXPECT_EQ(CodeOf(r.error(), "slug"), "");
}

TEST(RecordSave, InvalidValuesAreRefusedWithFieldCodes) {
  RecordApp t;
  auto tags = t.Base("tags", {Text("label")});
  auto c = t.Base("items", {Select("kind", {"x", "y"}, 1), Relation("tag", tags, 1)});
  auto r = Record::New(c);
  // Both bad fields are reported in one failed save, and nothing is written.
  r->Load({{"kind", "nope"}, {"tag", "missing_id_1234"}});
  auto res = t.app->Save(*r);
  ASSERT_FALSE(res);
  EXPECT_EQ(CodeOf(res.error(), "kind"), "validation_invalid_value");
  EXPECT_EQ(CodeOf(res.error(), "tag"), "validation_missing_rel_records");
  EXPECT_FALSE(t.Exists(c, r->id));
}

// deleteSucceeds is the expected result of deleting the referenced parent; childRemains says
// whether the referring child still exists afterwards.
struct CascadeCase {
  const char* name;
  int64_t maxSelect;
  bool required;
  bool cascade;
  bool deleteSucceeds;
  bool childRemains;
};

class RecordCascade : public ::testing::TestWithParam<CascadeCase> {};

TEST_P(RecordCascade, DeletingAReferencedRecord) {
  const auto& tc = GetParam();
  RecordApp t;
  auto parents = t.Base("parents", {Text("title")});
  auto keep = t.Insert(parents, {{"title", "keep"}});
  auto gone = t.Insert(parents, {{"title", "gone"}});
  auto children = t.Base("children", {Relation("parent", parents, tc.maxSelect, tc.required, tc.cascade)});
  // A list relation refers to both parents, so the surviving id can be checked; a single relation
  // refers only to the parent being deleted.
  Value::StringList initial = tc.maxSelect > 1 ? Value::StringList{keep->id, gone->id} : Value::StringList{gone->id};
  auto child = t.Insert(children, {{"parent", initial}});

  auto r = t.app->Delete(*gone);
  EXPECT_EQ(r.has_value(), tc.deleteSucceeds) << (r ? "" : r.error().message());
  if (!r) {
    // A refused delete names the child record that blocks it.
    EXPECT_NE(r.error().message().find("part of a required reference in record " + child->id), std::string::npos);
  }
  EXPECT_EQ(t.Exists(parents, gone->id), !tc.deleteSucceeds);
  EXPECT_EQ(t.Exists(children, child->id), tc.childRemains);
  if (tc.childRemains) {
    auto c = *t.app->FindRecordById(children, child->id);
    // A successful delete removes exactly the deleted id.
    Value::StringList after = tc.maxSelect > 1 ? Value::StringList{keep->id} : Value::StringList{};
    // On success only the deleted id is gone ({keep} or empty); on refusal the list is untouched.
    EXPECT_EQ(c->GetStringSlice("parent"), tc.deleteSucceeds ? after : initial);
  }
}

// Required single without cascade blocks the delete; cascade deletes the child; optional single is
// cleared; a list with cascade keeps the child and drops just the deleted id, because another id
// remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCascade,
    ::testing::Values(CascadeCase{"RequiredSingleRefuses", 1, true, false, false, true},
                      CascadeCase{"CascadeSingleDeletesChild", 1, true, true, true, false},
                      CascadeCase{"OptionalSingleIsCleared", 1, false, false, true, true},
                      CascadeCase{"MultipleKeepsOtherIds", 5, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordCascadeRollback, FailingHookUndoesTheDeleteAndItsCascade) {
  RecordApp t;
  auto parents = t.Base("parents", {Text("title")});
  auto p = t.Insert(parents, {{"title", "p"}});
  auto children = t.Base("children", {Relation("parent", parents, 1, true, true)});
  auto c1 = t.Insert(children, {{"parent", p->id}});
  // The grandchild's relation is optional and not cascading, so deleting c1 clears it by updating
  // the grandchild, and that update is where the hook fails.
  auto grandchildren = t.Base("grandchildren", {Relation("child", children, 1, false, false)});
  auto g = t.Insert(grandchildren, {{"child", c1->id}});

  // The grandchild's update (the last step of the cascade) fails.
  t.app->OnRecordUpdate({"grandchildren"}).Bind({[](RecordEvent&) -> Result<> { return Fail("blocked"); }});
  auto r = t.app->Delete(*p);
  ASSERT_FALSE(r);
  // All three records are back as they were, so the parent delete, the child cascade and the
  // grandchild update are undone together.
  EXPECT_TRUE(t.Exists(parents, p->id));
  EXPECT_TRUE(t.Exists(children, c1->id));
  EXPECT_EQ((*t.app->FindRecordById(grandchildren, g->id))->GetString("child"), c1->id);
}

TEST(RecordDelete, ViewRecordsAreRefused) {
  RecordApp t;
  auto base = t.Base("src", {Text("title")});
  t.Insert(base, {{"title", "a"}});
  auto view = NewViewCollection("v");
  // The view selects id, so its rows come back as records that can be passed to Delete.
  view->view.viewQuery = "SELECT id, title FROM src";
  t.Save(view);
  auto rows = t.app->FindAllRecords(view);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto r = t.app->Delete(*rows->front());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "view records cannot be deleted");
}

// ---- expansion

struct ExpandApp : RecordApp {
  // Shared fixture: two people, two posts (post1 lists editors bob then ann), and three comments
  // (two on post1, one on post2).
  CollectionPtr users, posts, comments;
  RecordPtr ann, bob, post1, post2;
  std::vector<RecordPtr> comms;

  ExpandApp() {
    users = Base("people", {Text("name")});
    ann = Insert(users, {{"name", "ann"}});
    bob = Insert(users, {{"name", "bob"}});
    posts = Base("posts", {Text("title"), Relation("author", users, 1), Relation("editors", users, 5)});
    post1 = Insert(posts, {{"title", "p1"}, {"author", ann->id}, {"editors", Value::StringList{bob->id, ann->id}}});
    post2 = Insert(posts, {{"title", "p2"}, {"author", bob->id}});
    comments = Base("comments", {Text("body"), Relation("post", posts, 1)});
    // post1 is listed twice, so it ends up with two comments and post2 with one.
    for (auto& p : {post1, post1, post2}) comms.push_back(Insert(comments, {{"post", p->id}}));
  }
};

TEST(RecordExpand, RelationsBackRelationsAndNestedPaths) {
  ExpandApp t;
  auto loaded = *t.app->FindAllRecords(t.comments);
  // Paths with spaces around them or stray dots are accepted, and overlapping paths such as "post"
  // and "post.author" produce no failures.
  auto failed = t.app->ExpandRecords(loaded, {" post.author ", "post", "post.editors", ".post."});
  EXPECT_TRUE(failed.empty());
  for (auto& c : loaded) {
    auto post = c->ExpandedOne("post");
    ASSERT_TRUE(post);
    auto author = post->ExpandedOne("author");
    ASSERT_TRUE(author);
    EXPECT_EQ(author->id, post->GetString("author"));
    if (post->id == t.post1->id) {
      auto editors = post->ExpandedAll("editors");
      ASSERT_EQ(editors.size(), 2u);
      EXPECT_EQ(editors[0]->id, t.bob->id);  // in the record's own order
      EXPECT_EQ(editors[1]->id, t.ann->id);
    }
  }

  // Back-relation: posts with their comments (multiple, no unique index).
  auto p = *t.app->FindRecordById(t.posts, t.post1->id);
  EXPECT_TRUE(t.app->ExpandRecord(p, {"comments_via_post"}).empty());
  auto list = p->ExpandedAll("comments_via_post");
  // Two comments point at post1.
  EXPECT_EQ(list.size(), 2u);
  auto json = p->PublicExport();
  EXPECT_EQ(json.at("expand").at("comments_via_post").as_array().size(), 2u);

  // The older "collection(field)" form works the same.
  auto p2 = *t.app->FindRecordById(t.posts, t.post2->id);
  EXPECT_TRUE(t.app->ExpandRecord(p2, {"comments(post)"}).empty());
  EXPECT_EQ(p2->ExpandedAll("comments(post)").size(), 1u);
}

TEST(RecordExpand, ErrorsAreReportedPerPath) {
  ExpandApp t;
  auto p = *t.app->FindRecordById(t.posts, t.post1->id);
  // Four paths fail: title is not a relation, "nope" does not exist, "name" is not a relation in
  // people, and comments has no "nope" field.
  auto failed = t.app->ExpandRecord(p, {"title", "nope", "people_via_name", "comments_via_nope", "author"});
  EXPECT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed.at("nope").message(), "couldn't find relation field \"nope\" in collection \"posts\"");
  EXPECT_EQ(failed.at("title").message(), "couldn't find relation field \"title\" in collection \"posts\"");
  EXPECT_EQ(failed.at("comments_via_nope").message(),
            "couldn't find back-relation field \"nope\" in collection \"comments\"");
  // A failed path does not stop the others; author is still expanded.
  EXPECT_TRUE(p->ExpandedOne("author"));
}

TEST(RecordExpand, OneFetchPerLevelAndAtMostSixLevels) {
  RecordApp t;
  // A chain of self references: n0 -> n1 -> ... -> n8.
  auto nodes = t.Base("nodes", {Text("name")});
  // The self-relation is added after the first save because it needs the collection's own id.
  nodes->fields.Add({Relation("next", nodes, 1)});
  t.Save(nodes);
  std::vector<RecordPtr> chain(9);
  // Records are inserted from the tail backwards, so each "next" target exists before it is set;
  // n8 has no next.
  for (int i = 8; i >= 0; --i) {
    chain[i] = t.Insert(nodes, {{"name", "n" + std::to_string(i)}});
    if (i < 8) {
      chain[i]->Set("next", chain[i + 1]->id);
      ASSERT_TRUE(t.app->Save(*chain[i]));
    }
  }
  int fetches = 0;
  // Counts calls and delegates to FindRecordsByIds, so the test can see how many batch loads the
  // expansion makes.
  auto fetch = [&](const CollectionPtr& c, const std::vector<std::string>& ids) {
    ++fetches;
    return t.app->FindRecordsByIds(c, ids);
  };
  auto start = *t.app->FindRecordById(nodes, chain[0]->id);
  // Seven levels are asked for, but both the fetch count and the walked depth stop at six.
  EXPECT_TRUE(t.app->ExpandRecord(start, {"next.next.next.next.next.next.next"}, fetch).empty());
  EXPECT_EQ(fetches, 6);
  int depth = 0;
  for (auto r = start->ExpandedOne("next"); r; r = r->ExpandedOne("next")) ++depth;
  EXPECT_EQ(depth, 6);

  // Many records, one relation: one fetch for all of them.
  auto many = t.Base("many", {Relation("node", nodes, 1)});
  // Fifty rows spread over the nine nodes (i % 9), so the node fetch gets a batch of ids.
  for (int i = 0; i < 50; ++i) t.Insert(many, {{"node", chain[i % 9]->id}});
  auto rows = *t.app->FindAllRecords(many);
  fetches = 0;
  EXPECT_TRUE(t.app->ExpandRecords(rows, {"node.next"}, fetch).empty());
  // One fetch for "node" across all rows and one for "next" across every node found.
  EXPECT_EQ(fetches, 2);
  for (auto& r : rows) EXPECT_TRUE(r->ExpandedOne("node"));
}

TEST(RecordExpand, MergeExpandCombinesByRecordId) {
  RecordApp t;
  auto c = t.Base("things", {Text("x")});
  auto a = Record::New(c);
  a->id = "a";
  auto b = Record::New(c);
  b->id = "b";
  auto inner = Record::New(c);
  inner->id = "i";
  auto holder = Record::New(c);
  holder->SetExpand({{"rel", Value(a)}});

  auto a2 = Record::New(c);
  a2->id = "a";
  a2->SetExpand({{"deep", Value(inner)}});
  // a2 shares the id "a" with the existing expansion, so its "deep" expansion is merged into a
  // instead of adding a second entry; b is appended, and "other" is a new key.
  holder->MergeExpand({{"rel", Value(Value::RecordList{a2, b})}, {"other", Value(b)}});
  auto all = holder->ExpandedAll("rel");
  ASSERT_EQ(all.size(), 2u);
  // The surviving entry is the original object, not a2.
  EXPECT_EQ(all[0].get(), a.get());  // merged into the existing record
  EXPECT_TRUE(a->ExpandedOne("deep"));
  EXPECT_EQ(all[1]->id, "b");
  EXPECT_EQ(holder->ExpandedOne("other")->id, "b");

  // Merging an empty map keeps both existing keys.
  holder->MergeExpand({});
  EXPECT_EQ(holder->Expand().size(), 2u);
}

}  // namespace
