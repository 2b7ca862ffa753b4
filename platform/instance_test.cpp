#include "platform/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

TEST(Instance, RecordReachesTheRunningWindowAndStaleSocketsGo) {
  auto tmp = makeTempDir("mq-inst");
  ASSERT_TRUE(tmp);
  setenv("XDG_RUNTIME_DIR", tmp->c_str(), 1);
  uiInit();
  auto dir = instanceDir();
  ASSERT_TRUE(dir) << dir.error().text();
  struct stat st;
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A socket file nobody listens on sorts first and is removed on the way.
  ASSERT_TRUE(writeFile(*dir + "/0.sock", ""));

  std::string got;
  int calls = 0;
  auto server = InstanceServer::listen([&](const std::string& p) {
    got = p;
    calls++;
  });
  ASSERT_TRUE(server) << server.error().text();
  std::atomic<int> sent{-1};
  std::thread client([&] { sent = sendToRunning("/a b.md\n::types") ? 1 : 0; });
  EXPECT_TRUE(uiWaitFor([&] { return sent.load() >= 0; }, std::chrono::seconds(10)));
  client.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "/a b.md\n::types");
  EXPECT_FALSE(pathExists(*dir + "/0.sock"));

  server->reset();
  EXPECT_FALSE(sendToRunning("x", std::chrono::seconds(1)));
  unsetenv("XDG_RUNTIME_DIR");
  removeAll(*tmp);
}

}  // namespace
}  // namespace mq
