/*
 * Checks the JSON body of API errors and how arbitrary errors map to API errors. Messages are
 * trimmed and capitalised, and end with a period unless they already end with '!'. Validation data
 * is written per field with code, message and params. A plain error among that data becomes a
 * generic invalid-value entry, so its text is not exposed.
 */
#include <gtest/gtest.h>

#include <map>

#include "tw/tools/router/api_error.h"
#include "tw/tools/validation/errors.h"

using namespace tw;
using namespace tw::router;

TEST(ApiError, Bodies) {
  validation::Errors errs;
  errs.Set("title", validation::FieldError{"validation_required", "cannot be blank", {}});
  validation::Errors nested;
  nested.Set("min", validation::FieldError{"validation_min_greater_equal_than_required",
                                           "must be no less than {{.threshold}}",
                                           {{"threshold", int64_t(3)}}});
  errs.Set("options", nested);
  // A plain Error among field errors must show up only as validation_invalid_value, without its
  // internal text.
  errs.Set("secret", Error("internal: table x is locked"));

  struct C {
    std::string name;
    ApiError err;
    std::string json;
  };
  // With only a status, the standard reason phrase is used, as with 418. Fields in the data come
  // out in name order: options, secret, title.
  const std::vector<C> cases = {
      {"teapot", NewApiError(418), R"({"data":{},"message":"I'm a teapot.","status":418})"},
      {"exclaimed", NewApiError(400, "done!"), R"({"data":{},"message":"Done!","status":400})"},
      {"trimmed", NewApiError(400, "  spaced out  "), R"({"data":{},"message":"Spaced out.","status":400})"},
      {"not found", NewNotFoundError(), R"({"data":{},"message":"The requested resource wasn't found.","status":404})"},
      {"too many", NewTooManyRequestsError(), R"({"data":{},"message":"Too Many Requests.","status":429})"},
      {"validation", NewBadRequestError("failed", validation::ToError(errs)),
       R"({"data":{"options":{"min":{"code":"validation_min_greater_equal_than_required",)"
       R"("message":"Must be no less than 3.","params":{"threshold":3}}},)"
       R"("secret":{"code":"validation_invalid_value","message":"Invalid value."},)"
       R"("title":{"code":"validation_required","message":"Cannot be blank."}},"message":"Failed.","status":400})"},
      {"error map", NewBadRequestError("x", std::map<std::string, Error>{{"n", Error("boom")}}),
       R"({"data":{"n":{"code":"validation_invalid_value","message":"Invalid value."}},"message":"X.","status":400})"},
      {"plain raw", NewBadRequestError("x", Error("internal detail")), R"({"data":{},"message":"X.","status":400})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.ToJSON(), c.json) << c.name;
}

// An unrecognised error maps to 400 with a generic message. The NoRows kind maps to 404 even when
// wrapped by Errorf, and an API error found through wrapping keeps its status and message.
TEST(ApiError, ToApiError) {
  struct C {
    std::string name;
    Error err;
    int status;
    std::string message;
  };
  auto forbidden = NewForbiddenError("nope").ToError();
  const std::vector<C> cases = {
      {"plain", Error("disk on fire"), 400, "Something went wrong while processing your request."},
      {"no rows", Error("sql: no rows in result set", ErrorKind::NoRows), 404, "The requested resource wasn't found."},
      {"wrapped no rows", Errorf("loading: {}", Error("sql: no rows", ErrorKind::NoRows)), 404,
       "The requested resource wasn't found."},
      {"api error", forbidden, 403, "Nope."},
      {"wrapped api error", Errorf("handler: {}", forbidden), 403, "Nope."},
  };
  for (const auto& c : cases) {
    auto a = ToApiError(c.err);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
  }
  // The cause stays as raw data for logs.
  EXPECT_EQ(ToApiError(Error("disk on fire")).RawText(), "disk on fire");
}
