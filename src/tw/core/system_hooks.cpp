// The system handlers that the application binds on its own hooks.
#include "tw/core/app.h"
#include "tw/core/app_internal.h"

namespace tw::core {

void BaseApp::registerBaseHooks() { registerNotifyWatcherHooks(); }

void BaseApp::registerNotifyWatcherHooks() {}

}  // namespace tw::core
