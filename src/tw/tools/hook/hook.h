// Hook<T>: an ordered list of handlers (sorted by priority, stable) that an
// event runs through. Binding copies the list (copy-on-write), so Trigger
// only takes the read lock long enough to grab the current list and no
// handler ever runs under a hook lock.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
};

template <class T>
class Hook {
 public:
  Hook() : list_(std::make_shared<const List>()) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Adds the handler, or replaces the bound one with the same id at its
  // place, then re-sorts by priority. Returns the handler's id.
  std::string Bind(Handler<T> h) {
    std::unique_lock lk(mu_);
    auto next = std::make_shared<List>(*list_);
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
    list_ = std::move(next);
    return id;
  }

  std::string BindFunc(HandlerFunc<T> fn) { return Bind(Handler<T>{std::move(fn), {}, 0}); }

  // Removes handlers by id (the last bound match of each); unknown ids are ignored.
  void Unbind(std::initializer_list<std::string_view> ids) { Unbind(std::vector<std::string_view>(ids)); }
  void Unbind(const std::vector<std::string_view>& ids) {
    std::unique_lock lk(mu_);
    auto next = std::make_shared<List>(*list_);
    for (auto id : ids) {
      for (auto it = next->rbegin(); it != next->rend(); ++it) {
        if (it->Id == id) {
          next->erase(std::next(it).base());
          break;
        }
      }
    }
    list_ = std::move(next);
  }

  void UnbindAll() {
    std::unique_lock lk(mu_);
    list_ = std::make_shared<const List>();
  }

  size_t Length() const {
    std::shared_lock lk(mu_);
    return list_->size();
  }

  // Runs the handlers in order, then the one-off functions; returns the
  // error of the first step that did not continue cleanly.
  Result<> Trigger(T& event, std::initializer_list<HandlerFunc<T>> oneOffs = {}) const {
    std::shared_ptr<const List> list;
    {
      std::shared_lock lk(mu_);
      list = list_;
    }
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

  mutable std::shared_mutex mu_;
  std::shared_ptr<const List> list_;
};

}  // namespace tw::hook
