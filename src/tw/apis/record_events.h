// The request hooks of the records API: each handler fires its event with
// the final step as the last handler, so a bound handler may change the
// records or stop the chain. The hooks belong to the application and are
// kept in its store, since their events carry the web layer's RequestEvent.
#pragma once

#include <string>
#include <vector>

#include "tw/apis/request_event.h"
#include "tw/core/record.h"
#include "tw/tools/hook/tagged_hook.h"
#include "tw/tools/search/provider.h"

namespace tw::apis {

// Tags: the collection's name and id.
struct RecordsListRequestEvent : hook::Event, hook::Tagged {
  RequestEvent* request = nullptr;
  core::CollectionPtr collection;
  std::vector<core::RecordPtr> records;
  search::SearchResult result;
  std::vector<std::string> Tags() const override;
};

struct RecordRequestEvent : hook::Event, hook::Tagged {
  RequestEvent* request = nullptr;
  core::CollectionPtr collection;
  core::RecordPtr record;
  std::vector<std::string> Tags() const override;
};

// Fired for each record before it is sent to a client; `info` is the
// request the record answers. Tags as above, of the record's collection.
struct RecordEnrichEvent : hook::Event, hook::Tagged {
  core::App* app = nullptr;
  core::Record* record = nullptr;
  const core::RequestInfo* info = nullptr;
  std::vector<std::string> Tags() const override;
};

hook::TaggedHook<RecordEnrichEvent> OnRecordEnrich(core::App& app, std::vector<std::string> tags = {});
hook::TaggedHook<RecordsListRequestEvent> OnRecordsListRequest(core::App& app, std::vector<std::string> tags = {});
hook::TaggedHook<RecordRequestEvent> OnRecordViewRequest(core::App& app, std::vector<std::string> tags = {});
hook::TaggedHook<RecordRequestEvent> OnRecordCreateRequest(core::App& app, std::vector<std::string> tags = {});
hook::TaggedHook<RecordRequestEvent> OnRecordUpdateRequest(core::App& app, std::vector<std::string> tags = {});
hook::TaggedHook<RecordRequestEvent> OnRecordDeleteRequest(core::App& app, std::vector<std::string> tags = {});

}  // namespace tw::apis
