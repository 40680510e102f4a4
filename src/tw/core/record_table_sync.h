// Keeps each collection's database object in step with its definition: the
// record table of a base or auth collection (created, renamed, columns
// added, renamed, dropped and converted between single and multiple
// values, indexes rebuilt) and the SQL view of a view collection. The two
// handlers run on the collection execute hooks (priority 99).
#pragma once

#include <string>
#include <vector>

#include "tw/core/events.h"
#include "tw/tools/errors/error.h"

namespace tw::core {

// OnCollectionCreateExecute / OnCollectionUpdateExecute: renews the auth
// token secret when the auth rule changed, then in one transaction rebuilds
// the view or continues the chain (the _collections row write) and syncs the
// record table; afterwards re-checks dependent views and reloads the
// collections cache (also on failure).
Result<> OnCollectionSaveExecute(CollectionEvent& e);

// OnCollectionDeleteExecute: refuses system collections and, unless the
// collection's integrity checks are off, collections that relation fields
// point to; then in one transaction drops the table or view, re-checks the
// other views and continues the chain. Reloads the cache in all cases.
Result<> OnCollectionDeleteExecute(CollectionEvent& e);

// Creates the indexes of a base or auth collection (inside a transaction);
// failures are validation errors under "indexes", keyed by position.
Result<> CreateCollectionIndexes(App& app, const Collection& collection);

// Derives the fields of every view collection (other than `excludeIds`)
// again and saves those whose fields changed; failures joined, one per view.
Result<> ResaveViewsWithChangedFields(App& app, const std::vector<std::string>& excludeIds);

}  // namespace tw::core
