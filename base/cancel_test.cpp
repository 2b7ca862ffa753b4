#include "base/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace mq {
namespace {

TEST(Cancel, WaitWakesOnCancel) {
  Cancel c = newCancel();
  EXPECT_FALSE(isCancelled(c));
  EXPECT_FALSE(isCancelled(nullptr));
  EXPECT_FALSE(c->waitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { c->cancel(); });
  // Far longer than the cancel takes; returns as soon as it happens.
  EXPECT_TRUE(c->waitFor(std::chrono::seconds(30)));
  t.join();
  EXPECT_TRUE(isCancelled(c));
  EXPECT_TRUE(c->waitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace mq
