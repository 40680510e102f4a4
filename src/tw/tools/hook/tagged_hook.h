// TaggedHook<T>: a view of a Hook restricted to a set of tags (collection
// ids and names, table names). Its handlers are transparent for events whose
// tags do not match; Trigger, Length, HasHandlersFor and Unbind act on the
// whole hook.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tw/tools/hook/hook.h"

namespace tw::hook {

template <class T>
class TaggedHook {
 public:
  TaggedHook(Hook<T>& hook, std::vector<std::string> tags) : hook_(&hook), tags_(std::move(tags)) {}

  bool CanTriggerOn(const std::vector<std::string>& tags) const { return TagsMatch(tags_, tags); }

  std::string Bind(Handler<T> h) {
    if (!tags_.empty()) {
      h.Tags = tags_;
      h.Func = [tags = tags_, fn = std::move(h.Func)](T& e) -> Result<> {
        if (TagsMatch(tags, e.Tags())) return fn(e);
        return e.Next();
      };
    }
    return hook_->Bind(std::move(h));
  }
  std::string BindFunc(HandlerFunc<T> fn) { return Bind(Handler<T>{std::move(fn), {}, 0}); }

  void Unbind(std::initializer_list<std::string_view> ids) { hook_->Unbind(ids); }
  void UnbindAll() { hook_->UnbindAll(); }
  size_t Length() const { return hook_->Length(); }
  bool HasHandlersFor(const std::vector<std::string>& tags, std::initializer_list<std::string_view> ignore = {}) const {
    return hook_->HasHandlersFor(tags, ignore);
  }
  Result<> Trigger(T& event, std::initializer_list<HandlerFunc<T>> oneOffs = {}) const {
    return hook_->Trigger(event, oneOffs);
  }
  const std::vector<std::string>& tags() const { return tags_; }

 private:
  Hook<T>* hook_;
  std::vector<std::string> tags_;
};

}  // namespace tw::hook
