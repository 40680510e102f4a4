// The records API: list, view, create, update and delete the records of
// one collection under that collection's access rules
// ("/api/collections/{collection}/records").
#pragma once

#include "tw/apis/request_event.h"

namespace tw::apis {

void BindRecordCrudApi(core::App& app, RouterGroup& api);

// The route handlers (also for other APIs that run them on their own
// requests).
Result<> RecordsList(RequestEvent& e);
Result<> RecordView(RequestEvent& e);
Result<> RecordCreate(RequestEvent& e);
Result<> RecordUpdate(RequestEvent& e);
Result<> RecordDelete(RequestEvent& e);

// The largest body a create or update of `collection` accepts: 32 MiB
// plus what each file, editor and JSON field may take (view collections:
// 32 MiB).
int64_t RecordsBodyLimit(const core::Collection& collection);
// The `twBodyLimit` middleware of record writes: RecordsBodyLimit of the
// path's collection; an unknown collection is a 404.
Handler RecordsDynamicBodyLimit();

namespace detail {

// What every handler starts with: the collection of the path (404 "Missing
// collection context."), refused for writes when it is a view, the
// collection's rate limits for `action` ("list", "view", "create",
// "update" or "delete"), and the request info (400 when it cannot be read).
struct RecordsCall {
  core::CollectionPtr collection;
  core::RequestInfo info;
};
Result<RecordsCall> StartRecordsCall(RequestEvent& e, std::string_view action);

// 403 "Only superusers can perform this action." for an absent rule and a
// caller who is not a superuser.
Result<> RequireRuleOrSuperuser(const RecordsCall& call, const core::Rule& rule);

}  // namespace detail

}  // namespace tw::apis
