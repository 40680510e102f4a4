/*
 * Tests the Store key-value template. It covers plain reads and writes, default values for missing
 * keys, copies from GetAll, and the read-modify-write calls SetFunc, GetOrSet and
 * SetIfLessThanLimit under contention from several threads. It also covers JSON output, with keys
 * sorted as strings. OnThreads holds every worker on a shared flag until all are started, so the
 * calls overlap as much as possible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tw/tools/store/store.h"
#include "tw/tools/store/store_json.h"

using tw::store::Store;

namespace {

template <class T>
std::vector<T> Sorted(std::vector<T> v) {
  // Keys and Values are compared after sorting, so the tests do not depend on the store's
  // iteration order.
  std::sort(v.begin(), v.end());
  return v;
}

// Runs fn(i) on n threads at once and waits for all of them.
template <class F>
void OnThreads(int n, F fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is captured by value because the loop variable changes; fn and go are captured by
    // reference, which holds because OnThreads joins every thread before returning.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

}  // namespace

TEST(Store, ReadsWritesAndRemovals) {
  Store<std::string, int> s({{"a", 1}, {"b", 2}});
  EXPECT_EQ(s.Get("a"), 1);
  // A missing key yields a value-initialized int, 0, so only GetOk can tell absence from a stored
  // zero.
  EXPECT_EQ(s.Get("missing"), 0);
  EXPECT_EQ(s.GetOk("b"), 2);
  EXPECT_EQ(s.GetOk("missing"), std::nullopt);
  EXPECT_TRUE(s.Has("a"));
  EXPECT_FALSE(s.Has("missing"));

  s.Set("a", 10);
  s.Set("c", 3);
  EXPECT_EQ(s.Length(), 3u);
  EXPECT_EQ(Sorted(s.Keys()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Sorted(s.Values()), (std::vector<int>{2, 3, 10}));

  auto all = s.GetAll();
  all["d"] = 4;  // a copy: the store does not change
  EXPECT_FALSE(s.Has("d"));
  EXPECT_EQ(all.size(), 4u);

  s.Remove("b");
  s.Remove("missing");
  EXPECT_EQ(Sorted(s.Keys()), (std::vector<std::string>{"a", "c"}));

  // Reset replaces the whole contents with the given map, or empties the store when given nothing.
  s.Reset({{"x", 9}});
  EXPECT_EQ(s.Keys(), std::vector<std::string>{"x"});
  s.Reset();
  EXPECT_EQ(s.Length(), 0u);
  s.Set("y", 1);
  s.RemoveAll();
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_TRUE(s.Keys().empty());
}

TEST(Store, HoldsAnyValues) {
  Store<std::string, std::any> s;
  s.Set("n", 42);
  s.Set("s", std::string("text"));
  EXPECT_EQ(std::any_cast<int>(s.Get("n")), 42);
  EXPECT_EQ(std::any_cast<std::string>(s.Get("s")), "text");
  // A missing key gives an empty std::any.
  EXPECT_FALSE(s.Get("missing").has_value());
}

TEST(Store, SetFuncSeesTheOldValueAndIsAtomic) {
  Store<std::string, int> s;
  std::vector<std::optional<int>> seen;
  // The callback gets nullopt for a new key and the stored value otherwise; its result is stored
  // and returned, so the calls give 0 + 5 = 5, then 5 + 5 = 10.
  auto record = [&](std::optional<int> old) {
    seen.push_back(old);
    return old.value_or(0) + 5;
  };
  EXPECT_EQ(s.SetFunc("k", record), 5);
  EXPECT_EQ(s.SetFunc("k", record), 10);
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{std::nullopt, 5}));
  EXPECT_EQ(s.Get("k"), 10);

  constexpr int kThreads = 8, kPerThread = 2000;
  // 8 threads × 2000 increments must give 16000; a lost update between read and write would leave
  // a smaller count.
  OnThreads(kThreads, [&](int) {
    for (int i = 0; i < kPerThread; ++i) {
      s.SetFunc("counter", [](std::optional<int> old) { return old.value_or(0) + 1; });
    }
  });
  EXPECT_EQ(s.Get("counter"), kThreads * kPerThread);
}

TEST(Store, GetOrSetCreatesOnceUnderContention) {
  Store<std::string, int> s({{"existing", 7}});
  int calls = 0;
  // An existing key returns its value without calling the factory.
  EXPECT_EQ(s.GetOrSet("existing", [&] { return ++calls; }), 7);
  EXPECT_EQ(calls, 0);

  std::atomic<int> created{0};
  std::vector<int> got(8);
  OnThreads(8, [&](int i) {
    // The factory's result depends on how often it ran, so exactly one call means every thread
    // sees 100.
    got[i] = s.GetOrSet("shared", [&] { return 100 + created.fetch_add(1); });
  });
  EXPECT_EQ(created.load(), 1);
  for (int v : got) EXPECT_EQ(v, 100);
  EXPECT_EQ(s.Get("shared"), 100);
}

TEST(Store, SetIfLessThanLimit) {
  struct Step {
    const char* key;
    int value;
    size_t limit;
    bool stored;
  };
  Store<std::string, int> s;
  // The limit applies only to adding a key: a new key is stored when the size is below the limit,
  // so with 2 keys and limit 2 "c" is refused, and "d" fits once the limit is 3, while
  // replacements ignore the limit.
  const Step steps[] = {
      {"a", 1, 2, true},   // room for a new key
      {"b", 2, 2, true},   // fills the store to the limit
      {"c", 3, 2, false},  // a new key past the limit
      {"a", 4, 2, true},   // replacing is always allowed
      {"b", 5, 0, true},   // even with a limit below the size
      {"d", 6, 3, true},   // a larger limit makes room again
      {"e", 7, 0, false},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(s.SetIfLessThanLimit(st.key, st.value, st.limit), st.stored) << st.key;
  }
  EXPECT_EQ(s.GetAll(), (Store<std::string, int>::Map{{"a", 4}, {"b", 5}, {"d", 6}}));

  Store<int, int> shared;
  std::atomic<int> stored{0};
  OnThreads(8, [&](int t) {
    // 8 threads offer 50 distinct keys each, 400 in all, against a limit of 64; the size must stop
    // at exactly 64 and match the count of true results, so the check and the insert happen as one
    // step.
    for (int i = 0; i < 50; ++i) stored += shared.SetIfLessThanLimit(t * 1000 + i, i, 64);
  });
  EXPECT_EQ(shared.Length(), 64u);
  EXPECT_EQ(stored.load(), 64);
}

TEST(Store, MarshalJSON) {
  EXPECT_EQ(tw::store::MarshalJSON(Store<std::string, int>{}), "{}");

  Store<std::string, int> ints({{"b", 2}, {"a", 1}, {"c", -3}});
  // Keys come out sorted whatever the insertion order.
  EXPECT_EQ(tw::store::MarshalJSON(ints), R"({"a":1,"b":2,"c":-3})");

  Store<std::string, std::vector<std::string>> lists({{"x", {"1", "\"q\""}}, {"e", {}}});
  // Strings are JSON-escaped, and an empty vector becomes [].
  EXPECT_EQ(tw::store::MarshalJSON(lists), R"({"e":[],"x":["1","\"q\""]})");

  // Integer keys become strings and sort as strings.
  Store<int, bool> flags({{9, true}, {10, false}});
  EXPECT_EQ(tw::store::MarshalJSON(flags), R"({"10":false,"9":true})");

  // value_from lets a store sit inside a larger document.
  boost::json::object doc;
  doc["store"] = boost::json::value_from(ints);
  EXPECT_EQ(boost::json::serialize(doc), R"({"store":{"a":1,"b":2,"c":-3}})");
}
