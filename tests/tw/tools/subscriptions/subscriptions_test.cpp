#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tw/tools/subscriptions/broker.h"
#include "tw/tools/subscriptions/client.h"
#include "tw/tools/subscriptions/message.h"
#include "tw/tools/subscriptions/options.h"

using namespace tw::subscriptions;

namespace {

std::vector<std::string> Keys(const std::map<std::string, SubscriptionOptions>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

TEST(Message, WritesOneEventInSSEForm) {
  Message m{"posts/*", R"({"action":"create"})"};
  std::string out = "before\n";
  m.WriteSSE(out, "abc");
  EXPECT_EQ(out, "before\nid:abc\nevent:posts/*\ndata:{\"action\":\"create\"}\n\n");
}

TEST(Options, ParsedFromTheOptionsQueryValue) {
  struct Case {
    std::string sub;
    SubscriptionOptions want;
  };
  const std::vector<Case> cases = {
      {"posts", {}},
      {"posts/*?options=", {}},
      {"posts/*?options=%7Bbroken", {}},
      {"posts/*?options=%7", {}},
      {"posts/*?options=%zz%7D", {}},
      {"posts/*?options=[1,2]", {}},
      {"posts/*?other=%7B%7D", {}},
      {R"(posts/*?options={"query":{"filter":"a = 1","n":5,"b":true},"headers":{"X-Token":"t","userAgent":"u"}})",
       {{{"b", "true"}, {"filter", "a = 1"}, {"n", "5"}}, {{"user_agent", "u"}, {"x_token", "t"}}}},
      // Percent-encoded, as clients send it; "+" is a blank.
      {"posts/abc?options=%7B%22query%22%3A%7B%22expand%22%3A%22author%22%2C%22q%22%3A%22a+b%22%7D%7D",
       {{{"expand", "author"}, {"q", "a b"}}, {}}},
      {R"(posts?options={"query":"text","headers":{"A":{"x":1}}})", {{}, {{"a", R"({"x":1})"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseOptions(c.sub), c.want) << c.sub;
  }
}

TEST(Client, IdIsFortyAlphanumericCharacters) {
  Client a, b;
  EXPECT_EQ(a.Id().size(), 40u);
  EXPECT_NE(a.Id(), b.Id());
  for (char ch : a.Id()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << a.Id();
}

TEST(Client, SubscribeReplaceUnsubscribeAndPrefixes) {
  Client c("c1");
  c.Subscribe({"posts/*", "", "posts", "posts/abc", R"(posts?options={"query":{"a":"1"}})", "@oauth2"});
  EXPECT_EQ(Keys(c.Subscriptions()),
            (std::vector<std::string>{"@oauth2", "posts", "posts/*", "posts/abc", R"(posts?options={"query":{"a":"1"}})"}))
      << "an empty subscription is not added";
  EXPECT_TRUE(c.HasSubscription("posts/abc"));
  EXPECT_FALSE(c.HasSubscription("posts/ab"));

  // "posts/abc" followed by "?" starts with "posts/abc?"; the one with
  // options starts with "posts?".
  EXPECT_EQ(Keys(c.Subscriptions({"posts/abc?"})), std::vector<std::string>{"posts/abc"});
  EXPECT_EQ(Keys(c.Subscriptions({"posts?"})), (std::vector<std::string>{"posts", R"(posts?options={"query":{"a":"1"}})"}));
  EXPECT_EQ(Keys(c.Subscriptions({"posts/*?", "@oauth2?"})), (std::vector<std::string>{"@oauth2", "posts/*"}));
  EXPECT_TRUE(c.Subscriptions({"comments?"}).empty());
  EXPECT_EQ(c.Subscriptions({"posts?"})[R"(posts?options={"query":{"a":"1"}})"].query.at("a"), "1");

  c.Unsubscribe({"posts", "missing"});
  EXPECT_FALSE(c.HasSubscription("posts"));
  EXPECT_TRUE(c.HasSubscription("posts/*"));
  c.Unsubscribe();
  EXPECT_TRUE(c.Subscriptions().empty());
}

TEST(Client, Store) {
  Client c("c1");
  EXPECT_FALSE(c.Get("auth").has_value());
  c.Set("auth", std::string("record"));
  EXPECT_EQ(std::any_cast<std::string>(c.Get("auth")), "record");
  c.Set("auth", 5);
  EXPECT_EQ(std::any_cast<int>(c.Get("auth")), 5);
  c.Unset("auth");
  c.Unset("auth");
  EXPECT_FALSE(c.Get("auth").has_value());
}

TEST(Client, QueueWakesTheReaderOncePerBatchAndKeepsOrder) {
  Client c("c1");
  std::vector<bool> wakes;
  c.SetWakeup([&](bool discarded) { wakes.push_back(discarded); });
  EXPECT_TRUE(c.Send({"a", "1"}));
  EXPECT_TRUE(c.Send({"a", "2"}));
  EXPECT_EQ(wakes, std::vector<bool>{false}) << "only the first message into an empty queue wakes";
  auto got = c.Take();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].data, "1");
  EXPECT_EQ((*got)[1].data, "2");
  EXPECT_TRUE(c.Take()->empty());
  EXPECT_TRUE(c.Send({"a", "3"}));
  EXPECT_EQ(wakes, (std::vector<bool>{false, false}));
}

TEST(Client, WakeupSetLateSeesWhatIsQueued) {
  Client c("c1");
  c.Send({"a", "1"});
  int wakes = 0;
  c.SetWakeup([&](bool) { ++wakes; });
  EXPECT_EQ(wakes, 1);
}

TEST(Client, DiscardClosesTheQueueOnce) {
  Client c("c1");
  std::vector<bool> wakes;
  c.SetWakeup([&](bool discarded) { wakes.push_back(discarded); });
  c.Send({"a", "1"});
  c.Discard();
  c.Discard();
  EXPECT_TRUE(c.IsDiscarded());
  EXPECT_EQ(wakes, (std::vector<bool>{false, true}));
  EXPECT_FALSE(c.Take()) << "queued messages go with the client";
  EXPECT_FALSE(c.Send({"a", "2"}));
  EXPECT_EQ(c.QueuedMessages(), 0u);
}

TEST(Client, AFullQueueDiscardsTheSlowClient) {
  struct Case {
    const char* name;
    size_t messageBytes;
    size_t fits;  // messages that fit before the one that discards
  };
  const Case cases[] = {
      {"by count", 10, Client::kMaxQueuedMessages},
      {"by bytes", Client::kMaxQueuedBytes / 4, 4},
  };
  for (const auto& tc : cases) {
    Client c("slow");
    bool discarded = false;
    c.SetWakeup([&](bool d) { discarded = discarded || d; });
    for (size_t i = 0; i < tc.fits; ++i) {
      ASSERT_TRUE(c.Send({"", std::string(tc.messageBytes - 0, 'x')})) << tc.name << " " << i;
    }
    EXPECT_FALSE(c.Send({"", std::string(tc.messageBytes, 'x')})) << tc.name;
    EXPECT_TRUE(c.IsDiscarded()) << tc.name;
    EXPECT_TRUE(discarded) << tc.name;
  }
  // A reader that keeps up is never discarded.
  Client fast("fast");
  for (size_t i = 0; i < 10 * Client::kMaxQueuedMessages; ++i) {
    ASSERT_TRUE(fast.Send({"a", "x"}));
    if (i % 100 == 99) fast.Take();
  }
}

TEST(Client, ConcurrentSendsAndDiscard) {
  // Senders racing with a reader and a discard: every send either lands
  // or reports false, nothing crashes, and nothing arrives after discard.
  for (int round = 0; round < 20; ++round) {
    Client c("c");
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    size_t taken = 0;
    std::thread reader([&] {
      while (!stop) {
        auto got = c.Take();
        if (!got) break;
        taken += got->size();
      }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (c.Send({"a", "x"})) ++accepted;
        }
      });
    }
    c.Discard();
    for (auto& s : senders) s.join();
    stop = true;
    reader.join();
    EXPECT_LE(taken, size_t(accepted.load()));
    EXPECT_FALSE(c.Send({"a", "x"}));
  }
}

TEST(Broker, RegisterFindUnregister) {
  Broker b;
  auto c1 = std::make_shared<Client>("one");
  auto c2 = std::make_shared<Client>("two");
  b.Register(c1);
  b.Register(c2);
  EXPECT_EQ(b.TotalClients(), 2u);
  ASSERT_TRUE(b.ClientById("one"));
  EXPECT_EQ(b.ClientById("one").value(), c1);
  auto missing = b.ClientById("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no client associated with connection ID \"nope\"");
  EXPECT_EQ(b.Clients().size(), 2u);

  b.Unregister("one");
  EXPECT_TRUE(c1->IsDiscarded());
  EXPECT_FALSE(b.ClientById("one"));
  b.Unregister("one");
  EXPECT_EQ(b.TotalClients(), 1u);
  EXPECT_FALSE(c2->IsDiscarded());
}

TEST(Broker, ChunkedClients) {
  struct Case {
    int clients;
    int size;
    std::vector<size_t> want;
  };
  const std::vector<Case> cases = {
      {0, 150, {}},   {1, 150, {1}},        {150, 150, {150}},   {151, 150, {150, 1}},
      {5, 2, {2, 2, 1}}, {3, 0, {1, 1, 1}}, {2, -4, {1, 1}},
  };
  for (const auto& tc : cases) {
    Broker b;
    for (int i = 0; i < tc.clients; ++i) b.Register(std::make_shared<Client>("c" + std::to_string(i)));
    auto chunks = b.ChunkedClients(tc.size);
    std::vector<size_t> sizes;
    std::set<std::string> seen;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      for (const auto& c : ch) seen.insert(c->Id());
    }
    EXPECT_EQ(sizes, tc.want) << tc.clients << "/" << tc.size;
    EXPECT_EQ(seen.size(), size_t(tc.clients));
  }
}
