#include "platform/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

// Each window takes the first profile no running window holds; a window that ends frees its own.
TEST(Instance, EachWindowHasAProfileOfItsOwn) {
  auto tmp = makeTempDir("mq-prof");
  ASSERT_TRUE(tmp);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dir = claimProfile(*tmp);
    char c = dir && *dir == *tmp + "/data" ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 1) << "the first window did not get data";
  auto second = claimProfile(*tmp);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *tmp + "/data-2");
  EXPECT_TRUE(otherWindowsRunning(*tmp, *second)) << "the first window runs";
  auto third = claimProfile(*tmp);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *tmp + "/data-3");
  // Each window knows its slot by its profile, the first window's being 1.
  EXPECT_EQ(profileSlot(*tmp + "/data"), 1);
  EXPECT_EQ(profileSlot(*second), 2);
  EXPECT_EQ(profileSlot(*third), 3);
  EXPECT_EQ(profileSlot(*tmp + "/data-0"), 0);
  EXPECT_EQ(profileSlot(*tmp + "/other"), 0);
  struct stat st;
  ASSERT_EQ(stat(third->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first window ends: its profile is the next one taken.
  ASSERT_EQ(write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto again = claimProfile(*tmp);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *tmp + "/data");
  for (int f : {ready[0], ready[1], go[0], go[1]}) close(f);
}

TEST(Instance, AWindowAloneSeesNoOther) {
  auto tmp = makeTempDir("mq-prof");
  ASSERT_TRUE(tmp);
  auto own = claimProfile(*tmp);
  ASSERT_TRUE(own);
  EXPECT_FALSE(otherWindowsRunning(*tmp, *own));
  // A profile a window used once and left.
  ASSERT_TRUE(writeFile(*tmp + "/data-2.lock", ""));
  EXPECT_FALSE(otherWindowsRunning(*tmp, *own));
}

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
