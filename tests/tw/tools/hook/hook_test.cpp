/*
 * Exercises Hook, an ordered chain of handlers for one event type, and TaggedHook, which binds
 * handlers that run only for events carrying given tags. A handler receives the event and calls
 * e.Next() to pass control on. Mark appends its text to the event's trace before doing so, so the
 * trace shows which handlers ran and in what order. Trigger runs the bound handlers and then any
 * one-off handlers passed to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tw/tools/hook/hook.h"
#include "tw/tools/hook/tagged_hook.h"

using namespace tw;
using namespace tw::hook;

namespace {

struct TestEvent : Event, Tagged {
  std::vector<std::string> tags;
  std::string trace;
  // TaggedHook matches against these tags to decide whether a handler it bound runs.
  std::vector<std::string> Tags() const override { return tags; }
};

HandlerFunc<TestEvent> Mark(std::string s) {
  return [s](TestEvent& e) {
    e.trace += s;
    return e.Next();
  };
}

}  // namespace

TEST(Hook, OrdersByPriorityKeepingBindOrder) {
  Hook<TestEvent> h;
  // Bind takes a handler, an id and a priority, and lower priorities run first. b (-1) runs before
  // a and c (0), which keep their bind order. The one-off "!" runs last, giving "bac!".
  h.Bind({Mark("a"), "", 0});
  h.Bind({Mark("b"), "", -1});
  h.Bind({Mark("c"), "", 0});
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e, {Mark("!")}));
  EXPECT_EQ(e.trace, "bac!");
}

TEST(Hook, BindWithSameIdReplacesInPlaceThenResorts) {
  Hook<TestEvent> h;
  h.Bind({Mark("a"), "x", 0});
  h.Bind({Mark("b"), "y", 0});
  h.Bind({Mark("c"), "z", 0});
  // Binding an existing id replaces that handler in its slot and returns the id, so "A" still runs
  // first.
  EXPECT_EQ(h.Bind({Mark("A"), "x", 0}), "x");
  TestEvent e1;
  ASSERT_TRUE(h.Trigger(e1));
  EXPECT_EQ(e1.trace, "Abc");
  // Rebinding y with priority 5 moves it behind the priority-0 handlers, giving "AcY".
  h.Bind({Mark("Y"), "y", 5});
  TestEvent e2;
  ASSERT_TRUE(h.Trigger(e2));
  EXPECT_EQ(e2.trace, "AcY");
  EXPECT_EQ(h.Length(), 3u);
}

TEST(Hook, GeneratedIdsAreUniqueAndUnbindable) {
  Hook<TestEvent> h;
  auto id1 = h.BindFunc(Mark("a"));
  auto id2 = h.BindFunc(Mark("b"));
  EXPECT_EQ(id1.size(), 20u);
  EXPECT_NE(id1, id2);
  // Unbind takes several ids and ignores an unknown one.
  h.Unbind({id1, "missing"});
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e));
  EXPECT_EQ(e.trace, "b");
  h.UnbindAll();
  EXPECT_EQ(h.Length(), 0u);
}

TEST(Hook, StoppingTheChainSkipsTheRestAndTheOneOffs) {
  Hook<TestEvent> h;
  h.BindFunc(Mark("a"));
  h.BindFunc([](TestEvent& e) -> Result<> {
    e.trace += "stop";
    // An error returned without calling Next ends the chain. "never" and the one-off "final" are
    // skipped, and Trigger returns that error.
    return Fail("boom");
  });
  h.BindFunc(Mark("never"));
  TestEvent e;
  auto r = h.Trigger(e, {Mark("final")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_EQ(e.trace, "astop");

  Hook<TestEvent> quiet;
  quiet.BindFunc([](TestEvent&) { return Ok(); });  // returns without Next()
  TestEvent e2;
  EXPECT_TRUE(quiet.Trigger(e2, {Mark("final")}));
  // Returning success without Next also ends the chain, so the one-off handlers never run.
  EXPECT_EQ(e2.trace, "");
}

TEST(Hook, HandlerRunsCodeAroundNextAndEmptyHookRunsOneOffs) {
  Hook<TestEvent> h;
  h.BindFunc([](TestEvent& e) -> Result<> {
    e.trace += "(";
    // Code before Next runs before the later handlers and code after it runs once they finish,
    // giving "(xy)".
    auto r = e.Next();
    e.trace += ")";
    return r;
  });
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e, {Mark("x"), Mark("y")}));
  EXPECT_EQ(e.trace, "(xy)");

  Hook<TestEvent> empty;
  TestEvent e2;
  ASSERT_TRUE(empty.Trigger(e2, {Mark("only")}));
  EXPECT_EQ(e2.trace, "only");
  EXPECT_TRUE(e2.Next());  // no chain: no error
}

TEST(TaggedHook, RunsOnlyForMatchingTags) {
  Hook<TestEvent> h;
  // These temporary views bind into `h` itself. An empty tag list binds a handler that runs for
  // any event.
  TaggedHook<TestEvent>(h, {"posts"}).BindFunc(Mark("P"));
  TaggedHook<TestEvent>(h, {}).BindFunc(Mark("*"));
  TestEvent users;
  users.tags = {"users", "twc_1"};
  ASSERT_TRUE(h.Trigger(users, {Mark(".")}));
  EXPECT_EQ(users.trace, "*.");
  TestEvent posts;
  posts.tags = {"twc_2", "posts"};
  ASSERT_TRUE(h.Trigger(posts, {Mark(".")}));
  // Tag order in the event does not matter, and matching handlers still run in bind order.
  EXPECT_EQ(posts.trace, "P*.");
  TaggedHook<TestEvent> view(h, {"posts"});
  EXPECT_EQ(view.Length(), 2u);  // counts every handler of the hook
  EXPECT_TRUE(h.HasHandlersFor({"users"}));  // through the untagged one

  Hook<TestEvent> only;
  TaggedHook<TestEvent>(only, {"posts", "twc_2"}).BindFunc(Mark("P"));
  EXPECT_TRUE(only.HasHandlersFor({"twc_2"}));
  // A single shared tag is enough to match, since {"twc_2"} alone matches.
  EXPECT_FALSE(only.HasHandlersFor({"users", "twc_1"}));
  EXPECT_FALSE(Hook<TestEvent>().HasHandlersFor({}));
  // Tag matching is case sensitive.
  EXPECT_FALSE(view.CanTriggerOn({"Posts"}));
  view.UnbindAll();
  // UnbindAll through the view removed both handlers of `h`, including the untagged one.
  EXPECT_EQ(h.Length(), 0u);
}

TEST(Hook, HandlersMayBindAndTriggerTheSameHook) {
  Hook<TestEvent> h;
  h.BindFunc([&h](TestEvent& e) -> Result<> {
    if (e.trace.empty()) {
      h.BindFunc(Mark("late"));  // not part of the running chain
      TestEvent inner;
      inner.trace = "inner";
      // The inner event's trace is not empty, so the inner run skips this branch and recursion
      // stops after one level. Errors from the inner run are passed up.
      if (auto r = h.Trigger(inner); !r) return r;
    }
    e.trace += "outer";
    return e.Next();
  });
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e));
  // The "late" handler was bound during the run but did not join it, though it still counts in
  // Length.
  EXPECT_EQ(e.trace, "outer");
  EXPECT_EQ(h.Length(), 2u);
}

TEST(Hook, ConcurrentBindAndTrigger) {
  Hook<TestEvent> h;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          // Even-numbered threads bind and then unbind at once, while odd-numbered threads
          // trigger. Because every bind is undone, the hook must end empty.
          auto id = h.BindFunc([&](TestEvent& e) {
            runs++;
            return e.Next();
          });
          h.Unbind({id});
        } else {
          TestEvent e;
          ASSERT_TRUE(h.Trigger(e));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h.Length(), 0u);
}
