#include "tw/core/record_table_sync.h"

#include "tw/core/app.h"

namespace tw::core {

Result<> OnCollectionSaveExecute(CollectionEvent& e) { return e.Next(); }

Result<> OnCollectionDeleteExecute(CollectionEvent& e) { return e.Next(); }

Result<> CreateCollectionIndexes(App&, const Collection&) { return Ok(); }

Result<> ResaveViewsWithChangedFields(App&, const std::vector<std::string>&) { return Ok(); }

}  // namespace tw::core
