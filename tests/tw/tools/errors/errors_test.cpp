/*
 * Tests tw::Error. Wrapping with Errorf or Wrap keeps the cause findable by identity and by kind.
 * JoinErrors drops absent errors and joins messages with a newline. A typed payload stays
 * reachable through a wrapper.
 */
#include <gtest/gtest.h>

#include "tw/tools/errors/error.h"

using namespace tw;

TEST(Error, WrappingKeepsCauseReachable) {
  static const Error sentinel("sql: no rows in result set", ErrorKind::NoRows);
  // Passing an Error to Errorf puts its message into the text and also keeps it as a cause, which
  // Is and HasKind then search.
  Error wrapped = Errorf("fetching {}: {}", "users", sentinel);
  EXPECT_EQ(wrapped.message(), "fetching users: sql: no rows in result set");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_TRUE(wrapped.HasKind(ErrorKind::NoRows));
  EXPECT_FALSE(wrapped.Is(Error("sql: no rows in result set")));  // identity, not text
  EXPECT_TRUE(wrapped.Wrap("outer").Is(sentinel));
}

TEST(Error, JoinLeavesOutAbsentErrors) {
  EXPECT_FALSE(JoinErrors({std::nullopt, std::nullopt}));
  Error a("a"), b("b");
  auto one = JoinErrors({std::nullopt, a});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->message(), "a");
  // The joined error keeps both inputs as causes, so Is finds either one.
  auto both = JoinErrors({a, b});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->message(), "a\nb");
  EXPECT_TRUE(both->Is(a));
  EXPECT_TRUE(both->Is(b));
}

TEST(Error, PayloadTravelsWithCause) {
  auto e = Error::WithPayload("invalid", ErrorKind::Validation, 42);
  auto w = Errorf("saving: {}", e);
  ASSERT_NE(w.payload<int>(), nullptr);
  EXPECT_EQ(*w.payload<int>(), 42);
  EXPECT_EQ(w.payload<std::string>(), nullptr);
}
