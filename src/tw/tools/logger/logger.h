// The structured logger: a level, a message and key/value attributes
// (nested in named groups where wanted), handed to a pluggable handler.
// Before the application installs its own handler, a process-wide default
// writes one line per entry to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "tw/tools/errors/error.h"

namespace tw::logger {

// Levels are plain integers; these four have names. Any other value is
// valid (the development mode lets everything through with -99999).
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

inline constexpr Level LevelOf(int64_t n) {
  return static_cast<Level>(n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n);
}
// "DEBUG", "INFO", "WARN", "ERROR"; other values relative to the nearest
// named level below them ("INFO+2", "DEBUG-3").
std::string LevelName(Level l);

struct Attr;
// A list of attributes; as an attribute value, a named group.
using Attrs = std::vector<Attr>;
// Errors by key (for example the failed paths of an expansion).
using ErrorMap = std::map<std::string, Error>;

using AttrValue = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Error, ErrorMap,
                               boost::json::value, Attrs>;

// One key/value pair. The constructors cover the usual value types exactly,
// so that `{"count", n}` never picks a surprising conversion.
struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, AttrValue v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v ? v : "")) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(int64_t(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(int64_t(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(int64_t(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(FromUnsigned(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(FromUnsigned(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, float v) : key(std::move(k)), value(double(v)) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, ErrorMap v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, boost::json::value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, boost::json::object v) : key(std::move(k)), value(boost::json::value(std::move(v))) {}
  Attr(std::string k, boost::json::array v) : key(std::move(k)), value(boost::json::value(std::move(v))) {}

 private:
  static AttrValue FromUnsigned(unsigned long long v) {
    if (v <= uint64_t(INT64_MAX)) return int64_t(v);
    return double(v);
  }
};

// A named group of attributes: {"request", {{"method", "GET"}, ...}}.
inline Attr Group(std::string name, Attrs attrs) { return Attr(std::move(name), AttrValue(std::move(attrs))); }

// One entry as the handlers see it.
struct Log {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Attrs data;
};

// Receives the entries of a logger. A handler with attributes or a group
// (WithAttrs, WithGroup) is a child: it adds its attributes, or wraps the
// entry's attributes in its group, and hands the entry to its parent, so
// children share the root's level, buffer and lock.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  // Takes the entry; never blocks on storage.
  virtual void Handle(Log log) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(Attrs attrs);
  virtual std::shared_ptr<Handler> WithGroup(std::string name);
};

using HandlerPtr = std::shared_ptr<Handler>;

class Logger {
 public:
  // No handler: the process-wide default handler (standard error).
  explicit Logger(HandlerPtr h = nullptr);

  void Log(Level l, std::string msg, Attrs attrs = {}) const;
  void Debug(std::string msg, Attrs attrs = {}) const { Log(Level::Debug, std::move(msg), std::move(attrs)); }
  void Info(std::string msg, Attrs attrs = {}) const { Log(Level::Info, std::move(msg), std::move(attrs)); }
  void Warn(std::string msg, Attrs attrs = {}) const { Log(Level::Warn, std::move(msg), std::move(attrs)); }
  void Error(std::string msg, Attrs attrs = {}) const { Log(Level::Error, std::move(msg), std::move(attrs)); }

  bool Enabled(Level l) const { return handler_->Enabled(l); }
  // A logger whose entries carry `attrs` too (inside the current group).
  Logger With(Attrs attrs) const;
  // A logger whose entries' attributes sit in the group `name`.
  Logger WithGroup(std::string name) const;
  const HandlerPtr& handler() const { return handler_; }

 private:
  HandlerPtr handler_;
};

// One line per entry: local date and time, level, message, then key=value
// attributes (group members as group.key=value). Entries below `minLevel`
// are left out.
class TextHandler : public Handler {
 public:
  TextHandler(std::FILE* out, Level minLevel) : out_(out), minLevel_(minLevel) {}
  bool Enabled(Level l) const override { return int(l) >= int(minLevel_); }
  void Handle(Log log) override;

 private:
  std::FILE* out_;
  Level minLevel_;
};

HandlerPtr StderrHandler(Level minLevel = Level::Info);
std::string FormatLine(const Log& log);

// The process-wide default logger (standard error, info and above).
Logger& Default();

}  // namespace tw::logger
