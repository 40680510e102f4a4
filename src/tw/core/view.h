// Internals of the view collections shared by the view utilities and the
// table synchronisation: checking a view query and making its id column
// text. The public operations (SaveView, DeleteView, CreateViewFields,
// DryRunView) are members of BaseApp.
#pragma once

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::core {

class BaseApp;
using App = BaseApp;

// Trims white space and a trailing ";"; fails with "multiple statements are
// not supported" when ";" outside quoted text splits the rest.
Result<std::string> normalizeViewSelectQuery(std::string_view query);

// Fails unless `query` is exactly one statement that starts with SELECT or
// WITH and that SQLite reports as read-only. Prepared (not run) on a read
// connection of the app; inside a transaction that is the transaction's
// own, so its uncommitted tables are seen.
Result<> checkReadOnlySelect(App& app, std::string_view query);

// The query as is when its result has a TEXT column "id", else wrapped so
// that "id" is cast to TEXT (the other columns kept by name).
Result<std::string> normalizeViewQueryId(App& app, std::string_view query);

}  // namespace tw::core
