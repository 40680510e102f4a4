// The records API: the body limit sized from the collection's own fields,
// the collection rate limits of each action, and the request hooks around
// the work.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "tw/apis/record_crud.h"
#include "tw/apis/record_events.h"
#include "tw/core/collection.h"
#include "tw/core/field_editor.h"
#include "tw/core/field_file.h"
#include "tw/core/field_json.h"
#include "tw/core/field_text.h"

using namespace tw;

// RecordsBodyLimit starts from kBase and adds each field's largest body. A file field adds maxSize
// times maxSelect (100 x 3 = 300), with maxSelect 0 counting as one and maxSize 0 as 5242880; an
// editor field adds 5242880, a JSON field its maxSize and a text field nothing.
TEST(RecordsBodyLimit, AddsEachFieldsLargestBody) {
  constexpr int64_t kBase = 33554432;
  auto file = [](int64_t maxSize, int64_t maxSelect) {
    auto f = std::make_shared<core::FileField>();
    // The name is built from both numbers so that each file field made here is distinct.
    f->SetName("f" + std::to_string(maxSize) + "_" + std::to_string(maxSelect));
    f->maxSize = maxSize;
    f->maxSelect = maxSelect;
    return f;
  };
  auto editor = std::make_shared<core::EditorField>();
  editor->SetName("body");
  auto json = std::make_shared<core::JSONField>();
  json->SetName("data");
  json->maxSize = 10;
  auto text = std::make_shared<core::TextField>();
  text->SetName("title");

  struct Case {
    std::string name;
    std::vector<core::FieldPtr> fields;
    int64_t limit;
  } cases[] = {
      {"no body fields", {text}, kBase},
      {"files: size times count", {file(100, 3)}, kBase + 300},
      {"single file", {file(100, 0)}, kBase + 100},
      {"default file size", {file(0, 1)}, kBase + 5242880},
      {"editor default and small JSON", {editor, json}, kBase + 5242880 + 10},
  };
  for (const auto& c : cases) {
    auto col = core::NewBaseCollection("c");
    col->fields.Add(c.fields);
    EXPECT_EQ(apis::RecordsBodyLimit(*col), c.limit) << c.name;
  }
  // A view collection gets only the base, even with a file field that would add 300 elsewhere.
  auto view = core::NewBaseCollection("v");
  view->type = core::kCollectionTypeView;
  view->fields.Add(file(100, 3));
  EXPECT_EQ(apis::RecordsBodyLimit(*view), kBase);
}

namespace {

using tw::testing::ApiApp;
using tw::testing::Call;

// The records API on an in-process router over a collection "notes" open to
// everyone, with one note stored.
class RecordsApi : public ::testing::Test {
 protected:
  // Empty strings in all five rules open every action to guests; the stored note's id is kept for
  // the view and delete requests.
  void SetUp() override {
    auto notes = core::NewBaseCollection("notes");
    auto title = std::make_shared<core::TextField>();
    title->SetName("title");
    notes->fields.Add(title);
    notes->listRule = notes->viewRule = notes->createRule = notes->updateRule = notes->deleteRule = "";
    ASSERT_TRUE(app->Save(*notes));
    auto rec = core::Record::New(notes);
    rec->Set("title", "first");
    ASSERT_TRUE(app->Save(*rec));
    firstId = rec->id;
  }

  // Builds the records API under /api on a fresh router each call, so hooks bound beforehand are
  // in place; on a build error it fails the test and returns an empty handler.
  http::Handler Handler() {
    auto r = app.NewRouter();
    apis::BindRecordCrudApi(*app, r->Group("/api"));
    auto h = r->BuildMux();
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : http::Handler{};
  }

  int64_t Count() { return *app->CountRecords("notes"); }

  // POSTs a JSON body with the given title, put into the JSON text as it stands.
  tw::router::testing::Recorder Create(http::Handler& h, const std::string& title) {
    return tw::testing::Serve(h, {.method = "POST", .target = "/api/collections/notes/records",
                                  .body = R"({"title":")" + title + R"("})"});
  }

  ApiApp app;
  std::string firstId;
};

// "notes:create" allows one create per 60 seconds and "*:view" two views of any collection.
// Nothing matches list, so it is never refused.
TEST_F(RecordsApi, CollectionRateLimitsPerAction) {
  app.Settings([](core::Settings& s) {
    s.rateLimits.enabled = true;
    s.rateLimits.rules = {{"notes:create", "", 60, 1}, {"*:view", "", 60, 2}};
  });
  auto h = Handler();
  EXPECT_EQ(Create(h, "one").status, 200);
  auto refused = Create(h, "two");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"data":{},"message":"Too Many Requests.","status":429})");
  // Two means the note from SetUp plus the one allowed create.
  EXPECT_EQ(Count(), 2);  // the refused create wrote nothing

  // "*:view" applies to every collection's view; list has no rule.
  const std::string view = "/api/collections/notes/records/" + firstId;
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(tw::testing::Serve(h, {.target = view}).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tw::testing::Serve(h, {.target = "/api/collections/notes/records"}).status, 200);
}

// Hooks are bound before Handler() builds the router. Each returns e.Next() to let the work go on,
// or Fail to stop it with that error's status.
TEST_F(RecordsApi, RequestHooksChangeOrStopTheWork) {
  // A create hook changes the record before it is saved.
  apis::OnRecordCreateRequest(*app, {"notes"}).BindFunc([](apis::RecordRequestEvent& e) -> Result<> {
    // Runs before the save, so the stored and returned title both carry the suffix.
    e.record->Set("title", e.record->GetString("title") + " (checked)");
    return e.Next();
  });
  // A delete hook refuses; the record stays.
  apis::OnRecordDeleteRequest(*app).BindFunc([](apis::RecordRequestEvent&) -> Result<> {
    return Fail(router::Event::ForbiddenError("Deleting notes is switched off."));
  });
  // A list hook trims the page it is given.
  apis::OnRecordsListRequest(*app, {"notes"}).BindFunc([](apis::RecordsListRequestEvent& e) -> Result<> {
    // Emptying the page leaves "items" empty while "totalItems" still reports 2, so the total does
    // not come from this list.
    e.records.clear();
    return e.Next();
  });
  // Hooks tagged for another collection never run here.
  apis::OnRecordViewRequest(*app, {"other"}).BindFunc([](apis::RecordRequestEvent&) -> Result<> {
    // Tagged for "other", so the view of a note below still answers 200.
    return Fail(router::Event::BadRequestError("wrong collection"));
  });
  auto h = Handler();

  auto created = Create(h, "second");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find(R"x("title":"second (checked)")x"), std::string::npos) << created.body;

  auto del = tw::testing::Serve(h, {.method = "DELETE", .target = "/api/collections/notes/records/" + firstId});
  EXPECT_EQ(del.status, 403);
  EXPECT_NE(del.body.find("Deleting notes is switched off."), std::string::npos) << del.body;
  // Still the seeded note and the created one: the refused delete removed nothing.
  EXPECT_EQ(Count(), 2);

  auto list = tw::testing::Serve(h, {.target = "/api/collections/notes/records"});
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("items":[])"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("totalItems":2)"), std::string::npos) << list.body;

  EXPECT_EQ(tw::testing::Serve(h, {.target = "/api/collections/notes/records/" + firstId}).status, 200);
}

}  // namespace
