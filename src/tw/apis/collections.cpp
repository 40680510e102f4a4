// The collections API under "/api/collections": superuser-only list, view,
// create, update, delete, truncate, import, scaffolds and the view-query
// dry run.
#include <boost/json/array.hpp>

#include "tw/apis/answer.h"
#include "tw/apis/base.h"
#include "tw/apis/collections_hooks.h"
#include "tw/apis/middlewares_auth.h"
#include "tw/core/record.h"
#include "tw/tools/json/json.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/search/simple_field_resolver.h"
#include "tw/tools/security/random.h"
#include "tw/tools/validation/errors.h"

namespace tw::apis {

namespace bj = boost::json;

// GetOrSet builds the hooks once per app under a fixed store key; later calls get the same
// shared_ptr back, and the returned reference stays valid while the store keeps that pointer.
CollectionsRequestHooks& CollectionsHooks(core::App& app) {
  std::any v = app.Store().GetOrSet("__twCollectionsRequestHooks__",
                                    []() -> std::any { return std::make_shared<CollectionsRequestHooks>(); });
  return **std::any_cast<std::shared_ptr<CollectionsRequestHooks>>(&v);
}

namespace {

// Shared 404 message for a collection that the path value does not find.
constexpr const char* kNotFound = "The requested resource wasn't found.";
// Queries longer than this many characters fail validation with a length error instead of running.
constexpr size_t kMaxViewQueryLength = 5000;
// Number of rows the dry run is asked to return as its sample.
constexpr int64_t kDryRunSampleSize = 10;

// A 400 error that keeps `raw` as its data, so validation errors passed here reach the client
// field by field.
Error BadRequest(std::string_view message, std::any raw = {}) {
  return RequestEvent::BadRequestError(message, std::move(raw));
}

// Validation errors are recognized by their payload type, not by their message.
bool HasValidationErrors(const Error& err) { return err.payload<validation::Errors>() != nullptr; }

// "<message>. Raw error: \n<text>" for failures that are not validation
// errors; no data.
Error SaveFailure(const Error& err, std::string_view message) {
  // Validation failures keep the structured errors as data; any other failure is flattened into
  // the message text.
  if (HasValidationErrors(err)) return BadRequest(message, err);
  return BadRequest(std::string(message) + " Raw error: \n" + err.message());
}

// Binds the request body into a JSON object; a bind failure is returned unchanged for the caller
// to map.
Result<bj::object> Body(RequestEvent& e) {
  bj::object body;
  if (auto r = e.BindBody(body); !r) return Fail(r.error());
  return body;
}

Result<core::CollectionPtr> CachedCollection(RequestEvent& e) {
  // Looks the path value up by name or id in the cache; an error and a null pointer both give 404.
  // The event gets the result of Clone(), not the cached pointer.
  auto c = e.app->FindCachedCollectionByNameOrId(e.request->PathValue("collection"));
  if (!c || !*c) return Fail(RequestEvent::NotFoundError(kNotFound));
  return (*c)->Clone();
}

Result<> List(RequestEvent& e) {
  // Only these six columns can be used in the filter and sort of the query string.
  search::SimpleFieldResolver resolver({"id", "created", "updated", "name", "system", "type"});
  search::Provider provider(resolver);
  // Counts by id to get the total in the search result.
  provider.Query(e.app->CollectionQuery()).CountCol("id");
  std::vector<db::Row> rows;
  // Parses paging, filter and sort from the raw query string and fills `rows`; a parse or query
  // failure is a 400 with the error as data.
  auto result = provider.ParseAndExec(e.request->rawQuery, rows);
  if (!result) return Fail(BadRequest("Something went wrong while processing your request.", result.error()));

  CollectionsListRequestEvent ev;
  ev.request = &e;
  ev.app = e.app;
  ev.result = *result;
  ev.collections.reserve(rows.size());
  // A row that cannot be turned into a collection fails the whole list rather than being skipped.
  for (const auto& row : rows) {
    auto c = core::Collection::FromRow(row);
    if (!c) return Fail(BadRequest("Something went wrong while processing your request.", c.error()));
    ev.collections.push_back(*c);
  }
  // Hooks see the collections and the result, and may change them, before the final step writes
  // them.
  return CollectionsHooks(*e.app).OnCollectionsListRequest.TriggerWith(
      ev, [](CollectionsListRequestEvent& ev) -> Result<> {
        // Builds the items array as JSON text from each collection's ToJSON, so two collections
        // give "[{...},{...}]". The search result then writes the full body around it.
        std::string items = "[";
        for (size_t i = 0; i < ev.collections.size(); ++i) {
          if (i) items += ',';
          json::Append(items, ev.collections[i]->ToJSON());
        }
        items += ']';
        std::string out;
        ev.result.AppendJson(out, items);
        RequestEvent* req = ev.request;
        // The answer is deferred through AnswerAfterCommit on the event's app; the body is moved
        // into the closure and the request is held by pointer.
        return AnswerAfterCommit(*ev.app, [req, out = std::move(out)] { return req->JSONText(200, out); });
      });
}

Result<> View(RequestEvent& e) {
  auto c = CachedCollection(e);
  if (!c) return Fail(c.error());
  CollectionRequestEvent ev;
  ev.request = &e;
  ev.app = e.app;
  ev.collection = *c;
  // After the view hooks run, the final step serves the cached clone as JSON.
  return CollectionsHooks(*e.app).OnCollectionViewRequest.TriggerWith(ev, [](CollectionRequestEvent& ev) -> Result<> {
    RequestEvent* req = ev.request;
    bj::value body = ev.collection->ToJSON();
    return AnswerAfterCommit(*ev.app, [req, body = std::move(body)] { return req->JSON(200, body); });
  });
}

// Saves the event's collection and answers it once the save is committed.
Result<> SaveAndAnswer(CollectionRequestEvent& ev, std::string_view failure) {
  // Saves through the event's app, since a hook may have swapped it. The JSON is built after Save,
  // so any values the save sets on the collection are included.
  if (auto r = ev.app->Save(*ev.collection); !r) return Fail(SaveFailure(r.error(), failure));
  RequestEvent* req = ev.request;
  bj::value out = ev.collection->ToJSON();
  return AnswerAfterCommit(*ev.app, [req, out = std::move(out)] { return req->JSON(200, out); });
}

Result<> Create(RequestEvent& e) {
  auto body = Body(e);
  if (!body) return Fail(SelectApiError(body.error(), router::NewBadRequestError(
                                                         "Failed to load the collection type data due to invalid formatting.",
                                                         body.error())));
  std::string type, name;
  // Reads type and name first, because NewCollection takes them before the rest of the body is
  // unmarshaled. A missing or null value leaves the field empty, and a non-string is a 400.
  // Example: {"type":"auth","name":"users"} gives NewCollection("auth", "users").
  for (auto [key, dst] : {std::pair{"type", &type}, std::pair{"name", &name}}) {
    auto it = body->find(key);
    if (it == body->end() || it->value().is_null()) continue;
    if (!it->value().is_string()) {
      return Fail(BadRequest("Failed to load the collection type data due to invalid formatting."));
    }
    *dst = std::string(it->value().as_string());
  }
  core::CollectionPtr collection = core::NewCollection(type, name);
  // The whole body, type and name included, is then applied to the new collection.
  if (auto r = collection->UnmarshalJSON(*body); !r) {
    return Fail(BadRequest("Failed to load the submitted data due to invalid formatting.", r.error()));
  }

  CollectionRequestEvent ev;
  ev.request = &e;
  ev.app = e.app;
  ev.collection = collection;
  return CollectionsHooks(*e.app).OnCollectionCreateRequest.TriggerWith(
      ev, [](CollectionRequestEvent& ev) { return SaveAndAnswer(ev, "Failed to create collection."); });
}

Result<> Update(RequestEvent& e) {
  // Update loads the collection from the database instead of the cache and unmarshals the body
  // onto that loaded instance.
  auto found = e.app->FindCollectionByNameOrId(e.request->PathValue("collection"));
  if (!found || !*found) return Fail(RequestEvent::NotFoundError(kNotFound));
  core::CollectionPtr collection = *found;
  auto body = Body(e);
  if (!body) {
    return Fail(SelectApiError(body.error(), router::NewBadRequestError(
                                                 "Failed to load the submitted data due to invalid formatting.",
                                                 body.error())));
  }
  if (auto r = collection->UnmarshalJSON(*body); !r) {
    return Fail(BadRequest("Failed to load the submitted data due to invalid formatting.", r.error()));
  }
  CollectionRequestEvent ev;
  ev.request = &e;
  ev.app = e.app;
  ev.collection = collection;
  return CollectionsHooks(*e.app).OnCollectionUpdateRequest.TriggerWith(
      ev, [](CollectionRequestEvent& ev) { return SaveAndAnswer(ev, "Failed to update collection."); });
}

Result<> Delete(RequestEvent& e) {
  auto c = CachedCollection(e);
  if (!c) return Fail(c.error());
  CollectionRequestEvent ev;
  ev.request = &e;
  ev.app = e.app;
  ev.collection = *c;
  return CollectionsHooks(*e.app).OnCollectionDeleteRequest.TriggerWith(ev, [](CollectionRequestEvent& ev) -> Result<> {
    // On a failed delete, collections that reference this one are looked up so the message can
    // name them, e.g. "...existing reference in posts, comments". If the lookup fails or finds
    // none, the generic message is used.
    if (auto r = ev.app->Delete(*ev.collection); !r) {
      std::string names;
      if (auto refs = ev.app->FindCollectionReferences(*ev.collection, {ev.collection->id})) {
        for (const auto& [ref, fields] : *refs) {
          if (!names.empty()) names += ", ";
          names += ref->name;
        }
      }
      if (names.empty()) return Fail(BadRequest("Failed to delete collection", r.error()));
      return Fail(BadRequest("Failed to delete collection probably due to existing reference in " + names, r.error()));
    }
    RequestEvent* req = ev.request;
    return AnswerAfterCommit(*ev.app, [req] { return req->NoContent(204); });
  });
}

Result<> Truncate(RequestEvent& e) {
  // Truncate runs no hooks; it uses the cached clone only to learn the collection and its type.
  auto c = CachedCollection(e);
  if (!c) return Fail(c.error());
  // View collections are refused before any truncation is tried.
  if ((*c)->IsView()) {
    return Fail(BadRequest("View collections cannot be truncated since they don't store their own records."));
  }
  if (auto r = e.app->TruncateCollection(**c); !r) {
    return Fail(BadRequest("Failed to truncate collection (most likely due to required cascade delete record references).",
                           r.error()));
  }
  // The request is captured by reference here.
  return AnswerAfterCommit(*e.app, [&e] { return e.NoContent(204); });
}

Result<> Import(RequestEvent& e) {
  constexpr const char* kLoadFailed = "An error occurred while loading the submitted data.";
  auto body = Body(e);
  if (!body) return Fail(SelectApiError(body.error(), router::NewBadRequestError(kLoadFailed, body.error())));

  std::vector<bj::object> items;
  bool deleteMissing = false;
  // "collections" must be an array of objects. A wrong type or any non-object item is a 400 with
  // no data, while an absent or null value leaves the list empty.
  if (auto it = body->find("collections"); it != body->end() && !it->value().is_null()) {
    if (!it->value().is_array()) return Fail(BadRequest(kLoadFailed));
    for (const auto& item : it->value().as_array()) {
      if (!item.is_object()) return Fail(BadRequest(kLoadFailed));
      items.push_back(item.as_object());
    }
  }
  // deleteMissing must be a boolean when present; absent or null means false.
  if (auto it = body->find("deleteMissing"); it != body->end() && !it->value().is_null()) {
    if (!it->value().is_bool()) return Fail(BadRequest(kLoadFailed));
    deleteMissing = it->value().as_bool();
  }
  // An empty or missing list becomes a required-field validation error on "collections".
  if (items.empty()) {
    validation::Errors errs;
    errs.Set("collections", validation::FieldError{"validation_required", "cannot be blank", {}});
    return Fail(BadRequest("An error occurred while validating the submitted data.", errs));
  }

  CollectionsImportRequestEvent ev;
  ev.request = &e;
  ev.app = e.app;
  ev.collectionsData = std::move(items);
  ev.deleteMissing = deleteMissing;
  return CollectionsHooks(*e.app).OnCollectionsImportRequest.TriggerWith(
      ev, [deleteMissing](CollectionsImportRequestEvent& ev) -> Result<> {
        // The flag of the request body, whatever a hook set on the event.
        if (auto r = ev.app->ImportCollections(ev.collectionsData, deleteMissing); !r) {
          // Validation errors from the import are passed on as they are; other failures become a
          // field error on "collections" that carries the raw message.
          if (HasValidationErrors(r.error())) return Fail(BadRequest("Failed to import collections.", r.error()));
          validation::Errors errs;
          errs.Set("collections", validation::FieldError{"validation_collections_import_failure",
                                                         "Failed to import the collections configuration. Raw error:\n" +
                                                             r.error().message(),
                                                         {}});
          return Fail(BadRequest("Failed to import collections.", errs));
        }
        RequestEvent* req = ev.request;
        return AnswerAfterCommit(*ev.app, [req] { return req->NoContent(204); });
      });
}

Result<> Scaffolds(RequestEvent& e) {
  // One id for all three, so that defaults derived from it (index names)
  // are filled in consistently; then cleared.
  const std::string id = security::PseudorandomStringWithAlphabet(10, "abcdefghijklmnopqrstuvwxyz0123456789");
  bj::object out;
  // Each type is keyed by its own name in the output, and all three are built from the same id.
  for (const char* type : {core::kCollectionTypeAuth, core::kCollectionTypeBase, core::kCollectionTypeView}) {
    auto c = core::NewCollection(type, "", id);
    c->id.clear();
    out[type] = c->ToJSON();
  }
  return AnswerAfterCommit(*e.app, [&e, out = std::move(out)] { return e.JSON(200, out); });
}

Result<> DryRunView(RequestEvent& e) {
  // The handler checks superuser auth itself and answers 403 when it is missing.
  if (!e.HasSuperuserAuth()) return Fail(RequestEvent::ForbiddenError("You are not allowed to perform this request."));
  constexpr const char* kLoadFailed = "An error occurred while loading the submitted data.";
  auto body = Body(e);
  if (!body) return Fail(SelectApiError(body.error(), router::NewBadRequestError(kLoadFailed, body.error())));
  std::string query;
  // "query" is optional in the body; a non-string value is a 400 with no data.
  if (auto it = body->find("query"); it != body->end() && !it->value().is_null()) {
    if (!it->value().is_string()) return Fail(BadRequest(kLoadFailed));
    query = std::string(it->value().as_string());
  }
  validation::Errors errs;
  // Empty and overlong queries give field errors; for example, a 5001-character query gets
  // validation_length_too_long with max 5000.
  if (query.empty()) {
    errs.Set("query", validation::FieldError{"validation_required", "cannot be blank", {}});
  } else if (query.size() > kMaxViewQueryLength) {
    errs.Set("query", validation::FieldError{"validation_length_too_long", "the length must be no more than {{.max}}",
                                             {{"max", int64_t(kMaxViewQueryLength)}}});
  }
  if (!errs.empty()) return Fail(BadRequest("An error occurred while validating the submitted data.", errs));

  // A failing query is a 400 whose message carries the raw error text.
  auto result = e.app->DryRunView(query, kDryRunSampleSize);
  if (!result) return Fail(BadRequest("Invalid view query. Raw error: \n" + result.error().message()));
  bj::array sample;
  // Each sampled record goes out through PublicExport, and the answer has the form {"fields": ...,
  // "sample": [...]}.
  for (const auto& rec : result->sample) sample.push_back(rec->PublicExport());
  bj::object out;
  out["fields"] = result->fields.ToJSON();
  out["sample"] = std::move(sample);
  return AnswerAfterCommit(*e.app, [&e, out = std::move(out)] { return e.JSON(200, out); });
}

}  // namespace

void BindCollectionsApi(core::App&, RouterGroup& api) {
  // Every route of the group sits behind RequireSuperuserAuth, which is bound before the routes.
  auto& g = api.Group("/collections");
  g.Bind(RequireSuperuserAuth());
  g.GET("", List);
  g.POST("", Create);
  g.GET("/{collection}", View);
  g.PATCH("/{collection}", Update);
  g.DELETE("/{collection}", Delete);
  g.DELETE("/{collection}/truncate", Truncate);
  g.PUT("/import", Import);
  g.GET("/meta/scaffolds", Scaffolds);
  g.POST("/meta/dry-run-view", DryRunView);
}

}  // namespace tw::apis
