// The settings API under "/api/settings" (superusers only): read and update
// the settings document, check the S3 storages, send test mails and sign
// the Sign in with Apple client secret.
#include <chrono>
#include <optional>

#include <re2/re2.h>

#include <boost/json/object.hpp>

#include "tw/apis/answer.h"
#include "tw/apis/base.h"
#include "tw/apis/middlewares_auth.h"
#include "tw/apis/settings_hooks.h"
#include "tw/mails/record_mails.h"
#include "tw/tools/filesystem/system.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/security/jwt_es256.h"
#include "tw/tools/security/random.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::apis {

namespace bj = boost::json;

SettingsRequestHooks& SettingsHooks(core::App& app) {
  std::any v = app.Store().GetOrSet("__twSettingsRequestHooks__",
                                    []() -> std::any { return std::make_shared<SettingsRequestHooks>(); });
  return **std::any_cast<std::shared_ptr<SettingsRequestHooks>>(&v);
}

namespace {

constexpr const char* kLoadFailed = "An error occurred while loading the submitted data.";
// The audience of Sign in with Apple client secrets.
constexpr const char* kAppleAudience = "https://appleid.apple.com";
constexpr int64_t kAppleMaxDuration = 15777000;

Error BadRequest(std::string_view message, std::any raw = {}) {
  return RequestEvent::BadRequestError(message, std::move(raw));
}

// The body as an object; a failure is the body-limit error or a 400 with
// the loading message.
Result<bj::object> Body(RequestEvent& e) {
  bj::object body;
  if (auto r = e.BindBody(body); !r) {
    return Fail(SelectApiError(r.error(), router::NewBadRequestError(kLoadFailed, r.error())));
  }
  return body;
}

// The text under `key`: absent and null give "", numbers and booleans are
// refused like any other non-text value.
Result<std::string> TextField(const bj::object& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return Fail(BadRequest(kLoadFailed));
  return std::string(it->value().as_string());
}

void Check(validation::Errors& errs, const char* key, validation::Check c) {
  if (c && !errs.Has(key)) errs.Set(key, *c);
}

// "<message> Raw error: \n<text>" for failures that are not validation
// errors, which go out as data instead.
Error SubmitFailure(const Error& err, std::string_view message) {
  if (err.payload<validation::Errors>()) return BadRequest(message, err);
  return BadRequest(std::string(message) + " Raw error: \n" + err.message());
}

Result<> List(RequestEvent& e) {
  SettingsListRequestEvent ev;
  ev.request = &e;
  ev.settings = e.app->Settings().Clone();
  if (!ev.settings) return Fail(RequestEvent::InternalServerError());
  return SettingsHooks(*e.app).OnSettingsListRequest.TriggerWith(ev, [](SettingsListRequestEvent& ev) -> Result<> {
    return ev.request->JSON(200, ev.settings->ToJSON());
  });
}

Result<> Update(RequestEvent& e) {
  SettingsUpdateRequestEvent ev;
  ev.request = &e;
  ev.oldSettings = e.app->Settings().Clone();
  ev.newSettings = e.app->Settings().Clone();
  if (!ev.oldSettings || !ev.newSettings) return Fail(BadRequest("Something went wrong while processing your request."));
  auto body = Body(e);
  if (!body) return Fail(body.error());
  if (auto r = ev.newSettings->MergeJSON(*body); !r) return Fail(BadRequest(kLoadFailed, r.error()));

  return SettingsHooks(*e.app).OnSettingsUpdateRequest.TriggerWith(ev, [](SettingsUpdateRequestEvent& ev) -> Result<> {
    RequestEvent& re = *ev.request;
    if (auto r = re.app->Save(*ev.newSettings); !r) {
      return Fail(BadRequest("An error occurred while saving the new settings.", r.error()));
    }
    auto fresh = re.app->Settings().Clone();
    if (!fresh) return Fail(RequestEvent::InternalServerError("Failed to clone app settings."));
    return AnswerAfterCommit(*re.app, [&re, out = fresh->ToJSON()] { return re.JSON(200, out); });
  });
}

// Uploads a small file under a random prefix of the chosen S3 storage and
// deletes it again.
Result<> TestS3Storage(const core::S3Config& cfg) {
  if (!cfg.enabled) return Fail("S3 storage filesystem is not enabled");
  auto fs = filesystem::System::NewS3({cfg.bucket, cfg.region, cfg.endpoint, cfg.accessKey, cfg.secret, cfg.forcePathStyle});
  if (!fs) return Fail(Errorf("failed to initialize the S3 filesystem: {}", fs.error()));
  const std::string prefix =
      "tw_settings_test_" +
      security::PseudorandomStringWithAlphabet(5, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  if (auto r = (*fs)->Upload("test", prefix + "/test.txt"); !r) {
    return Fail(Errorf("failed to upload a test file: {}", r.error()));
  }
  if (auto errs = (*fs)->DeletePrefix(prefix + "/"); !errs.empty()) {
    return Fail(Errorf("failed to delete a test file: {}", errs.front()));
  }
  return Ok();
}

Result<> TestS3(RequestEvent& e) {
  constexpr const char* kFailed = "Failed to test the S3 filesystem.";
  auto body = Body(e);
  if (!body) return Fail(body.error());
  auto which = TextField(*body, "filesystem");
  if (!which) return Fail(which.error());
  validation::Errors errs;
  Check(errs, "filesystem", validation::Required(which->empty()));
  Check(errs, "filesystem", validation::In(*which, {"storage", "backups"}));
  if (!errs.empty()) return Fail(BadRequest(kFailed, validation::ToError(errs)));

  auto snap = e.app->Settings().Snapshot();
  const core::S3Config cfg = *which == "backups" ? snap.backups.s3 : snap.s3;
  std::optional<Result<>> tested;
  http::RunBlocking(*e.request, [&] { tested.emplace(TestS3Storage(cfg)); });
  if (!*tested) return Fail(SubmitFailure(tested->error(), kFailed));
  return e.NoContent(204);
}

Result<> TestEmail(RequestEvent& e) {
  constexpr const char* kFailed = "Failed to send the test email.";
  auto body = Body(e);
  if (!body) return Fail(body.error());
  auto email = TextField(*body, "email");
  auto tpl = TextField(*body, "template");
  auto collection = TextField(*body, "collection");
  for (const auto* r : {&email, &tpl, &collection}) {
    if (!*r) return Fail(r->error());
  }
  validation::Errors errs;
  Check(errs, "email", validation::Required(email->empty()));
  Check(errs, "email", validation::Length(email->size(), 1, 255));
  Check(errs, "email", validation::IsEmail(*email));
  Check(errs, "template", validation::Required(tpl->empty()));
  Check(errs, "template",
        validation::In(*tpl, {"verification", "password-reset", "email-change", "otp", "login-alert"}));
  Check(errs, "collection", validation::Length(collection->size(), 1, 255));
  if (!collection->empty() && !errs.Has("collection")) {
    auto c = e.app->FindCachedCollectionByNameOrId(*collection);
    if (!c || !(*c)->IsAuth()) {
      errs.Set("collection", validation::FieldError{"validation_invalid_auth_collection",
                                                    "Must be a valid auth collection id or name.", {}});
    }
  }
  if (!errs.empty()) return Fail(BadRequest(kFailed, validation::ToError(errs)));

  std::optional<Result<>> sent;
  http::RunBlocking(*e.request, [&] { sent.emplace(mails::SendTestEmail(*e.app, *collection, *tpl, *email)); });
  if (!*sent) return Fail(SubmitFailure(sent->error(), kFailed));
  return e.NoContent(204);
}

Result<> AppleClientSecret(RequestEvent& e) {
  constexpr const char* kInvalid = "Invalid client secret data.";
  auto body = Body(e);
  if (!body) return Fail(body.error());
  std::string fields[4];
  const char* names[4] = {"clientId", "teamId", "keyId", "privateKey"};
  for (int i = 0; i < 4; ++i) {
    auto v = TextField(*body, names[i]);
    if (!v) return Fail(v.error());
    fields[i] = std::move(*v);
  }
  int64_t duration = 0;
  if (auto it = body->find("duration"); it != body->end() && !it->value().is_null()) {
    if (it->value().is_int64()) {
      duration = it->value().as_int64();
    } else if (it->value().is_uint64()) {
      duration = int64_t(std::min<uint64_t>(it->value().as_uint64(), INT64_MAX));
    } else if (it->value().is_double() && it->value().as_double() == double(int64_t(it->value().as_double()))) {
      duration = int64_t(it->value().as_double());
    } else {
      return Fail(BadRequest(kLoadFailed));
    }
  }
  const auto& [clientId, teamId, keyId, privateKey] = fields;
  static const re2::RE2 kPemBlock(R"((?s)-----BEGIN PRIVATE KEY-----.+-----END PRIVATE KEY-----)");
  validation::Errors errs;
  Check(errs, "clientId", validation::Required(clientId.empty()));
  Check(errs, "teamId", validation::Required(teamId.empty()));
  Check(errs, "teamId", validation::Length(teamId.size(), 10, 10));
  Check(errs, "keyId", validation::Required(keyId.empty()));
  Check(errs, "keyId", validation::Length(keyId.size(), 10, 10));
  Check(errs, "privateKey", validation::Required(privateKey.empty()));
  if (!privateKey.empty() && !RE2::PartialMatch(privateKey, kPemBlock)) {
    errs.Set("privateKey", validation::ErrMatchInvalid());
  }
  Check(errs, "duration", validation::Required(duration == 0));
  Check(errs, "duration", validation::MinNumber(double(duration), 1));
  Check(errs, "duration", validation::MaxNumber(double(duration), double(kAppleMaxDuration)));
  if (!errs.empty()) return Fail(BadRequest(kInvalid, validation::ToError(errs)));

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  bj::object claims{{"aud", bj::array{kAppleAudience}}, {"sub", clientId}, {"iss", teamId},
                    {"iat", now},                       {"exp", now + duration}};
  std::string_view key = privateKey;
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  auto secret = security::NewES256JWT(claims, key, bj::object{{"kid", keyId}});
  if (!secret) return Fail(BadRequest("Failed to generate client secret. Raw error: \n" + secret.error().message()));
  return e.JSON(200, bj::object{{"secret", *secret}});
}

}  // namespace

void BindSettingsApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/settings");
  g.Bind(RequireSuperuserAuth());
  g.GET("", List);
  g.PATCH("", Update);
  g.POST("/test/s3", TestS3);
  g.POST("/test/email", TestEmail);
  g.POST("/apple/generate-client-secret", AppleClientSecret);
}

}  // namespace tw::apis
