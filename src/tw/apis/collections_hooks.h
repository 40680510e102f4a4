// The request events of the collections API and the hooks they fire, kept
// per application (in its store) so that hooks and scripts can bind on
// them before the routes run.
#pragma once

#include <vector>

#include <boost/json/object.hpp>

#include "tw/apis/request_event.h"
#include "tw/core/collection.h"
#include "tw/tools/hook/hook.h"
#include "tw/tools/search/provider.h"

namespace tw::apis {

// Every event carries the request and the app its final step uses (a hook
// may swap in a transactional copy).
struct CollectionsListRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  core::App* app = nullptr;
  std::vector<core::CollectionPtr> collections;
  search::SearchResult result;
};

struct CollectionRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  core::App* app = nullptr;
  core::CollectionPtr collection;
};

struct CollectionsImportRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  core::App* app = nullptr;
  std::vector<boost::json::object> collectionsData;
  bool deleteMissing = false;
};

struct CollectionsRequestHooks {
  hook::Hook<CollectionsListRequestEvent> OnCollectionsListRequest;
  hook::Hook<CollectionRequestEvent> OnCollectionViewRequest;
  hook::Hook<CollectionRequestEvent> OnCollectionCreateRequest;
  hook::Hook<CollectionRequestEvent> OnCollectionUpdateRequest;
  hook::Hook<CollectionRequestEvent> OnCollectionDeleteRequest;
  hook::Hook<CollectionsImportRequestEvent> OnCollectionsImportRequest;
};

// The hooks of `app`, created on first use.
CollectionsRequestHooks& CollectionsHooks(core::App& app);

}  // namespace tw::apis
