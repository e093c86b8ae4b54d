// The stop of waits on the world outside: hooks run once at the stop, a hook made after it runs at
// once, and a hook that is gone never runs.
#include "agent/base/stop.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace agent {
namespace {

TEST(Stop, HooksRunOnceAtTheStopAndLateOnesAtOnce) {
  StopSource stop;
  std::vector<int> ran;
  const StopSource::Hook first = stop.on_stop([&] { ran.push_back(1); });
  std::optional<StopSource::Hook> gone(stop.on_stop([&] { ran.push_back(2); }));
  const StopSource::Hook third = stop.on_stop([&] { ran.push_back(3); });
  gone.reset();
  EXPECT_FALSE(stop.stopped());
  EXPECT_TRUE(ran.empty());

  stop.stop();
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  stop.stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 3})) << "a second stop runs nothing again";

  const StopSource::Hook late = stop.on_stop([&] { ran.push_back(4); });
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  // With no source there is nothing to hook.
  const StopSource::Hook none = hook_stop(nullptr, [&] { ran.push_back(5); });
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}

}  // namespace
}  // namespace agent
