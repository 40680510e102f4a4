// The collections API through the application router against a real app:
// access, listing with filters, each route's success and error answers,
// import validation, scaffolds, the view dry run, and answers that wait
// for a hook's transaction to commit.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "tw/apis/base.h"
#include "tw/apis/collections_hooks.h"
#include "tw/tools/json/json.h"

namespace tw::apis {
namespace {

using testing::ApiApp;
using testing::Call;
namespace bj = boost::json;

// Each test gets a fresh ApiApp and a handler built from the application router, with one extra
// middleware that sets an auth record from the collection named by authAs.
class CollectionsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = apis::NewRouter(*app);
    ASSERT_TRUE(r) << r.error().message();
    (*r)->Bind(Handler{[this](RequestEvent& e) -> Result<> {
                         // authAs is read on each request, so a test can change it between calls;
                         // when it is empty the request stays anonymous, otherwise it carries an
                         // unsaved record built from that collection.
                         if (!authAs.empty()) e.auth = app.AuthRecord(authAs, "a1234567890abcd");
                         return e.Next();
                       },
                       "testAuth", -1020});
    // The mux is built after the auth middleware is bound, so it serves that middleware along with
    // the routes.
    auto h = (*r)->BuildMux();
    ASSERT_TRUE(h) << h.error().message();
    handler = *h;
  }

  router::testing::Recorder Do(std::string method, std::string target, std::string body = {}) {
    // A non-empty body is sent as JSON, from the fixed remote address Call gives by default.
    return testing::Serve(handler, {.method = std::move(method), .target = std::move(target), .body = std::move(body)});
  }

  bj::object JSONOf(const router::testing::Recorder& rec) {
    auto v = json::Parse(rec.body);
    EXPECT_TRUE(v && v->is_object()) << rec.body;
    // A body that is not a JSON object records a failure and gives an empty object.
    return v && v->is_object() ? v->as_object() : bj::object{};
  }

  ApiApp app;
  http::Handler handler;
  // Superuser by default, so each test runs with full access unless it changes this.
  std::string authAs = "_superusers";
};

TEST_F(CollectionsApi, SuperusersOnly) {
  struct C {
    std::string authAs;
    int status;
  };
  // No auth record gives 401, a users record 403, and only a _superusers record gets 200 on the
  // list, view and scaffold routes alike.
  for (const auto& c : std::vector<C>{{"", 401}, {"users", 403}, {"_superusers", 200}}) {
    authAs = c.authAs;
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/collections"}, {"GET", "/api/collections/users"}, {"GET", "/api/collections/meta/scaffolds"}}) {
      EXPECT_EQ(Do(method, path).status, c.status) << c.authAs << " " << path;
    }
  }
}

TEST_F(CollectionsApi, ListFiltersAndSorts) {
  // %3D is an encoded '=', so the filter is name='users' and matches only the users collection.
  auto rec = Do("GET", "/api/collections?filter=name%3D'users'");
  ASSERT_EQ(rec.status, 200) << rec.body;
  auto o = JSONOf(rec);
  EXPECT_EQ(o.at("totalItems"), 1);
  EXPECT_EQ(o.at("items").as_array().at(0).as_object().at("name"), "users");

  // -name sorts descending, so with two per page the first name must compare greater than the
  // second.
  rec = Do("GET", "/api/collections?sort=-name&perPage=2&page=1");
  ASSERT_EQ(rec.status, 200) << rec.body;
  o = JSONOf(rec);
  EXPECT_EQ(o.at("perPage"), 2);
  const auto& items = o.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_GT(std::string(items[0].as_object().at("name").as_string()),
            std::string(items[1].as_object().at("name").as_string()));

  // A filter on a field collections lack gives a 400 with the generic message rather than a list.
  rec = Do("GET", "/api/collections?filter=unknownField%3D1");
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(JSONOf(rec).at("message"), "Something went wrong while processing your request.");
}

TEST_F(CollectionsApi, CreateViewUpdateDelete) {
  const std::string posts =
      R"({"name":"posts","type":"base","listRule":"","fields":[{"name":"title","type":"text","required":true}]})";
  auto rec = Do("POST", "/api/collections", posts);
  ASSERT_EQ(rec.status, 200) << rec.body;
  auto created = JSONOf(rec);
  EXPECT_EQ(created.at("name"), "posts");
  // The id of the created collection feeds the cases that view it by id.
  const std::string id(created.at("id").as_string());

  struct C {
    std::string name, method, path, body;
    int status;
    std::string message;  // empty: not checked
  };
  // The cases run in order and depend on each other: reposting posts while it exists is the
  // duplicate, the rename moves posts to articles so the later PATCH of posts finds nothing, and
  // deleting articles makes the final lookup by id a 404.
  const std::vector<C> cases = {
      {"view by name", "GET", "/api/collections/posts", "", 200, ""},
      {"view by id", "GET", "/api/collections/" + id, "", 200, ""},
      {"view missing", "GET", "/api/collections/nope", "", 404, "The requested resource wasn't found."},
      {"duplicate name", "POST", "/api/collections", posts, 400, "Failed to create collection."},
      {"unreadable body", "POST", "/api/collections", "{", 400,
       "Failed to load the collection type data due to invalid formatting."},
      {"rename", "PATCH", "/api/collections/posts", R"({"name":"articles"})", 200, ""},
      {"update missing", "PATCH", "/api/collections/posts", R"({"name":"x"})", 404, ""},
      {"invalid update", "PATCH", "/api/collections/articles", R"({"name":""})", 400, "Failed to update collection."},
      {"system collection", "DELETE", "/api/collections/_superusers", "", 400, "Failed to delete collection."},
      {"delete", "DELETE", "/api/collections/articles", "", 204, ""},
      {"deleted", "GET", "/api/collections/" + id, "", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(JSONOf(r).at("message"), c.message.c_str()) << c.name;
    }
  }
  // Validation failures carry their fields as data.
  auto dup = Do("POST", "/api/collections", R"({"name":"users"})");
  // users already exists in the app, so this create fails validation and the error names the field
  // under data.
  EXPECT_TRUE(JSONOf(dup).at("data").as_object().contains("name")) << dup.body;
}

TEST_F(CollectionsApi, DeleteReferencedAndTruncate) {
  ASSERT_EQ(Do("POST", "/api/collections", R"({"name":"authors","type":"base"})").status, 200);
  auto authors = app->FindCollectionByNameOrId("authors");
  ASSERT_TRUE(authors);
  // The relation field points at authors by the id just looked up, so authors becomes referenced
  // by books.
  auto books = Do("POST", "/api/collections",
                  R"({"name":"books","type":"base","fields":[{"name":"author","type":"relation","collectionId":")" +
                      (*authors)->id + R"(","maxSelect":1}]})");
  ASSERT_EQ(books.status, 200) << books.body;
  auto rec = Do("DELETE", "/api/collections/authors");
  EXPECT_EQ(rec.status, 400);
  // The refusal names the collection that holds the reference.
  EXPECT_EQ(JSONOf(rec).at("message"), "Failed to delete collection probably due to existing reference in books.");

  ASSERT_EQ(Do("POST", "/api/collections", R"({"name":"names","type":"view","viewQuery":"select id from users"})").status,
            200);
  // A view has no records of its own, so truncating one is a 400, while truncating authors gives
  // 204 and a missing name gives 404.
  rec = Do("DELETE", "/api/collections/names/truncate");
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(JSONOf(rec).at("message"), "View collections cannot be truncated since they don't store their own records.");
  EXPECT_EQ(Do("DELETE", "/api/collections/authors/truncate").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/collections/nope/truncate").status, 404);
}

TEST_F(CollectionsApi, Import) {
  struct C {
    std::string name, body;
    int status;
    std::string message;
  };
  // An empty list fails validation, a non-list fails loading, an invalid collection fails the
  // import, and only the valid case returns 204.
  const std::vector<C> cases = {
      {"empty list", R"({"collections":[]})", 400, "An error occurred while validating the submitted data."},
      {"not a list", R"({"collections":"x"})", 400, "An error occurred while loading the submitted data."},
      {"bad collection", R"({"collections":[{"name":"","type":"base"}]})", 400, "Failed to import collections."},
      {"new collection", R"({"collections":[{"name":"imported","type":"base"}]})", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/api/collections/import", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(JSONOf(r).at("message"), c.message.c_str()) << c.name;
    }
  }
  // The empty-list request is sent again to read its data: the error sits under collections with
  // code validation_required.
  auto empty = JSONOf(Do("PUT", "/api/collections/import", R"({"collections":[]})"));
  EXPECT_EQ(empty.at("data").at("collections").at("code"), "validation_required");
  EXPECT_TRUE(app->FindCollectionByNameOrId("imported"));
}

TEST_F(CollectionsApi, ScaffoldsAndDryRun) {
  auto rec = Do("GET", "/api/collections/meta/scaffolds");
  ASSERT_EQ(rec.status, 200);
  auto o = JSONOf(rec);
  // Each scaffold is a blank collection of its type: empty id and name, with type equal to the key
  // it is stored under.
  for (const char* type : {"auth", "base", "view"}) {
    ASSERT_TRUE(o.contains(type)) << type;
    EXPECT_EQ(o.at(type).at("id"), "") << type;
    EXPECT_EQ(o.at(type).at("name"), "") << type;
    EXPECT_EQ(o.at(type).at("type"), type);
  }

  // The dry run answers with one field per selected column, two here, and the test expects an
  // empty sample.
  rec = Do("POST", "/api/collections/meta/dry-run-view", R"({"query":"select id, email from users"})");
  ASSERT_EQ(rec.status, 200) << rec.body;
  o = JSONOf(rec);
  EXPECT_EQ(o.at("fields").as_array().size(), 2u);
  EXPECT_TRUE(o.at("sample").as_array().empty());

  // A query that cannot run gives a 400 whose message is a fixed prefix, a newline, then the raw
  // error.
  rec = Do("POST", "/api/collections/meta/dry-run-view", R"({"query":"select nothing from nowhere"})");
  EXPECT_EQ(rec.status, 400);
  EXPECT_TRUE(JSONOf(rec).at("message").as_string().starts_with("Invalid view query. Raw error: \n")) << rec.body;

  // An empty query is refused by validation, with the error under data.query.
  rec = Do("POST", "/api/collections/meta/dry-run-view", R"({"query":""})");
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(JSONOf(rec).at("data").at("query").at("code"), "validation_required");
}

TEST_F(CollectionsApi, AnswersWaitForTheHookTransaction) {
  auto& hooks = CollectionsHooks(*app);
  bool failAfter = false;
  // The hook runs the default create inside a transaction by giving it the transaction's app; an
  // error returned after Next makes the whole transaction fail.
  hooks.OnCollectionCreateRequest.BindFunc([&](CollectionRequestEvent& e) -> Result<> {
    return e.app->RunInTransaction([&](core::App& tx) -> Result<> {
      e.app = &tx;
      if (auto r = e.Next(); !r) return r;
      if (failAfter) return Fail(RequestEvent::BadRequestError("Hook refused."));
      return Ok();
    });
  });
  auto ok = Do("POST", "/api/collections", R"({"name":"committed"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(JSONOf(ok).at("name"), "committed");

  failAfter = true;
  // The create succeeds inside Next, but the hook then refuses, so the answer must be the hook's
  // 400 rather than the created collection, and the test expects no rolledback collection
  // afterwards.
  auto rolled = Do("POST", "/api/collections", R"({"name":"rolledback"})");
  EXPECT_EQ(rolled.status, 400);
  EXPECT_EQ(JSONOf(rolled).at("message"), "Hook refused.");
  EXPECT_FALSE(app->FindCollectionByNameOrId("rolledback"));
}

}  // namespace
}  // namespace tw::apis
