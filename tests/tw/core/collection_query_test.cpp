// Finding collections in the database and in the cache, references
// between collections, name uniqueness, and when the cache is (re)loaded.
#include <gtest/gtest.h>

#include "test_app.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_text.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

struct CollectionsApp : TestApp {
  // Writes the row only (no hooks): no defaults, no validation.
  CollectionPtr Insert(std::string name, std::string id, std::vector<FieldPtr> extra = {}) {
    // Fixed ids let the lookups below refer to each collection by a known id.
    auto c = NewBaseCollection(name, id);
    c->fields.Add(extra);
    auto r = app->UnsafeWithoutHooks()->Save(*c);
    // EXPECT rather than ASSERT, so the collection is still returned and the test carries on when
    // a save fails.
    EXPECT_TRUE(r) << r.error().message();
    return c;
  }
};

// Only the name and the target collection id are set, which is all the reference lookups read.
FieldPtr RelationTo(std::string name, std::string collectionId) {
  auto f = std::make_shared<RelationField>();
  f->SetName(std::move(name));
  f->collectionId = std::move(collectionId);
  return f;
}

// On failure, returns the error message in angle brackets, so a failed lookup never equals an id
// and the EXPECT_EQ diff shows why it failed.
std::string IdOf(const Result<CollectionPtr>& r) { return r ? (*r)->id : "<" + r.error().message() + ">"; }

// Renders each referencing collection as "name: field field", e.g. "reviews: by editor", in the
// order the references container yields them.
std::vector<std::string> Names(const App::CollectionReferences& refs) {
  std::vector<std::string> out;
  for (const auto& [c, fields] : refs) {
    std::string s = c->name + ":";
    for (const auto& f : fields) s += " " + f->GetName();
    out.push_back(s);
  }
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(CollectionQuery, FindByNameOrIdInTheDatabaseAndInTheCache) {
  CollectionsApp app;
  app.Insert("posts", "id_posts");
  app.Insert("Comments", "id_comments");
  // Names and ids that cross: a lookup answers the earlier row, whether it
  // matched by id or by name.
  app.Insert("crossA", "shared");
  app.Insert("shared", "id_b");
  app.Insert("dup", "id_c");
  app.Insert("crossD", "dup");

  ASSERT_TRUE(app->ReloadCachedCollections());
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache" : "database");
    auto find = [&](std::string_view x) {
      return cached ? app->FindCachedCollectionByNameOrId(x) : app->FindCollectionByNameOrId(x);
    };
    EXPECT_EQ(IdOf(find("posts")), "id_posts");
    // Names match regardless of case, but ids match exactly, which is why "ID_POSTS" below finds
    // nothing.
    EXPECT_EQ(IdOf(find("POSTS")), "id_posts");
    EXPECT_EQ(IdOf(find("comments")), "id_comments");
    EXPECT_EQ(IdOf(find("id_comments")), "id_comments");
    // "shared" is crossA's id and the later collection's name; crossA was stored first, so its id
    // wins.
    EXPECT_EQ(IdOf(find("shared")), "shared");
    // "dup" is id_c's name and crossD's id; id_c was stored first.
    EXPECT_EQ(IdOf(find("dup")), "id_c");

    // An empty input finds nothing instead of matching a blank value.
    for (std::string_view missing : {"ID_POSTS", "", "nothing"}) {
      auto r = find(missing);
      ASSERT_FALSE(r) << missing;
      EXPECT_TRUE(r.error().Is(db::ErrNoRows())) << r.error().message();
    }
  }

  // The cached lookup answers from memory, until reloaded...
  app.Insert("late", "id_late");
  // Insert bypasses the hooks, so the cache is not refreshed and stays stale.
  EXPECT_FALSE(app->FindCachedCollectionByNameOrId("late"));
  ASSERT_TRUE(app->ReloadCachedCollections());
  EXPECT_EQ(IdOf(app->FindCachedCollectionByNameOrId("LATE")), "id_late");
  // ... and from the database when there is no cache.
  app->Store().Remove("twAppCachedCollections");
  app.Insert("later", "id_later");
  EXPECT_EQ(IdOf(app->FindCachedCollectionByNameOrId("later")), "id_later");
}

TEST(CollectionQuery, FindAllCollectionsByType) {
  CollectionsApp app;
  for (auto c : {NewAuthCollection("users"), NewBaseCollection("posts"), NewViewCollection("stats"),
                 NewBaseCollection("tags")}) {
    ASSERT_TRUE(app->UnsafeWithoutHooks()->Save(*c));
  }
  auto names = [](const Result<std::vector<CollectionPtr>>& r) {
    V out;
    for (const auto& c : *r) out.push_back(c->name);
    return out;
  };
  EXPECT_EQ(names(app->FindAllCollections()), (V{"users", "posts", "stats", "tags"}));
  // An empty filter returns every type; empty and repeated types inside a filter are ignored.
  EXPECT_EQ(names(app->FindAllCollections({"base", "", "base"})), (V{"posts", "tags"}));
  // Results follow storage order, not filter order, so users comes before stats.
  EXPECT_EQ(names(app->FindAllCollections({"view", "auth"})), (V{"users", "stats"}));
  EXPECT_EQ(names(app->FindAllCollections({"other"})), V{});
}

TEST(CollectionQuery, References) {
  CollectionsApp app;
  auto target = app.Insert("authors", "id_authors");
  // "other" points at an id no collection has, so it shows up under no target.
  app.Insert("books", "id_books", {RelationTo("author", "id_authors"), RelationTo("other", "id_nowhere")});
  app.Insert("plain", "id_plain");
  app.Insert("reviews", "id_reviews", {RelationTo("by", "id_authors"), RelationTo("editor", "id_authors")});
  app.Insert("self", "id_self", {RelationTo("parent", "id_self")});

  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache" : "database");
    if (cached) {
      ASSERT_TRUE(app->ReloadCachedCollections());
    }
    auto refs = [&](const Collection& c, std::vector<std::string> exclude) {
      auto r = cached ? app->FindCachedCollectionReferences(c, exclude) : app->FindCollectionReferences(c, exclude);
      EXPECT_TRUE(r);
      return r ? Names(*r) : V{};
    };
    // Both fields of reviews that point at authors are grouped under one entry.
    EXPECT_EQ(refs(*target, {}), (V{"books: author", "reviews: by editor"}));
    // Exclusions are collection ids; the empty one matches nothing.
    EXPECT_EQ(refs(*target, {"id_books", ""}), (V{"reviews: by editor"}));
    // A collection that references itself counts as its own referrer.
    EXPECT_EQ(refs(*app->FindCollectionByNameOrId("self").value(), {}), (V{"self: parent"}));
    EXPECT_EQ(refs(*app->FindCollectionByNameOrId("plain").value(), {}), V{});
  }
}

TEST(CollectionQuery, NameUniqueness) {
  CollectionsApp app;
  app.Insert("posts", "id_posts");
  // The empty name is never reported unique.
  EXPECT_FALSE(app->IsCollectionNameUnique(""));
  EXPECT_FALSE(app->IsCollectionNameUnique("posts"));
  EXPECT_FALSE(app->IsCollectionNameUnique("PoStS"));
  // Excluding an unrelated id does not help. Excluding the owner's own id lets a collection keep
  // its name on update.
  EXPECT_FALSE(app->IsCollectionNameUnique("posts", {"other_id"}));
  EXPECT_TRUE(app->IsCollectionNameUnique("posts", {"id_posts"}));
  EXPECT_TRUE(app->IsCollectionNameUnique("posts2"));
}

TEST(CollectionQuery, CacheIsLoadedAtBootstrapAndAfterFailedChanges) {
  // Loaded at bootstrap: a row written behind the cache's back is not seen.
  CollectionsApp app;
  // TestApp's bootstrap has already filled the cache.
  EXPECT_TRUE(app->Store().Has("twAppCachedCollections"));
  app.Insert("tags", "id_tags");
  EXPECT_FALSE(app->FindCachedCollectionByNameOrId("tags"));

  // A save that fails reloads the cache on its way out.
  auto broken = NewBaseCollection("bad name");
  // The space in the name fails validation, so the save is rejected.
  ASSERT_FALSE(app->Save(*broken));
  // The reload that follows the failed save picks up "tags", which the hookless insert had left
  // out of the cache.
  EXPECT_EQ(IdOf(app->FindCachedCollectionByNameOrId("tags")), "id_tags");

  // A stored collection whose row cannot be read fails the bootstrap.
  ASSERT_TRUE(app->NonconcurrentDB().NewQuery("UPDATE _collections SET fields='not json' WHERE id='id_tags'").Execute());
  auto r = app->Bootstrap();
  ASSERT_FALSE(r);
  // Unreadable fields JSON surfaces as a bootstrap error that mentions FieldsList.
  EXPECT_NE(r.error().message().find("FieldsList"), std::string::npos) << r.error().message();

  // Without the _collections table there is no cache.
  ASSERT_TRUE(app->NonconcurrentDB().NewQuery("DROP TABLE _collections").Execute());
  // Reloading without the table still succeeds, but the cache entry is removed.
  ASSERT_TRUE(app->ReloadCachedCollections());
  EXPECT_FALSE(app->Store().Has("twAppCachedCollections"));
}
