#include "tw/tools/logger/logger.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace tw::logger {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Logger::Logger(Handler h, Level minLevel) : handler_(std::move(h)), minLevel_(minLevel) {
  if (!handler_) handler_ = StderrHandler();
}

void Logger::Log(Level l, std::string msg, std::vector<Attr> attrs) const {
  if (!Enabled(l)) return;
  handler_(Entry{std::chrono::system_clock::now(), l, std::move(msg), std::move(attrs)});
}

static std::string AttrText(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (x.find_first_of(" =\"") == std::string::npos && !x.empty()) return x;
          std::string q = "\"";
          for (char c : x) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
          }
          return q + "\"";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

std::string FormatLine(const Entry& e) {
  std::time_t t = std::chrono::system_clock::to_time_t(e.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {} {}", buf, LevelName(e.level), e.message);
  for (const auto& a : e.attrs) line += fmt::format(" {}={}", a.key, AttrText(a.value));
  return line;
}

Handler StderrHandler() {
  return [](Entry e) {
    static std::mutex mu;
    std::string line = FormatLine(e) + "\n";
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

Logger& Default() {
  static Logger l(StderrHandler(), Level::Info);
  return l;
}

}  // namespace tw::logger
