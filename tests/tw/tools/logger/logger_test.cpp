// The logger's levels, child loggers (attributes and groups) and the text
// line of the default handler.
#include <gtest/gtest.h>

#include <mutex>

#include "tw/tools/json/json.h"
#include "tw/tools/logger/data.h"
#include "tw/tools/logger/logger.h"

namespace tw::logger {
namespace {

// Keeps every entry it is given.
class Capture : public Handler {
 public:
  // Enabled compares the levels as integers, so an unnamed level such as LevelOf(6) sorts between
  // the named ones.
  explicit Capture(Level min = Level::Debug) : min_(min) {}
  bool Enabled(Level l) const override { return int(l) >= int(min_); }
  void Handle(Log log) override {
    std::lock_guard lk(mu);
    logs.push_back(std::move(log));
  }
  // The attributes of the i-th entry as compact JSON; `at` throws if there are fewer entries.
  std::string DataOf(size_t i) const { return json::Serialize(DataToJSON(logs.at(i).data)); }

  std::mutex mu;
  std::vector<Log> logs;
  Level min_;
};

// Named levels sit at -4, 0, 4 and 8; other values are written relative to the nearest named level
// below, e.g. 5 gives WARN+1, or relative to DEBUG when none is below, e.g. -7 gives DEBUG-3.
TEST(LoggerTest, LevelNames) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {
      {-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"}, {-7, "DEBUG-3"},
      {2, "INFO+2"}, {5, "WARN+1"}, {12, "ERROR+4"}, {-99999, "DEBUG-99995"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(LevelOf(c.level)), c.name) << c.level;
}

// With a minimum of Warn (4), Debug and Info are skipped, while Warn, Error and 6 pass, giving
// three entries.
TEST(LoggerTest, EntriesBelowTheHandlerLevelAreNotBuilt) {
  auto h = std::make_shared<Capture>(Level::Warn);
  Logger log(h);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  log.Log(LevelOf(6), "six");
  ASSERT_EQ(h->logs.size(), 3u);
  EXPECT_EQ(h->logs[0].message, "w");
  EXPECT_EQ(h->logs[2].level, LevelOf(6));
  EXPECT_FALSE(log.Enabled(Level::Info));
}

// Child loggers: With adds attributes inside the current group, WithGroup
// nests what follows; an entry without attributes leaves no empty group.
TEST(LoggerTest, AttributesAndGroupsOfChildLoggers) {
  // Each case derives a child from a fresh logger, logs one entry with the given attributes and
  // compares its stored data.
  struct Case {
    const char* name;
    std::function<Logger(const Logger&)> derive;
    Attrs attrs;
    const char* want;
  } cases[] = {
      {"plain", [](const Logger& l) { return l; }, {{"a", 1}}, R"({"a":1})"},
      {"with", [](const Logger& l) { return l.With({{"x", "y"}}); }, {{"a", 1}}, R"({"x":"y","a":1})"},
      {"group", [](const Logger& l) { return l.WithGroup("g"); }, {{"a", 1}}, R"({"g":{"a":1}})"},
      {"empty group dropped", [](const Logger& l) { return l.WithGroup("g"); }, {}, R"({})"},
      {"with inside group", [](const Logger& l) { return l.WithGroup("g").With({{"x", true}}); }, {{"a", 1}},
       R"({"g":{"x":true,"a":1}})"},
      {"with before group", [](const Logger& l) { return l.With({{"x", true}}).WithGroup("g"); }, {{"a", 1}},
       R"({"x":true,"g":{"a":1}})"},
      {"nested groups", [](const Logger& l) { return l.WithGroup("g").WithGroup("h"); }, {{"a", 1}},
       R"({"g":{"h":{"a":1}}})"},
      {"group attribute", [](const Logger& l) { return l; }, {Group("req", {{"method", "GET"}, {"status", 200}})},
       R"({"req":{"method":"GET","status":200}})"},
  };
  for (const auto& c : cases) {
    auto h = std::make_shared<Capture>();
    c.derive(Logger(h)).Info("m", c.attrs);
    ASSERT_EQ(h->logs.size(), 1u) << c.name;
    EXPECT_EQ(h->DataOf(0), c.want) << c.name;
  }
}

// The child still asks the root's handler, so its Warn minimum drops the Info entry whatever
// groups or attributes the child adds.
TEST(LoggerTest, ChildrenFollowTheRootLevel) {
  auto h = std::make_shared<Capture>(Level::Warn);
  Logger child = Logger(h).WithGroup("g").With({{"k", 1}});
  child.Info("dropped");
  child.Error("kept");
  ASSERT_EQ(h->logs.size(), 1u);
  EXPECT_EQ(h->logs[0].message, "kept");
}

// Integers of every width keep their sign and value; big unsigned values
// that do not fit an int64 become doubles rather than wrap.
TEST(LoggerTest, AttrValueConversions) {
  // The largest uint64, 18446744073709551615, does not fit an int64, so it becomes the nearest
  // double, 2^64, which prints as 18446744073709551616.
  auto h = std::make_shared<Capture>();
  Logger(h).Info("m", {{"i", -3},
                       {"l", -4L},
                       {"u", 7u},
                       {"z", size_t(9)},
                       {"big", 18446744073709551615ull},
                       {"d", 2.5},
                       {"b", false},
                       {"s", std::string("x")},
                       {"sv", std::string_view("y")},
                       {"n", nullptr}});
  EXPECT_EQ(h->DataOf(0),
            R"({"i":-3,"l":-4,"u":7,"z":9,"big":18446744073709551616,"d":2.5,"b":false,"s":"x","sv":"y","n":null})");
}

TEST(LoggerTest, FormatLine) {
  Log l{std::chrono::system_clock::now(), Level::Warn, "Something failed",
        {{"error", Error("boom here")}, Group("req", {{"method", "GET"}, {"ok", true}}), {"n", 3}}};
  // The level and message come after the time; the error is written as its text, the group's keys
  // are flattened as "req.method", a value with spaces is quoted and a plain word is not.
  std::string line = FormatLine(l);
  // The date and time come first; the rest is fixed.
  auto rest = line.substr(line.find(" WARN "));
  EXPECT_EQ(rest, R"( WARN Something failed error="boom here" req.method=GET req.ok=true n=3)");
}

}  // namespace
}  // namespace tw::logger
