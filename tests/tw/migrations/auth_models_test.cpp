// The system handlers of the auth helper collections on a real database:
// references must name an auth record; rows go with their collection or
// record; a token key change ends the OTPs, a password change the MFA
// sessions and the known origins.
#include <gtest/gtest.h>

#include "tw/core/record.h"
#include "tw/migrations/system_app.h"

namespace tw::testing {
namespace {

using namespace tw::core;

// People with two auth records, ann and bob. Row fills every column that any of the four helper
// tables could use, and sets a password only for _otps, so one helper serves all four tables.
struct AuthModels {
  SystemApp app;
  CollectionPtr people;
  RecordPtr ann, bob;

  AuthModels() {
    EXPECT_TRUE(app.bootstrap);
    people = NewAuthCollection("people");
    EXPECT_TRUE(app->Save(*people));
    ann = Add("ann@example.com");
    bob = Add("bob@example.com");
  }
  RecordPtr Add(const std::string& email) {
    auto r = Record::New(people);
    r->SetEmail(email);
    r->SetPassword("1234567890");
    EXPECT_TRUE(app->Save(*r));
    return r;
  }
  // A helper row of `table` pointing at `record`.
  Result<> Row(const std::string& table, const std::string& collectionRef, const std::string& recordRef) {
    auto c = app->FindCachedCollectionByNameOrId(table);
    if (!c) return Fail(c.error());
    auto row = Record::New(*c);
    row->Set("collectionRef", collectionRef);
    row->Set("recordRef", recordRef);
    row->Set("method", std::string("password"));
    row->Set("fingerprint", "fp-" + recordRef);
    row->Set("provider", std::string("x"));
    row->Set("providerId", "id-" + recordRef);
    if (table == "_otps") row->SetPassword("123456");
    return app->Save(*row);
  }
  int64_t Count(const std::string& table, const RecordPtr& r) {
    // Counts the rows of table that point at the record by recordRef, or returns -1 if the count
    // fails.
    return app->CountRecords(table, {db::HashExp({{"recordRef", r->id}})}).value_or(-1);
  }
};

// The four auth helper tables, each referencing an auth record through collectionRef and
// recordRef.
const char* kTables[] = {"_mfas", "_otps", "_externalAuths", "_authOrigins"};

TEST(AuthModels, ReferencesMustNameAnAuthRecord) {
  AuthModels m;
  auto base = NewBaseCollection("notes");
  ASSERT_TRUE(m.app->Save(*base));
  for (const char* table : kTables) {
    // A valid row first, then three bad references: an unknown collection, a base (non-auth)
    // collection and an unknown record. Each must fail with a validation error under the named
    // key.
    EXPECT_TRUE(m.Row(table, m.people->id, m.ann->id)) << table;
    struct Case {
      std::string collectionRef, recordRef, key;
    } cases[] = {
        {"missing", m.ann->id, "collectionRef"},
        {base->id, m.ann->id, "collectionRef"},
        {m.people->id, "missing", "recordRef"},
    };
    for (const auto& c : cases) {
      auto r = m.Row(table, c.collectionRef, c.recordRef);
      ASSERT_FALSE(r) << table;
      auto* errs = r.error().payload<validation::Errors>();
      ASSERT_TRUE(errs) << table << ": " << r.error().message();
      EXPECT_TRUE(errs->Has(c.key)) << table << ": " << r.error().message();
    }
  }
}

TEST(AuthModels, RowsGoWithTheirRecordAndCollection) {
  AuthModels m;
  for (const char* table : kTables) {
    ASSERT_TRUE(m.Row(table, m.people->id, m.ann->id)) << table;
    ASSERT_TRUE(m.Row(table, m.people->id, m.bob->id)) << table;
  }
  // Deleting ann removes her row from every table and leaves bob's. Deleting the collection then
  // removes bob's rows too.
  ASSERT_TRUE(m.app->Delete(*m.ann));
  for (const char* table : kTables) {
    EXPECT_EQ(m.Count(table, m.ann), 0) << table;
    EXPECT_EQ(m.Count(table, m.bob), 1) << table;
  }
  auto people = m.app->FindCollectionByNameOrId("people");
  ASSERT_TRUE(people);
  ASSERT_TRUE(m.app->Delete(**people));
  for (const char* table : kTables) EXPECT_EQ(m.Count(table, m.bob), 0) << table;
}

TEST(AuthModels, CredentialChangesEndSessions) {
  AuthModels m;
  // _externalAuths is left out here. It is covered only by the reference and deletion tests above.
  for (const char* table : {"_mfas", "_otps", "_authOrigins"}) ASSERT_TRUE(m.Row(table, m.people->id, m.ann->id));

  // A new e-mail renews the token key: OTPs end, MFA sessions and origins stay.
  auto ann = *m.app->FindRecordById(m.people, m.ann->id);
  // The record is fetched fresh before each change.
  ann->SetEmail("ann2@example.com");
  ASSERT_TRUE(m.app->Save(*ann));
  EXPECT_EQ(m.Count("_otps", m.ann), 0);
  EXPECT_EQ(m.Count("_mfas", m.ann), 1);
  EXPECT_EQ(m.Count("_authOrigins", m.ann), 1);

  // A new password ends everything.
  ASSERT_TRUE(m.Row("_otps", m.people->id, m.ann->id));
  // A new OTP row is added first because the e-mail change removed the earlier one. Otherwise an
  // OTP count of 0 below would prove nothing about the password change.
  ann = *m.app->FindRecordById(m.people, m.ann->id);
  ann->SetPassword("another-password");
  ASSERT_TRUE(m.app->Save(*ann));
  for (const char* table : {"_mfas", "_otps", "_authOrigins"}) EXPECT_EQ(m.Count(table, m.ann), 0) << table;
}

}  // namespace
}  // namespace tw::testing
