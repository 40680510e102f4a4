/*
 * Provides the building blocks shared by the sign-in and account routes, several of which keep
 * per-app state in the application store. StartCall resolves the path's auth collection and
 * applies rate limits before any body is read. ReadTexts and BodyText turn the JSON body into
 * strings, which CheckText and the failure builders then validate. RunInBackground counts detached
 * threads in a store-held Tasks record whose terminate handler waits for them, and
 * BackgroundResult lets a request poll for a task's outcome. Throttle keys store an expiry time,
 * and password work runs through the blocking runner.
 */
#include "tw/apis/record_auth_helpers.h"
#include "tw/tools/validation/rules.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "tw/apis/rate_limit.h"
#include "tw/core/field_password.h"
#include "tw/tools/dbutils/index.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"

namespace tw::apis::auth {

namespace bj = boost::json;

namespace {

constexpr const char* kTasksKey = "__twAuthBackgroundTasks__";
constexpr const char* kTasksTerminateId = "__twAuthBackgroundTasksWait__";

// Shared by RunInBackground and its terminate handler. running counts tasks that have started but
// not finished; it is guarded by mu, and cv is notified each time a task ends.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<core::CollectionPtr> StartCall(RequestEvent& e, std::string_view routePattern, std::vector<std::string> tags) {
  auto c = e.app->FindCachedCollectionByNameOrId(e.request->PathValue("collection"));
  // A lookup failure, a null pointer and a non-auth collection all give the same 404.
  if (!c || !*c || !(*c)->IsAuth()) {
    return Fail(RequestEvent::NotFoundError("Missing or invalid auth collection context."));
  }
  // Rate limits run only once the collection is known, so the scope can carry its id and name.
  RateLimitScope scope{(*c)->id, (*c)->name, std::string(routePattern), std::move(tags)};
  if (auto r = CheckRateLimit(e, &scope); !r) return Fail(r.error());
  return *c;
}

Result<bj::object> ReadBody(RequestEvent& e) {
  bj::object body;
  if (auto r = e.BindBody(body); !r) {
    return Fail(RequestEvent::BadRequestError("An error occurred while loading the submitted data.", r.error()));
  }
  return body;
}

std::optional<std::string> BodyText(const bj::object& body, std::string_view key) {
  auto* v = body.if_contains(key);
  // Absent and null keys both give an empty string, which CheckText reports as missing when the
  // value is required.
  if (!v || v->is_null()) return std::string();
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_object() || v->is_array()) return std::nullopt;
  // Numbers and booleans come back as their JSON text, so 123 becomes "123" and true becomes
  // "true".
  return bj::serialize(*v);
}

Result<std::vector<std::string>> ReadTexts(RequestEvent& e, std::initializer_list<std::string_view> keys) {
  auto body = ReadBody(e);
  if (!body) return Fail(body.error());
  std::vector<std::string> out;
  for (auto key : keys) {
    auto t = BodyText(*body, key);
    // The first non-scalar key ends the read. Otherwise the texts come back in the order of keys.
    if (!t) {
      return Fail(RequestEvent::BadRequestError("An error occurred while loading the submitted data.",
                                                Error(fmt::format("{} must be a text", key))));
    }
    out.push_back(std::move(*t));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" takes
    // two bytes and counts as 1.
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

void CheckText(validation::Errors& errs, const std::string& key, std::string_view value, bool required, size_t min,
               size_t max) {
  if (required) {
    if (auto f = validation::Required(value.empty())) {
      errs.Set(key, *f);
      // A missing required value reports only the required error, not a length error as well.
      return;
    }
  }
  // An empty optional value gets a minimum of 0, so it passes. A non-empty value must have between
  // min and max characters.
  if (auto f = validation::Length(RuneCount(value), value.empty() ? 0 : min, max)) errs.Set(key, *f);
}

Error ValidationFailure(validation::Errors errs) {
  return RequestEvent::BadRequestError("An error occurred while validating the submitted data.",
                                       validation::ToError(std::move(errs)));
}

Error FieldFailure(const std::string& key, std::string code, std::string message) {
  validation::Errors errs;
  errs.Set(key, validation::FieldError{std::move(code), std::move(message), {}});
  return ValidationFailure(std::move(errs));
}

Result<> AnswerAfterCommit(RequestEvent& e, std::function<Result<>()> answer) {
  // Inside a transaction, the answer is deferred to the completion callback and this returns Ok at
  // once. A rolled-back transaction (txErr set) sends nothing from here.
  if (e.app->IsTransactional() && e.app->TxInfo()) {
    e.app->TxInfo()->OnComplete([answer = std::move(answer)](const std::optional<Error>& txErr) -> Result<> {
      if (txErr) return Ok();
      return answer();
    });
    return Ok();
  }
  return answer();
}

void RunInBackground(core::App& app, std::function<void()> fn) {
  bool created = false;
  // created records whether this call made the Tasks record, so the terminate handler is bound
  // only once per app.
  std::any v = app.Store().GetOrSet(kTasksKey, [&]() -> std::any {
    created = true;
    return std::make_shared<Tasks>();
  });
  auto tasks = std::any_cast<std::shared_ptr<Tasks>>(v);
  if (created) {
    // The handler holds only a weak pointer. If Tasks is gone, it skips the wait and goes straight
    // to Next.
    std::weak_ptr<Tasks> weak = tasks;
    app.OnTerminate().Bind({[weak](core::TerminateEvent& te) -> Result<> {
                              if (auto t = weak.lock()) {
                                std::unique_lock lk(t->mu);
                                // Waits up to 15 seconds for running to reach zero, then continues
                                // termination whether or not tasks remain.
                                t->cv.wait_for(lk, std::chrono::seconds(15), [&] { return t->running == 0; });
                              }
                              return te.Next();
                            },
                            kTasksTerminateId, -100});
  }
  {
    std::lock_guard lk(tasks->mu);
    // The task is counted before its thread starts, so a termination arriving right after this
    // call already waits for it.
    ++tasks->running;
  }
  std::thread([tasks, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception&) {
      // A task that throws only ends itself.
    }
    // The count also drops after fn throws a std::exception, so such a task does not hold the
    // terminate wait.
    std::lock_guard lk(tasks->mu);
    --tasks->running;
    tasks->cv.notify_all();
  }).detach();
}

void BackgroundResult::Set(Result<> r) {
  std::lock_guard lk(mu_);
  result_ = std::move(r);
}

std::optional<Result<>> BackgroundResult::Wait(RequestEvent& e, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Returns a copy, so the lock is released before the caller uses the result.
      if (result_) return *result_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The delay doubles from 2 ms up to 50 ms (2, 4, 8, 16, 32, 50, 50…), so the deadline can be
    // passed by up to one step. A false from SleepFor ends the wait with nullopt.
    if (!http::SleepFor(*e.request, step)) return std::nullopt;
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

bool ThrottleActive(core::App& app, const std::string& key) {
  auto v = app.Store().GetOk(key);
  if (!v) return false;
  // A value of any other type is treated like an expired one and removed.
  auto* until = std::any_cast<int64_t>(&*v);
  if (until && *until > NowMs()) return true;
  app.Store().Remove(key);
  return false;
}

void SetThrottle(core::App& app, const std::string& key, std::chrono::seconds ttl) {
  // Stores the absolute expiry in Unix milliseconds. For example, a ttl of 60 s at now = T gives T
  // + 60000.
  app.Store().Set(key, std::any(NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()));
}

void ClearThrottle(core::App& app, const std::string& key) { app.Store().Remove(key); }

Result<core::RecordPtr> FindRecordByIdentity(core::App& app, const core::CollectionPtr& c, std::string_view field,
                                             std::string_view value) {
  const auto& fields = c->auth.passwordAuth.identityFields;
  // Only the fields listed as identity fields of the collection's password auth may be searched.
  if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
    return Fail("invalid identity field " + std::string(field));
  }
  auto index = dbutils::FindSingleColumnUniqueIndex(c->indexes, field);
  if (!index) return Fail("missing " + std::string(field) + " unique index constraint");
  // The match ignores case only when the first column of the unique index collates NOCASE, in any
  // letter case.
  const bool nocase = !index->columns.empty() && Lower(index->columns[0].collate) == "nocase";
  auto q = app.RecordQuery(c);
  if (nocase) {
    q.AndWhere(db::NewExp(fmt::format("[[{}.{}]] = {{:identity}} COLLATE NOCASE", c->name, field),
                          {{"identity", std::string(value)}}));
  } else {
    q.AndWhere(db::HashExp({{c->name + "." + std::string(field), std::string(value)}}));
  }
  q.Limit(1);
  auto list = app.LoadRecords(c, q);
  if (!list) return Fail(list.error());
  // No match is reported as db::ErrNoRows, so callers can tell it apart from query failures.
  if (list->empty()) return Fail(db::ErrNoRows());
  return list->front();
}

void Blocking(RequestEvent& e, const std::function<void()>& fn) { http::RunBlocking(*e.request, fn); }

bool CheckPassword(RequestEvent& e, const core::Record& record, std::string_view plain) {
  bool ok = false;
  Blocking(e, [&] { ok = record.ValidatePassword(plain); });
  return ok;
}

// Loads any one record and checks the empty password against it. The check's result is discarded,
// since only its cost matters.
void SpendPasswordCheck(RequestEvent& e, const core::CollectionPtr& c) {
  auto q = e.app->RecordQuery(c);
  q.Limit(1);
  auto any = e.app->LoadRecords(c, q);
  if (any && !any->empty()) {
    CheckPassword(e, *any->front(), "");
    return;
  }
  // No record at all: a hash of the default cost stands in (made once).
  Blocking(e, [] {
    // Static, so the hash is computed on first use only. If hashing fails, the stored hash is
    // empty.
    static const core::PasswordValue fallback{
        core::HashPassword(security::RandomString(20), core::PasswordField::kDefaultCost).value_or(""), "", {}};
    (void)fallback.Validate("");
  });
}

}  // namespace tw::apis::auth
