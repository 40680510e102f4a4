// The structured logger: levels, a message and key/value attributes, handed
// to a pluggable handler. Before the application sets its own handler, a
// process-wide default writes one line per entry to standard error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tw::logger {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level l);

using AttrValue = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;
struct Attr {
  std::string key;
  AttrValue value;
  Attr(std::string k, AttrValue v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t(v)) {}
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

using Handler = std::function<void(Entry)>;

class Logger {
 public:
  explicit Logger(Handler h = {}, Level minLevel = Level::Info);

  void Log(Level l, std::string msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string msg, std::vector<Attr> attrs = {}) const { Log(Level::Debug, std::move(msg), std::move(attrs)); }
  void Info(std::string msg, std::vector<Attr> attrs = {}) const { Log(Level::Info, std::move(msg), std::move(attrs)); }
  void Warn(std::string msg, std::vector<Attr> attrs = {}) const { Log(Level::Warn, std::move(msg), std::move(attrs)); }
  void Error(std::string msg, std::vector<Attr> attrs = {}) const { Log(Level::Error, std::move(msg), std::move(attrs)); }

  bool Enabled(Level l) const { return int(l) >= int(minLevel_); }
  void SetLevel(Level l) { minLevel_ = l; }

 private:
  Handler handler_;
  Level minLevel_;
};

// One line per entry on standard error: local date and time, level, message
// and key=value attributes.
Handler StderrHandler();
std::string FormatLine(const Entry& e);

// The process-wide default logger (standard error, info and above).
Logger& Default();

}  // namespace tw::logger
