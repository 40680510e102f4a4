/*
 * Builds and inspects shared Error records. Each constructor fills a fresh Impl through mut()
 * before the error is handed out. Is and HasKind search the same tree of causes and joined errors,
 * depth first.
 */
#include "tw/tools/errors/error.h"

namespace tw::errors {

Error::Error(std::string message, Kind kind) : p_(std::make_shared<Impl>()) {
  auto& m = mut();
  m.message = std::move(message);
  m.kind = kind;
}

Error Error::Wrapped(std::string message, Error cause) {
  Error e(std::move(message), cause.kind());
  // The cause keeps its own identity. The wrapper takes the cause's kind, so kind() on the wrapper
  // reports it.
  e.mut().cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Wrap(std::string_view context) const {
  return Wrapped(fmt::format("{}: {}", context, message()), *this);
}

Error Error::Joined(std::vector<Error> errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].message();
  }
  Error e(std::move(text));
  e.mut().joined = std::move(errs);
  return e;
}

bool Error::Is(const Error& target) const {
  // Identity means the same shared record. Copies of one error match each other, but two errors
  // with equal text do not.
  if (p_ == target.p_) return true;
  if (p_->cause && p_->cause->Is(target)) return true;
  for (const auto& j : p_->joined) {
    if (j.Is(target)) return true;
  }
  return false;
}

bool Error::HasKind(Kind kind) const {
  if (p_->kind == kind) return true;
  if (p_->cause && p_->cause->HasKind(kind)) return true;
  for (const auto& j : p_->joined) {
    if (j.HasKind(kind)) return true;
  }
  return false;
}

}  // namespace tw::errors

namespace tw {

std::optional<Error> JoinErrors(std::vector<std::optional<Error>> errs) {
  std::vector<Error> present;
  for (auto& e : errs) {
    if (e) present.push_back(std::move(*e));
  }
  if (present.empty()) return std::nullopt;
  // A single error is returned as it is, not wrapped in a join.
  if (present.size() == 1) return present.front();
  return Error::Joined(std::move(present));
}

}  // namespace tw
