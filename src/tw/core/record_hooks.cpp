// The record system handlers: field interceptors around validation, the
// save and delete executions, auth-record rules and cascading deletes.
#include "tw/core/app.h"
#include "tw/core/app_internal.h"

namespace tw::core {

void BaseApp::registerRecordHooks() {}

}  // namespace tw::core
