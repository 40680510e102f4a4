#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tw/tools/http/server_core.h"

using tw::http::StackPool;

namespace {

// Allocates n stacks, writes to every page of each (as a deep call would),
// and gives them back.
void Churn(StackPool& pool, size_t n) {
  std::vector<boost::context::stack_context> used;
  for (size_t i = 0; i < n; ++i) {
    used.push_back(pool.Allocate());
    std::memset(static_cast<char*>(used.back().sp) - used.back().size, 1, used.back().size);
  }
  for (auto& sc : used) pool.Deallocate(sc);
}

}  // namespace

TEST(StackPool, TrimsOnlyStacksIdleForAWholeInterval) {
  StackPool pool(64 * 1024, /*warm=*/4, /*cap=*/64);
  Churn(pool, 40);
  pool.Sweep();  // starts an interval with all 40 free
  ASSERT_EQ(pool.FreeCount(), 40u);
  // Demand of 30 leaves the bottom 10 idle; only those are trimmed.
  Churn(pool, 30);
  pool.Sweep();
  EXPECT_EQ(pool.TrimmedCount(), 10u);
  // The same demand again: the reused 30 stay resident.
  Churn(pool, 30);
  Churn(pool, 12);
  pool.Sweep();
  EXPECT_EQ(pool.TrimmedCount(), 10u);
  // No demand for a whole interval: all but the warm top are trimmed.
  pool.Sweep();
  EXPECT_EQ(pool.TrimmedCount(), 36u);
  // Trimmed stacks still work.
  Churn(pool, 40);
  EXPECT_EQ(pool.FreeCount(), 40u);
  EXPECT_EQ(pool.TrimmedCount(), 0u);
}
