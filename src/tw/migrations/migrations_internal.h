// One adder per system migration (each in the source file named by its
// identifier), and the system tables and collections they create.
#pragma once

#include "tw/core/app.h"
#include "tw/core/migrations_list.h"

namespace tw::migrations {

void AddAuxInit(core::MigrationsList& list);
void AddInit(core::MigrationsList& list);
void AddV023Migrate(core::MigrationsList& list);
void AddV023Migrate2(core::MigrationsList& list);
void AddV023Migrate3(core::MigrationsList& list);
void AddV023Migrate4(core::MigrationsList& list);
void AddUpdateDefaultAuthAlertTemplates(core::MigrationsList& list);
void AddNormalizeIndexes(core::MigrationsList& list);

// ---- system tables (system_tables.cpp)
Result<> CreateParamsTable(core::App& app);
Result<> CreateCollectionsTable(core::App& app);
// `_logs` and its indexes in the auxiliary database.
Result<> CreateLogsTable(core::App& app);

// ---- system collections (system_collections.cpp), not yet saved
inline constexpr const char* kMFAsCollection = "_mfas";
inline constexpr const char* kOTPsCollection = "_otps";
inline constexpr const char* kExternalAuthsCollection = "_externalAuths";
inline constexpr const char* kAuthOriginsCollection = "_authOrigins";
inline constexpr const char* kSuperusersCollection = "_superusers";
inline constexpr const char* kUsersCollectionId = "_tw_users_auth_";

core::CollectionPtr NewMFAsCollection();
core::CollectionPtr NewOTPsCollection();
core::CollectionPtr NewExternalAuthsCollection();
core::CollectionPtr NewAuthOriginsCollection();
core::CollectionPtr NewSuperusersCollection();
core::CollectionPtr NewUsersCollection();

}  // namespace tw::migrations
