// The records API through the real binary: collections and records are made
// in-process on the data folder first, then `kelpford serve` answers list,
// view, create, update and delete under each rule form (absent, empty, an
// expression on the caller, an expression through a relation), with
// expansion, field picking, hidden fields, the guarded fields of auth
// records, and the errors, after which nothing may have been written.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "e2e/http_client.h"
#include "e2e/run.h"
#include "e2e/tokens.h"
#include "tw/core/app.h"
#include "tw/core/field_editor.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"
#include "tw/migrations/register.h"

using namespace kf::e2e;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// The one password of all four seeded members. The auth test also sends it as carol's oldPassword
// and as the sign-up password.
constexpr const char* kPassword = "1234567890";

// A hidden field is left out of answers to non-superusers, as `note` and `secret` show. A required
// field makes an empty or absent value a validation error, as with the posts `title`.
tw::core::FieldPtr Text(std::string name, bool hidden = false, bool required = false) {
  auto f = std::make_shared<tw::core::TextField>();
  f->SetName(std::move(name));
  f->SetHidden(hidden);
  f->required = required;
  return f;
}

// maxSelect 1 makes this a single relation, so the seeded records set it to one plain id and
// `expand.author.name` reaches a single object rather than a list.
tw::core::FieldPtr Relation(std::string name, const std::string& collectionId) {
  auto f = std::make_shared<tw::core::RelationField>();
  f->SetName(std::move(name));
  f->collectionId = collectionId;
  f->maxSelect = 1;
  return f;
}

using Reply = JsonReply;

// One data folder and one server process serve the whole suite, so tests share state: ids_ keys,
// the four seeded posts and carol's credentials. The counts in ListsUnderTheListRule and
// ExpandsThroughViewRulesAndPicksFields (4 posts) hold only because they run before the tests that
// create, rename, delete or sign up. The email checks in ManagersSeeAndChangeGuardedFieldsOfOthers
// rely on the auth test having left carol's email alone. All of this depends on gtest's default
// declaration order.
class RecordsApi : public ::testing::Test {
 protected:
  // The order matters. Fixture writes the data folder and fills ids_ before `serve` is started on
  // it. The member tokens can only be minted afterwards, from the ids that Fixture recorded.
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    data_ = folder_->path / "data";
    Fixture();
    superuserToken_ = SuperuserToken(data_);
    port_ = FreePort();
    child_ = new Child(StartKelpford({"--dir", data_.string(), "serve", "--http", "127.0.0.1:" + std::to_string(port_)},
                                     folder_->path));
    WaitListening(port_);
    alice_ = MintAuthToken(data_, "members", ids_["alice"]);
    bob_ = MintAuthToken(data_, "members", ids_["bob"]);
  }

  // The test suite needs no clean stop here, so SIGKILL is enough. The pid check skips signalling
  // when no child was started.
  static void TearDownTestSuite() {
    if (child_ && child_->pid > 0) {
      kill(child_->pid, SIGKILL);
      WaitKelpford(*child_, 10s);
    }
    delete child_;
    delete folder_;
  }

  // members (auth), staff (no rules), posts (author, reviewer, hidden
  // note), comments (rules through their post), locked (no rules).
  static void Fixture() {
    using namespace tw::core;
    // Runs before the in-process App is built and bootstrapped on the fresh data folder.
    tw::migrations::Register();
    BaseAppConfig cfg;
    cfg.DataDir = data_.string();
    App app(cfg);
    ASSERT_TRUE(app.Bootstrap());

    // A failed ASSERT inside this lambda returns only from the lambda, so Fixture goes on with the
    // next save.
    auto save = [&](Model& m) {
      auto r = app.Save(m);
      ASSERT_TRUE(r) << r.error().message();
    };

    // The empty list, view and create rules open members to guests, which is how the sign-up at
    // the end of the auth test works with no token. The manage rule lets a member named 'Manager'
    // (mia) see and change other members' email and verified.
    auto members = NewAuthCollection("members");
    members->fields.Add({Text("name"), Text("secret", true)});
    members->listRule = "";
    members->viewRule = "";
    members->createRule = "";
    // The owner may update their own record, and mia may update anyone's because her name is
    // 'Manager'.
    members->updateRule = "id = @request.auth.id || @request.auth.name = 'Manager'";
    members->auth.manageRule = "@request.auth.name = 'Manager'";
    save(*members);

    // staff sets no rules, so only superusers may read it. This is why a guest's expansion of a
    // post's reviewer is dropped.
    auto staff = NewBaseCollection("staff");
    staff->fields.Add(Text("name"));
    save(*staff);

    // title is required, note is hidden, and author and reviewer are single relations to members
    // and staff.
    auto posts = NewBaseCollection("posts");
    posts->fields.Add({Text("title", false, true), Relation("author", members->id), Relation("reviewer", staff->id),
                       Text("note", true), Text("status")});
    posts->listRule = "";
    // A guest has an empty auth id, so only public posts pass for them. p2 and p4 are visible only
    // to alice and to superusers.
    posts->viewRule = "status = 'public' || author = @request.auth.id";
    posts->createRule = "@request.auth.id != '' && author = @request.auth.id";
    // The isset clause fails whenever the body carries status. Such a PATCH then answers 404 like
    // any other failed rule, even when the caller is the author.
    posts->updateRule = "author = @request.auth.id && @request.body.status:isset = false";
    posts->deleteRule = "author = @request.auth.id";
    save(*posts);

    // The list rule follows the post relation to its author. Alice matches only c1, which is on
    // her p1, and a guest matches none.
    auto comments = NewBaseCollection("comments");
    comments->fields.Add({Text("message"), Relation("post", posts->id)});
    comments->listRule = "post.author = @request.auth.id";
    save(*comments);

    // locked sets no rules at all, so every list, view, create and delete by a non-superuser
    // answers 403 kOnlySuperusers.
    auto locked = NewBaseCollection("locked");
    locked->fields.Add(Text("title"));
    save(*locked);

    // An editor field raises the body limit of writes by 5 MiB.
    auto notes = NewBaseCollection("notes");
    // The empty create rule below lets a guest POST here. This is what the body-size test sends
    // its 33 MiB write to.
    auto body = std::make_shared<EditorField>();
    body->SetName("body");
    notes->fields.Add(body);
    notes->createRule = "";
    save(*notes);

    // Saves the record and files its generated id under a short key, so the tests and token
    // minting can refer to "alice" or "p4".
    auto record = [&](const CollectionPtr& c, const std::string& key,
                      std::vector<std::pair<std::string, Value>> values) {
      auto r = Record::New(c);
      for (auto& [k, v] : values) r->Set(k, v);
      save(*r);
      ids_[key] = r->id;
    };
    record(members, "alice", {{"email", "alice@example.com"}, {"password", kPassword}, {"name", "Alice"}});
    record(members, "bob", {{"email", "bob@example.com"}, {"password", kPassword}, {"name", "Bob"}});
    record(members, "carol", {{"email", "carol@example.com"}, {"password", kPassword}, {"name", "Carol"}});
    // The name "Manager" is what makes the @request.auth.name clauses of the members rules pass
    // for mia.
    record(members, "mia", {{"email", "mia@example.com"}, {"password", kPassword}, {"name", "Manager"}});
    record(staff, "sam", {{"name", "Sam"}});
    // The HTML title is what the fields excerpt modifier strips to "Hello world" in the expand
    // test.
    record(posts, "p1",
           {{"title", "<p>Hello <b>world</b></p>"},
            {"author", ids_["alice"]},
            {"reviewer", ids_["sam"]},
            {"note", "private"},
            {"status", "public"}});
    // There are four posts in all. p1 and p3 are public, which gives the filter count of 2, and
    // only p1 has a note. p2 is alice's draft for the view tests. p4 is alice's spare, which the
    // update and delete test renames and then removes.
    record(posts, "p2", {{"title", "Draft"}, {"author", ids_["alice"]}, {"status", "draft"}});
    record(posts, "p3", {{"title", "Bob's"}, {"author", ids_["bob"]}, {"status", "public"}});
    record(posts, "p4", {{"title", "Spare"}, {"author", ids_["alice"]}, {"status", "draft"}});
    record(comments, "c1", {{"message", "on alice's"}, {"post", ids_["p1"]}});
    record(comments, "c2", {{"message", "on bob's"}, {"post", ids_["p3"]}});
    record(locked, "l1", {{"title", "closed"}});
    // The in-process App is finished with the folder before SetUpTestSuite starts `serve` on it.
    ASSERT_TRUE(app.ClearBootstrap());
  }

  // authHeader, when given, replaces token. A token alone is sent raw as the whole Authorization
  // value, without a Bearer prefix. POST and PATCH always get JSON headers, with Content-Length 0
  // when the body is empty. DELETE and GET without a body get none.
  static Reply Call(const std::string& method, const std::string& path, const std::string& token = "",
                    const std::string& body = "", const std::string& authHeader = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authHeader.empty()) {
      req += "Authorization: " + authHeader + "\r\n";
    } else if (!token.empty()) {
      req += "Authorization: " + token + "\r\n";
    }
    if (!body.empty() || method == "POST" || method == "PATCH") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return SendForJson(port_, req + "\r\n" + body);
  }

  // The map's operator[] inserts and returns an empty string for a key that Fixture never filed.
  static std::string Id(const std::string& key) { return ids_[key]; }
  static std::string Posts(const std::string& rest = "") { return "/api/collections/posts/records" + rest; }
  // Reads data.db directly beside the running server, to prove what a request did or did not
  // write.
  static std::vector<std::string> Column(const std::string& sql) { return QueryColumn(data_ / "data.db", sql); }

  // These members are static because SetUpTestSuite and TearDownTestSuite are static. The heap
  // objects are created in the former and deleted in the latter.
  static TempFolder* folder_;
  static std::filesystem::path data_;
  static Child* child_;
  static int port_;
  static std::map<std::string, std::string> ids_;
  static std::string superuserToken_, alice_, bob_;
};

TempFolder* RecordsApi::folder_ = nullptr;
std::filesystem::path RecordsApi::data_;
Child* RecordsApi::child_ = nullptr;
int RecordsApi::port_ = 0;
std::map<std::string, std::string> RecordsApi::ids_;
std::string RecordsApi::superuserToken_, RecordsApi::alice_, RecordsApi::bob_;

// Answers are compared with these texts exactly.
const std::string kOnlySuperusers = "Only superusers can perform this action.";
const std::string kNotFound = "The requested resource wasn't found.";
const std::string kSomethingWrong = "Something went wrong while processing your request.";

}  // namespace

// p2 is visible only to alice. Every header that fails to authenticate her leaves the request as a
// guest's, so it ends in the view rule's 404 rather than a 401. This holds for "Bearer " alone, a
// token signed with another key, one 60 s past expiry, a file-type token and bob's.
TEST_F(RecordsApi, TokensAreReadFromTheAuthorizationHeader) {
  ASSERT_FALSE(alice_.empty());
  const std::string path = Posts("/" + Id("p2"));  // alice's draft
  struct Case {
    std::string name, header;
    int status;
  } cases[] = {
      {"bare token", alice_, 200},
      {"Bearer prefix", "Bearer " + alice_, 200},
      {"lower-case prefix", "bearer " + alice_, 200},
      {"prefix alone", "Bearer ", 404},
      {"forged signature", MintAuthToken(data_, "members", Id("alice"), {.key = "not-the-key-of-this-record"}), 404},
      {"expired", MintAuthToken(data_, "members", Id("alice"), {.expiresIn = -60}), 404},
      {"file token", MintAuthToken(data_, "members", Id("alice"), {.type = "file"}), 404},
      {"another member", bob_, 404},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", path, "", "", c.header);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
}

// An empty rule admits guests. An absent rule admits only superusers, whatever the member. The
// queries are percent-encoded: `status%3D%27public%27` is status='public' (p1 and p3, so 2), and
// `%40request.auth.id%21%3D%27%27` is @request.auth.id!=''. skipTotal makes totalItems -1.
// Filtering by the hidden note fails for a guest but finds p1 for a superuser.
TEST_F(RecordsApi, ListsUnderTheListRule) {
  struct Case {
    std::string name, path, token;
    int status;
    std::string message;
    std::string totalItems;  // when 200
  } cases[] = {
      {"empty rule, guest", Posts(), "", 200, "", "4"},
      {"absent rule, guest", "/api/collections/locked/records", "", 403, kOnlySuperusers, ""},
      {"absent rule, member", "/api/collections/locked/records", alice_, 403, kOnlySuperusers, ""},
      {"absent rule, superuser", "/api/collections/locked/records", superuserToken_, 200, "", "1"},
      {"rule through a relation, alice", "/api/collections/comments/records", alice_, 200, "", "1"},
      {"rule through a relation, guest", "/api/collections/comments/records", "", 200, "", "0"},
      {"filter", Posts("?filter=status%3D%27public%27"), "", 200, "", "2"},
      {"skipTotal", Posts("?skipTotal=1"), "", 200, "", "-1"},
      {"@request in filter", Posts("?filter=%40request.auth.id%21%3D%27%27"), alice_, 403,
       "Only superusers can filter by @request.", ""},
      {"@collection in sort", Posts("?sort=%40collection.staff.name"), "", 403,
       "Only superusers can filter by @collection.", ""},
      {"broken filter", Posts("?filter=title%3D%28"), "", 400, kSomethingWrong, ""},
      {"unknown sort field", Posts("?sort=nope"), "", 400, kSomethingWrong, ""},
      {"hidden field filter, guest", Posts("?filter=note%3D%27private%27"), "", 400, kSomethingWrong, ""},
      {"hidden field filter, superuser", Posts("?filter=note%3D%27private%27"), superuserToken_, 200, "", "1"},
      {"unknown collection", "/api/collections/nope/records", "", 404, "Missing collection context.", ""},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.path, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // At yields values as text, so the totals are compared as strings such as "4" and "-1".
    if (c.status == 200) {
      EXPECT_EQ(r.At("totalItems"), c.totalItems) << c.name;
    } else {
      EXPECT_EQ(r.Message(), c.message) << c.name;
    }
  }
  // The comment alice sees is the one on her post.
  auto mine = Call("GET", "/api/collections/comments/records", alice_);
  EXPECT_EQ(mine.At("items.0.id"), Id("c1"));
  EXPECT_EQ(mine.At("page"), "1");
  EXPECT_EQ(mine.At("perPage"), "30");
}

// A failing view rule and a missing record give the same 404 message, so a caller cannot tell a
// hidden draft from an absent one.
TEST_F(RecordsApi, ViewAnswers404WhenTheRuleFails) {
  struct Case {
    std::string name, id, token;
    int status;
  } cases[] = {
      {"public post, guest", Id("p1"), "", 200},
      {"draft, guest", Id("p2"), "", 404},
      {"draft, another member", Id("p2"), bob_, 404},
      {"draft, its author", Id("p2"), alice_, 200},
      {"draft, superuser", Id("p2"), superuserToken_, 200},
      {"missing record", "missingrecord01", superuserToken_, 404},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", Posts("/" + c.id), c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.Message(), kNotFound) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.At("id"), c.id) << c.name;
    }
  }
  // An absent view rule answers 403, not the 404 of a failing rule.
  EXPECT_EQ(Call("GET", "/api/collections/locked/records/" + Id("l1")).Message(), kOnlySuperusers);
}

// Bob's email shows to bob and to a superuser but not to alice. Even bob never gets the hidden
// secret, password or tokenKey.
TEST_F(RecordsApi, HiddenFieldsAndEmailsShowOnlyToWhoMaySeeThem) {
  auto guest = Call("GET", Posts("/" + Id("p1")));
  EXPECT_FALSE(guest.json.as_object().contains("note"));
  auto su = Call("GET", Posts("/" + Id("p1")), superuserToken_);
  EXPECT_EQ(su.At("note"), "private");

  const std::string bobPath = "/api/collections/members/records/" + Id("bob");
  EXPECT_FALSE(Call("GET", bobPath, alice_).json.as_object().contains("email"));
  EXPECT_EQ(Call("GET", bobPath, bob_).At("email"), "bob@example.com");
  EXPECT_EQ(Call("GET", bobPath, superuserToken_).At("email"), "bob@example.com");
  EXPECT_FALSE(Call("GET", bobPath, bob_).json.as_object().contains("secret"));
  EXPECT_FALSE(Call("GET", bobPath, bob_).json.as_object().contains("password"));
  EXPECT_FALSE(Call("GET", bobPath, bob_).json.as_object().contains("tokenKey"));
}

// Expansion is checked against each target's own view rule. author expands for a guest because
// members' view rule is empty. reviewer is dropped because staff has none. The expanded author's
// email stays hidden from the guest.
TEST_F(RecordsApi, ExpandsThroughViewRulesAndPicksFields) {
  const std::string p1 = Posts("/" + Id("p1"));
  // staff has no view rule: a guest's expansion of the reviewer is dropped.
  auto guest = Call("GET", p1 + "?expand=author,reviewer");
  ASSERT_EQ(guest.status, 200) << guest.body;
  EXPECT_EQ(guest.At("expand.author.name"), "Alice");
  EXPECT_FALSE(guest.Has("expand.reviewer"));
  EXPECT_FALSE(guest.Has("expand.author.email"));
  auto su = Call("GET", p1 + "?expand=author,reviewer", superuserToken_);
  EXPECT_EQ(su.At("expand.reviewer.name"), "Sam");
  EXPECT_EQ(su.At("expand.author.email"), "alice@example.com");

  // excerpt(5,true) on the stripped title "Hello world" keeps "Hello" and adds "...". excerpt(8)
  // keeps "Hello wo" without an ellipsis. Cases whose picked text is empty are checked by status
  // only.
  struct Case {
    std::string name, query;
    int status;
    std::string picked;  // the body's JSON when 200
  } cases[] = {
      {"paths and excerpt", "?expand=author&fields=id,title:excerpt(5,true),expand.author.name", 200,
       R"({"id":")" + Id("p1") + R"(","title":"Hello...","expand":{"author":{"name":"Alice"}}})"},
      {"excerpt without ellipsis", "?fields=title:excerpt(8)", 200, R"({"title":"Hello wo"})"},
      {"star with a modifier on one key", "?fields=*,title:excerpt(100)", 200, ""},
      {"unknown modifier", "?fields=title:shout(1)", 400, ""},
      {"unbalanced", "?fields=title:excerpt(1", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", p1 + c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.picked.empty()) {
      EXPECT_EQ(r.body, c.picked) << c.name;
    }
  }
  // `*` keeps every field, while the modifier on title still strips the tags. excerpt(100) is
  // longer than the title, so nothing is cut.
  auto star = Call("GET", p1 + "?fields=*,title:excerpt(100)");
  EXPECT_EQ(star.At("title"), "Hello world");
  EXPECT_EQ(star.At("status"), "public");
  EXPECT_EQ(star.At("collectionName"), "posts");

  // In a list only the items are picked.
  auto list = Call("GET", Posts("?fields=id&perPage=1&sort=%40rowid"));
  EXPECT_EQ(list.body, R"({"page":1,"perPage":1,"totalItems":4,"totalPages":4,"items":[{"id":")" + Id("p1") +
                           R"("}]})");
}

// The post count taken first must be unchanged after every failing case. A create rule that is set
// but fails answers 400 "Failed to create record.", not 403. Only the absent rule of locked gives
// 403. Malformed JSON and a non-object body get the generic message.
TEST_F(RecordsApi, CreateChecksTheRuleBeforeWriting) {
  auto count = [] { return Column("SELECT count(*) FROM posts")[0]; };
  const std::string before = count();
  struct Case {
    std::string name, token, body;
    int status;
    std::string message, errorField, errorCode;
  } cases[] = {
      {"guest", "", R"({"title":"x","author":")" + Id("alice") + R"("})", 400, "Failed to create record.", "", ""},
      {"for someone else", alice_, R"({"title":"x","author":")" + Id("bob") + R"("})", 400,
       "Failed to create record.", "", ""},
      {"missing required title", alice_, R"({"author":")" + Id("alice") + R"("})", 400, "Failed to create record.",
       "title", "validation_required"},
      {"invalid JSON", alice_, R"({"title":)", 400, kSomethingWrong, "", ""},
      {"JSON that is not an object", alice_, R"(["title"])", 400, kSomethingWrong, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", Posts(), c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Message(), c.message) << c.name;
    // Only the validation case names a field, whose code must sit under data.<field>.code.
    if (!c.errorField.empty()) {
      EXPECT_EQ(r.At("data." + c.errorField + ".code"), c.errorCode) << c.name;
    }
  }
  EXPECT_EQ(count(), before);
  auto lockedCreate = Call("POST", "/api/collections/locked/records", alice_, R"({"title":"x"})");
  EXPECT_EQ(lockedCreate.status, 403);
  EXPECT_EQ(lockedCreate.Message(), kOnlySuperusers);

  // Unknown keys and hidden fields from a non-superuser are ignored.
  auto ok = Call("POST", Posts(), alice_,
                 R"({"title":"Made","author":")" + Id("alice") + R"(","note":"sneaky","bogus":1,"status":"draft"})");
  ASSERT_EQ(ok.status, 200) << ok.body;  // 200, not 201
  EXPECT_EQ(ok.At("title"), "Made");
  EXPECT_FALSE(ok.json.as_object().contains("bogus"));
  EXPECT_EQ(Column("SELECT note FROM posts WHERE id = '" + ok.At("id") + "'"), std::vector<std::string>{""});

  // A superuser may set the hidden note and may create a post for another author.
  auto su = Call("POST", Posts(), superuserToken_, R"({"title":"By su","author":")" + Id("bob") + R"(","note":"n"})");
  ASSERT_EQ(su.status, 200) << su.body;
  EXPECT_EQ(su.At("note"), "n");
}

// After each rejected PATCH, p4's title must still read "Spare" in the database. A failing update
// rule, including alice sending status, answers 404. A passing rule with an emptied required title
// answers 400.
TEST_F(RecordsApi, UpdateAndDeleteFollowTheirRules) {
  const std::string p4 = Posts("/" + Id("p4"));
  auto title = [&] { return Column("SELECT title FROM posts WHERE id = '" + Id("p4") + "'")[0]; };
  struct Case {
    std::string name, token, body;
    int status;
    std::string message;
  } cases[] = {
      {"another member", bob_, R"({"title":"bob was here"})", 404, kNotFound},
      {"guest", "", R"({"title":"guest"})", 404, kNotFound},
      {"body sets status", alice_, R"({"title":"x","status":"public"})", 404, kNotFound},
      {"required title emptied", alice_, R"({"title":""})", 400, "Failed to update record."},
  };
  for (const auto& c : cases) {
    auto r = Call("PATCH", p4, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Message(), c.message) << c.name;
    EXPECT_EQ(title(), "Spare") << c.name;
  }
  EXPECT_EQ(Call("PATCH", Posts("/missingrecord01"), alice_, R"({"title":"x"})").status, 404);

  auto ok = Call("PATCH", p4, alice_, R"({"title":"Renamed"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.At("title"), "Renamed");
  EXPECT_EQ(title(), "Renamed");

  // Delete follows the same pattern: bob fails the delete rule with 404, and locked without rules
  // gives 403. Alice's delete answers 204 with an empty body and removes the row, so even a
  // superuser then gets 404.
  auto denied = Call("DELETE", p4, bob_);
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(denied.Message(), kNotFound);
  EXPECT_EQ(Call("DELETE", "/api/collections/locked/records/" + Id("l1"), alice_).Message(), kOnlySuperusers);
  auto gone = Call("DELETE", p4, alice_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(Column("SELECT count(*) FROM posts WHERE id = '" + Id("p4") + "'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Call("GET", p4, superuserToken_).status, 404);
}

// Each case must fail on its named field with its code. Sign-up may not set verified, and a
// confirmation must match. A password change by carol herself needs her correct oldPassword. Carol
// changing her own email through PATCH is refused.
TEST_F(RecordsApi, AuthRecordsGuardPasswordEmailAndVerified) {
  const std::string members = "/api/collections/members/records";
  struct Case {
    std::string name, method, path, token, body;
    int status;
    std::string errorField, errorCode;
  } cases[] = {
      {"sign-up sets verified", "POST", members, "",
       R"({"email":"v@example.com","password":"1234567890","passwordConfirm":"1234567890","verified":true})", 400,
       "verified", "validation_values_mismatch"},
      {"sign-up with another confirmation", "POST", members, "",
       R"({"email":"w@example.com","password":"1234567890","passwordConfirm":"0987654321"})", 400, "passwordConfirm",
       "validation_values_mismatch"},
      {"sign-up without password", "POST", members, "", R"({"email":"x@example.com"})", 400, "password",
       "validation_required"},
      {"new password without the old one", "PATCH", members + "/" + Id("carol"),
       MintAuthToken(data_, "members", Id("carol")), R"({"password":"abcdefghij","passwordConfirm":"abcdefghij"})",
       400, "oldPassword", "validation_required"},
      {"wrong old password", "PATCH", members + "/" + Id("carol"), MintAuthToken(data_, "members", Id("carol")),
       R"({"password":"abcdefghij","passwordConfirm":"abcdefghij","oldPassword":"nope-nope"})", 400, "oldPassword",
       "validation_invalid_old_password"},
      {"own e-mail", "PATCH", members + "/" + Id("carol"), MintAuthToken(data_, "members", Id("carol")),
       R"({"email":"new@example.com"})", 400, "email", "validation_values_mismatch"},
  };
  // Taken before the loop, so the check below can prove that no case touched carol's stored hash
  // or email. Both are compared in one concatenated query.
  const std::string carolHash = Column("SELECT password FROM members WHERE id = '" + Id("carol") + "'")[0];
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.At("data." + c.errorField + ".code"), c.errorCode) << c.name << ": " << r.body;
  }
  // Still 4 members, because none of the failing sign-ups was saved.
  EXPECT_EQ(Column("SELECT count(*) FROM members"), std::vector<std::string>{"4"});
  EXPECT_EQ(Column("SELECT password || email FROM members WHERE id = '" + Id("carol") + "'")[0],
            carolHash + "carol@example.com");

  // A valid sign-up by a guest succeeds, and verified starts false.
  auto signup = Call("POST", members, "",
                     R"({"email":"dan@example.com","password":"1234567890","passwordConfirm":"1234567890"})");
  ASSERT_EQ(signup.status, 200) << signup.body;
  EXPECT_EQ(signup.At("verified"), "false");

  // With the old password the owner may change it; a superuser needs none.
  auto own = Call("PATCH", members + "/" + Id("carol"), MintAuthToken(data_, "members", Id("carol")),
                  R"({"password":"abcdefghij","passwordConfirm":"abcdefghij","oldPassword":"1234567890"})");
  EXPECT_EQ(own.status, 200) << own.body;
  // A superuser sets bob's password without oldPassword and may set verified.
  auto su = Call("PATCH", members + "/" + Id("bob"), superuserToken_,
                 R"({"password":"abcdefghij","passwordConfirm":"abcdefghij","verified":true})");
  EXPECT_EQ(su.status, 200) << su.body;
  EXPECT_EQ(su.At("verified"), "true");
  EXPECT_NE(Column("SELECT password FROM members WHERE id = '" + Id("carol") + "'")[0], carolHash);
}

// mia passes the manage rule, so she sees carol's email where alice does not, and may change email
// and verified. SQLite stores verified true as 1.
TEST_F(RecordsApi, ManagersSeeAndChangeGuardedFieldsOfOthers) {
  const std::string mia = MintAuthToken(data_, "members", Id("mia"));
  const std::string carolPath = "/api/collections/members/records/" + Id("carol");
  EXPECT_EQ(Call("GET", carolPath, mia).At("email"), "carol@example.com");
  EXPECT_FALSE(Call("GET", carolPath, alice_).json.as_object().contains("email"));

  auto r = Call("PATCH", carolPath, mia, R"({"email":"carol2@example.com","verified":true,"name":"C"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.At("email"), "carol2@example.com");
  EXPECT_EQ(Column("SELECT email || ' ' || verified FROM members WHERE id = '" + Id("carol") + "'"),
            std::vector<std::string>{"carol2@example.com 1"});
}

// big is (33 << 20) = 34,603,008 x characters plus the JSON wrapper.
TEST_F(RecordsApi, WritesTakeBodiesSizedToTheCollectionsFields) {
  // 33 MiB: above the global 32 MiB, within notes' 37 MiB.
  const std::string big = R"({"body":")" + std::string(size_t(33) << 20, 'x') + R"("})";
  // Sends the head alone, with big's length declared. A reply of 0 means no response was read.
  auto declared = [&](const std::string& collection) {
    HttpConn conn(port_);
    // Only the head: a declared length over the limit is refused unread.
    conn.Send("POST /api/collections/" + collection + "/records HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
    auto r = conn.Read();
    return r ? r->status : 0;
  };
  // locked has only the global limit, so the declared size gets 413. An unknown collection answers
  // 404 instead of 413.
  EXPECT_EQ(declared("locked"), 413);
  EXPECT_EQ(declared("missing"), 404);

  // The whole body sent to notes must get past the size check. Only 413 and the no-reply 0 are
  // excluded, not any other outcome.
  auto r = Call("POST", "/api/collections/notes/records", "", big);
  EXPECT_NE(r.status, 413);
  EXPECT_NE(r.status, 0);
}
