#include "platform/host_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "base/sandbox.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// Each way a start can fail is told for what it is, from how the browser ended and what it said.
TEST(ChromiumStart, EachFailureToldForWhatItIs) {
  struct rlimit as {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  if (as.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "this test runs under an address-space limit of its own";
  const std::string sandboxLine =
      "[1109:1109:1217/125521.496523:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:130] No usable "
      "sandbox! If you want to live dangerously and need an immediate workaround, you can try using --no-sandbox.";
  struct row {
    const char* what;
    browserEnd end;
    const char* text;
  } rows[] = {
      {"no answer", {std::nullopt, "a line of its log"}, "Chromium did not start in time: it did not answer in 25s"},
      {"exited", {1, "[1:1:0101/000000.000000:WARNING:a.cc:1] first\n[1:1:0101/000000.000000:ERROR:b.cc:2] Missing X server"},
       "Chromium exited with status 1 before it answered: Missing X server"},
      {"killed, saying nothing", {128 + 9, ""}, "Chromium was ended by signal 9 before it answered"},
  };
  for (const auto& r : rows) EXPECT_EQ(chromiumStartError(r.end, 25s).text(), r.text) << r.what;

  // Its sandbox: the cause where the system names one, with what to do; never "--no-sandbox".
  const std::string sandbox = chromiumStartError({1, sandboxLine}, 25s).text();
  EXPECT_TRUE(sandbox.starts_with("Chromium could not start its sandbox")) << sandbox;
  EXPECT_NE(sandbox.find("chromium-sandbox"), std::string::npos) << sandbox;
  EXPECT_EQ(sandbox.find("--no-sandbox"), std::string::npos) << sandbox;
  if (auto refused = userNamespacesRefused()) {
    EXPECT_NE(sandbox.find(refused->why), std::string::npos) << sandbox;
    EXPECT_NE(sandbox.find(refused->remedy), std::string::npos) << sandbox;
  }

  // Under a limit of address space a browser dying by a signal could not map its memory; without
  // one, it did not die of that.
  struct rlimit limited = as;
  limited.rlim_cur = rlim_t(64) << 30;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  const std::string memory = chromiumStartError({128 + 5, "/usr/bin/chromium: 9: [: 1: unexpected operator"}, 25s).text();
  const std::string exited = chromiumStartError({1, "[1:1:0101/000000.000000:ERROR:b.cc:2] Missing X server"}, 25s).text();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &as), 0);
  EXPECT_EQ(memory, "Chromium could not map its memory under the address-space limit of 64 GiB (ulimit -v): start "
                    "Marrowquill without that limit, or with a far higher one");
  EXPECT_EQ(exited, "Chromium exited with status 1 before it answered: Missing X server");
}

}  // namespace
}  // namespace mq
