// The pieces every backend shares that hold no window: the stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/stop.h"

namespace {

using orvel::StopCallback;
using orvel::StopSource;
using orvel::StopToken;

TEST(Stop, ADefaultTokenCanNeverStop) {
  StopToken token;
  EXPECT_FALSE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  int runs = 0;
  {
    StopCallback never(token, [&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

TEST(Stop, CallbacksRunOnceWhenAskedAndAtOnceAfterwards) {
  StopSource source;
  StopToken token = source.get_token();
  int early = 0, gone = 0, late = 0;
  StopCallback first(token, [&] { ++early; });
  {
    StopCallback removed(token, [&] { ++gone; });
  }
  EXPECT_TRUE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(early, 1);
  EXPECT_EQ(gone, 0);
  StopCallback after(token, [&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(early, 1);
}

// A callback that is running on the asking thread keeps its owner's destructor waiting, so that
// what the callback touches is still there.
TEST(Stop, DestroyingACallbackWaitsForItsRun) {
  StopSource source;
  std::atomic<bool> entered{false}, finished{false};
  auto callback = std::make_unique<StopCallback>(source.get_token(), [&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread asker([&] { source.request_stop(); });
  while (!entered) std::this_thread::yield();
  callback.reset();
  EXPECT_TRUE(finished);
  asker.join();
}

}  // namespace
