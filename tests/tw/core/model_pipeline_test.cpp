/*
 * Runs model saves and deletes through a TestApp that has a demo table, and checks which model
 * hooks fire, in what order, which errors they receive, and when transactions run the success
 * hooks. Trace binds one recording handler to each create, update and delete hook and to validate.
 * Every handler calls e.Next(), so the write still happens while it is being recorded. Tests clear
 * the recorded events between operations so each expectation covers one call. Error hooks record
 * the message after a colon. Hooks that run inside a transaction add "(tx)".
 */
#include <gtest/gtest.h>

#include "test_app.h"

using namespace tw;
using namespace tw::core;
using tw::testing::DemoModel;
using tw::testing::TestApp;

namespace {

// Records which model hooks fired, in order.
struct Trace {
  // Events are appended in firing order. A "(tx)" suffix marks events whose app was transactional,
  // which separates hooks run inside a transaction from hooks run after commit.
  std::vector<std::string> events;
  void Bind(App& app) {
    // Builds one handler per hook. The name is captured by value, so each handler keeps its own
    // label after mark returns.
    auto mark = [this](std::string name) {
      return [this, name](ModelEvent& e) {
        events.push_back(name + (e.app->IsTransactional() ? "(tx)" : ""));
        // Returning e.Next() lets the rest of the chain, including the actual write, go on. A
        // handler that returns Ok() instead ends the chain without writing.
        return e.Next();
      };
    };
    // Error handlers record "name:message", for example "createError:title is invalid" when
    // validation fails.
    auto markErr = [this](std::string name) {
      return [this, name](ModelErrorEvent& e) {
        events.push_back(name + ":" + e.error.message());
        return e.Next();
      };
    };
    // The order of binding here is not the order of firing: a create fires "create" first and
    // "validate" inside it.
    app.OnModelValidate().BindFunc(mark("validate"));
    app.OnModelCreate().BindFunc(mark("create"));
    app.OnModelCreateExecute().BindFunc(mark("createExecute"));
    app.OnModelAfterCreateSuccess().BindFunc(mark("createSuccess"));
    app.OnModelAfterCreateError().BindFunc(markErr("createError"));
    app.OnModelUpdate().BindFunc(mark("update"));
    app.OnModelUpdateExecute().BindFunc(mark("updateExecute"));
    app.OnModelAfterUpdateSuccess().BindFunc(mark("updateSuccess"));
    app.OnModelAfterUpdateError().BindFunc(markErr("updateError"));
    app.OnModelDelete().BindFunc(mark("delete"));
    app.OnModelDeleteExecute().BindFunc(mark("deleteExecute"));
    app.OnModelAfterDeleteSuccess().BindFunc(mark("deleteSuccess"));
    app.OnModelAfterDeleteError().BindFunc(markErr("deleteError"));
  }
};

// Counts the stored rows with a plain query, so the result shows what reached the table regardless
// of which hooks ran.
int64_t CountDemo(App& app) { return app.DB().NewQuery("SELECT COUNT(*) FROM demo").Scalar()->AsInt(); }

using V = std::vector<std::string>;

}  // namespace

TEST(ModelPipeline, CreateUpdateDeleteFireTheirHooksInOrder) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  Trace trace;
  trace.Bind(*app);

  DemoModel m;
  m.id = "a1";
  m.title = "first";
  ASSERT_TRUE(m.IsNew());
  ASSERT_TRUE(app->Save(m));
  EXPECT_FALSE(m.IsNew());
  // Validation runs inside the create chain, after the "create" hook and before "createExecute".
  EXPECT_EQ(trace.events, (V{"create", "validate", "createExecute", "createSuccess"}));

  trace.events.clear();
  m.title = "second";
  // SaveNoValidate skips the validate hook, so no "validate" entry appears for this update.
  ASSERT_TRUE(app->SaveNoValidate(m));
  EXPECT_EQ(trace.events, (V{"update", "updateExecute", "updateSuccess"}));
  EXPECT_EQ(app->DB().NewQuery("SELECT title FROM demo").Scalar()->AsText(), "second");

  trace.events.clear();
  ASSERT_TRUE(app->Delete(m));
  EXPECT_EQ(trace.events, (V{"delete", "deleteExecute", "deleteSuccess"}));
  EXPECT_EQ(CountDemo(*app), 0);
}

TEST(ModelPipeline, FailuresReachTheErrorHooksAndKeepState) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  Trace trace;
  trace.Bind(*app);

  // A validation failure stops the create; the model stays new.
  auto id = app->OnModelValidate().BindFunc([](ModelEvent&) -> Result<> { return Fail("title is invalid"); });
  DemoModel m;
  m.id = "a1";
  // The bound validator fails. Save returns that error unchanged and the createError hook receives
  // the same message.
  auto r = app->Save(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "title is invalid");
  // The failed create leaves the model new, so a later Save of m still takes the create path.
  EXPECT_TRUE(m.IsNew());
  EXPECT_EQ(trace.events.back(), "createError:title is invalid");
  // BindFunc returned an id; unbinding by that id lets the later saves in this test validate
  // normally again.
  app->OnModelValidate().Unbind({id});

  // An empty primary key is refused.
  DemoModel empty;
  auto re = app->Save(empty);
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "empty primary key is not allowed when using the DBExporter interface");

  // Changing the id of a stored model is refused.
  ASSERT_TRUE(app->Save(m));
  // m was stored just above under "a1", so changing its id turns the next Save into a primary key
  // change.
  m.id = "other";
  auto ru = app->Save(m);
  ASSERT_FALSE(ru);
  EXPECT_EQ(ru.error().message(), "primary key change is not allowed");
  // The refused update leaves m marked as stored.
  EXPECT_FALSE(m.IsNew());

  // Deleting a model that was never saved.
  DemoModel fresh;
  fresh.id = "zz";
  // fresh has an id but was never saved, so Delete refuses it and the deleteError hook gets the
  // same message.
  auto rd = app->Delete(fresh);
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().message(), "the model can be deleted only if it is existing and has a non-empty primary key");
  EXPECT_EQ(trace.events.back(),
            "deleteError:the model can be deleted only if it is existing and has a non-empty primary key");

  // A handler that stops the chain cancels the write itself.
  app->OnModelCreate().BindFunc([](ModelEvent&) { return Ok(); });
  DemoModel skipped;
  skipped.id = "s1";
  // This handler returns Ok() without e.Next(), so Save reports success but nothing is inserted.
  // The count stays 1, the "a1" row saved earlier.
  EXPECT_TRUE(app->Save(skipped));
  EXPECT_EQ(CountDemo(*app), 1);
}

// A handler bound with a tag list fires only for models of a listed table, so the "other" handler
// never sees a demo model.
TEST(ModelPipeline, TaggedHandlersSeeOnlyTheirTable) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  int demo = 0, other = 0;
  app->OnModelCreate({"demo"}).BindFunc([&](ModelEvent& e) {
    demo++;
    return e.Next();
  });
  app->OnModelCreate({"other"}).BindFunc([&](ModelEvent& e) {
    other++;
    return e.Next();
  });
  DemoModel m;
  m.id = "x";
  ASSERT_TRUE(app->Save(m));
  EXPECT_EQ(demo, 1);
  EXPECT_EQ(other, 0);
}

TEST(Transactions, SuccessHooksWaitForCommitAndRunOnTheParentApp) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  Trace trace;
  trace.Bind(*app);

  auto m = std::make_shared<DemoModel>();
  m->id = "t1";
  auto r = app->RunInTransaction([&](App& tx) -> Result<> {
    EXPECT_TRUE(tx.IsTransactional());
    EXPECT_FALSE(tx.DB().IsDual());
    // Inside the callback every hook reports "(tx)" because the event's app is the transactional
    // one.
    if (auto r = tx.Save(*m); !r) return r;
    // Nested: same transaction, no savepoint.
    return tx.RunInTransaction([&](App& inner) -> Result<> {
      EXPECT_EQ(inner.TxInfo(), tx.TxInfo());
      trace.events.push_back("inner");
      return Ok();
    });
  });
  ASSERT_TRUE(r) << r.error().message();
  // "createSuccess" comes after "inner" and has no "(tx)" suffix: the success hook waits for the
  // commit and then runs on the parent app.
  EXPECT_EQ(trace.events, (V{"create(tx)", "validate(tx)", "createExecute(tx)", "inner", "createSuccess"}));
  EXPECT_FALSE(app->IsTransactional());
  EXPECT_TRUE(app->DB().IsDual());
  EXPECT_EQ(CountDemo(*app), 1);
}

TEST(Transactions, RollbackFiresErrorHooksAndMarksTheModelNewAgain) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  Trace trace;
  trace.Bind(*app);

  DemoModel m;
  m.id = "t1";
  std::vector<std::string> order;
  auto r = app->RunInTransaction([&](App& tx) -> Result<> {
    // An OnComplete callback receives the error that ended the transaction, or none on commit.
    tx.TxInfo()->OnComplete([&](const std::optional<Error>& e) -> Result<> {
      order.push_back(e ? "first:" + e->message() : "first");
      return Ok();
    });
    if (auto r = tx.Save(m); !r) return r;
    // Inside the transaction the insert has happened, so m is no longer new until the rollback
    // resets it.
    EXPECT_FALSE(m.IsNew());
    return Fail("abort");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "abort");
  EXPECT_TRUE(m.IsNew());
  EXPECT_EQ(order, (V{"first:abort"}));
  // The rollback sends the transaction's own error, "abort", to the createError hook, and no
  // success hook ever runs.
  EXPECT_EQ(trace.events.back(), "createError:abort");
  EXPECT_EQ(std::count(trace.events.begin(), trace.events.end(), "createSuccess"), 0);
  EXPECT_EQ(CountDemo(*app), 0);
}

// Errors from OnComplete callbacks are collected in registration order, joined with newlines and
// prefixed with "transaction afterFunc errors: ".
TEST(Transactions, AfterFuncErrorsAreWrappedAndJoined) {
  TestApp app;
  auto r = app->RunInTransaction([&](App& tx) -> Result<> {
    tx.TxInfo()->OnComplete([](const std::optional<Error>&) -> Result<> { return Fail("a"); });
    tx.TxInfo()->OnComplete([](const std::optional<Error>&) -> Result<> { return Fail("b"); });
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transaction afterFunc errors: a\nb");

  auto r2 = app->RunInTransaction([&](App& tx) -> Result<> {
    tx.TxInfo()->OnComplete([](const std::optional<Error>&) -> Result<> { return Fail("cleanup"); });
    return Fail("work");
  });
  ASSERT_FALSE(r2);
  // When the callback itself failed, its error comes first and the afterFunc errors follow on a
  // new line.
  EXPECT_EQ(r2.error().message(), "work\ntransaction afterFunc errors: cleanup");
}

// In an auxiliary transaction only the aux database writer is transactional. A Save to the data
// database commits at once, so its success hook has already fired inside the callback.
TEST(Transactions, AuxTransactionLeavesDataWritesImmediate) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  int successes = 0;
  app->OnModelAfterCreateSuccess().BindFunc([&](ModelEvent& e) {
    successes++;
    return e.Next();
  });
  DemoModel m;
  m.id = "x";
  ASSERT_TRUE(app->AuxRunInTransaction([&](App& tx) -> Result<> {
    EXPECT_TRUE(tx.AuxDB().writeExecutor()->IsTx());
    EXPECT_FALSE(tx.NonconcurrentDB().writeExecutor()->IsTx());
    auto r = tx.Save(m);  // a data-database write: not part of the aux transaction
    EXPECT_EQ(successes, 1);
    return r;
  }));
}

// UnsafeWithoutHooks gives an app whose Save writes the row without running any bound handler.
TEST(ModelPipeline, UnsafeWithoutHooksRunsNoHandler) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  int calls = 0;
  app->OnModelCreate().BindFunc([&](ModelEvent& e) {
    calls++;
    return e.Next();
  });
  auto raw = app->UnsafeWithoutHooks();
  DemoModel m;
  m.id = "x";
  ASSERT_TRUE(raw->Save(m));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(CountDemo(*app), 1);
}
