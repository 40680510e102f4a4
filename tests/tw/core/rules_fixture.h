// A small blog for filter and rule tests: users (auth), tags, posts with an
// author, several tags, JSON data and a hidden note, comments on posts with
// likes and their author, nodes chained to themselves, and a collection
// without a list rule.
#pragma once

#include <gtest/gtest.h>

#include "test_app.h"
#include "tw/core/field_json.h"
#include "tw/core/field_number.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"
#include "tw/core/request_info.h"

namespace tw::testing {

// Hidden text fields are stored like others. The rules tests show non-superusers cannot filter by
// them unless allowHidden is set.
inline core::FieldPtr TextField(std::string name, bool hidden = false) {
  auto f = std::make_shared<core::TextField>();
  f->SetName(std::move(name));
  f->SetHidden(hidden);
  return f;
}

inline core::FieldPtr NumberField(std::string name) {
  auto f = std::make_shared<core::NumberField>();
  f->SetName(std::move(name));
  return f;
}

inline core::FieldPtr JSONField(std::string name) {
  auto f = std::make_shared<core::JSONField>();
  f->SetName(std::move(name));
  return f;
}

// maxSelect limits how many ids the field holds: 1 for author, post and secret, 5 for tags.
inline core::FieldPtr RelationField(std::string name, const std::string& collectionId, int64_t maxSelect) {
  auto f = std::make_shared<core::RelationField>();
  f->SetName(std::move(name));
  f->collectionId = collectionId;
  f->maxSelect = maxSelect;
  return f;
}

// Collections are saved in order, so each relation field names the id of a collection saved before
// it. The records give filters distinct cases: post3 has no author, tags or comments.
struct BlogApp : TestApp {
  core::CollectionPtr users, tags, posts, comments, nodes, secrets;
  core::RecordPtr alice, bob, tagA, tagB, post1, post2, post3, c1, c2, c3;

  BlogApp() {
    users = core::NewAuthCollection("users");
    users->fields.Add(TextField("name"));
    // An empty listRule lets everybody list. Secrets gets none, so only superusers may reach it.
    users->listRule = "";
    Save(users);

    tags = core::NewBaseCollection("tags");
    tags->fields.Add(TextField("name"));
    tags->listRule = "";
    Save(tags);

    secrets = core::NewBaseCollection("secrets");
    secrets->fields.Add(TextField("code"));
    Save(secrets);

    posts = core::NewBaseCollection("posts");
    posts->fields.Add({TextField("title"), RelationField("author", users->id, 1), RelationField("tags", tags->id, 5),
                       JSONField("data"), TextField("note", true), NumberField("views"),
                       RelationField("secret", secrets->id, 1)});
    posts->listRule = "";
    Save(posts);

    comments = core::NewBaseCollection("comments");
    comments->fields.Add({RelationField("post", posts->id, 1), NumberField("likes"), TextField("message"),
                          RelationField("author", users->id, 1)});
    // Comments are listed only to their own author. This hides comments from other users when a
    // posts filter joins them.
    comments->listRule = "author = @request.auth.id";
    Save(comments);

    nodes = core::NewBaseCollection("nodes");
    nodes->fields.Add(TextField("name"));
    nodes->listRule = "";
    Save(nodes);
    // Nodes is saved once without `next`, then again with a relation to its own id.
    nodes->fields.Add(RelationField("next", nodes->id, 1));
    Save(nodes);

    // Alice's email is visible to others and bob's is not.
    alice = User("alice@example.com", "Alice", true);
    bob = User("bob@example.com", "Bob", false);
    tagA = Insert(tags, {{"name", "a"}});
    tagB = Insert(tags, {{"name", "b"}});
    // post1 has two tags, JSON data and a hidden note; post2 has one tag; post3 has only a title
    // and zero views.
    post1 = Insert(posts, {{"title", "Hello"},
                           {"author", alice->id},
                           {"tags", core::Value::StringList{tagA->id, tagB->id}},
                           {"data", core::JSONRaw{R"({"a":[{"b":1}],"n":5})"}},
                           {"note", "private"},
                           {"views", 10}});
    post2 = Insert(posts, {{"title", "World"},
                           {"author", bob->id},
                           {"tags", core::Value::StringList{tagA->id}},
                           {"views", 3}});
    post3 = Insert(posts, {{"title", "Empty"}, {"views", 0}});
    // post1 gets comments with 20 likes (by alice) and 12 likes (by bob); post2 gets one with 2
    // likes (by bob).
    c1 = Insert(comments, {{"post", post1->id}, {"likes", 20}, {"message", "nice"}, {"author", alice->id}});
    c2 = Insert(comments, {{"post", post1->id}, {"likes", 12}, {"message", "ok"}, {"author", bob->id}});
    c3 = Insert(comments, {{"post", post2->id}, {"likes", 2}, {"message", "meh"}, {"author", bob->id}});
  }

  // ASSERT returns only from this helper, so the constructor goes on after a failed save.
  void Save(const core::CollectionPtr& c) {
    auto r = app->Save(*c);
    ASSERT_TRUE(r) << c->name << ": " << r.error().message();
  }

  core::RecordPtr Insert(const core::CollectionPtr& c, std::vector<std::pair<std::string, core::Value>> data) {
    auto rec = core::Record::New(c);
    // Loads the name/value pairs into a new record before the single save.
    rec->Load(data);
    auto r = app->Save(*rec);
    EXPECT_TRUE(r) << c->name << ": " << r.error().message();
    return rec;
  }

  core::RecordPtr User(const std::string& email, const std::string& name, bool emailVisible) {
    auto rec = core::Record::New(users);
    rec->SetEmail(email);
    rec->Set("name", name);
    rec->SetEmailVisibility(emailVisible);
    rec->SetPassword("1234567890");
    auto r = app->Save(*rec);
    EXPECT_TRUE(r) << r.error().message();
    return rec;
  }

  // A request signed in as `auth` (none: a guest).
  static core::RequestInfo Request(core::RecordPtr auth = nullptr) {
    // Only auth and method are set; tests fill body and query themselves.
    core::RequestInfo info;
    info.auth = std::move(auth);
    info.method = "GET";
    return info;
  }

  // A request signed in as a superuser.
  static core::RequestInfo SuperuserRequest() {
    // The superuser record is built with a fixed id and never saved. It only serves as the
    // request's auth.
    auto su = core::NewAuthCollection(core::kSuperusersCollectionName);
    auto rec = core::Record::New(su);
    rec->id = "su0000000000001";
    return Request(rec);
  }
};

}  // namespace tw::testing
