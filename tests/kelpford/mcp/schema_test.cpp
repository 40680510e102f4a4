/*
 * Checks Validate, which compares tool-call arguments with a JSON schema. It returns nothing when
 * they fit, and otherwise a message describing the problem. Messages name an argument by its
 * dotted path, such as data.inner, and describe JSON kinds in plain words: text, integer, number,
 * boolean, object, array and null. When extra members are refused, the message lists the accepted
 * names in the schema's order, or says that the tool takes no arguments.
 */
#include "kelpford/mcp/schema.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kelpford::mcp {
namespace {

namespace json = boost::json;

// The schema covers each scalar type, a nested object with its own required member, an array, a
// minLength rule and a closed set of top-level members.
const json::object kSchema = json::parse(R"({
  "type": "object",
  "properties": {
    "collection": {"type": "string", "minLength": 1},
    "filter": {"type": "string"},
    "page": {"type": "integer"},
    "ratio": {"type": "number"},
    "flag": {"type": "boolean"},
    "data": {"type": "object", "properties": {"inner": {"type": "integer"}}, "required": ["inner"]},
    "list": {"type": "array"}
  },
  "required": ["collection"],
  "additionalProperties": false
})").as_object();

TEST(Schema, Validate) {
  struct Case {
    const char* args;
    const char* want;  // empty: fits
  };
  // A number without a fraction, such as 2.0, counts as an integer while 2.5 does not, and a
  // single non-ASCII letter meets minLength 1.
  const Case cases[] = {
      {R"({"collection":"posts"})", ""},
      {R"({"collection":"posts","filter":"a = 1","page":2,"ratio":0.5,"flag":true,"data":{"inner":1},"list":[]})", ""},
      {R"({"collection":"posts","page":2.0})", ""},
      {R"({"collection":"é"})", ""},
      {R"({})", R"(argument "collection" is required)"},
      {R"({"collection":""})", R"(argument "collection" must not be empty)"},
      {R"({"collection":5})", R"(argument "collection" must be a text, not an integer)"},
      {R"({"collection":null})", R"(argument "collection" must be a text, not null)"},
      {R"({"collection":"p","page":"2"})", R"(argument "page" must be an integer, not a text)"},
      {R"({"collection":"p","page":2.5})", R"(argument "page" must be an integer, not a number)"},
      {R"({"collection":"p","ratio":true})", R"(argument "ratio" must be a number, not a boolean)"},
      {R"({"collection":"p","flag":1})", R"(argument "flag" must be a boolean, not an integer)"},
      {R"({"collection":"p","data":[]})", R"(argument "data" must be an object, not an array)"},
      {R"({"collection":"p","data":{}})", R"(argument "data.inner" is required)"},
      {R"({"collection":"p","data":{"inner":"x"}})", R"(argument "data.inner" must be an integer, not a text)"},
      {R"({"collection":"p","list":{}})", R"(argument "list" must be an array, not an object)"},
      {R"({"collection":"p","colour":"red"})",
       R"(argument "colour" is not accepted (accepted: collection, filter, page, ratio, flag, data, list))"},
      {R"([])", "the arguments must be an object, not an array"},
      {R"("x")", "the arguments must be an object, not a text"},
  };
  for (const auto& c : cases) {
    auto got = Validate(kSchema, json::parse(c.args));
    // value_or turns the no-problem result into the empty string that the table uses.
    EXPECT_EQ(got.value_or(""), c.want) << c.args;
  }
}

TEST(Schema, NoArgumentsTool) {
  // With no properties and no extra members allowed, the message says the tool takes no arguments
  // instead of listing accepted names.
  json::object schema{{"type", "object"}, {"properties", json::object{}}, {"additionalProperties", false}};
  EXPECT_FALSE(Validate(schema, json::object{}));
  EXPECT_EQ(Validate(schema, json::parse(R"({"x":1})")).value_or(""),
            R"(argument "x" is not accepted: this tool takes no arguments)");
}

TEST(Schema, OpenObjectsTakeAnyMember) {
  // Without properties or additionalProperties, a member of any name and any type is allowed.
  json::object schema{{"type", "object"}};
  EXPECT_FALSE(Validate(schema, json::parse(R"({"anything":[1,{"a":null}]})")));
}

}  // namespace
}  // namespace kelpford::mcp
