// Hook<T>: an ordered list of handlers (sorted by priority, stable) that an
// event runs through. Binding publishes a new copy of the list (copy-on-
// write); Trigger takes no lock at all, only counts itself as a reader so
// that replaced lists are freed once no trigger can still be using them.
// No handler ever runs under a hook lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/hook/event.h"

namespace tw::hook {

// 20 random characters from A-Z, a-z, 0-9.
std::string GenerateHandlerId();

template <class T>
using HandlerFunc = std::function<Result<>(T&)>;

template <class T>
struct Handler {
  HandlerFunc<T> Func;
  std::string Id;  // empty: Bind generates one
  int Priority = 0;
  // The tags it was bound for through a TaggedHook (empty: every event).
  std::vector<std::string> Tags = {};
};

// True when `bound` is empty or shares a tag with `event` (case-sensitive).
inline bool TagsMatch(const std::vector<std::string>& bound, const std::vector<std::string>& event) {
  if (bound.empty()) return true;
  for (const auto& t : event) {
    for (const auto& mine : bound) {
      if (t == mine) return true;
    }
  }
  return false;
}

template <class T>
class Hook {
 public:
  Hook() { Publish(std::make_unique<List>()); }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Adds the handler, or replaces the bound one with the same id at its
  // place, then re-sorts by priority. Returns the handler's id.
  std::string Bind(Handler<T> h) {
    std::lock_guard lk(mu_);
    auto next = std::make_unique<List>(*Current());
    if (h.Id.empty()) {
      do {
        h.Id = GenerateHandlerId();
      } while (Find(*next, h.Id) != next->end());
    }
    std::string id = h.Id;
    if (auto it = Find(*next, id); it != next->end()) {
      *it = std::move(h);
    } else {
      next->push_back(std::move(h));
    }
    std::stable_sort(next->begin(), next->end(),
                     [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
    Publish(std::move(next));
    return id;
  }

  std::string BindFunc(HandlerFunc<T> fn) { return Bind(Handler<T>{std::move(fn), {}, 0}); }

  // Removes handlers by id (the last bound match of each); unknown ids are ignored.
  void Unbind(std::initializer_list<std::string_view> ids) { Unbind(std::vector<std::string_view>(ids)); }
  void Unbind(const std::vector<std::string_view>& ids) {
    std::lock_guard lk(mu_);
    auto next = std::make_unique<List>(*Current());
    for (auto id : ids) {
      for (auto it = next->rbegin(); it != next->rend(); ++it) {
        if (it->Id == id) {
          next->erase(std::next(it).base());
          break;
        }
      }
    }
    Publish(std::move(next));
  }

  void UnbindAll() {
    std::lock_guard lk(mu_);
    Publish(std::make_unique<List>());
  }

  size_t Length() const {
    std::lock_guard lk(mu_);
    return Current()->size();
  }

  // Whether a trigger for an event with these tags would reach any bound
  // handler (one bound without tags, or for one of them), leaving out the
  // handlers with the ids in `ignore`.
  bool HasHandlersFor(const std::vector<std::string>& tags, std::initializer_list<std::string_view> ignore = {}) const {
    std::lock_guard lk(mu_);
    for (const auto& h : *Current()) {
      if (std::find(ignore.begin(), ignore.end(), h.Id) != ignore.end()) continue;
      if (TagsMatch(h.Tags, tags)) return true;
    }
    return false;
  }

  // Runs the handlers in order, then the one-off functions; returns the
  // error of the first step that did not continue cleanly.
  Result<> Trigger(T& event, std::initializer_list<HandlerFunc<T>> oneOffs = {}) const {
    ReaderGuard guard(active_);
    const List* list = current_.load(std::memory_order_seq_cst);
    TypedChain chain(event, *list, oneOffs.begin(), oneOffs.size());
    Event& base = event;
    Event::Chain* saved = base.chain_;
    base.chain_ = &chain;
    auto r = base.Next();
    base.chain_ = saved;
    return r;
  }

  // Trigger with one final function (the usual shape of an operation).
  template <class F>
  Result<> TriggerWith(T& event, F&& final) const {
    return Trigger(event, {HandlerFunc<T>(std::forward<F>(final))});
  }

 private:
  using List = std::vector<Handler<T>>;

  struct ReaderGuard {
    explicit ReaderGuard(std::atomic<int>& a) : n(a) { n.fetch_add(1, std::memory_order_seq_cst); }
    ~ReaderGuard() { n.fetch_sub(1, std::memory_order_release); }
    std::atomic<int>& n;
  };

  const List* Current() const { return current_.load(std::memory_order_relaxed); }

  // Makes `next` the list that triggers see. Lists it replaces are kept
  // until a publish finds no trigger running (checked after the switch, so
  // a trigger that starts later can only see the new list).
  void Publish(std::unique_ptr<List> next) {
    current_.store(next.get(), std::memory_order_seq_cst);
    lists_.push_back(std::move(next));
    if (active_.load(std::memory_order_seq_cst) == 0) {
      lists_.erase(lists_.begin(), lists_.end() - 1);
    }
  }

  static typename List::iterator Find(List& l, std::string_view id) {
    return std::find_if(l.begin(), l.end(), [&](const auto& h) { return h.Id == id; });
  }

  struct TypedChain final : Event::Chain {
    TypedChain(T& e, const List& l, const HandlerFunc<T>* o, size_t n)
        : ev(e), list(l), oneOffs(o), nOneOffs(n) {
      size = list.size() + n;
    }
    Result<> Step(size_t i) override {
      if (i < list.size()) return list[i].Func(ev);
      return oneOffs[i - list.size()](ev);
    }
    T& ev;
    const List& list;
    const HandlerFunc<T>* oneOffs;
    size_t nOneOffs;
  };

  mutable std::mutex mu_;
  std::atomic<const List*> current_{nullptr};
  std::vector<std::unique_ptr<List>> lists_;  // the current list last
  mutable std::atomic<int> active_{0};
};

}  // namespace tw::hook
