/*
 * Checks conversion jobs from the request to the last event, with small converters registered in
 * place of real engines. The JobsTest fixture empties the shared registry, redirects events into
 * an eventLog and works in a temporary directory. Some tests call runConvJob directly, which needs
 * no thread, while others go through startConvJob and wait for the worker's last event. The later
 * groups do without the fixture: JobsPage lets an event take the way to the page and scripts the
 * dialog, and JobsHarness drives a separate process.
 */
#include "convert/jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/str.h"

namespace mq {
namespace {

// Collects the events a job sends instead of evaluating them in a page.
struct eventLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> events;

  void add(const Json& j) {
    std::lock_guard g(mu);
    events.push_back(j);
    cv.notify_all();
  }
  // The events of one job once its last event has arrived (a job's worker always sends one).
  std::vector<Json> waitDone(int64_t job) {
    // Waits without a time limit, so a job that never ends hangs the test. The events are copied
    // and stay in the log; those of other jobs are passed over.
    std::unique_lock g(mu);
    cv.wait(g, [&] {
      for (auto& e : events)
        if (e["job"] == job && e["done"] == true) return true;
      return false;
    });
    std::vector<Json> out;
    for (auto& e : events)
      if (e["job"] == job) out.push_back(e);
    return out;
  }
};

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so what an earlier test registered must go
    // first.
    registry().clearForTest();
    initMediaExts();
    auto d = makeTempDir("conv-jobs-test-");
    ASSERT_TRUE(d.has_value());
    dir = *d;
    // The sink holds a pointer to this fixture and must be taken out again before the fixture
    // goes.
    setConvProgressSink([this](const Json& j) { log.add(j); });
    // a -> b writes the input back; a file whose name holds "bad" fails; one holding "stop" cancels
    // the job while it runs.
    registerConverter({.From = {"a"}, .To = "b", .Run = [](convCtx& c, const std::string& in, const std::string& out) -> Status {
                         if (in.find("bad") != std::string::npos) return fail("broken input");
                         if (in.find("stop") != std::string::npos) {
                           c.Ctx->cancel();
                           return fail("cancelled");
                         }
                         c.progress(0.5);
                         auto bytes = readFile(in);
                         if (!bytes) return fail(bytes.error());
                         return writeFile(out, *bytes);
                       }});
  }
  void TearDown() override {
    // Taking the sink out waits for an event still being delivered, so log is not used after this.
    setConvProgressSink(nullptr);
    registry().clearForTest();
    (void)removeAll(dir);
  }
  std::string file(const std::string& name) {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(writeFile(p, "abc").has_value());
    return p;
  }
  // index/total/file/fraction/done of each event, for comparing sequences.
  static std::vector<std::string> shape(const std::vector<Json>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs) {
      // Three characters of the fraction are enough: 0.5 prints as 0.500000 and is cut to 0.5. The
      // last event has no file name, which leaves two spaces, as in "3/3  0.0 done".
      out.push_back(std::to_string(e["index"].get<int64_t>()) + "/" + std::to_string(e["total"].get<int64_t>()) + " " +
                    e["file"].get<std::string>() + " " + std::to_string(e["fraction"].get<double>()).substr(0, 3) +
                    (e["done"].get<bool>() ? " done" : ""));
    }
    return out;
  }
  std::string dir;
  eventLog log;
};

using V = std::vector<std::string>;

// The id 41 is simply made up: run on this thread, the job never enters the job table.
TEST_F(JobsTest, FailingMiddleFileDoesNotStopTheJob) {
  // The upper-case target still finds the converter for b, and the output is named three.b.
  convRequest req{.Files = {file("one.a"), file("bad.a"), file("three.a")}, .To = "B", .OutDir = "", .Opts = {}};
  runConvJob(41, req, newCancel(), nullptr);
  auto evs = log.waitDone(41);
  // bad.a has no 0.5 event because its converter fails before it reports progress.
  EXPECT_EQ(shape(evs), (V{"0/3 one.a 0.0", "0/3 one.a 0.5", "1/3 bad.a 0.0", "2/3 three.a 0.0",
                           "2/3 three.a 0.5", "3/3  0.0 done"}));
  const Json& last = evs.back();
  ASSERT_EQ(last["results"].size(), 3u);
  // A failed file has an empty out and an error but no bytes; a converted one has bytes but no
  // error.
  EXPECT_EQ(jsonEncode(last["results"][1]), R"({"in":")" + dir + R"(/bad.a","out":"","ok":false,"error":"broken input"})");
  EXPECT_EQ(jsonEncode(last["results"][2]), R"({"in":")" + dir + R"(/three.a","out":")" + dir + R"(/three.b","ok":true,"bytes":3})");
  EXPECT_EQ(last["job"], 41);
  // Every event but the last has no results key.
  for (size_t i = 0; i + 1 < evs.size(); ++i) EXPECT_FALSE(evs[i].contains("results"));
}

// convertOne turns the exception into a failed result, so the third file must still be converted.
// The fault is expected in the log twice, once as an ERROR about the converter and once as
// runConvJob's WARN about the file.
TEST_F(JobsTest, ACrashingConverterIsLoggedAndTheJobGoesOn) {
  registerConverter({.From = {"t"}, .To = "b", .Run = [](convCtx&, const std::string&, const std::string&) -> Status {
                       throw std::out_of_range("index 3 out of range");
                     }});
  // The log of this run goes into a private home.
  const char* oldHome = getenv("HOME");
  const char* oldData = getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the text getenv returned. The old pointers serve later
  // only to tell whether a variable was set.
  std::string keepHome = oldHome ? oldHome : "", keepData = oldData ? oldData : "";
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  startLog({.exe = "x"});
  convRequest req{.Files = {file("one.a"), file("two.t"), file("three.a")}, .To = "B", .OutDir = "", .Opts = {}};
  runConvJob(43, req, newCancel(), nullptr);
  auto evs = log.waitDone(43);
  std::string logFile = logPath();
  logResetForTest();
  // The environment is put back before the first ASSERT, which leaves the function when it fails.
  // A variable that was unset is unset again, not left empty.
  auto restore = [](const char* name, const char* old, const std::string& value) {
    if (old)
      setenv(name, value.c_str(), 1);
    else
      unsetenv(name);
  };
  restore("HOME", oldHome, keepHome);
  restore("XDG_DATA_HOME", oldData, keepData);

  const Json& results = evs.back()["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]["error"], "internal error: index 3 out of range");
  EXPECT_EQ(results[2]["ok"], true);
  std::string text = readFile(logFile).value_or("");
  auto count = [&](const std::string& line) {
    size_t n = 0;
    // Moves on by one character after a hit. The counts must be exactly 1, so a line logged twice
    // fails as well.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" ERROR converter [t] -> b panicked: index 3 out of range\n"), 1u) << text;
  EXPECT_EQ(count(" WARN  conversion of " + dir + "/two.t to B failed: internal error: index 3 out of range\n"), 1u) << text;
  EXPECT_EQ(count(" INFO  converted " + dir + "/one.a -> " + dir + "/one.b\n"), 1u) << text;
  EXPECT_EQ(count(" INFO  converted " + dir + "/three.a -> " + dir + "/three.b\n"), 1u) << text;
}

// The second of five files cancels the job: two results, and index 2 in the last event counts the
// files attempted, the cut-off one included.
TEST_F(JobsTest, CancelledJobReportsWhatItAttempted) {
  convRequest req{.Files = {file("1.a"), file("stop.a"), file("3.a"), file("4.a"), file("5.a")}, .To = "b", .OutDir = "", .Opts = {}};
  runConvJob(42, req, newCancel(), nullptr);
  auto evs = log.waitDone(42);
  const Json& last = evs.back();
  EXPECT_EQ(last["index"], 2);
  EXPECT_EQ(last["total"], 5);
  ASSERT_EQ(last["results"].size(), 2u);
  EXPECT_EQ(last["results"][0]["ok"], true);
  EXPECT_EQ(last["results"][1]["error"], "cancelled");
  EXPECT_FALSE(pathExists(dir + "/3.b"));
}

// An engine killed by the stop fails in its own words; the file is still one the stop came during.
TEST_F(JobsTest, AFileCutOffByTheStopIsStoppedNotFailed) {
  // These words are not "cancelled"; runConvJob must replace them because the handle is cancelled
  // by then.
  registerConverter({.From = {"k"}, .To = "b", .Run = [](convCtx& c, const std::string&, const std::string&) -> Status {
                       c.Ctx->cancel();
                       return fail("ffmpeg failed (ended by signal 9)");
                     }});
  runConvJob(43, convRequest{.Files = {file("1.k"), file("2.k")}, .To = "b", .OutDir = "", .Opts = {}}, newCancel(), nullptr);
  const Json last = log.waitDone(43).back();
  ASSERT_EQ(last["results"].size(), 1u);
  EXPECT_EQ(last["results"][0]["ok"], false);
  EXPECT_EQ(last["results"][0]["error"], "cancelled");
}

// These requests fail while being decoded, before an id is taken or a worker started, so there are
// no events to wait for.
TEST_F(JobsTest, StartRefusesNothingAndRelativePaths) {
  auto r = startConvJob(nullptr, Json::parse(R"({"files":[],"to":"b"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "nothing to convert");
  r = startConvJob(nullptr, Json::parse(R"({"to":"b"})"));
  EXPECT_EQ(r.error().text(), "nothing to convert");
  // No files is said as such, whatever the rest of the request holds.
  r = startConvJob(nullptr, Json::parse(R"({"files":[],"to":"b","outDir":"out"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "nothing to convert");
  r = startConvJob(nullptr, Json::parse(R"({"files":["notes/a.a"],"to":"b"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "not an absolute path: notes/a.a");
  r = startConvJob(nullptr, Json::parse(R"({"files":["/x/a.a"],"to":"b","outDir":"-o out"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("not an absolute path")) << r.error().text();
  // A list entry that is not a string refuses the request instead of being skipped.
  r = startConvJob(nullptr, Json::parse(R"({"files":[1],"to":"b"})"));
  EXPECT_FALSE(r.has_value());
}

TEST_F(JobsTest, StartedJobsRunOnWorkersWithFreshIds) {
  std::string a = file("x.a");
  // Keys in mixed case, doubled slashes, a .. step and a trailing slash are all accepted. y.a is
  // never written, so only its reported path is checked below.
  Json req = {{"Files", {a, dir + "//sub/../y.a"}}, {"TO", "b"}, {"outdir", dir + "/out/"}, {"opts", nullptr}};
  auto id1 = startConvJob(nullptr, req);
  auto id2 = startConvJob(nullptr, req);
  ASSERT_TRUE(id1 && id2);
  EXPECT_GE(*id1, 1);
  EXPECT_EQ(*id2, *id1 + 1);
  Json last1 = log.waitDone(*id1).back(), last2 = log.waitDone(*id2).back();
  ASSERT_EQ(last1["results"].size(), 2u);
  ASSERT_EQ(last2["results"].size(), 2u);
  // The two jobs ran side by side on the same files: each got a name of its own.
  std::set<std::string> outs{last1["results"][0]["out"].get<std::string>(), last2["results"][0]["out"].get<std::string>()};
  // Compared as a set, since either worker may be first to take the plain name x.b.
  EXPECT_EQ(outs, (std::set<std::string>{dir + "/out/x.b", dir + "/out/x (2).b"}));
  // The cleaned path is the one converted and reported.
  EXPECT_EQ(last1["results"][1]["in"], dir + "/y.a");
  // Ended jobs can no longer be cancelled; nor can ids never given out.
  // (the worker leaves the table just after its last event)
  for (int tries = 0; cancelConvJob(*id1) && tries < 5000; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(cancelConvJob(*id1));
  // Ids begin at 1, so 0 never names a job.
  EXPECT_FALSE(cancelConvJob(0));
  EXPECT_FALSE(cancelConvJob(*id2 + 1000));
}

TEST_F(JobsTest, CancelReachesARunningJob) {
  // The converter waits until the job is cancelled from outside, then answers as converters do.
  registerConverter({.From = {"w"}, .To = "b", .Run = [](convCtx& c, const std::string&, const std::string&) -> Status {
                       // waitFor returns true as soon as the handle is cancelled, so the 50 ms
                       // limit is only how often the loop comes round.
                       while (!c.Ctx->waitFor(std::chrono::milliseconds(50))) {
                       }
                       return fail("cancelled");
                     }});
  auto id = startConvJob(nullptr, Json{{"files", {file("1.w"), file("2.w")}}, {"to", "b"}});
  ASSERT_TRUE(id.has_value());
  while (!cancelConvJob(*id)) std::this_thread::yield();
  EXPECT_TRUE(cancelConvJob(*id));  // twice is harmless
  auto evs = log.waitDone(*id);
  EXPECT_EQ(evs.back()["index"], 1);
  EXPECT_EQ(evs.back()["results"][0]["error"], "cancelled");
}

// Shut-down asks every running job to stop and waits for them, but only so long: a converter that
// does not listen is left to end with the process.
TEST_F(JobsTest, ShutDownStopsEveryJobAndWaitsABoundedTime) {
  registerConverter({.From = {"w"}, .To = "b", .Run = [](convCtx& c, const std::string&, const std::string&) -> Status {
                       while (!c.Ctx->waitFor(std::chrono::milliseconds(50))) {
                       }
                       return fail("cancelled");
                     }});
  // Lets the test hold a converter that ignores the stop: entered tells that it is running,
  // released lets it go, and sawStop keeps whether the request had reached it.
  struct latch {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, sawStop = false;
  } held;
  registerConverter({.From = {"h"}, .To = "b", .Run = [&held](convCtx& c, const std::string&, const std::string&) -> Status {
                       std::unique_lock g(held.mu);
                       held.entered = true;
                       held.cv.notify_all();
                       held.cv.wait(g, [&] { return held.released; });
                       held.sawStop = c.cancelled();
                       return fail("cancelled");
                     }});
  auto a = startConvJob(nullptr, Json{{"files", {file("1.w"), file("2.w")}}, {"to", "b"}});
  auto b = startConvJob(nullptr, Json{{"files", {file("3.w")}}, {"to", "b"}});
  ASSERT_TRUE(a && b);
  // Two minutes is only the upper limit; the call returns once both workers have left the table.
  EXPECT_EQ(stopConvJobs(std::chrono::minutes(2)), 0u);
  // Job a has two files but only one result, because the stop keeps the second from being tried.
  for (int64_t id : {*a, *b}) {
    auto evs = log.waitDone(id);
    ASSERT_EQ(evs.back()["results"].size(), 1u) << id;
    EXPECT_EQ(evs.back()["results"][0]["error"], "cancelled") << id;
  }

  auto h = startConvJob(nullptr, Json{{"files", {file("4.h")}}, {"to", "b"}});
  ASSERT_TRUE(h.has_value());
  {
    std::unique_lock g(held.mu);
    // Without this wait the stop could come before the converter is running, and the case of a
    // busy converter would not be tested.
    held.cv.wait(g, [&] { return held.entered; });
  }
  EXPECT_EQ(stopConvJobs(std::chrono::milliseconds(50)), 1u);
  {
    std::lock_guard g(held.mu);
    held.released = true;
    held.cv.notify_all();
  }
  EXPECT_EQ(log.waitDone(*h).back()["results"][0]["error"], "cancelled");
  EXPECT_TRUE(held.sawStop);
  // held is a local that the converter refers to; once no job is left, no worker can reach it or
  // the fixture any more.
  EXPECT_EQ(stopConvJobs(std::chrono::minutes(2)), 0u);
}

TEST_F(JobsTest, FormatsListEveryRecordInOrder) {
  // html and htm are one format, so this record gives a single pdf under html and no htm key. The
  // second pdf in the expected list comes from the third record, whose HTML is folded to html too.
  registerConverter({.From = {"html", "htm"}, .To = "pdf", .Cost = 2});
  registerConverter({.From = {"html"}, .To = "md"});
  registerConverter({.From = {"HTML"}, .To = "pdf", .Engine = "edge", .Cost = 3});
  Json f = convFormatsJson();
  EXPECT_EQ(jsonEncode(f), R"({"a":["b"],"html":["pdf","md","pdf"]})");
}

// A family's check of the file itself: a named file is offered only the targets it can become, a
// format alone is offered them all, and a conversion to one it cannot become fails in the check's
// words before anything is made.
TEST_F(JobsTest, TheFileItselfRulesTargetsOut) {
  registerConverter({.From = {"a"}, .To = "c", .Run = [](convCtx&, const std::string&, const std::string& out) {
                       return writeFile(out, "c");
                     }});
  // Refuses only files that can be read and begin with "plain"; a file that cannot be read passes.
  sourceChecks()["a"] = [](const std::string& path, std::string_view target) -> Status {
    if (target == "c" && readFile(path).value_or("").starts_with("plain")) return fail("a plain a file cannot become c");
    return {};
  };
  // The checks are shared by the whole process. A destructor removes this one even when an ASSERT
  // ends the test early.
  struct restore {
    ~restore() { sourceChecks().erase("a"); }
  } r;
  const std::string plain = dir + "/p.a", other = dir + "/o.a";
  ASSERT_TRUE(writeFile(plain, "plain one"));
  ASSERT_TRUE(writeFile(other, "other one"));
  auto targets = [](const std::string& text) {
    std::vector<std::string> to;
    for (const Json& row : convTargetsFor(text)) to.push_back(row["to"].get<std::string>());
    return to;
  };
  EXPECT_EQ(targets(plain), V({"b"}));
  EXPECT_EQ(targets(other), V({"b", "c"}));
  EXPECT_EQ(targets("a"), V({"b", "c"}));
  EXPECT_EQ(targets(dir + "/missing.a"), V({"b", "c"}));  // nothing to read: the converter will say
  const std::string out = dir + "/out";
  convResult res = convertOne(newCancel(), nullptr, plain, "c", out, {}, nullptr);
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Error, "a plain a file cannot become c");
  // The check comes before the output folder is created.
  EXPECT_FALSE(pathExists(out));
  res = convertOne(newCancel(), nullptr, other, "c", out, {}, nullptr);
  EXPECT_TRUE(res.OK) << res.Error;
}

TEST_F(JobsTest, ResultJsonLeavesOutEmptyErrorAndBytes) {
  EXPECT_EQ(jsonEncode(convResultJson({.In = "/a/b.gif", .Out = "/a/b (png-frames)", .OK = true, .Error = "", .Bytes = 0})),
            R"js({"in":"/a/b.gif","out":"/a/b (png-frames)","ok":true})js");
  EXPECT_EQ(jsonEncode(convResultJson({.In = "/a/b.xlsx", .Out = "/a/b.csv", .OK = true, .Error = "", .Bytes = 9,
                                       .Note = "2 formula cells have no saved value and are empty"})),
            R"js({"in":"/a/b.xlsx","out":"/a/b.csv","ok":true,"bytes":9,"note":"2 formula cells have no saved value and are empty"})js");
  EXPECT_EQ(jsonEncode(convProgressJson({.Job = 3, .Index = 0, .Total = 1, .File = "<a&b>.md", .Fraction = 0.25, .Done = false, .Results = {}})),
            R"({"job":3,"index":0,"total":1,"file":"\u003ca\u0026b\u003e.md","fraction":0.25,"done":false})");
}

TEST_F(JobsTest, OptionsFromThePage) {
  convOpts o = optsFromJson(Json::parse(R"({"quality":75,"sizes":"16,32","flat":true,"none":null,
      "list":[1,"a",[true]],"obj":{"b":2,"a":"x"},"big":1000000})"));
  EXPECT_EQ(o.Int("quality", 0), 75);
  EXPECT_EQ(o.Str("quality", ""), "75");
  EXPECT_EQ(o.Str("sizes", ""), "16,32");
  EXPECT_TRUE(o.Bool("flat", false));
  // A null option counts as not given, so the default is returned.
  EXPECT_EQ(o.Str("none", "d"), "d");
  EXPECT_EQ(o.Str("list", ""), "[1 a [true]]");
  EXPECT_EQ(o.Str("obj", ""), "map[a:x b:2]");
  EXPECT_EQ(o.Int("list", 9), 9);
  // A large whole number goes through double and comes out in exponent form.
  EXPECT_EQ(o.Str("big", ""), "1e+06");
  EXPECT_TRUE(optsFromJson(Json::parse("[1]")).values().empty());
  EXPECT_TRUE(optsFromJson(Json()).values().empty());
}

// There is no sink here: JobsTest takes its own out in TearDown, so pushConv goes on to evalPage.
TEST(JobsPage, EventsGoToTheGuardedHook) {
  // Without a page the evaluator prints the script; capture standard error.
  testing::internal::CaptureStderr();
  pushConv({.Job = 7, .Index = 1, .Total = 2, .File = "a.md", .Fraction = 0, .Done = false, .Results = {}});
  std::string err = testing::internal::GetCapturedStderr();
  // The guard checks window.kx and the hook before the call, so a page without them ignores the
  // event.
  EXPECT_NE(err.find(R"(hook: window.kx && window.kx.convProgress && window.kx.convProgress({"job":7,"index":1,"total":2,"file":"a.md","fraction":0.0,"done":false}))"),
            std::string::npos)
      << err;
}

TEST(JobsPage, PickFilesAnswersThroughTheDialog) {
  auto d = makeTempDir("conv-pick-test-");
  ASSERT_TRUE(d.has_value());
  std::string script = *d + "/answers";
  // The two lines answer the two dialogs in turn: a list of files first, then null for a cancelled
  // dialog, which gives an empty list and no error.
  ASSERT_TRUE(writeFile(script, "[\"/a/b.md\",\"/c/d.png\"]\nnull\n").has_value());
  setenv("MARROWQUILL_DIALOG_SCRIPT", script.c_str(), 1);
  auto picked = pickConvFiles();
  ASSERT_TRUE(picked.has_value()) << picked.error().text();
  EXPECT_EQ(*picked, (std::vector<std::string>{"/a/b.md", "/c/d.png"}));
  picked = pickConvFiles();
  ASSERT_TRUE(picked.has_value());
  EXPECT_TRUE(picked->empty());
  unsetenv("MARROWQUILL_DIALOG_SCRIPT");
  (void)removeAll(*d);
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

// The bridge harness reaches the five functions through the real binding and prints the hooks of a
// job on its standard error.
TEST(JobsHarness, KxcallReachesTheConvertFunctions) {
  const char* bin = getenv("MQ_BIN_DIR");
  // An unset MQ_BIN_DIR leaves the path empty, and the test is skipped instead of failing.
  std::string kxcall = bin ? std::string(bin) + "/kxcall" : "";
  if (kxcall.empty() || !isRegular(kxcall)) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  auto home = makeTempDir("conv-kxcall-test-");
  ASSERT_TRUE(home.has_value());
  std::string md = *home + "/a.md";
  ASSERT_TRUE(writeFile(md, "# Title\n\nSome *text*.\n").has_value());
  ASSERT_TRUE(writeFile(*home + "/answers", "[\"/x/one.md\",\"/x/two.csv\"]\n").has_value());
  // Six calls, the last of which is refused. The path in the first need not exist, and its
  // extension is in upper case.
  std::string lines = "[\"kxConvTargets\", \"/x/y/Report.MD\"]\n"
                      "[\"kxConvFormats\"]\n"
                      "[\"kxConvStart\", {\"files\": [" + jsonEncode(Json(md)) + "], \"to\": \"HTM\"}]\n"
                      "[\"kxConvCancel\", 0]\n"
                      "[\"kxPickFiles\"]\n"
                      "[\"kxConvStart\", {\"files\": []}]\n";
  ProcSpec spec;
  spec.argv = {kxcall, "--wait", "30", "-"};
  spec.input = lines;
  spec.timeout = std::chrono::milliseconds(120000);  // a hung harness fails the test instead of stalling it
  spec.env = {"HOME=" + *home, "XDG_DATA_HOME=" + *home + "/data", "XDG_CONFIG_HOME=" + *home + "/cfg",
              "XDG_RUNTIME_DIR=" + *home, "MARROWQUILL_DIALOG_SCRIPT=" + *home + "/answers"};
  std::string err;
  spec.onErr = [&](std::string_view b) { err += b; };
  auto r = runProcess(spec);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_FALSE(r->timedOut);
  std::vector<std::string> out;
  for (auto& l : split(r->out, "\n"))
    if (!l.empty()) out.push_back(l);
  // The refused sixth call prints no line here; its message is looked for on standard error below.
  ASSERT_EQ(out.size(), 5u) << r->out << err;
  auto targets = jsonDecode(out[0]);
  ASSERT_TRUE(targets && targets->is_array()) << out[0];
  bool html = false;
  for (auto& t : *targets) html = html || t["to"] == "html";
  EXPECT_TRUE(html) << out[0];
  auto formats = jsonDecode(out[1]);
  ASSERT_TRUE(formats && formats->is_object());
  EXPECT_TRUE(formats->contains("md"));
  // The harness is a fresh process, so its first job has id 1.
  EXPECT_EQ(out[2], "1");
  EXPECT_EQ(out[3], "false");
  EXPECT_EQ(out[4], R"(["/x/one.md","/x/two.csv"])");
  EXPECT_NE(err.find("nothing to convert"), std::string::npos) << err;
  // The job's hooks, in order: its one file, then the last event with the result.
  size_t first = err.find(R"(hook: window.kx && window.kx.convProgress && window.kx.convProgress({"job":1,"index":0,"total":1,"file":"a.md")");
  // Index 1 of 1 and an empty file mark the last event, and HTM has become the extension html.
  size_t last = err.find(R"(hook: window.kx && window.kx.convProgress && window.kx.convProgress({"job":1,"index":1,"total":1,"file":"","fraction":0.0,"done":true,"results":[{"in":")" + md + R"(","out":")" + *home + R"(/a.html","ok":true)");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_NE(last, std::string::npos) << err;
  EXPECT_LT(first, last);
  EXPECT_TRUE(isRegular(*home + "/a.html"));
  (void)removeAll(*home);
}

}  // namespace
}  // namespace mq
