// The base of every hook event: it carries the "next" step of the chain that
// a Hook is running, so a handler continues the chain only by calling Next().
#pragma once

#include <string>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::hook {

class Event {
 public:
  Event() = default;
  // Copies never share the running chain of the original.
  Event(const Event&) {}
  Event& operator=(const Event&) { return *this; }
  virtual ~Event() = default;

  // Runs the rest of the chain; no error when nothing is left.
  Result<> Next() {
    if (!chain_ || chain_->pos >= chain_->size) return Ok();
    return chain_->Step(chain_->pos++);
  }

  struct Chain {
    size_t pos = 0;
    size_t size = 0;
    virtual Result<> Step(size_t i) = 0;

   protected:
    ~Chain() = default;
  };

 private:
  template <class T>
  friend class Hook;
  Chain* chain_ = nullptr;
};

// Implemented by events that can be filtered by a TaggedHook.
class Tagged {
 public:
  virtual ~Tagged() = default;
  virtual std::vector<std::string> Tags() const = 0;
};

}  // namespace tw::hook
