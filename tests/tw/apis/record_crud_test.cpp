// The records API's body limit, sized from the collection's own fields.
#include <gtest/gtest.h>

#include "tw/apis/record_crud.h"
#include "tw/core/collection.h"
#include "tw/core/field_editor.h"
#include "tw/core/field_file.h"
#include "tw/core/field_json.h"
#include "tw/core/field_text.h"

using namespace tw;

TEST(RecordsBodyLimit, AddsEachFieldsLargestBody) {
  constexpr int64_t kBase = 33554432;
  auto file = [](int64_t maxSize, int64_t maxSelect) {
    auto f = std::make_shared<core::FileField>();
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
  auto view = core::NewBaseCollection("v");
  view->type = core::kCollectionTypeView;
  view->fields.Add(file(100, 3));
  EXPECT_EQ(apis::RecordsBodyLimit(*view), kBase);
}
