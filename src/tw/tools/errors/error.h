// Error values. Errors are returned, never thrown across module boundaries:
// functions return tw::Result<T> (std::expected<T, tw::Error>). An Error may
// wrap a cause (reachable through Is()) or join several errors.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tw::errors {

// A coarse classification where callers need to branch on the kind of failure.
enum class Kind {
  Unknown = 0,
  NoRows,       // a query expected a row and found none
  Validation,   // payload holds the validation errors
  NotFound,
  Forbidden,
  BadRequest,
  Canceled,     // the context was cancelled
  Timeout,      // the context's deadline passed
};

class Error {
 public:
  explicit Error(std::string message, Kind kind = Kind::Unknown);

  // The full text, causes included (what Go's Error() would print).
  const std::string& message() const { return p_->message; }
  Kind kind() const { return p_->kind; }

  // The directly wrapped cause, or nullptr.
  const Error* cause() const { return p_->cause ? &*p_->cause : nullptr; }
  // Errors joined into this one (empty unless built by Join).
  const std::vector<Error>& joined() const { return p_->joined; }

  // Identity test through the whole chain of causes and joined errors.
  bool Is(const Error& target) const;
  // True when this error or any error in its chain has the given kind.
  bool HasKind(Kind kind) const;

  // A copy of this error whose text is prefixed; the original stays the cause.
  Error Wrap(std::string_view context) const;

  template <class T>
  const T* payload() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (auto* v = std::any_cast<T>(&e->p_->payload)) return v;
    }
    return nullptr;
  }

  // This error's own payload only, not its causes'.
  template <class T>
  const T* ownPayload() const {
    return std::any_cast<T>(&p_->payload);
  }

  template <class T>
  static Error WithPayload(std::string message, Kind kind, T value) {
    Error e(std::move(message), kind);
    e.mut().payload = std::move(value);
    return e;
  }

  // Builds an error whose text is `message` and whose cause is `cause`.
  static Error Wrapped(std::string message, Error cause);
  // Go's errors.Join: texts joined by newlines, each reachable by Is().
  static Error Joined(std::vector<Error> errs);

  bool SameAs(const Error& other) const { return p_ == other.p_; }

 private:
  struct Impl {
    std::string message;
    Kind kind = Kind::Unknown;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    std::any payload;
  };
  Impl& mut() { return const_cast<Impl&>(*p_); }
  std::shared_ptr<const Impl> p_;
};

}  // namespace tw::errors

namespace tw {

using Error = errors::Error;
using ErrorKind = errors::Kind;

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Unknown) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The success value of Result<void>.
inline Result<> Ok() { return {}; }

// fmt-style formatting where the first tw::Error argument becomes the cause:
//   Errorf("uploading the backup: {}", err)
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// Joins the given optional errors; absent ones are left out. Returns nothing
// when all are absent.
std::optional<Error> JoinErrors(std::vector<std::optional<Error>> errs);

// Turns a Result<> into an optional error (for joining).
template <class T>
std::optional<Error> ErrOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace tw

template <>
struct fmt::formatter<tw::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tw::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

namespace tw {

namespace detail {
template <class T>
void FirstError(const Error*& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out) out = &v;
  }
}
}  // namespace detail

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  const Error* cause = nullptr;
  (detail::FirstError(cause, args), ...);
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  if (cause) return Error::Wrapped(std::move(msg), *cause);
  return Error(std::move(msg));
}

}  // namespace tw
