// The request events of the settings API and the hooks they fire, kept per
// application (in its store) like the collections API's.
#pragma once

#include "tw/apis/request_event.h"
#include "tw/core/settings.h"
#include "tw/tools/hook/hook.h"

namespace tw::apis {

struct SettingsListRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  core::SettingsPtr settings;  // a clone of the live document
};

struct SettingsUpdateRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  core::SettingsPtr oldSettings;  // clones of the live document; the
  core::SettingsPtr newSettings;  // request body is bound onto the new one
};

struct SettingsRequestHooks {
  hook::Hook<SettingsListRequestEvent> OnSettingsListRequest;
  hook::Hook<SettingsUpdateRequestEvent> OnSettingsUpdateRequest;
};

// The hooks of `app`, created on first use.
SettingsRequestHooks& SettingsHooks(core::App& app);

}  // namespace tw::apis
