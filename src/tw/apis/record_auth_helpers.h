// What the sign-in and account routes share: the auth collection of the
// path with its rate limits, the request body as texts, validation
// failures, answers that wait for the surrounding transaction, background
// mail tasks, the throttle keys of repeated mail requests, identity
// lookups and password checks kept off the server threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/apis/request_event.h"
#include "tw/core/record.h"
#include "tw/tools/validation/errors.h"

namespace tw::apis::auth {

inline constexpr const char* kSomethingWrong = "Something went wrong while processing your request.";

// The auth collection named by the path (404 "Missing or invalid auth
// collection context.") after the rate limits of `tags` on `routePattern`.
Result<core::CollectionPtr> StartCall(RequestEvent& e, std::string_view routePattern,
                                      std::vector<std::string> tags);

// The request body as an object (400 "An error occurred while loading the
// submitted data." when it cannot be read).
Result<boost::json::object> ReadBody(RequestEvent& e);

// The text of `key`: strings as they are, numbers and booleans in their
// JSON form, "" when absent or null; nullopt for objects and arrays.
std::optional<std::string> BodyText(const boost::json::object& body, std::string_view key);

// Reads the texts of `keys` from the body (load failure for a value that
// is not a scalar).
Result<std::vector<std::string>> ReadTexts(RequestEvent& e, std::initializer_list<std::string_view> keys);

size_t RuneCount(std::string_view s);

// Required (when asked) and a length in characters within [min, max].
void CheckText(validation::Errors& errs, const std::string& key, std::string_view value, bool required, size_t min,
               size_t max);

// 400 "An error occurred while validating the submitted data." with the
// field errors as data.
Error ValidationFailure(validation::Errors errs);
Error FieldFailure(const std::string& key, std::string code, std::string message);

// Runs `answer` once the app's transaction (if any) has committed, else now.
Result<> AnswerAfterCommit(RequestEvent& e, std::function<Result<>()> answer);

// Runs `fn` on its own thread, counted by the app; termination waits for
// the running tasks (at most 15 seconds).
void RunInBackground(core::App& app, std::function<void()> fn);

// A background task whose result a request can wait for without holding
// its server thread.
class BackgroundResult {
 public:
  void Set(Result<> r);
  // The result once set, or nullopt when `limit` passed first.
  std::optional<Result<>> Wait(RequestEvent& e, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::optional<Result<>> result_;
};

// Throttle keys in the app store: set for `ttl`, absent once it passed.
bool ThrottleActive(core::App& app, const std::string& key);
void SetThrottle(core::App& app, const std::string& key, std::chrono::seconds ttl);
void ClearThrottle(core::App& app, const std::string& key);

// The record whose identity field `field` holds `value` ("invalid identity
// field", "missing ... unique index constraint"; db::ErrNoRows when none),
// ignoring case when the unique index collates NOCASE.
Result<core::RecordPtr> FindRecordByIdentity(core::App& app, const core::CollectionPtr& c, std::string_view field,
                                             std::string_view value);

// bcrypt checks and hashing on the blocking pool.
bool CheckPassword(RequestEvent& e, const core::Record& record, std::string_view plain);
// Spends one check of `plain` against some record of `c` (or a fixed hash
// when it has none), so that an unknown identity costs what a known one does.
void SpendPasswordCheck(RequestEvent& e, const core::CollectionPtr& c);
void Blocking(RequestEvent& e, const std::function<void()>& fn);

}  // namespace tw::apis::auth
