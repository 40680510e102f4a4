/*
 * Turns levels into names, chains child handlers that add attributes or a group on the way to a
 * parent, and writes entries as text lines. A Logger asks its handler whether a level is enabled
 * before it builds the entry. Each child adds its part and passes the entry up until the root
 * handler formats one line and writes it under a lock shared by all text handlers.
 */
#include "tw/tools/logger/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "tw/tools/json/json.h"

namespace tw::logger {

std::string LevelName(Level l) {
  const int n = int(l);
  // Names the level after base, with the signed distance when they differ: 2 gives INFO+2, -7
  // gives DEBUG-3, and every value below Debug stays relative to DEBUG.
  auto rel = [n](const char* name, int base) {
    return n == base ? std::string(name) : fmt::format("{}{:+d}", name, n - base);
  };
  if (n < int(Level::Info)) return rel("DEBUG", int(Level::Debug));
  if (n < int(Level::Warn)) return rel("INFO", int(Level::Info));
  if (n < int(Level::Error)) return rel("WARN", int(Level::Warn));
  return rel("ERROR", int(Level::Error));
}

// ---------------------------------------------------------------- children

namespace {

// A handler that adds attributes, or wraps the entry's attributes in a
// group, and hands the entry on to its parent.
class ChildHandler : public Handler {
 public:
  ChildHandler(HandlerPtr parent, Attrs attrs, std::string group)
      : parent_(std::move(parent)), attrs_(std::move(attrs)), group_(std::move(group)) {}

  // Only the root handler decides which levels pass; children delegate.
  bool Enabled(Level l) const override { return parent_->Enabled(l); }

  // Chained children apply from the innermost out: for With(a).WithGroup("g"), the group child
  // wraps the call's attributes in g first, then its parent prepends a at top level, so attributes
  // added before a group stay outside it.
  void Handle(Log log) override {
    if (!group_.empty()) {
      // Entries without attributes leave no empty group behind.
      if (!log.data.empty()) {
        Attrs wrapped;
        wrapped.emplace_back(group_, AttrValue(std::move(log.data)));
        log.data = std::move(wrapped);
      }
    } else if (!attrs_.empty()) {
      // The handler's attributes go before the entry's own, so in a text line they are written
      // first.
      log.data.insert(log.data.begin(), attrs_.begin(), attrs_.end());
    }
    parent_->Handle(std::move(log));
  }

 private:
  HandlerPtr parent_;
  Attrs attrs_;
  std::string group_;
};

}  // namespace

HandlerPtr Handler::WithAttrs(Attrs attrs) {
  // Nothing to add, so no child is built and the chain stays as long as it was.
  if (attrs.empty()) return shared_from_this();
  return std::make_shared<ChildHandler>(shared_from_this(), std::move(attrs), std::string());
}

HandlerPtr Handler::WithGroup(std::string name) {
  if (name.empty()) return shared_from_this();
  return std::make_shared<ChildHandler>(shared_from_this(), Attrs{}, std::move(name));
}

// ---------------------------------------------------------------- logger

Logger::Logger(HandlerPtr h) : handler_(h ? std::move(h) : Default().handler()) {}

void Logger::Log(Level l, std::string msg, Attrs attrs) const {
  // Checked first, so a disabled level costs neither the clock read nor the entry.
  if (!handler_->Enabled(l)) return;
  handler_->Handle(logger::Log{std::chrono::system_clock::now(), l, std::move(msg), std::move(attrs)});
}

Logger Logger::With(Attrs attrs) const { return Logger(handler_->WithAttrs(std::move(attrs))); }
Logger Logger::WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }

// ---------------------------------------------------------------- text lines

namespace {

std::string Quoted(std::string_view s) {
  // Bare when non-empty and free of space, '=', quote, newline and tab; otherwise quoted with
  // escapes, so `a b` becomes "a b" and an empty value a pair of quotes.
  if (!s.empty() && s.find_first_of(" =\"\n\t") == std::string_view::npos) return std::string(s);
  std::string q = "\"";
  for (char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\t': q += "\\t"; break;
      default: q += c;
    }
  }
  return q + "\"";
}

void AppendAttrs(std::string& line, const Attrs& attrs, const std::string& prefix) {
  for (const auto& a : attrs) {
    const std::string key = prefix + a.key;
    if (auto* g = std::get_if<Attrs>(&a.value)) {
      // Groups flatten into dotted keys: Group("req", {{"method", "GET"}}) appends req.method=GET;
      // a group with an empty key adds no level to the prefix.
      AppendAttrs(line, *g, a.key.empty() ? prefix : key + ".");
      continue;
    }
    std::string text = std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return "<nil>";
          } else if constexpr (std::is_same_v<T, bool>) {
            return x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::string>) {
            return Quoted(x);
          } else if constexpr (std::is_same_v<T, tw::Error>) {
            return Quoted(x.message());
          } else if constexpr (std::is_same_v<T, ErrorMap>) {
            std::string s = "map[";
            bool first = true;
            for (const auto& [k, e] : x) {
              s += (first ? "" : " ") + k + ":" + e.message();
              first = false;
            }
            return Quoted(s + "]");
          } else if constexpr (std::is_same_v<T, boost::json::value>) {
            return Quoted(json::Serialize(x));
          } else if constexpr (std::is_same_v<T, Attrs>) {
            // Groups never reach the visit; they are recursed into above.
            return "";
          } else {
            return fmt::format("{}", x);
          }
        },
        a.value);
    line += ' ';
    line += key;
    line += '=';
    line += text;
  }
}

}  // namespace

std::string FormatLine(const Log& log) {
  std::time_t t = std::chrono::system_clock::to_time_t(log.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {} {}", buf, LevelName(log.level), log.message);
  AppendAttrs(line, log.data, "");
  return line;
}

void TextHandler::Handle(Log log) {
  // Function-local, so every TextHandler shares one lock; the line is formatted before locking, so
  // only the write is serialized.
  static std::mutex mu;
  std::string line = FormatLine(log) + "\n";
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), out_);
}

HandlerPtr StderrHandler(Level minLevel) { return std::make_shared<TextHandler>(stderr, minLevel); }

Logger& Default() {
  static Logger l(StderrHandler(Level::Info));
  return l;
}

}  // namespace tw::logger
