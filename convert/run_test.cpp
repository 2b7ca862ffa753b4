/*
 * Drives convertOne from source file to published output, mostly with fake converters and engines
 * entered in the process-wide registry and engine tables. Each test registers its conversions,
 * writes small sources into a temporary folder, converts them, then checks both the returned
 * convResult and what is left on disk. The registry outlives a test, so the fixture empties it
 * before and after. A second fixture adds the real converters and lowers the output limits, so
 * that growth is stopped after about a megabyte. Some tests run two jobs on threads to check
 * install locking, cancelling and name reservation.
 */
#include "convert/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <zlib.h>

#include "base/file.h"
#include "base/ourtemp.h"
#include "base/path.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/outlimit.h"
#include "base/proc.h"
#include "base/zipwrite.h"
#include "convert/chain.h"
#include "convert/ffm_engine.h"
#include "convert/ffm_run.h"
#include "convert/magick.h"
#include "convert/office.h"
#include "convert/register_all.h"

namespace mq {
namespace {

namespace fs = std::filesystem;

// Writes "<to> of <input's bytes>" to the output; for a folder output, two files into it.
Status writeFake(convCtx&, const std::string& in, const std::string& out, const std::string& to, bool multi) {
  // The input's bytes are carried into the output, so a chain leaves its history in the text: docx
  // holding "d", through html and md to pdf, ends as "pdf of md of html of d".
  auto bytes = readFile(in);
  if (!bytes) return fail(bytes.error());
  // The folder must exist already: convertOne makes it for a Multi converter before the step runs.
  // Both files get the input's bytes unchanged, without the "of" prefix.
  if (multi) {
    if (auto st = writeFile(out + "/1.png", *bytes); !st) return st;
    return writeFile(out + "/2.png", *bytes);
  }
  return writeFile(out, to + " of " + *bytes);
}

// Gives each test an empty registry and a folder of its own, with short helpers to register a fake
// conversion, write a source and convert it. Chains are planned from whatever is registered, so a
// test must register each step it relies on.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anything registered earlier in this process could offer another route to the same target and
    // change which converter runs.
    registry().clearForTest();
    initMediaExts();
    auto d = makeTempDir("conv-run-test-");
    ASSERT_TRUE(d.has_value());
    dir = *d;
  }
  // Runs after the test body has returned, when the locals that the "fake" engine's check and
  // installer captured by reference are gone. Those entries and the converters must be dropped
  // before anything can call them again.
  void TearDown() override {
    registry().clearForTest();
    engineChecks().erase("fake");
    engineInstallers().erase("fake");
    (void)removeAll(dir);
  }
  void fake(std::vector<std::string> from, std::string to, int cost = 1, bool multi = false,
            std::string engine = "") {
    // The converter gets its own copy of the normalised name, because it is called long after this
    // function has returned.
    std::string t = normExt(to);
    registerConverter({.From = std::move(from),
                       .To = to,
                       .Engine = std::move(engine),
                       .Cost = cost,
                       .Multi = multi,
                       .Run = [t, multi](convCtx& c, const std::string& in, const std::string& out) {
                         return writeFake(c, in, out, t, multi);
                       }});
  }
  // The default of one letter matters: convertOne refuses an empty or blank source for most
  // targets before a converter runs. The write is checked with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::string file(const std::string& name, const std::string& bytes = "x") {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(writeFile(p, bytes).has_value());
    return p;
  }
  // An empty outDir means the source's own folder. The default cancel handle is made anew on each
  // call, so cancelling one conversion cannot stop the next. The progress function is empty, which
  // convertOne allows for.
  convResult convert(const std::string& src, const std::string& to, const std::string& outDir = "",
                     const Cancel& cancel = newCancel()) {
    return convertOne(cancel, nullptr, src, to, outDir, convOpts(), nullptr);
  }
  std::string dir;
};

// The same source is converted three times without removing anything, so each run finds the
// earlier results on disk and takes the next number. The target is given in capitals to show that
// it is normalised before the lookup.
TEST_F(RunTest, OutputNamesNeverOverwrite) {
  fake({"docx"}, "pdf");
  std::string src = file("report.docx", "doc");
  for (const char* want : {"report.pdf", "report (2).pdf", "report (3).pdf"}) {
    convResult r = convert(src, "PDF");
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.In, src);
    EXPECT_EQ(r.Out, dir + "/" + want);
    // Seven characters of "pdf of " and the three bytes of the source.
    EXPECT_EQ(r.Bytes, 10);  // "pdf of doc"
    EXPECT_EQ(readFile(r.Out).value_or(""), "pdf of doc");
  }
}

// The name comes from two separate rules: the stem is cut from the source's name, and the ending
// comes from outExt. "Backup.TAR.GZ" has 13 characters and loses 7, whatever their case, which
// leaves "Backup"; "site.tgz" is simply cut at its last dot, though it is still planned as a
// tar.gz source.
TEST_F(RunTest, OutputExtensions) {
  fake({"jpg"}, "datauri");
  fake({"jpg"}, "hex");
  fake({"jpg"}, "sha256");
  fake({"jpg"}, "b64");
  fake({"txt"}, "txt-utf8");
  fake({"tar.gz"}, "zip");
  std::string photo = file("photo.jpg");
  struct {
    std::string src;
    const char* to;
    const char* want;
  } cases[] = {
      {photo, "datauri", "photo.datauri.txt"},
      {photo, "hex", "photo.hex.txt"},
      {photo, "sha256", "photo.sha256"},
      {photo, "b64", "photo.b64"},
      {file("notes.txt"), "txt-utf8", "notes (2).txt"},  // notes.txt is the source itself
      {file("backup.tar.gz"), "zip", "backup.zip"},
      {file("Backup.TAR.GZ"), "zip", "Backup.zip"},
      {file("site.tgz"), "zip", "site.zip"},
  };
  // The order of the cases counts only where names could meet: "backup.zip" and "Backup.zip" are
  // two names only on a file system that tells case apart.
  for (auto& c : cases) {
    convResult r = convert(c.src, c.to);
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Out, dir + "/" + c.want);
  }
  EXPECT_EQ(outExt("txt-crlf"), "txt");
  EXPECT_EQ(outExt("tar.gz"), "tar.gz");
}

TEST_F(RunTest, FolderOutputs) {
  fake({"gif"}, "png-frames", 3, true);
  std::string anim = file("anim.gif");
  convResult r = convert(anim, "png-frames");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Out, dir + "/anim (png-frames)");
  EXPECT_TRUE(isRegular(r.Out + "/2.png"));
  // Only a regular file's size is reported, so a folder output leaves Bytes at zero.
  EXPECT_EQ(r.Bytes, 0);
  // This folder's name has no dot, so the number goes at the very end.
  EXPECT_EQ(convert(anim, "png-frames").Out, dir + "/anim (png-frames) (2)");

  std::string my = file("my.anim.gif");
  EXPECT_EQ(convert(my, "png-frames").Out, dir + "/my.anim (png-frames)");
  // The number goes before the last dot of the name.
  EXPECT_EQ(convert(my, "png-frames").Out, dir + "/my (2).anim (png-frames)");
}

// Each step records its input and output, so three steps give six entries, input first. The list
// shows that an intermediate is handed on under the same path it was written to, and that only the
// last step writes near the output folder.
TEST_F(RunTest, ChainStepsWriteIntoThePrivateFolderOnly) {
  std::vector<std::string> seen;
  std::string tmpSeen;
  for (auto [from, to] : {std::pair{"docx", "html"}, {"html", "md"}, {"md", "pdf"}}) {
    std::string t = to;
    registerConverter({.From = {from}, .To = to, .Run = [&, t](convCtx& c, const std::string& in, const std::string& out) {
                         seen.push_back(in);
                         seen.push_back(out);
                         tmpSeen = c.Tmp;
                         EXPECT_TRUE(isDir(c.Tmp));
                         return writeFake(c, in, out, t, false);
                       }});
  }
  std::string src = file("r.docx", "d");
  std::string outDir = dir + "/new/out";  // missing: made first
  convResult r = convert(src, "pdf", outDir);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Out, outDir + "/r.pdf");
  EXPECT_EQ(readFile(r.Out).value_or(""), "pdf of md of html of d");
  ASSERT_EQ(seen.size(), 6u);
  // The folder is checked by prefix and number, since its full name differs from run to run.
  const std::string tmpPrefix = tempBase() + "/marrowquill-conv-";
  ASSERT_TRUE(tmpSeen.starts_with(tmpPrefix)) << tmpSeen;
  // The private folder is named by a random number.
  std::string number = tmpSeen.substr(tmpPrefix.size());
  // Checked separately because a search through an empty string also finds no wrong character, and
  // the next check would pass without a number.
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << tmpSeen;
  EXPECT_EQ(seen[0], src);
  EXPECT_EQ(seen[1], tmpSeen + "/step0.html");
  EXPECT_EQ(seen[2], tmpSeen + "/step0.html");
  EXPECT_EQ(seen[3], tmpSeen + "/step1.md");
  // The last step writes under its own name in a hidden part folder of ours beside the output,
  // moved out when whole; the folder goes with it.
  EXPECT_EQ(baseName(seen[5]), "r.pdf");
  // Two levels up from the written file: the part folder first, then the output folder that holds
  // it.
  EXPECT_EQ(dirName(dirName(seen[5])), outDir);
  EXPECT_TRUE(baseName(dirName(seen[5])).starts_with(".marrowquill-part-")) << seen[5];
  EXPECT_TRUE(isOurTempName(baseName(dirName(seen[5]))));
  EXPECT_FALSE(pathExists(dirName(seen[5])));
  EXPECT_FALSE(pathExists(tmpSeen));
  // Only the last output reached the output folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 1);
}

TEST_F(RunTest, TheFinalNameIsChosenWhenTheOutputIsWhole) {
  // While the output is written, another program takes its name: that file stays as it is.
  registerConverter({.From = {"md"}, .To = "pdf", .Run = [&](convCtx&, const std::string&, const std::string& out) -> Status {
                       // No placeholder is put under the final name while the converter works, so
                       // the name is still free here.
                       EXPECT_FALSE(pathExists(dir + "/a.pdf"));
                       EXPECT_TRUE(writeFile(dir + "/a.pdf", "someone's").has_value());
                       return writeFile(out, "%PDF-1.4 whole");
                     }});
  convResult r = convert(file("a.md"), "pdf");
  ASSERT_TRUE(r.OK) << r.Error;
  // uniquePath is asked only after the step has ended, so it sees the other program's a.pdf and
  // moves on to number 2.
  EXPECT_EQ(r.Out, dir + "/a (2).pdf");
  EXPECT_EQ(r.Bytes, 14);
  EXPECT_EQ(readFile(dir + "/a.pdf").value_or(""), "someone's");
  EXPECT_EQ(readFile(r.Out).value_or(""), "%PDF-1.4 whole");
  // The part folder is made inside the output folder, which here is the source's folder too, so a
  // forgotten one would show up in this listing.
  for (auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(isOurTempName(e.path().filename().string())) << e.path();
}

// Leftovers are planted in both places a step can write: the output inside the part folder and a
// scratch file in the private folder. Both have to go on failure, for a single file and for a
// folder of frames.
TEST_F(RunTest, FailingLastStepLeavesNothing) {
  std::string tmpSeen;
  registerConverter({.From = {"md"}, .To = "pdf", .Run = [&](convCtx& c, const std::string&, const std::string& out) -> Status {
                       tmpSeen = c.Tmp;
                       EXPECT_TRUE(writeFile(out, "half").has_value());
                       EXPECT_TRUE(writeFile(c.Tmp + "/scratch", "s").has_value());
                       return fail("pdf writer failed: no fonts");
                     }});
  registerConverter({.From = {"gif"}, .To = "png-frames", .Multi = true,
                     .Run = [&](convCtx&, const std::string&, const std::string& out) -> Status {
                       EXPECT_TRUE(writeFile(out + "/1.png", "p").has_value());
                       return fail("frame 2 is damaged");
                     }});
  convResult r = convert(file("a.md"), "pdf");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "pdf writer failed: no fonts");
  EXPECT_EQ(r.Out, "");
  EXPECT_FALSE(pathExists(dir + "/a.pdf"));
  EXPECT_FALSE(pathExists(tmpSeen));

  r = convert(file("b.gif"), "png-frames");
  EXPECT_EQ(r.Error, "frame 2 is damaged");
  EXPECT_FALSE(pathExists(dir + "/b (png-frames)"));
}

// Covers the two ways safeRun meets an exception: one thrown by the converter, and the one safeRun
// throws itself when a converter has no run function.
TEST_F(RunTest, ThrowingConverterBecomesAnInternalError) {
  std::string tmpSeen;
  registerConverter({.From = {"md"}, .To = "html", .Run = [&](convCtx& c, const std::string&, const std::string&) -> Status {
                       tmpSeen = c.Tmp;
                       throw std::runtime_error("index out of range [3] with length 3");
                     }});
  registerConverter({.From = {"txt"}, .To = "html"});  // no run function at all
  convResult r = convert(file("a.md"), "html");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "internal error: index out of range [3] with length 3");
  // Shows that the converter did run, so the next check looks at a real folder's path and not at
  // an empty string.
  EXPECT_FALSE(tmpSeen.empty());
  EXPECT_FALSE(pathExists(tmpSeen));
  EXPECT_FALSE(pathExists(dir + "/a.html"));

  r = convert(file("b.txt"), "html");
  EXPECT_FALSE(r.OK);
  // Only the start is compared, because the text of std::bad_function_call is chosen by the
  // standard library.
  EXPECT_TRUE(r.Error.starts_with("internal error: ")) << r.Error;
}

// convertOne makes the output folder only when one was named. Here none is, so the missing folder
// of the source must stay missing; the wording of the error is left open.
TEST_F(RunTest, MissingSourceMakesNoFolders) {
  registerConverter({.From = {"md"}, .To = "html", .Run = [](convCtx& c, const std::string& in, const std::string& out) {
                       return writeFake(c, in, out, "html", false);
                     }});
  convResult r = convert(dir + "/gone/deeper/a.md", "html");
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_FALSE(pathExists(dir + "/gone"));
}

TEST_F(RunTest, NoChainNamesBothFormats) {
  fake({"md"}, "html");
  EXPECT_EQ(convert(file("a.xyz"), "pdf").Error, "Marrowquill cannot convert xyz to pdf");
  // README has no extension, so the source format is empty and two spaces stand side by side in
  // the message. The target shows up as html because HTM is normalised first.
  EXPECT_EQ(convert(file("README"), "HTM").Error, "Marrowquill cannot convert  to html");
  EXPECT_EQ(convert(file("b.md"), "md").Error, "Marrowquill cannot convert md to md");
}

// Three moments of stopping are covered: during an earlier step, during the last step, and before
// the start. The runner itself looks at the handle only between steps, so a converter already
// running has to notice the stop on its own.
TEST_F(RunTest, CancelBetweenStepsAndDuring) {
  Cancel cancel = newCancel();
  int secondRan = 0;
  registerConverter({.From = {"a"}, .To = "b", .Run = [&](convCtx& c, const std::string& in, const std::string& out) {
                       c.Ctx->cancel();  // the user stops the job while this step runs; it still finishes
                       return writeFake(c, in, out, "b", false);
                     }});
  registerConverter({.From = {"b"}, .To = "c", .Run = [&](convCtx& c, const std::string& in, const std::string& out) {
                       ++secondRan;
                       return writeFake(c, in, out, "c", false);
                     }});
  registerConverter({.From = {"x"}, .To = "y", .Run = [&](convCtx& c, const std::string&, const std::string&) -> Status {
                       c.Ctx->cancel();
                       if (c.cancelled()) return fail("cancelled");
                       return {};
                     }});
  // The step cancels this same handle through its context and still succeeds; the check before the
  // last step then ends the job, which is why the second converter's count stays at zero.
  convResult r = convertOne(cancel, nullptr, file("f.a"), "c", "", convOpts(), nullptr);
  EXPECT_EQ(r.Error, "cancelled");
  EXPECT_EQ(secondRan, 0);
  EXPECT_FALSE(pathExists(dir + "/f.c"));

  r = convertOne(newCancel(), nullptr, file("g.x"), "y", "", convOpts(), nullptr);
  EXPECT_EQ(r.Error, "cancelled");

  // Cancelled before the first step: nothing runs.
  r = convertOne(cancel, nullptr, file("h.a"), "b", "", convOpts(), nullptr);
  EXPECT_EQ(r.Error, "cancelled");
  EXPECT_FALSE(pathExists(dir + "/h.b"));
}

TEST_F(RunTest, ContextCarriesOptionsAndProgress) {
  std::vector<double> fractions;
  registerConverter({.From = {"a"}, .To = "b", .Run = [](convCtx& c, const std::string& in, const std::string& out) {
                       c.progress(0.5);
                       c.progress(1);
                       // The fallback is 0, so 75 can only have come from the options passed to
                       // convertOne.
                       EXPECT_EQ(c.Opts.Int("quality", 0), 75);
                       return writeFake(c, in, out, "b", false);
                     }});
  convOpts opts;
  opts.setNumber("quality", 75);
  convResult r = convertOne(newCancel(), nullptr, file("f.a"), "b", "", opts, [&](double f) { fractions.push_back(f); });
  EXPECT_TRUE(r.OK) << r.Error;
  // Exactly the converter's two calls: convertOne reports nothing of its own when no engine has to
  // be installed. Both values are exact in binary, so plain equality works.
  EXPECT_EQ(fractions, (std::vector<double>{0.5, 1}));
}

TEST_F(RunTest, MissingEngines) {
  // Atomic because both job threads read it through the readiness check while the installer sets
  // it.
  std::atomic<bool> ready = false;
  std::atomic<int> installs = 0;
  engineChecks()["fake"] = [&] { return ready.load(); };
  fake({"a"}, "b", 1, false, "fake");
  // With a check that says no and no installer entered, the job ends before any folder is made.
  EXPECT_EQ(convert(file("f.a"), "b").Error, "needs fake, which is not installed");

  engineInstallers()["fake"] = [&](const Cancel&, const std::function<void(double)>& p) -> Status {
    // The test's conversions pass no progress function, so this call also shows that the wrapper
    // given to installers accepts that.
    p(0.5);
    return fail("download failed: 404");
  };
  EXPECT_EQ(convert(file("g.a"), "b").Error, "could not get fake: download failed: 404");

  engineInstallers()["fake"] = [&](const Cancel&, const std::function<void(double)>& p) -> Status {
    ++installs;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // long enough for the other job to queue up
    p(1);
    ready = true;
    return {};
  };
  std::string h = file("h.a"), i = file("i.a");
  convResult r1, r2;
  // Holds whatever the timing: a job that comes during the install waits for the engine's lock and
  // checks again, and one that comes after it finds the engine ready at once.
  std::thread t1([&] { r1 = convert(h, "b"); });
  std::thread t2([&] { r2 = convert(i, "b"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1.OK) << r1.Error;
  EXPECT_TRUE(r2.OK) << r2.Error;
  EXPECT_EQ(installs.load(), 1);  // the second job found it installed once it held the lock
}

// The first job's installer is held open by the test while it owns the engine's lock; the second
// job can then only poll for that lock, and has to leave when its handle is cancelled.
TEST_F(RunTest, AJobWaitingForAnotherJobsInstallCanBeStopped) {
  std::mutex mu;
  std::condition_variable cv;
  bool installing = false, installed = false;
  engineChecks()["fake"] = [&] {
    std::lock_guard g(mu);
    return installed;
  };
  engineInstallers()["fake"] = [&](const Cancel&, const std::function<void(double)>&) -> Status {
    std::unique_lock g(mu);
    installing = true;
    cv.notify_all();
    // Waiting gives up mu, though not the engine's lock, so the second job's readiness check can
    // still take mu and answer no.
    cv.wait(g, [&] { return installed; });  // a long download, until the test lets it finish
    return {};
  };
  fake({"a"}, "b", 1, false, "fake");
  std::string h = file("h.a"), i = file("i.a");
  convResult first;
  std::thread installer([&] { first = convert(h, "b"); });
  {
    // The second job must not start before the installer is running, or it could take the engine's
    // lock itself and become the one that installs.
    std::unique_lock g(mu);
    cv.wait(g, [&] { return installing; });
  }
  Cancel stop = newCancel();
  auto second = std::async(std::launch::async, [&] { return convert(i, "b", "", stop); });
  // It does not matter whether this comes before or during the wait for the lock: the handle is
  // looked at after every failed try of 50 milliseconds.
  stop->cancel();
  // The stopped job ends while the other job's install still runs (the wait is only a guard).
  bool ended = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    // The install is let go before any assertion can return early. A std::thread destroyed without
    // a join would end the whole program, so the check on the result waits until after the join.
    std::lock_guard g(mu);
    installed = true;
  }
  cv.notify_all();
  installer.join();
  ASSERT_TRUE(ended) << "the stopped job waited for the other job's install";
  EXPECT_EQ(second.get().Error, "cancelled");
  EXPECT_FALSE(pathExists(dir + "/i.b"));
  EXPECT_TRUE(first.OK) << first.Error;
}

TEST_F(RunTest, UniquePathReservesNames) {
  std::string w = dir + "/out.pdf";
  std::string a = uniquePath(w);
  // Nothing has been written at this path; only the reservation made by the call before makes it
  // count as taken.
  std::string b = uniquePath(w);
  EXPECT_EQ(a, w);
  EXPECT_EQ(b, dir + "/out (2).pdf");
  releasePath(a);
  EXPECT_EQ(uniquePath(w), w);
  // Reservations last as long as the process, so each name handed out here is given back.
  releasePath(w);
  releasePath(b);

  // A dangling link is taken: writing through it would create its target elsewhere.
  std::string link = dir + "/dangling.txt";
  ASSERT_EQ(::symlink((dir + "/nowhere/x").c_str(), link.c_str()), 0);
  std::string got = uniquePath(link);
  EXPECT_EQ(got, dir + "/dangling (2).txt");
  releasePath(got);

  // No dot in the last element: the number goes at the end.
  ASSERT_TRUE(mkdirAll(dir + "/my.dir/README").has_value());
  // The only dot stands before the last slash, in the folder's name, so it does not count as the
  // start of an extension.
  got = uniquePath(dir + "/my.dir/README");
  EXPECT_EQ(got, dir + "/my.dir/README (2)");
  releasePath(got);
}

TEST_F(RunTest, TwoJobsAtOnceGetTwoNames) {
  // Both runs have their names before either writes: the reservation keeps them apart.
  std::atomic<int> inside = 0;
  registerConverter({.From = {"a"}, .To = "b", .Run = [&](convCtx& c, const std::string& in, const std::string& out) {
                       // The first job to get here spins until the other arrives, so both
                       // conversions are under way together. Each writes f.b inside the part
                       // folder convertOne made for it, and the two meet only when they ask for a
                       // final name.
                       ++inside;
                       while (inside.load() < 2) std::this_thread::yield();
                       return writeFake(c, in, out, "b", false);
                     }});
  std::string src = file("f.a");
  convResult r1, r2;
  std::thread t1([&] { r1 = convert(src, "b"); });
  std::thread t2([&] { r2 = convert(src, "b"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.OK && r2.OK);
  EXPECT_NE(r1.Out, r2.Out);
  // Compared as a set, because either job may be the one that gets the plain name.
  std::set<std::string> outs{r1.Out, r2.Out};
  EXPECT_EQ(outs, (std::set<std::string>{dir + "/f.b", dir + "/f (2).b"}));
}


// Outputs that would pass both the floor and the factor times the user's file are stopped while they
// are written, by the program's own writers: a streamed CSV, a page of tables, a folder unpacked from
// an archive and a ZIP re-packed from it (what an archive unpacks counts, whatever the sink makes of
// it). They fail in words that name the file, and nothing of them is left under any name. The limits
// are made small here: 1 MiB, or ten times the file.
class OutputLimitTest : public RunTest {
 protected:
  void SetUp() override {
    // The base goes first: it empties the registry, which would throw away the real converters if
    // they were registered before it, and it makes dir, which the output path needs.
    RunTest::SetUp();
    registerAllConvertersForTest();
    old_ = setOutLimitsForTest({.floor = int64_t(1) << 20, .factor = 10});
    out = dir + "/out";
  }
  void TearDown() override {
    // The limits belong to the process, so the earlier ones are put back for the tests that
    // follow.
    setOutLimitsForTest(old_);
    RunTest::TearDown();
  }
  // Every entry below the output folder, by name.
  std::vector<std::string> left() {
    std::vector<std::string> names;
    // A conversion that fails early may never have made the folder, and iterating over a missing
    // one would throw. Hidden names are listed too, so a part folder left behind would be seen.
    if (isDir(out))
      for (auto& e : fs::recursive_directory_iterator(out)) names.push_back(e.path().lexically_relative(out).string());
    return names;
  }
  // Deflate shrinks zeros about a thousandfold, so a few megabytes become an archive of a few
  // kilobytes, and ten times its size stays below the 1 MiB floor.
  std::string zeros(const std::string& name, size_t n) {
    dxZipW z;
    z.deflate("zeros.bin", std::string(n, '\0'));
    auto b = z.bytes();
    EXPECT_TRUE(b.has_value());
    return file(name, b.value_or(""));
  }
  outLimits old_;
  std::string out;
};

TEST_F(OutputLimitTest, GrowingOutputsAreStoppedAndLeaveNothing) {
  // 3,000 records each with a key of its own: a table of 3,000 x 3,000 cells from 42 KB.
  std::string keys;
  // A line is 11 characters plus the digits of its number, 43,890 bytes in all. Ten times that is
  // 438,900, less than 1 MiB, so the floor is the limit that applies. The separators of a full CSV
  // alone would take almost 9 million bytes.
  for (int i = 0; i < 3000; ++i) keys += sfmt("{\"k%04d\":%d}\n", i, i);
  std::string ndjson = file("keys.ndjson", keys);
  std::string gz = dir + "/zeros.bin.gz";
  gzFile g = gzopen(gz.c_str(), "wb9");
  ASSERT_TRUE(g);
  std::string block(1 << 20, '\0');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(gzwrite(g, block.data(), unsigned(block.size())), int(block.size()));
  // Closing writes out the remaining data and the gzip trailer, so without it the file would be
  // cut short.
  ASSERT_EQ(gzclose(g), Z_OK);
  std::string zip = zeros("zeros.zip", 4 << 20);
  const std::string keysWords = "the output would be more than 10 times the size of keys.ndjson; stopped at 1 MiB";
  struct Case {
    std::string src, to, words;
  } cases[] = {
      {ndjson, "csv", keysWords},
      {ndjson, "html", keysWords},
      {gz, "folder", "the output would be more than 10 times the size of zeros.bin.gz; stopped at 1 MiB"},
      {zip, "folder", "the output would be more than 10 times the size of zeros.zip; stopped at 1 MiB"},
      {zip, "tar", "the output would be more than 10 times the size of zeros.zip; stopped at 1 MiB"},
      // Re-packed and compressed again the output is small, but what the archive unpacks counts.
      {zip, "tar.gz", "the output would be more than 10 times the size of zeros.zip; stopped at 1 MiB"},
  };
  for (const auto& c : cases) {
    convResult r = convert(c.src, c.to, out);
    EXPECT_FALSE(r.OK) << c.src << " -> " << c.to;
    EXPECT_EQ(r.Error, c.words) << c.src << " -> " << c.to;
    EXPECT_EQ(r.Out, "");
    // The output folder itself may stay, since convertOne made it on request; nothing may be
    // inside it, whether finished, partial or hidden.
    EXPECT_EQ(left(), std::vector<std::string>{}) << c.src << " -> " << c.to;
  }
}

// The other side of the boundary: an output of exactly 1 MiB has not passed the limit, so it is
// kept.
TEST_F(OutputLimitTest, WithinTheLimitTheOutputIsWhole) {
  std::string zip = zeros("small.zip", 1 << 20);  // exactly at the floor
  convResult r = convert(zip, "folder", out);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(fileSize(r.Out + "/zeros.bin").value_or(0), 1 << 20);
}

// What a converter writes past the counted writers (an outside program's file) is measured when the
// step ends, and refused and removed the same way.
TEST_F(OutputLimitTest, AnOutputWrittenOutsideTheCountIsMeasured) {
  // The real converters are taken out so that the one below is the only way from txt to bin.
  registry().clearForTest();
  registerConverter({.From = {"txt"}, .To = "bin", .Run = [](convCtx&, const std::string&, const std::string& o) -> Status {
                       // Plain system calls go round the program's own writers. The file is
                       // stretched to 1,048,577 bytes, one more than the floor, without writing
                       // data; its recorded size is what outputBytes reads once the step returns.
                       int fd = ::open(o.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
                       if (fd < 0 || ::ftruncate(fd, (int64_t(1) << 20) + 1) != 0) return fail("cannot write");
                       ::close(fd);
                       return {};
                     }});
  convResult r = convert(file("small.txt", "x"), "bin", out);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "the output would be more than 10 times the size of small.txt; stopped at 1 MiB");
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// What an engine writes is held to the same limit while it writes: a small workbook whose one shared
// string fills thousands of cells (LibreOffice's CSV), a picture of one colour (ImageMagick's uncompressed DDS) and
// a minute of silence (ffmpeg's WAV) each fail in the limit's words, with nothing left of them.
TEST_F(OutputLimitTest, WhatAnEngineWritesIsStoppedAtTheLimit) {
  const std::string python = "/usr/bin/python3";
  // Gives an empty string when the program ends with status 0, else the end of its error output or
  // the reason it could not be run, so a comparison with "" also prints the cause.
  auto run = [](std::vector<std::string> argv) {
    ProcSpec s{.argv = std::move(argv)};
    auto r = runProcess(s);
    return r && r->status == 0 ? std::string() : r ? r->errTail : r.error().text();
  };
  struct Case {
    std::string engine, name, to;
    std::vector<std::string> make;  // makes the file named name in dir
    std::function<void()> reg;
    bool available;
  };
  // Run with -c, so the output path arrives as sys.argv[1]. The 4,000 cells are first written with
  // a placeholder and then rewritten to point at shared string 0. The assert stops the script if
  // the pattern did not match every cell, which would otherwise leave a workbook with a tiny CSV.
  const std::string sheet = R"py(
import re, sys, zipfile, openpyxl
path, n = sys.argv[1], 4000
wb = openpyxl.Workbook()
ws = wb.active
for r in range(1, n + 1):
    ws.cell(row=r, column=1, value='placeholder')
wb.save(path)
# The cells made one shared string of 30,000 letters: 120 MB of CSV from a few kilobytes.
with zipfile.ZipFile(path) as z:
    parts = {i: z.read(i) for i in z.namelist()}
M = b'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
parts['xl/worksheets/sheet1.xml'], made = re.subn(rb'<c r="(A[0-9]+)" t="inlineStr"><is><t>placeholder</t></is></c>',
                                                  rb'<c r="\1" t="s"><v>0</v></c>', parts['xl/worksheets/sheet1.xml'])
assert made == n, made
parts['xl/sharedStrings.xml'] = b'<sst xmlns="' + M + b'" count="%d" uniqueCount="1"><si><t>' % n + b'x' * 30000 + b'</t></si></sst>'
parts['xl/_rels/workbook.xml.rels'] = parts['xl/_rels/workbook.xml.rels'].replace(b'</Relationships>',
    b'<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
parts['[Content_Types].xml'] = parts['[Content_Types].xml'].replace(b'</Types>',
    b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for k, v in parts.items():
        z.writestr(k, v)
)py";
  // Availability is worked out while this table is built. The picture has 4,000,000 pixels and the
  // sound 48,000 x 2 x 60 = 5,760,000 samples, so both pass 1 MiB unpacked even at a single byte
  // each.
  Case cases[] = {
      {"LibreOffice", "shared.xlsx", "csv", {python, "-c", sheet, dir + "/shared.xlsx"}, registerOfficeConverters,
       !ofcPath().empty() && run({python, "-c", "import openpyxl"}).empty()},
      {"ImageMagick", "plain.png", "dds", {python, "-c", "import sys; from PIL import Image; Image.new('RGB', (2000, 2000), 'teal').save(sys.argv[1])", dir + "/plain.png"},
       registerMagickConverters, mgkAvailable() && run({python, "-c", "import PIL"}).empty()},
      {"ffmpeg", "quiet.flac", "wav", {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "60", dir + "/quiet.flac"},
       registerFfmpegConverters, ffmAvailable()},
  };
  std::string missing;
  for (const Case& c : cases) {
    if (!c.available) {
      missing += " " + c.engine;
      continue;
    }
    // SetUp registered every converter; with only this engine's left, the chain cannot go another
    // way.
    registry().clearForTest();
    c.reg();
    ASSERT_EQ(run(c.make), "") << c.engine;
    const std::string src = dir + "/" + c.name;
    // 100 KiB times ten is 1,024,000 bytes, just under the floor of 1,048,576. A source that is
    // missing counts as 1 MiB here and fails the check.
    ASSERT_LT(fileSize(src).value_or(1 << 20), 100 << 10) << c.engine;  // a limit of 1 MiB, not ten times the file
    const std::string words = "the output would be more than 10 times the size of " + c.name + "; stopped at 1 MiB";
    convResult r = convert(src, c.to, out);
    EXPECT_FALSE(r.OK) << c.engine;
    EXPECT_EQ(r.Error, words) << c.engine;
    EXPECT_EQ(r.Out, "") << c.engine;
    EXPECT_EQ(left(), std::vector<std::string>{}) << c.engine;
    // The engine's step alone, where no runner measures what it made: the engine itself is stopped.
    convRun step = registry().withRecords([&](const std::vector<converter>& rs) {
      for (const converter& k : rs)
        if (k.To == c.to && std::find(k.From.begin(), k.From.end(), fileExt(src)) != k.From.end()) return k.Run;
      return convRun{};
    });
    ASSERT_TRUE(step) << c.engine;
    const std::string direct = dir + "/direct." + c.to;
    convCtx ctx;
    // Made inside the test's folder, so TearDown removes it even when an assertion leaves the loop
    // early.
    auto tmp = makeTempDir("conv-step-", dir);
    ASSERT_TRUE(tmp);
    ctx.Tmp = *tmp;
    // Called without limitedRun, so there is neither an outLimitScope around it nor a measurement
    // after it: an error in the limit's words has to come from the engine's own step.
    Status st = step(ctx, src, direct);
    ASSERT_FALSE(st) << c.engine << ": " << fileSize(direct).value_or(-1) << " bytes made";
    EXPECT_EQ(st.error().text(), words) << c.engine;
    // No part folder surrounds this output, so the step has to remove its partial file itself.
    EXPECT_FALSE(pathExists(direct)) << c.engine;
    (void)removeAll(*tmp);
  }
  // Skipping waits until the loop is done, so the engines that are present have been tested in
  // full and only the absent ones are named.
  if (!missing.empty()) GTEST_SKIP() << "not installed here (or what makes its file):" << missing;
}

}  // namespace
}  // namespace mq
