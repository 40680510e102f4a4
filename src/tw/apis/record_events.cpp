/*
 * Keeps the records-API request hooks for each App in the App's store: one hook per event type,
 * created on first use and shared afterwards. Each On* function returns that hook with the
 * caller's tags. The events tag themselves with their collection's name and id, so a tag may name
 * a collection either way.
 */
#include "tw/apis/record_events.h"

#include <any>
#include <memory>

namespace tw::apis {

namespace {

constexpr const char* kStoreKey = "__twRecordRequestHooks__";

struct RequestHooks {
  hook::Hook<RecordEnrichEvent> enrich;
  hook::Hook<RecordsListRequestEvent> list;
  hook::Hook<RecordRequestEvent> view, create, update, del;
};

RequestHooks& Hooks(core::App& app) {
  // GetOrSet creates the hooks only once per store. They sit in a shared_ptr, so every copy of the
  // std::any reaches the same hooks.
  auto v = app.Store().GetOrSet(kStoreKey, [] { return std::any(std::make_shared<RequestHooks>()); });
  return *std::any_cast<std::shared_ptr<RequestHooks>>(v);
}

std::vector<std::string> CollectionTags(const core::CollectionPtr& c) {
  if (!c) return {};
  return {c->name, c->id};
}

}  // namespace

std::vector<std::string> RecordEnrichEvent::Tags() const {
  // An event without a record or collection has no tags.
  if (!record) return {};
  return CollectionTags(record->Collection());
}
std::vector<std::string> RecordsListRequestEvent::Tags() const { return CollectionTags(collection); }
std::vector<std::string> RecordRequestEvent::Tags() const { return CollectionTags(collection); }

hook::TaggedHook<RecordEnrichEvent> OnRecordEnrich(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).enrich, std::move(tags)};
}
hook::TaggedHook<RecordsListRequestEvent> OnRecordsListRequest(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).list, std::move(tags)};
}
hook::TaggedHook<RecordRequestEvent> OnRecordViewRequest(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).view, std::move(tags)};
}
hook::TaggedHook<RecordRequestEvent> OnRecordCreateRequest(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).create, std::move(tags)};
}
hook::TaggedHook<RecordRequestEvent> OnRecordUpdateRequest(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).update, std::move(tags)};
}
hook::TaggedHook<RecordRequestEvent> OnRecordDeleteRequest(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).del, std::move(tags)};
}

}  // namespace tw::apis
