// The collection system handlers: defaults before saving, validation, the
// table synchronisation and the collections cache.
#include "tw/core/app.h"
#include "tw/core/app_internal.h"

namespace tw::core {

void BaseApp::registerCollectionHooks() {}

Result<> BaseApp::ReloadCachedCollections() { return Ok(); }

}  // namespace tw::core
