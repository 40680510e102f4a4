// The single write path: validate, create, update and delete of any model,
// each through its hooks, with the after-success / after-error hooks fired
// at once or, inside a transaction, once it has finished.
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/app_internal.h"

namespace tw::core {

namespace {

Result<> Exec(db::Query q) {
  // Keeps only the error; the execution result is discarded.
  auto r = q.Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// Keeps a shared-owned model alive until a queued after-function has run.
std::shared_ptr<Model> Pin(Model& m) { return m.weak_from_this().lock(); }

}  // namespace

Result<> BaseApp::ValidateWithContext(const Context& ctx, Model& m) {
  // Pre-validation runs before any hook; its failure skips OnModelValidate entirely.
  if (auto* pre = dynamic_cast<PreValidator*>(&m)) {
    if (auto r = pre->PreValidate(ctx, *this); !r) return r;
  }
  ModelEvent event;
  event.app = this;
  event.model = &m;
  event.context = ctx;
  event.type = "validate";
  // PostValidate is the closing handler given to Trigger, so it runs after the registered validate
  // handlers.
  return OnModelValidate().Trigger(event, {[](ModelEvent& e) -> Result<> {
                                     if (auto* post = dynamic_cast<PostValidator*>(e.model)) {
                                       return post->PostValidate(e.context, *e.app);
                                     }
                                     return Ok();
                                   }});
}

Result<> BaseApp::save(const Context& ctx, Model& m, bool validate, bool isAux) {
  // New or existing is decided by an empty last saved key, not by the id.
  if (m.IsNew()) return create(ctx, m, validate, isAux);
  return update(ctx, m, validate, isAux);
}

// Fires the after-success hook now, or queues it (and the error hook for a
// rollback) when the write happened inside a transaction of that database.
Result<> BaseApp::afterSuccess(ModelEvent& event, bool isAux, const std::string& type) {
  // The hooks come from event.app, which may be a transaction app.
  auto& hooks = *event.app->hooks_;
  hook::Hook<ModelEvent>* success = &hooks.OnModelAfterCreateSuccess;
  hook::Hook<ModelErrorEvent>* failure = &hooks.OnModelAfterCreateError;
  if (type == "update") {
    success = &hooks.OnModelAfterUpdateSuccess;
    failure = &hooks.OnModelAfterUpdateError;
  } else if (type == "delete") {
    success = &hooks.OnModelAfterDeleteSuccess;
    failure = &hooks.OnModelAfterDeleteError;
  }

  TxAppInfo* tx = event.app->TxInfo();
  // Fires now when there is no transaction, or when the transaction is on the other database; for
  // example, an auxiliary write inside a data-only transaction fires immediately.
  if (!tx || tx->isForAuxDB() != isAux) return success->Trigger(event);

  // Holds the model for the queued callback when the model is owned by a shared_ptr.
  auto pinned = Pin(*event.model);
  auto queued = std::make_shared<ModelEvent>(event);
  // The queued event carries the transaction's parent app rather than the transaction app.
  queued->app = tx->parent();
  // success and failure point into the hook registry, so a shared reference to it is captured to
  // keep them valid until completion.
  auto hooksRef = event.app->hooks_;
  tx->OnComplete([queued, pinned, hooksRef, success, failure, type](const std::optional<Error>& txErr) -> Result<> {
    if (!txErr) return success->Trigger(*queued);
    // A rollback undoes the insert, so a created model is marked new again.
    if (type == "create") queued->model->MarkAsNew();
    ModelErrorEvent errEvent;
    static_cast<ModelEvent&>(errEvent) = *queued;
    errEvent.app = queued->app;
    errEvent.model = queued->model;
    errEvent.context = queued->context;
    errEvent.type = queued->type;
    errEvent.error = *txErr;
    return failure->Trigger(errEvent);
  });
  // When queued, the write reports success now; hook outcomes surface through the transaction's
  // completion.
  return Ok();
}

namespace {

// Runs the error hook and returns the pipeline error joined with its error.
Result<> Failed(hook::Hook<ModelErrorEvent>& h, const ModelEvent& event, const Error& err) {
  ModelErrorEvent errEvent;
  errEvent.app = event.app;
  errEvent.model = event.model;
  errEvent.context = event.context;
  errEvent.type = event.type;
  errEvent.error = err;
  auto hr = h.Trigger(errEvent);
  // If the error hook also fails, both errors are returned joined.
  if (!hr) return Fail(Error::Joined({err, hr.error()}));
  return Fail(err);
}

}  // namespace

Result<> BaseApp::create(const Context& ctx, Model& m, bool validate, bool isAux) {
  ModelEvent event;
  event.app = this;
  event.model = &m;
  event.context = ctx;
  event.type = "create";

  // Layers run outward in: OnModelCreate, optional validation, OnModelCreateExecute, then the
  // insert.
  auto r = OnModelCreate().Trigger(event, {[validate, isAux](ModelEvent& e) -> Result<> {
    if (validate) {
      if (auto v = e.app->ValidateWithContext(e.context, *e.model); !v) return v;
    }
    return e.app->OnModelCreateExecute().Trigger(e, {[isAux](ModelEvent& e) -> Result<> {
      App& app = *e.app;
      auto builder = isAux ? app.AuxNonconcurrentDB() : app.NonconcurrentDB();
      auto r = BaseLockRetry(
          [&]() -> Result<> {
            auto data = e.model->DBExport(app);
            if (!data) return Fail(data.error());
            // The id falls back to PK() when the export lacks it; a NULL or empty id is rejected.
            if (!data->Find("id")) data->Set("id", e.model->PK());
            auto* id = data->Find("id");
            if (id->IsNull() || id->AsText().empty()) {
              return Fail("empty primary key is not allowed when using the DBExporter interface");
            }
            return Exec(builder.Insert(e.model->TableName(), *data).WithContext(e.context));
          },
          kMaxLockRetries);
      // Only a successful insert records the id as the last saved key.
      if (r) e.model->MarkAsNotNew();
      return r;
    }});
  }});

  if (!r) {
    // Any failure, in hooks, validation or insert, leaves the model marked new.
    m.MarkAsNew();
    return Failed(event.app->hooks_->OnModelAfterCreateError, event, r.error());
  }
  return afterSuccess(event, isAux, "create");
}

Result<> BaseApp::update(const Context& ctx, Model& m, bool validate, bool isAux) {
  ModelEvent event;
  event.app = this;
  event.model = &m;
  event.context = ctx;
  event.type = "update";

  auto r = OnModelUpdate().Trigger(event, {[validate, isAux](ModelEvent& e) -> Result<> {
    if (validate) {
      if (auto v = e.app->ValidateWithContext(e.context, *e.model); !v) return v;
    }
    return e.app->OnModelUpdateExecute().Trigger(e, {[isAux](ModelEvent& e) -> Result<> {
      App& app = *e.app;
      auto builder = isAux ? app.AuxNonconcurrentDB() : app.NonconcurrentDB();
      return BaseLockRetry(
          [&]() -> Result<> {
            auto data = e.model->DBExport(app);
            if (!data) return Fail(data.error());
            auto* id = data->Find("id");
            // The exported id must equal the last saved key; a model saved as "a1" that exports
            // "a2" fails.
            if (!id || id->AsText() != e.model->LastSavedPK()) return Fail("primary key change is not allowed");
            // Rows are matched by the last saved key.
            return Exec(builder.Update(e.model->TableName(), *data, db::HashExp({{"id", e.model->LastSavedPK()}}))
                            .WithContext(e.context));
          },
          kMaxLockRetries);
    }});
  }});

  if (!r) return Failed(event.app->hooks_->OnModelAfterUpdateError, event, r.error());
  return afterSuccess(event, isAux, "update");
}

Result<> BaseApp::del(const Context& ctx, Model& m, bool isAux) {
  ModelEvent event;
  event.app = this;
  event.model = &m;
  event.context = ctx;
  event.type = "delete";

  auto r = OnModelDelete().Trigger(event, {[isAux](ModelEvent& e) -> Result<> {
    // Never-saved models are rejected before the delete-execute hooks run.
    if (e.model->LastSavedPK().empty()) {
      return Fail("the model can be deleted only if it is existing and has a non-empty primary key");
    }
    return e.app->OnModelDeleteExecute().Trigger(e, {[isAux](ModelEvent& e) -> Result<> {
      App& app = *e.app;
      auto builder = isAux ? app.AuxNonconcurrentDB() : app.NonconcurrentDB();
      return BaseLockRetry(
          [&]() -> Result<> {
            // Deletes by the last saved key; the model is not marked new here.
            return Exec(
                builder.Delete(e.model->TableName(), db::HashExp({{"id", e.model->LastSavedPK()}})).WithContext(e.context));
          },
          kMaxLockRetries);
    }});
  }});

  if (!r) return Failed(event.app->hooks_->OnModelAfterDeleteError, event, r.error());
  return afterSuccess(event, isAux, "delete");
}

}  // namespace tw::core
