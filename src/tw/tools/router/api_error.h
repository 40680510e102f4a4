// ApiError: the one error shape of the web API, {"data", "message",
// "status"}. Only client-safe validation details reach "data"; the raw
// cause stays beside it for logs.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tw/tools/errors/error.h"

namespace tw::router {

struct ApiError {
  int status = 0;
  std::string message;
  boost::json::object data;
  std::any raw;  // the underlying error or value; never sent

  // {"data":{...},"message":"...","status":N}
  std::string ToJSON() const;
  // A tw::Error carrying this ApiError, for returning from handlers.
  Error ToError() const;
  // The raw data as text for logs ("" when there is none).
  std::string RawText() const;
};

// An ApiError with `status`; an empty message becomes the status's reason
// phrase. The message is sentence-cased; "data" takes the safe part of `raw`.
ApiError NewApiError(int status, std::string_view message = {}, std::any raw = {});
ApiError NewBadRequestError(std::string_view message = {}, std::any raw = {});
ApiError NewUnauthorizedError(std::string_view message = {}, std::any raw = {});
ApiError NewForbiddenError(std::string_view message = {}, std::any raw = {});
ApiError NewNotFoundError(std::string_view message = {}, std::any raw = {});
ApiError NewTooManyRequestsError(std::string_view message = {}, std::any raw = {});
ApiError NewInternalServerError(std::string_view message = {}, std::any raw = {});

// The ApiError that `err` carries anywhere in its chain, if any.
std::optional<ApiError> FindApiError(const Error& err);
// What the client gets for `err`: its ApiError; 404 for "no rows" and
// "not found" errors; 400 for anything else (the error kept as raw data).
ApiError ToApiError(const Error& err);

// The client-safe "data" of validation details in `raw` (a validation
// error set, a field error, a map of errors, or an error wrapping one).
boost::json::object SafeErrorData(const std::any& raw);

}  // namespace tw::router
