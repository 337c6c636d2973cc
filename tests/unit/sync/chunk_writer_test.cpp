#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "sync/chunk_writer.h"

using namespace vrel;

// The writer of a pipelined fetch: jobs in order, one at a time; the first failure stops
// everything after it and is what the fetch reports.
TEST(ChunkWriter, RunsInOrderAndStopsAtTheFirstFailure) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread);
    std::vector<int> ran;
    ChunkWriter w(own_thread);
    EXPECT_TRUE(w.submit([&] { return ran.push_back(1), Status(); }).ok());
    // On its own thread the failure shows at the next step; without one, at once.
    EXPECT_EQ(w.submit([&] { return ran.push_back(2), Status(AppError::other("full")); }).ok(), own_thread);
    auto third = w.submit([&] { return ran.push_back(3), Status(); });
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().message, "full");
    auto end = w.finish();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().message, "full");
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  }
}

TEST(ChunkWriter, ExceptionReachesTheCaller) {
  ChunkWriter w(true);
  ASSERT_TRUE(w.submit([]() -> Status { throw std::runtime_error("boom"); }).ok());
  EXPECT_THROW((void)w.finish(), std::runtime_error);
}
