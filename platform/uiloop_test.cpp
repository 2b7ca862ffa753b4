/*
 * Checks the script text built for page hooks, then the dispatch queue and the evaluator on a live
 * loop. The loop tests call uiInit and turn the loop with uiWaitFor instead of uiRun, so each ends
 * when its condition holds. They share one process-wide loop, where a repeated uiInit changes
 * nothing, so they need to run on the same thread.
 */
#include "platform/uiloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/page.h"

namespace mq {
namespace {

TEST(HookForms, PlainAndGuarded) {
  EXPECT_EQ(hookPlain("openPaths", R"(["/a"])"), R"(window.kx && window.kx.openPaths(["/a"]))");
  EXPECT_EQ(hookPlain("showTypes"), "window.kx && window.kx.showTypes()");
  EXPECT_EQ(hookGuarded("snipFromOutside", R"("rect")"),
            R"(window.kx && window.kx.snipFromOutside && window.kx.snipFromOutside("rect"))");
  EXPECT_EQ(hookGuarded("convProgress", "1, 2"), "window.kx && window.kx.convProgress && window.kx.convProgress(1, 2)");
}

TEST(UiLoop, DispatchRunsInOrderOnTheUiThreadAndOnUiWaits) {
  uiInit();
  EXPECT_TRUE(onUIThread());
  std::vector<int> seen;
  std::atomic<bool> workerDone{false};
  bool ranOnUi = false;
  std::thread worker([&] {
    EXPECT_FALSE(onUIThread());
    // No lock is needed: seen is touched on the UI thread alone. The onUI call below queues behind
    // these 50, so its return means they have all run.
    for (int i = 0; i < 50; i++) dispatchUI([&seen, i] { seen.push_back(i); });
    // onUI returns only after the function ran on the UI thread.
    EXPECT_TRUE(onUI([&] { ranOnUi = onUIThread(); }));
    workerDone = true;
  });
  // The loop has to turn before the join, because the worker is blocked in onUI until the UI
  // thread answers.
  EXPECT_TRUE(uiWaitFor([&] { return workerDone.load(); }, std::chrono::seconds(10)));
  worker.join();
  EXPECT_TRUE(ranOnUi);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(seen[i], i);
  // On the UI thread itself onUI runs at once.
  bool direct = false;
  EXPECT_TRUE(onUI([&] { direct = true; }));
  EXPECT_TRUE(direct);
}

TEST(UiLoop, AFaultInADispatchedFunctionIsContained) {
  uiInit();
  bool after = false;
  dispatchUI([] { throw std::runtime_error("boom"); });
  dispatchUI([&] { after = true; });
  EXPECT_TRUE(uiWaitFor([&] { return after; }, std::chrono::seconds(5)));
}

// A bound function's hook reaches the page before its reply: on the UI thread it is not queued.
TEST(UiLoop, EvalPageNowGoesAtOnceOnTheUiThread) {
  uiInit();
  std::vector<std::string> seen;
  setPageEvaluator([&](const std::string& s) { seen.push_back(s); });
  evalPage("queued");
  evalPageNow("now");
  EXPECT_EQ(seen, std::vector<std::string>{"now"});
  std::atomic<bool> sent{false};
  std::thread worker([&] {
    evalPageNow("from a worker");
    sent = true;
  });
  // Joining without turning the loop works here, since evalPageNow on a worker only queues its
  // script.
  worker.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(uiWaitFor([&] { return seen.size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "queued", "from a worker"}));
  // The evaluator refers to the local seen, so it must be unset before the test returns.
  setPageEvaluator(nullptr);
}

}  // namespace
}  // namespace mq
