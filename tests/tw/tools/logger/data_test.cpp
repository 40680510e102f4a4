// The stored form of attributes: nesting, errors and their validation maps.
#include <gtest/gtest.h>

#include "tw/tools/json/json.h"
#include "tw/tools/logger/data.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/field_error.h"

namespace tw::logger {
namespace {

// One field error for "title" in lower case without a full stop, which normalisation is expected
// to turn into "Cannot be blank.".
validation::Errors TitleRequired() {
  validation::Errors errs;
  errs.Set("title", validation::FieldError{"validation_required", "cannot be blank"});
  return errs;
}

// Validation errors become their field map with the message capitalised and ended with a full
// stop, and wrapped or joined ones keep both the map ("data") and the full text ("raw"). Null
// values under an empty key are dropped, groups with an empty key merge into their parent, and
// empty groups vanish even when nested. When a key repeats, the later value wins, and a whole
// double such as 200.0 prints as 200.
TEST(LogDataTest, Normalisation) {
  const Error validationErr = validation::ToError(TitleRequired());
  struct Case {
    const char* name;
    Attrs attrs;
    const char* want;
  } cases[] = {
      {"plain error is its text", {{"error", Error("disk full")}}, R"({"error":"disk full"})"},
      {"wrapped plain error", {{"error", Errorf("saving: {}", Error("disk full"))}}, R"({"error":"saving: disk full"})"},
      {"validation errors are their map",
       {{"error", validationErr}},
       R"({"error":{"title":{"code":"validation_required","message":"Cannot be blank."}}})"},
      {"wrapped validation errors keep data and raw text",
       {{"error", Errorf("saving: {}", validationErr)}},
       R"({"error":{"data":{"title":{"code":"validation_required","message":"Cannot be blank."}},"raw":"saving: title: cannot be blank."}})"},
      {"joined validation errors",
       {{"error", Error::Joined({Error("first"), validationErr})}},
       R"({"error":{"data":{"title":{"code":"validation_required","message":"Cannot be blank."}},"raw":"first\ntitle: cannot be blank."}})"},
      {"error with its own JSON form",
       {{"error", Error::WithPayload("bad request", ErrorKind::BadRequest,
                                     boost::json::value{{"status", 400}, {"message", "Bad."}})}},
       R"({"error":{"status":400,"message":"Bad."}})"},
      {"map of errors",
       {{"failed", ErrorMap{{"author", Error("missing")}, {"team", validationErr}}}},
       R"({"failed":{"author":"missing","team":{"title":{"code":"validation_required","message":"Cannot be blank."}}}})"},
      {"JSON values as they are", {{"meta", boost::json::value{{"a", boost::json::array{1, 2}}}}},
       R"({"meta":{"a":[1,2]}})"},
      {"empty key and null ignored", {{"", nullptr}, {"a", 1}}, R"({"a":1})"},
      {"empty key with a value kept", {{"", 5}}, R"({"":5})"},
      {"group with empty key merged", {{"a", 1}, Group("", {{"b", 2}})}, R"({"a":1,"b":2})"},
      {"empty group dropped", {Group("g", {}), Group("h", {Group("i", {})})}, R"({})"},
      {"later key wins", {{"a", 1}, {"a", 2}}, R"({"a":2})"},
      {"later key wins across a merged group", {{"a", 1}, Group("", {{"a", 2}})}, R"({"a":2})"},
      {"scalars",
       {{"t", true}, {"f", false}, {"n", nullptr}, {"i", -42}, {"d", 2.5}, {"whole", 200.0}, {"tiny", 1e-7}},
       R"({"t":true,"f":false,"n":null,"i":-42,"d":2.5,"whole":200,"tiny":1e-7})"},
      {"escapes in keys and values", {{"k\"<", "a\n<b>&"}}, R"({"k\"\u003c":"a\n\u003cb\u003e\u0026"})"},
      {"nested groups", {Group("req", {{"m", "GET"}, Group("h", {{"ua", "x"}})})}, R"({"req":{"m":"GET","h":{"ua":"x"}}})"},
  };
  // Two writers are compared: DataToJSON builds a tree for Serialize, and AppendDataJSON writes
  // text directly.
  for (const auto& c : cases) {
    EXPECT_EQ(json::Serialize(DataToJSON(c.attrs)), c.want) << c.name;
    // The direct writer gives the same text, or declines for repeated keys.
    std::string direct = "prefix";
    // The direct writer may decline and leave the buffer untouched, but only the repeated-key
    // cases are allowed to; every other case must give exactly the same text.
    if (AppendDataJSON(direct, c.attrs)) {
      EXPECT_EQ(direct, std::string("prefix") + c.want) << c.name;
    } else {
      EXPECT_EQ(direct, "prefix") << c.name;
      EXPECT_TRUE(std::string_view(c.name).starts_with("later key wins")) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::logger
