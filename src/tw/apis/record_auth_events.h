// The request hooks of the sign-in and account routes of auth collections.
// Each route fires its hook with the final step as the last handler, so a
// bound handler may change the event's fields, answer itself or stop the
// chain. Tags: the collection's name and id. Kept in the application
// store, like the records API hooks.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "tw/apis/request_event.h"
#include "tw/core/record.h"
#include "tw/tools/hook/tagged_hook.h"

namespace tw::apis {

struct RecordAuthBaseEvent : hook::Event, hook::Tagged {
  RequestEvent* request = nullptr;
  core::CollectionPtr collection;
  core::RecordPtr record;  // may be absent where noted
  std::vector<std::string> Tags() const override;
};

// Every successful sign-in answer.
struct RecordAuthRequestEvent : RecordAuthBaseEvent {
  std::string token;
  boost::json::value meta;  // null: left out of the answer
  std::string authMethod;   // "password", "otp", "oauth2"; empty for refresh and impersonation
};

struct RecordAuthWithPasswordRequestEvent : RecordAuthBaseEvent {  // record may be absent
  std::string identity;
  std::string identityField;
  std::string password;
};

struct RecordCreateOTPRequestEvent : RecordAuthBaseEvent {  // record may be absent
  std::string password;  // the generated code
};

struct RecordAuthWithOTPRequestEvent : RecordAuthBaseEvent {
  core::RecordPtr otp;
};

// Refresh, verification and password reset requests.
struct RecordAuthFlowRequestEvent : RecordAuthBaseEvent {};

struct RecordEmailChangeRequestEvent : RecordAuthBaseEvent {
  std::string newEmail;
};

hook::TaggedHook<RecordAuthRequestEvent> OnRecordAuthRequest(core::App& app, std::vector<std::string> tags = {});
hook::TaggedHook<RecordAuthWithPasswordRequestEvent> OnRecordAuthWithPasswordRequest(core::App& app,
                                                                                    std::vector<std::string> tags = {});
hook::TaggedHook<RecordCreateOTPRequestEvent> OnRecordRequestOTPRequest(core::App& app,
                                                                        std::vector<std::string> tags = {});
hook::TaggedHook<RecordAuthWithOTPRequestEvent> OnRecordAuthWithOTPRequest(core::App& app,
                                                                           std::vector<std::string> tags = {});
hook::TaggedHook<RecordAuthFlowRequestEvent> OnRecordAuthRefreshRequest(core::App& app,
                                                                        std::vector<std::string> tags = {});
hook::TaggedHook<RecordAuthFlowRequestEvent> OnRecordRequestVerificationRequest(core::App& app,
                                                                                std::vector<std::string> tags = {});
hook::TaggedHook<RecordAuthFlowRequestEvent> OnRecordConfirmVerificationRequest(core::App& app,
                                                                                std::vector<std::string> tags = {});
hook::TaggedHook<RecordAuthFlowRequestEvent> OnRecordRequestPasswordResetRequest(core::App& app,
                                                                                 std::vector<std::string> tags = {});
hook::TaggedHook<RecordAuthFlowRequestEvent> OnRecordConfirmPasswordResetRequest(core::App& app,
                                                                                 std::vector<std::string> tags = {});
hook::TaggedHook<RecordEmailChangeRequestEvent> OnRecordRequestEmailChangeRequest(core::App& app,
                                                                                  std::vector<std::string> tags = {});
hook::TaggedHook<RecordEmailChangeRequestEvent> OnRecordConfirmEmailChangeRequest(core::App& app,
                                                                                  std::vector<std::string> tags = {});

}  // namespace tw::apis
