/*
 * Keeps one set of auth request hooks per application in its store and hands out tagged views of
 * it. Hooks creates the AuthHooks holder the first time it is asked for under kStoreKey and
 * returns that same instance on later calls. Every accessor call for a given app therefore reaches
 * the same underlying hook. Each generated accessor pairs one member with the caller's tags, and
 * RecordAuthBaseEvent::Tags supplies the matching tags from each fired event.
 */
#include "tw/apis/record_auth_events.h"

#include <any>
#include <memory>

namespace tw::apis {

namespace {

constexpr const char* kStoreKey = "__twRecordAuthRequestHooks__";

// There is one member per route. Flow and email-change routes share event types, so separate
// members keep refresh handlers, for example, from firing on password reset.
struct AuthHooks {
  hook::Hook<RecordAuthRequestEvent> auth;
  hook::Hook<RecordAuthWithPasswordRequestEvent> password;
  hook::Hook<RecordCreateOTPRequestEvent> requestOTP;
  hook::Hook<RecordAuthWithOTPRequestEvent> otp;
  hook::Hook<RecordAuthFlowRequestEvent> refresh, requestVerification, confirmVerification, requestReset,
      confirmReset;
  hook::Hook<RecordEmailChangeRequestEvent> requestEmailChange, confirmEmailChange;
};

// The any holds a shared_ptr, so every copy returned by GetOrSet points at the one AuthHooks.
// Casting the stored value to any other type would throw std::bad_any_cast.
AuthHooks& Hooks(core::App& app) {
  auto v = app.Store().GetOrSet(kStoreKey, [] { return std::any(std::make_shared<AuthHooks>()); });
  return *std::any_cast<std::shared_ptr<AuthHooks>>(v);
}

}  // namespace

std::vector<std::string> RecordAuthBaseEvent::Tags() const {
  // An event without a collection yields no tags instead of dereferencing a null pointer.
  if (!collection) return {};
  return {collection->name, collection->id};
}

// Each expansion defines one accessor over the named AuthHooks member. For example,
// OnRecordAuthRefreshRequest(app, {"users"}) wraps Hooks(app).refresh with the single tag "users".
#define TW_AUTH_HOOK(Name, Type, member)                                                        \
  hook::TaggedHook<Type> Name(core::App& app, std::vector<std::string> tags) {                  \
    return {Hooks(app).member, std::move(tags)};                                                \
  }

TW_AUTH_HOOK(OnRecordAuthRequest, RecordAuthRequestEvent, auth)
TW_AUTH_HOOK(OnRecordAuthWithPasswordRequest, RecordAuthWithPasswordRequestEvent, password)
TW_AUTH_HOOK(OnRecordRequestOTPRequest, RecordCreateOTPRequestEvent, requestOTP)
TW_AUTH_HOOK(OnRecordAuthWithOTPRequest, RecordAuthWithOTPRequestEvent, otp)
TW_AUTH_HOOK(OnRecordAuthRefreshRequest, RecordAuthFlowRequestEvent, refresh)
TW_AUTH_HOOK(OnRecordRequestVerificationRequest, RecordAuthFlowRequestEvent, requestVerification)
TW_AUTH_HOOK(OnRecordConfirmVerificationRequest, RecordAuthFlowRequestEvent, confirmVerification)
TW_AUTH_HOOK(OnRecordRequestPasswordResetRequest, RecordAuthFlowRequestEvent, requestReset)
TW_AUTH_HOOK(OnRecordConfirmPasswordResetRequest, RecordAuthFlowRequestEvent, confirmReset)
TW_AUTH_HOOK(OnRecordRequestEmailChangeRequest, RecordEmailChangeRequestEvent, requestEmailChange)
TW_AUTH_HOOK(OnRecordConfirmEmailChangeRequest, RecordEmailChangeRequestEvent, confirmEmailChange)

#undef TW_AUTH_HOOK

}  // namespace tw::apis
