#include "platform/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mq {
namespace {

bool has(const std::vector<std::string>& argv, const std::string& s) {
  return std::find(argv.begin(), argv.end(), s) != argv.end();
}

// The window's browser: its profile and size, an app window on the start page (headless: the empty
// page), the DevTools pipe always and the loopback port only when asked for.
TEST(BrowserCommandLine, FollowsTheOptions) {
  HostOptions app;
  app.startURL = "file:///srv/start.html";
  app.dataDir = "/tmp/profile";
  app.width = 800;
  app.height = 600;
  HostOptions headless = app;
  headless.headless = true;
  headless.devtoolsPort = 9333;
  struct Case {
    const char* name;
    HostOptions opts;
    std::vector<std::string> with, without;
  } cases[] = {
      {"app window", app,
       {"--user-data-dir=/tmp/profile", "--remote-debugging-pipe", "--window-size=800,600",
        "--app=file:///srv/start.html", "--class=Marrowquill"},
       {"--headless=new", "about:blank", "--remote-debugging-port=9333"}},
      {"headless", headless,
       {"--remote-debugging-pipe", "--headless=new", "about:blank", "--remote-debugging-port=9333",
        "--remote-debugging-address=127.0.0.1"},
       {"--app=file:///srv/start.html", "--class=Marrowquill"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = browserCommandLine("/usr/bin/chromium", c.opts);
    ASSERT_FALSE(argv.empty()) << c.name;
    EXPECT_EQ(argv[0], "/usr/bin/chromium") << c.name;
    for (const auto& s : c.with) EXPECT_TRUE(has(argv, s)) << c.name << ": " << s;
    for (const auto& s : c.without) EXPECT_FALSE(has(argv, s)) << c.name << ": " << s;
    EXPECT_EQ(has(argv, "--no-sandbox"), geteuid() == 0) << c.name;
  }
}

}  // namespace
}  // namespace mq
