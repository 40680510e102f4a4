// Reading request data: query strings, form values with inferred types,
// and binding a JSON, URL-encoded, multipart or XML body into a JSON object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tw/tools/errors/error.h"
#include "tw/tools/http/request.h"
#include "tw/tools/router/multipart.h"

namespace tw::router {

using Values = std::vector<std::pair<std::string, std::string>>;

// Decodes "a=1&b=x+y&a=2" into its pairs in order ("+" is a blank, %XX a
// byte). Malformed escapes are kept as written.
Values ParseQuery(std::string_view raw);

// The first value of `key`, or "".
std::string_view FirstValue(const Values& values, std::string_view key);

// "true"/"false" become booleans; a text made only of "-", "." and digits
// (starting with "-" or a digit) that reads as a number and prints back
// exactly as written becomes that number; anything else stays text.
boost::json::value InferValue(std::string_view text);

// Lower case words joined by "_": "User-Agent" -> "user_agent".
std::string Snakecase(std::string_view text);

// Form values into an object: one value -> InferValue(value), several ->
// the list of inferred values; then each "@jsonPayload" value, decoded as
// a JSON object, overrides the keys it has.
Result<> UnmarshalValues(const Values& values, boost::json::object& dst);

// Reads the request's multipart/form-data body into a form, files beyond
// `maxMemory` on disk. With a cache, the body is parsed once and later
// calls get the same form.
Result<std::shared_ptr<MultipartForm>> ParseMultipartForm(http::Request& req, int64_t maxMemory,
                                                          std::shared_ptr<MultipartForm>* cache = nullptr);

// Binds the request body by its Content-Type: JSON objects as they are;
// URL-encoded and multipart forms (query parameters first) through
// UnmarshalValues; XML through UnmarshalXML. The body is reread afterwards,
// so later readers see it whole. A declared length of zero binds nothing;
// other types fail with a 400 ApiError "Unsupported Content-Type.".
Result<> BindBody(http::Request& req, boost::json::object& dst, std::shared_ptr<MultipartForm>* formCache = nullptr);

}  // namespace tw::router
