/*
 * Tests conversion to and from PDF through one Chromium shared by the whole process, from the URL
 * a page gets down to the finished file. The SharedBrowser fixture calls the edge functions
 * directly with a private data folder and stops the browser after each test. The BrowserStart
 * tests put a shell script named chromium on PATH, and the PDFJob tests run the whole program
 * through kxtest::Harness and read each job's results from its error stream. Output is judged by
 * outside tools such as pdfinfo, pdftotext, pdfimages and qpdf, and many tests skip where a tool
 * is missing. Because browser state and environment variables outlive a test, tests that depend on
 * a new browser call edgeConvShutdown first, and changed variables are put back afterwards.
 */
#include "convert/edge.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/folders.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/sockets_testutil.h"
#include "base/str.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "convert/edge_print.h"
#include "convert/find_edge.h"
#include "convert/pdf_writer.h"
#include "convert/pdfjs.h"
#include "convert/testdata/stand_in_server.h"
#include "docmodel/writers.h"
#include "media/image_codecs.h"
#include "platform/host_start_testutil.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// A known scheme passes through untouched whatever its letter case, even with a raw space in it.
// Anything else is a path and is percent-encoded: an unescaped # would start a fragment and cut
// the name short, and browsers read a backslash as a slash, so they become %23 and %5C.
TEST(EdgeURL, PathsBecomeFileURLs) {
  EXPECT_EQ(edgeURL("HTTPS://Example.org/a b"), "HTTPS://Example.org/a b");
  EXPECT_EQ(edgeURL("data:text/html,<p>x"), "data:text/html,<p>x");
  EXPECT_EQ(edgeURL("about:blank"), "about:blank");
  EXPECT_EQ(edgeURL("File:///x"), "File:///x");
  EXPECT_EQ(edgeURL("/docs/a b.html"), "file:///docs/a%20b.html");
  EXPECT_EQ(edgeURL("/docs/back\\slash#1.html"), "file:///docs/back%5Cslash%231.html");
  // A relative path has to be made absolute against the current folder, since a file URL has no
  // notion of one.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(edgeURL("rel/x.html"), fileURL(joinPath(cwd, "rel/x.html")));
}

// Signal 0 delivers nothing and only asks whether the process exists. The pid > 0 guard matters
// because kill treats 0 and -1 as groups of processes, and -1 is what the browser state holds when
// none runs. A process that has ended but was not yet waited for still counts as alive.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

using socktest::groupListens;

// The names in a folder ("." and ".." left out), as the folder lists them.
std::vector<std::string> namesIn(const std::string& dir) {
  // A folder that cannot be opened gives the same empty list as an empty one, so a test that
  // expects nothing left has to make the folder first.
  std::vector<std::string> out;
  if (DIR* dd = opendir(dir.c_str())) {
    while (dirent* e = readdir(dd))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(dd);
  }
  return out;
}

// Gives each test its own folder, with the program's data folder inside it, and ends the shared
// browser afterwards so that no test inherits another's pages, idle time or profile.
class SharedBrowser : public ::testing::Test {
 protected:
  // dir stays empty when SetUp skips, and TearDown relies on that. oldData is the value of
  // XDG_DATA_HOME to put back, empty if there was none.
  std::string dir, home, oldData;
  void SetUp() override {
    // gtest still runs TearDown after a skip here, so everything there must cope with members that
    // were never filled.
    if (findEdge().empty()) GTEST_SKIP() << "no chromium on PATH";
    dir = *makeTempDir("edgetest");
    home = dir + "/home";
    if (const char* d = getenv("XDG_DATA_HOME")) oldData = d;
    setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    // A test may have left an idle time such as 60s; it must not carry over to the next one.
    edgeSetIdleForTest(0ms);
    // The browser has to end before the folders it may be using are removed below.
    edgeConvShutdown();
    if (oldData.empty()) unsetenv("XDG_DATA_HOME");
    else setenv("XDG_DATA_HOME", oldData.c_str(), 1);
    // After a skip there is no folder, and removeAll must not be handed an empty path.
    if (!dir.empty()) (void)removeAll(dir);
  }
  // Returns the full path, so a call can stand directly as the input of a conversion. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string put(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(writeFile(p, text));
    return p;
  }
  // Gives an empty string when the tool cannot be run, so a search in it for an expected line
  // fails instead of crashing.
  std::string pdfinfo(const std::string& pdf) {
    auto r = runProcess({.argv = {"pdfinfo", pdf}});
    return r ? r->out : "";
  }
  // The ASSERT returns from this helper alone: the calling test is marked as failed but goes on.
  void qpdfAccepts(const std::string& pdf) {
    auto r = runProcess({.argv = {"qpdf", "--check", pdf}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << pdf << "\n" << r->out;
  }
  // The layout option keeps words that stand side by side on one line, and the final dash sends
  // the text to standard output instead of a file.
  std::string text(const std::string& pdf) {
    auto r = runProcess({.argv = {"pdftotext", "-layout", pdf, "-"}});
    return r ? r->out : "";
  }
};

// Walks one page through its life: open, navigate, evaluate, fail in several ways, cancel and
// close. A second part then crashes one of two tabs to see that the damage stays in it.
TEST_F(SharedBrowser, EachMethodAgainstRealChromium) {
  // Starts from no browser, so that the user count of 1 below can come only from the page opened
  // here.
  edgeConvShutdown();
  cdpCtx ctx;
  auto page = edgeOpenPage(ctx);
  ASSERT_TRUE(page) << page.error().text();
  edgePage& p = **page;
  auto st = edgeStateNow();
  EXPECT_EQ(st.users, 1);
  ASSERT_GT(st.pid, 0);
  // The kernel separates the arguments in this file with NUL bytes, which the next check relies
  // on.
  std::string cmdline = *readFile("/proc/" + std::to_string(st.pid) + "/cmdline");
  // The option is 23 characters long; the length of 24 takes in the NUL after it. Without an
  // explicit length the string would stop before the NUL and would also match a longer option that
  // begins the same way.
  EXPECT_NE(cmdline.find(std::string("--remote-debugging-pipe\0", 24)), std::string::npos);
  EXPECT_EQ(cmdline.find("--remote-debugging-port"), std::string::npos);
  EXPECT_EQ(cmdline.find("--remote-allow-origins"), std::string::npos);
  EXPECT_NE(cmdline.find("--user-data-dir=" + st.profile), std::string::npos);
  EXPECT_TRUE(baseName(st.profile).starts_with("marrowquill-edge-"));
  // Driven over a pipe, the browser needs no listening socket that other local processes could
  // connect to.
  EXPECT_FALSE(groupListens(st.pid));

  ASSERT_TRUE(p.navigate(ctx, "data:text/html,<title>t</title><p id=x>hi</p>"));
  // Results come back as JSON text: a number is the bare 3, and a string keeps its quotes, as in
  // the next check.
  EXPECT_EQ(*p.eval(ctx, "1 + 2"), "3");
  EXPECT_EQ(*p.eval(ctx, "document.getElementById('x').textContent"), "\"hi\"");
  // A promise is waited for and its resolved value returned, here 7 after 10 ms.
  EXPECT_EQ(*p.eval(ctx, "new Promise((r) => setTimeout(() => r(7), 10))"), "7");
  // An exception in the page becomes an error result and does not harm the page, which is used
  // again below.
  auto thrown = p.eval(ctx, "(() => { throw new Error('boom'); })()");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().text().starts_with("script error: Error: boom")) << thrown.error().text();
  // A number where the protocol wants a string makes the browser itself refuse the command; the
  // error then begins with the method's name.
  auto bad = p.call(ctx, "Page.navigate", {{"url", 5}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Page.navigate: ")) << bad.error().text();
  auto missing = p.navigate(ctx, edgeURL(dir + "/no such file.html"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Chromium could not open the page: ")) << missing.error().text();
  // Settling must still succeed after the failed navigation, so one missing page does not leave
  // the tab unusable.
  EXPECT_TRUE(p.settle(ctx));
  cdpCtx cancelled;
  // Cancelled before the call is made, so the outcome does not depend on how fast the browser
  // answers.
  cancelled.cancel = newCancel();
  cancelled.cancel->cancel();
  auto c = p.eval(cancelled, "1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "cancelled");
  p.close();
  EXPECT_EQ(edgeStateNow().users, 0);

  // A page that crashes ends its own tab's requests at once; the browser and other tabs live on.
  auto other = edgeOpenPage(ctx);
  ASSERT_TRUE(other) << other.error().text();
  auto doomed = edgeOpenPage(ctx);
  ASSERT_TRUE(doomed) << doomed.error().text();
  (void)(*doomed)->call(ctx.within(10s), "Page.crash");
  // The expected text is that of a lost connection, so the request must end because the tab died
  // and not because its 20 seconds ran out.
  auto after = (*doomed)->eval(ctx.within(20s), "1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Chromium connection lost");
  // The neighbouring tab still computes, which shows that the crash took down neither the browser
  // nor its pipe.
  EXPECT_EQ(*(*other)->eval(ctx, "6 * 7"), "42");
  (*doomed)->close();
  (*other)->close();
  EXPECT_EQ(edgeStateNow().users, 0);
}

// A browser that ends before it answers is told for what it is, in its own last line, and leaves
// no profile behind; the next conversion starts a new one.
TEST(BrowserStart, AnExitBeforeTheAnswerIsToldWithItsLastLine) {
  auto d = makeTempDir("edge-start-test-");
  ASSERT_TRUE(d);
  // The script must bear the name chromium, because the browser is looked up by name on PATH.
  const std::string fake = *d + "/bin/chromium";
  // Two lines go to the error stream. The message expected below quotes just the last, without its
  // bracketed log prefix, and gives the exit status 3.
  ASSERT_TRUE(writeFile(fake, "#!/bin/sh\necho 'starting' >&2\n"
                              "echo '[1:1:0101/000000.000000:ERROR:ozone_platform_x11.cc:240] Missing X server or $DISPLAY' >&2\n"
                              "exit 3\n"));
  // Without the execute bit the script could not be started as a program.
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  // A temporary folder of the test's own, so that any profile left behind is the only thing in it.
  ASSERT_TRUE(mkdirAll(*d + "/tmp"));
  const std::string path = getenv("PATH") ? getenv("PATH") : "", tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // PATH holds nothing but this folder, so no real browser can be found instead. The script still
  // works because its shell has an absolute path and echo and exit are built into the shell.
  setenv("PATH", (*d + "/bin").c_str(), 1);
  setenv("TMPDIR", (*d + "/tmp").c_str(), 1);
  // A browser still running from an earlier test would be reused and the script never started.
  edgeConvShutdown();
  auto page = edgeOpenPage(cdpCtx{});
  const edgeStateForTest after = edgeStateNow();
  // The environment goes back before the first ASSERT on the result, since a failing ASSERT
  // returns at once and would leave later tests with this PATH.
  setenv("PATH", path.c_str(), 1);
  if (tmp.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "Chromium exited with status 3 before it answered: Missing X server or $DISPLAY");
  // A pid of -1 and an empty profile are how the state says that there is no browser.
  EXPECT_EQ(after.pid, -1);
  EXPECT_EQ(after.profile, "");
  EXPECT_EQ(namesIn(*d + "/tmp"), std::vector<std::string>{}) << "its profile stayed";
  (void)removeAll(*d);
}

// A browser that runs but never answers is told as such when the start's time is up: it is ended
// with everything it started, and its profile goes before the answer.
TEST(BrowserStart, NoAnswerInTimeIsToldAndLeavesNothing) {
  auto d = makeTempDir("edge-start-test-");
  ASSERT_TRUE(d);
  const std::string fake = *d + "/bin/chromium", pidFile = *d + "/pid";
  // The script records its own pid and then uses exec, which keeps that pid, so the number in the
  // file is that of the sleep. Its line on the error stream must not be mistaken for an answer.
  ASSERT_TRUE(writeFile(fake, "#!/bin/sh\necho $$ > '" + pidFile + "'\necho 'starting' >&2\nexec sleep 600\n"));
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(*d + "/tmp"));
  const std::string path = getenv("PATH") ? getenv("PATH") : "", tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // The old PATH stays behind the script's folder here, because sleep is a program of its own and
  // has to be found.
  setenv("PATH", (*d + "/bin:" + path).c_str(), 1);
  setenv("TMPDIR", (*d + "/tmp").c_str(), 1);
  edgeConvShutdown();
  // Shortens the wait for the test; 1500 ms appears as 1.5s in the expected message. It must be
  // set before the page is opened and is taken back right after, as it applies to the whole
  // process.
  edgeSetStartLimitForTest(1500ms);
  auto page = edgeOpenPage(cdpCtx{});
  edgeSetStartLimitForTest(0ms);
  const edgeStateForTest after = edgeStateNow();
  setenv("PATH", path.c_str(), 1);
  if (tmp.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "Chromium did not start in time: it did not answer in 1.5s");
  EXPECT_EQ(after.pid, -1);
  EXPECT_EQ(after.profile, "");
  EXPECT_EQ(namesIn(*d + "/tmp"), std::vector<std::string>{}) << "its profile stayed";
  // A missing file reads as 0, which the next check refuses, so a script that never ran cannot
  // pass for one that was ended.
  const long pid = std::atol(readFile(pidFile).value_or("0").c_str());
  ASSERT_GT(pid, 0);
  // An ended child that nobody has waited for would still be found here, so the process must have
  // been both killed and reaped.
  EXPECT_FALSE(alive(pid_t(pid))) << "the browser that did not answer still runs";
  (void)removeAll(*d);
}

// Follows the shared browser through its whole life: two openings at once, reuse while idle, a
// kill from outside, replacement, and the end after the idle time. Each step starts from the state
// the one before it left.
TEST_F(SharedBrowser, SharedReusedStoppedAndReplaced) {
  edgeConvShutdown();
  // Long enough that the browser does not stop by itself between the steps that expect to find it
  // again.
  edgeSetIdleForTest(60s);
  cdpCtx ctx;
  // Two conversions that start together share one browser.
  Result<std::unique_ptr<edgePage>> a = fail("unset"), b = fail("unset");
  // Each thread writes its own result, and both are joined before either is read, so the results
  // need no lock.
  std::thread t1([&] { a = edgeOpenPage(ctx); });
  std::thread t2([&] { b = edgeOpenPage(ctx); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // port() returns the same number as the state's gen, as the reuse check below shows, so equal
  // numbers from two pages mean that they share a browser.
  EXPECT_EQ((*a)->port(), (*b)->port());
  auto st = edgeStateNow();
  EXPECT_EQ(st.users, 2);
  (*a)->close();
  EXPECT_EQ(edgeStateNow().users, 1);
  (*b)->close();
  EXPECT_EQ(edgeStateNow().users, 0);
  // Idle, still running: the next conversion reuses it.
  auto again = edgeOpenPage(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->port(), st.gen);
  EXPECT_EQ(edgeStateNow().pid, st.pid);
  (*again)->close();

  // Killed from outside: noticed at the next acquire, which starts a new one.
  ::kill(st.pid, SIGKILL);
  // Waits at most 100 times 20 ms, or 2 seconds, and stops early once the process is gone or the
  // state no longer names it. Opening a page too soon could still meet the dying browser.
  for (int i = 0; i < 100 && edgeStateNow().pid == st.pid && alive(st.pid); ++i) std::this_thread::sleep_for(20ms);
  auto fresh = edgeOpenPage(ctx);
  ASSERT_TRUE(fresh) << fresh.error().text();
  auto st2 = edgeStateNow();
  // Both numbers must differ: the new gen is what tells a page of this browser from one of the
  // killed browser.
  EXPECT_NE(st2.gen, st.gen);
  EXPECT_NE(st2.pid, st.pid);
  EXPECT_EQ(st2.users, 1);
  EXPECT_TRUE((*fresh)->navigate(ctx, "about:blank"));

  // A tab of the old browser given back late does not count against the new one.
  (*fresh)->close();
  EXPECT_EQ(edgeStateNow().users, 0);

  // After the idle time the browser ends and its profile goes.
  edgeSetIdleForTest(300ms);
  auto last = edgeOpenPage(ctx);
  ASSERT_TRUE(last);
  // Taken while the page is open, because the pid and profile path are gone from the state once
  // the browser has stopped.
  auto st3 = edgeStateNow();
  (*last)->close();
  // Allows up to 200 times 50 ms, or 10 seconds. It waits for both the process and the folder, as
  // the two need not vanish at the same moment.
  for (int i = 0; i < 200 && (alive(st3.pid) || pathExists(st3.profile)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(st3.pid));
  EXPECT_FALSE(pathExists(st3.profile));
  // A gen of 0 stands for no browser, so the first real one must have another number.
  EXPECT_EQ(edgeStateNow().gen, 0);
}

// Prints real pages and checks paper, margins, missing pictures, plain text and SVG in the
// resulting PDFs.
TEST_F(SharedBrowser, PrintCases) {
  if (findOnPath("pdfinfo").empty() || findOnPath("qpdf").empty()) GTEST_SKIP() << "poppler-utils or qpdf missing";
  std::string html = put("a.html", "<!doctype html><p>Hello page</p>");
  // The options to set, and the page size exactly as pdfinfo writes it, in points of 1/72 inch.
  struct Case {
    std::vector<std::pair<std::string, optValue>> opts;
    const char* size;
  };
  auto word = [](const char* v) { return optValue{.kind = optValue::Text, .text = v}; };
  // Without options and with the unlisted B5 the size is the same, that of A4. Words count in any
  // letter case. Landscape swaps the sides, so Letter's 612 x 792 becomes 792 x 612. In the last
  // case landscape is the text true and not a boolean, and the page stays upright at 420 x 595.92.
  const Case cases[] = {
      {{}, "595.92 x 841.92"},
      {{{"paper", word("letter")}, {"orientation", word("LANDSCAPE")}}, "792 x 612"},
      {{{"paper", word("B5")}}, "595.92 x 841.92"},
      {{{"paper", word("Legal")}, {"landscape", optValue{.kind = optValue::Boolean, .boolean = true}}}, "1008 x 612"},
      {{{"paper", word("a5")}, {"landscape", word("true")}}, "420 x 595.92"},  // the browser takes it as A5
  };
  int k = 0;
  for (const auto& c : cases) {
    convOpts o;
    for (auto& [key, v] : c.opts) o.set(key, v);
    // A file name for each case, so a PDF left by one cannot satisfy the checks of the next.
    std::string out = dir + "/case" + std::to_string(k++) + ".pdf";
    auto st = edgePrintPDF(nullptr, html, out, o);
    ASSERT_TRUE(st) << st.error().text();
    qpdfAccepts(out);
    EXPECT_NE(pdfinfo(out).find(std::string("Page size:       ") + c.size + " pts"), std::string::npos)
        << c.size << "\n" << pdfinfo(out);
  }
  // The page's own size wins.
  std::string sized = put("sized.html", "<style>@page{size:100mm 150mm}</style><p>sized</p>");
  // No paper is chosen here, yet the result is not A4: 100 x 150 mm is about 283.5 x 425.2 points,
  // which comes out as 282.96 x 425.04.
  ASSERT_TRUE(edgePrintPDF(nullptr, sized, dir + "/sized.pdf", convOpts{}));
  EXPECT_NE(pdfinfo(dir + "/sized.pdf").find("Page size:       282.96 x 425.04 pts"), std::string::npos);

  // Margins: a page filled with black reaches the corner only without a margin.
  std::string black = put("black.html", "<style>html,body{margin:0;background:#000}</style><div style='height:50mm'></div>");
  // Prints the black page with the given margin in millimetres and samples two pixels of it, one
  // at the very corner and one 80 pixels in on both axes.
  auto corner = [&](long long margin) {
    convOpts o;
    o.setNumber("margin", double(margin));
    std::string out = dir + "/m" + std::to_string(margin) + ".pdf";
    EXPECT_TRUE(edgePrintPDF(nullptr, black, out, o));
    // At 72 dpi one pixel is one point, so margins can be compared with pixel positions directly.
    // The singlefile option leaves the page number out of the name, so the result is m.png,
    // written anew by each call.
    auto r = runProcess({.argv = {"pdftoppm", "-r", "72", "-png", "-singlefile", out, dir + "/m"}});
    EXPECT_TRUE(r && r->status == 0);
    auto png = decodePNG(*readFile(dir + "/m.png"));
    picture p = toNRGBA(std::move(*png));
    return std::pair{p.at(2, 2).r, p.at(80, 80).r};  // 25 mm is 71 pt
  };
  EXPECT_EQ(corner(0), (std::pair<uint8_t, uint8_t>{0, 0}));
  // With 25 mm, or 71 points, pixel 2 lies in the white margin and pixel 80 just inside the black
  // page; hence one bright and one dark value.
  auto m25 = corner(25);
  EXPECT_GT(m25.first, 200);
  EXPECT_LT(m25.second, 50);

  // A picture that fails and one below the fold that loads lazily: the print still comes.
  ASSERT_TRUE(writeFile(dir + "/dot.png", *encodePNG(picture(8, 8))));
  std::string pics = put("pics.html",
                         "<p>before</p><img src='missing.png'><div style='height:3000px'></div>"
                         "<img loading='lazy' src='dot.png'><p>after</p>");
  auto st = edgePrintPDF(nullptr, pics, dir + "/pics.pdf", convOpts{});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(text(dir + "/pics.pdf").find("after"), std::string::npos);

  // Text: tags stay characters; a file of only a byte-order mark is one empty page.
  convCtx ctx;
  // The folder for files made on the way; the SVG conversion below leaves its page there.
  ctx.Tmp = dir;
  ASSERT_TRUE(txtToPDF(ctx, put("t.txt", "x <b>bold?</b> &amp;\n\tcaf\xE9\n"), dir + "/t.pdf"));
  std::string t = text(dir + "/t.pdf");
  // Had the text been put into the page unescaped, the tags would have vanished and the &amp;
  // would have come out as a plain ampersand.
  EXPECT_NE(t.find("x <b>bold?</b> &amp;"), std::string::npos) << t;
  EXPECT_NE(t.find("caf\xC3\xA9"), std::string::npos) << t;  // Windows-1252 read byte by byte
  ASSERT_TRUE(txtToPDF(ctx, put("bom.txt", "\xEF\xBB\xBF"), dir + "/bom.pdf"));
  // The line break after the 1 is part of the search, so that 10 or more pages would not match.
  EXPECT_NE(pdfinfo(dir + "/bom.pdf").find("Pages:           1\n"), std::string::npos);
  // An SVG prints as a picture.
  std::string svg = put("s.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'><text x='10' y='50'>svgtext</text></svg>");
  ASSERT_TRUE(svgToPDF(ctx, svg, dir + "/s.pdf"));
  qpdfAccepts(dir + "/s.pdf");
  // The SVG is not opened directly but through a small page written into ctx.Tmp, which is removed
  // with the test's folder.
  EXPECT_TRUE(pathExists(dir + "/svg.html"));
}

// A table wider than the page prints every column: the page our writers make of a 15-column
// matrix, and a bare one with long unbroken words, each read back by pdftotext.
TEST_F(SharedBrowser, WideTablesPrintEveryColumn) {
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "poppler-utils missing";
  // 12 rows of 15 cells, each with a text of its own such as cell03x07value, so a missing column
  // can be named exactly.
  std::string rows;
  for (int r = 0; r < 12; ++r) {
    rows += "<tr>";
    for (int c = 0; c < 15; ++c) rows += sfmt("<td>cell%02dx%02dvalue</td>", r, c);
    rows += "</tr>\n";
  }
  const std::string table = "<table><tr>" + [] {
    std::string h;
    for (int c = 0; c < 15; ++c) h += sfmt("<th>Heading%02d</th>", c);
    return h;
  }() + "</tr>\n" + rows + "</table>";
  // The first page has the styles our writer adds. The second forbids line breaks, so its table
  // cannot get narrower by wrapping and the print itself has to make it fit.
  for (const auto& [name, page] : {std::pair<std::string, std::string>{"ours.html", dxPageHTML("Matrix", table)},
                                   {"bare.html", "<!doctype html><body style='white-space:nowrap'>" + table}}) {
    const std::string pdf = dir + "/" + name + ".pdf";
    ASSERT_TRUE(edgePrintPDF(nullptr, put(name, page), pdf, convOpts{})) << name;
    // Without the layout option, unlike text(): that one would put the lines of neighbouring
    // wrapped cells next to each other and mix their letters.
    auto r = runProcess({.argv = {"pdftotext", pdf, "-"}});
    ASSERT_TRUE(r && r->status == 0);
    // Text wrapped inside a cell may come apart; its letters stay in order.
    std::string flat;
    // Drops the line breaks, spaces and hyphens that wrapping can add; the words searched for
    // contain none of them.
    for (char ch : r->out)
      if (ch != '\n' && ch != ' ' && ch != '-') flat += ch;
    for (int c = 0; c < 15; ++c) EXPECT_NE(flat.find(sfmt("Heading%02d", c)), std::string::npos) << name << " " << c;
    for (int rr = 0; rr < 12; ++rr)
      for (int c = 0; c < 15; ++c)
        EXPECT_NE(flat.find(sfmt("cell%02dx%02dvalue", rr, c)), std::string::npos) << name << " " << rr << "," << c;
  }
}

// Makes PDFs and turns them into PNG, JPEG and WebP pictures, checking page choice, resolution,
// the size limits and the refusals. The order counts at the end, where a pdf.js file is spoiled.
TEST_F(SharedBrowser, PagesAsPictures) {
  if (findOnPath("pdfinfo").empty()) GTEST_SKIP() << "poppler-utils missing";
  // Three Letter pages, the second one the odd one out.
  std::string html = put("three.html",
                         "<style>@page{size:8.5in 11in;margin:0}p{break-after:page}</style>"
                         "<p>one</p><p>two</p><p>three</p>");
  std::string pdf = dir + "/three.pdf";
  ASSERT_TRUE(edgePrintPDF(nullptr, html, pdf, convOpts{}));
  ASSERT_NE(pdfinfo(pdf).find("Pages:           3"), std::string::npos);
  ASSERT_TRUE(pdfjsEnsure(nullptr, nullptr));
  // Runs one conversion of the three-page PDF into a folder of its own, which has to exist
  // beforehand. Taking the options by value lets the caller keep its copy.
  auto render = [&](const std::string& out, const std::string& type, convOpts o) {
    convCtx ctx;
    ctx.Opts = std::move(o);
    EXPECT_TRUE(mkdirAll(out));
    return pdfRasterise(ctx, pdf, out, type);
  };
  auto size = [](const std::string& png) {
    auto p = decodePNG(*readFile(png));
    picture pic = toNRGBA(std::move(*p));
    return std::pair{pic.w, pic.h};
  };
  std::string all = dir + "/all";
  auto st = render(all, "png", convOpts{});
  ASSERT_TRUE(st) << st.error().text();
  // The default resolution is 150 dpi: 8.5 x 11 inches gives 1275 x 1650 pixels. File names carry
  // the page number in three digits.
  EXPECT_EQ(size(all + "/page-001.png"), (std::pair{1275, 1650}));
  EXPECT_TRUE(pathExists(all + "/page-003.png"));
  convOpts two;
  // The file keeps the page's number in the PDF, so choosing page 2 alone writes page-002 and not
  // page-001. At 72 dpi the pixels equal the points, 612 x 792.
  two.setText("pages", "2");
  two.setNumber("dpi", 72);
  ASSERT_TRUE(render(dir + "/two", "png", two));
  EXPECT_FALSE(pathExists(dir + "/two/page-001.png"));
  EXPECT_EQ(size(dir + "/two/page-002.png"), (std::pair{612, 792}));
  EXPECT_FALSE(pathExists(dir + "/two/page-003.png"));
  convOpts jpg;
  jpg.setText("pages", "3");
  jpg.setNumber("dpi", 10);  // taken as 20
  ASSERT_TRUE(render(dir + "/jpg", "jpg", jpg));
  auto j = readFile(dir + "/jpg/page-003.jpg");
  ASSERT_TRUE(j);
  auto hd = readJPEGHeader(*j);
  ASSERT_TRUE(hd);
  // 8.5 inches at 20 dpi is 170 pixels and 11 inches is 220; with the requested 10 dpi it would be
  // 85 x 110.
  EXPECT_EQ(hd->w, 170);
  EXPECT_EQ(hd->h, 220);
  convOpts webp;
  webp.setText("pages", "1");
  ASSERT_TRUE(render(dir + "/webp", "webp", webp));
  auto w = readFile(dir + "/webp/page-001.webp");
  ASSERT_TRUE(w);
  // A WebP file starts with RIFF and a four-byte length, so its own mark stands at byte 8.
  EXPECT_EQ(w->substr(8, 4), "WEBP");
  convOpts wrong;
  // A range that runs backwards is refused as a whole and quoted back in the error.
  wrong.setText("pages", "4-2");
  auto bad = render(dir + "/bad", "png", wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad page range \"4-2\"");
  // A very tall page keeps within 16000 pixels a side.
  std::string tall = put("tall.html", "<style>@page{size:10in 200in;margin:0}</style><p>tall</p>");
  ASSERT_TRUE(edgePrintPDF(nullptr, tall, dir + "/tall.pdf", convOpts{}));
  {
    convCtx ctx;
    ASSERT_TRUE(mkdirAll(dir + "/tall"));
    ASSERT_TRUE(pdfRasterise(ctx, dir + "/tall.pdf", dir + "/tall", "png"));
    // At 150 dpi the page would be 1500 x 30000. Bringing the long side down to 16000 scales both
    // sides alike, to 80 dpi, so the width becomes 800.
    EXPECT_EQ(size(dir + "/tall/page-001.png"), (std::pair{800, 16000}));
  }
  // A page of 200 x 200 inches at 150 dpi would be 30000 pixels a side: the pixel count is the
  // stricter limit, so it comes out 10954 a side (no more than 120 million pixels). The page is
  // empty, so that the time goes to the canvas alone.
  {
    // Builds a minimal PDF by hand. Objects are numbered in the order they are added, and the
    // references rely on it: 1 is the catalog, 2 the page tree, 3 the page and 4 its empty
    // content. Moving a call would break them.
    pdfBuilder b;
    b.begin();
    b.obj("<< /Type /Catalog /Pages 2 0 R >>");
    b.obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] /Contents 4 0 R >>");
    b.obj("", "");
    ASSERT_TRUE(writeFile(dir + "/huge.pdf", b.finish()));
  }
  ASSERT_NE(pdfinfo(dir + "/huge.pdf").find("14400 x 14400 pts"), std::string::npos) << pdfinfo(dir + "/huge.pdf");
  {
    convCtx ctx;
    ctx.Opts.setNumber("quality", 30);
    ASSERT_TRUE(mkdirAll(dir + "/huge"));
    auto st = pdfRasterise(ctx, dir + "/huge.pdf", dir + "/huge", "jpg");
    ASSERT_TRUE(st) << st.error().text();
    // The header alone gives the size, which spares the test from decoding some 120 million
    // pixels.
    auto hd = readJPEGHeader(*readFile(dir + "/huge/page-001.jpg"));
    ASSERT_TRUE(hd);
    // 10954 squared is 119,990,116, while 10955 squared is 120,012,025 and over the limit. The
    // limit of 16000 a side alone would have let through 256 million pixels.
    EXPECT_EQ(hd->w, 10954);
    EXPECT_EQ(hd->h, 10954);
  }
  // Not a PDF.
  std::string junk = put("junk.pdf", "this is no PDF");
  {
    convCtx ctx;
    auto r = pdfRasterise(ctx, junk, dir, "png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot read this PDF: the file is not a valid PDF");
  }
  // A changed pdf.js file is refused before anything runs.
  ASSERT_TRUE(writeFile(joinPath(pdfjsDir(), "pdf.min.mjs"), "export {};\n"));
  auto changed = render(dir + "/changed", "png", convOpts{});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "pdf.js file pdf.min.mjs was changed (checksum differs); delete " + pdfjsDir() +
                                        " to restore it");
}

// The sizes ("8x8") of the pictures a PDF holds, as poppler lists them; the browser's sign for a
// picture it could not show is one of them.
std::multiset<std::string> pdfPictures(const std::string& pdf) {
  // A multiset keeps equal sizes apart, so size() counts pictures and not just different sizes.
  std::multiset<std::string> out;
  auto r = runProcess({.argv = {"pdfimages", "-list", pdf}});
  // The made-up entry makes a check for no pictures fail, where an empty set would let an
  // unreadable PDF pass.
  if (!r || r->status != 0) return {"(unreadable)"};
  for (auto& line : split(r->out, "\n")) {
    std::vector<std::string> f;
    // The columns are padded with several spaces, and splitting at each one yields empty pieces to
    // drop.
    for (auto& w : split(line, " "))
      if (!w.empty()) f.push_back(w);
    // The columns are page, number, type, width and height: a row starting 1 0 image 8 8 gives
    // 8x8. Asking for the type image skips the two heading lines and the separate rows for
    // transparency masks.
    if (f.size() > 4 && f[2] == "image") out.insert(f[3] + "x" + f[4]);
  }
  return out;
}

// A printed page shows its own folder's pictures and style sheets and nothing else: no other file
// of the user's (through links, "..", file URLs, frames, objects or embeds), nothing from the
// network, and none of its scripts run.
TEST_F(SharedBrowser, PrintsOnlyThePagesOwnFiles) {
  if (findOnPath("pdfimages").empty() || findOnPath("pdftotext").empty()) GTEST_SKIP() << "poppler-utils missing";
  testing::standInServer web;
  ASSERT_GT(web.port(), 0);
  const std::string doc = dir + "/doc";
  ASSERT_TRUE(mkdirAll(doc + "/sub"));
  ASSERT_TRUE(writeFile(doc + "/pic.png", *encodePNG(picture(8, 8))));
  ASSERT_TRUE(writeFile(doc + "/style.css", "body::before{content:'STYLE-IN-FOLDER'}"));
  ASSERT_TRUE(writeFile(dir + "/outside.css", "body::after{content:'STYLE-OUTSIDE'}"));
  ASSERT_TRUE(writeFile(dir + "/secret.png", *encodePNG(picture(9, 9))));
  ASSERT_TRUE(writeFile(dir + "/secret.txt", "SECRET-FILE-TEXT\n"));
  // The mode keeps other users out but not this one, whose browser could read the files. So when
  // they are missing from a PDF, file permissions are not the reason.
  ASSERT_EQ(::chmod((dir + "/secret.png").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir + "/secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir + "/secret.png").c_str(), (doc + "/link.png").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/secret.txt").c_str(), (doc + "/link.txt").c_str()), 0);
  // Second names inside the folder for files outside it.
  ASSERT_EQ(::link((dir + "/secret.png").c_str(), (doc + "/hard.png").c_str()), 0);
  ASSERT_EQ(::link((dir + "/outside.css").c_str(), (doc + "/hard.css").c_str()), 0);
  const std::string w = web.base();
  struct Case {
    const char* name;
    std::string body;
    bool own;  // shows pic.png
    // Texts the PDF must and must not contain. The wanted ones prove that the page was really
    // printed, since a blank PDF would also lack the unwanted ones.
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"own picture", "<p>own</p><img src='pic.png'>", true, {"own"}, {}},
      {"own picture below", "<p>below</p><img src='sub/../pic.png'>", true, {"below"}, {}},
      {"link out of the folder", "<p>linked</p><img src='link.png'>", false, {"linked"}, {}},
      {"dot-dot out of the folder", "<p>up</p><img src='sub/../../secret.png'><img src='../secret.png'>", false, {"up"}, {}},
      {"file URL out of the folder", "<p>url</p><img src='" + fileURL(dir + "/secret.png") + "'>", false, {"url"}, {}},
      {"hard links into the folder", "<link rel=stylesheet href='hard.css'><p>hard</p><img src='hard.png'>", false, {"hard"},
       {"STYLE-OUTSIDE"}},
      {"a left-out picture with its text", "<p>alt</p><img src='../secret.png' alt='ALT-LEFT-OUT'><img src='none.png' alt=''>",
       false, {"alt", "ALT-LEFT-OUT"}, {}},
      {"frames, objects, embeds",
       "<p>frames</p><iframe src='file:///etc/passwd'></iframe><iframe src='../secret.txt'></iframe>"
       "<iframe src='link.txt'></iframe><frame src='../secret.txt'><object data='../secret.txt'></object>"
       "<embed src='../secret.txt'><iframe srcdoc='<iframe src=\"file:///etc/passwd\"></iframe>'></iframe>",
       false, {"frames"}, {"root:", "SECRET-FILE-TEXT"}},
      {"scripts", "<p>quiet</p><script>document.write('SCRIPT-RAN')</script>"
                  "<img src='none.png' onerror=\"document.body.append('HANDLER-RAN')\">"
                  "<iframe src=\"data:text/html,<script>document.write('FRAME-SCRIPT-RAN')</script>\"></iframe>",
       false, {"quiet"}, {"SCRIPT-RAN", "HANDLER-RAN"}},
      {"a refresh to another file", "<meta http-equiv='refresh' content='0;url=file:///etc/passwd'><p>stays</p>", false,
       {"stays"}, {"root:"}},
      {"a refresh to itself", "<meta http-equiv='refresh' content='0'><p>once</p>", false, {"once"}, {}},
      {"style sheets", "<link rel=stylesheet href='style.css'><link rel=stylesheet href='../outside.css'><p>styled</p>",
       false, {"STYLE-IN-FOLDER", "styled"}, {"STYLE-OUTSIDE"}},
      {"the network",
       "<link rel=preconnect href='" + w + "'><link rel=prefetch href='" + w + "/pf'><link rel=stylesheet href='" + w +
           "/s.css'><style>@import url('" + w + "/i.css');body{background:url('" + w + "/bg.png')}</style>"
           "<p>remote</p><img src='" + w + "/x.png'><img srcset='" + w + "/y.png 2x'><video src='" + w +
           "/v.mp4' autoplay></video><script>fetch('" + w + "/ran')</script>",
       false, {"remote"}, {}},
  };
  int k = 0;
  for (const auto& c : cases) {
    // The pages are written into the document folder, which is what makes pic.png and style.css
    // their own files; the PDFs go outside it.
    std::string page = doc + "/case" + std::to_string(k) + ".html";
    ASSERT_TRUE(writeFile(page, "<!doctype html><html><body>" + c.body + "</body></html>"));
    std::string pdf = dir + "/case" + std::to_string(k++) + ".pdf";
    auto st = edgePrintPDF(nullptr, page, pdf, convOpts{});
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    auto pics = pdfPictures(pdf);
    // Counting exactly 1 for the own picture keeps the test honest: refusing every picture would
    // otherwise pass.
    EXPECT_EQ(pics.count("8x8"), c.own ? 1u : 0u) << c.name;
    EXPECT_EQ(pics.count("9x9"), 0u) << c.name;
    // A picture left out is left out: no broken-picture sign in its place (a video that did not
    // load still prints its empty player).
    if (c.body.find("<video") == std::string::npos) {
      EXPECT_EQ(pics.size(), c.own ? 1u : 0u) << c.name;
    }
    std::string t = text(pdf);
    for (auto& want : c.present) EXPECT_NE(t.find(want), std::string::npos) << c.name << ": " << t;
    for (auto& unwanted : c.absent) EXPECT_EQ(t.find(unwanted), std::string::npos) << c.name << ": " << t;
  }
  // Checked once after all the cases, so a request from any of the pages counts, whether from a
  // link, a style, a picture, a video or a script.
  EXPECT_EQ(web.seen(), std::vector<std::string>{});
  // A page that cannot be read says so.
  auto missing = edgePrintPDF(nullptr, doc + "/none.html", dir + "/none.pdf", convOpts{});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();
  // A failed conversion must not leave an empty or partial PDF under the requested name.
  EXPECT_FALSE(pathExists(dir + "/none.pdf"));
}

// An SVG the browser cannot draw fails and writes nothing, instead of printing the browser's
// broken-picture sign; one without a size of its own still prints.
TEST_F(SharedBrowser, BrokenPicturesFail) {
  convCtx ctx;
  ctx.Tmp = dir;
  struct Case {
    const char* name;
    std::string svg;  // empty: no file at all
    // Part of the expected error text; empty when the conversion is to succeed.
    std::string error;
  };
  const Case cases[] = {
      {"junk", "this is no picture", "cannot read this SVG: the browser could not draw it"},
      {"cut short", "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='20'><rect width='5'", "cannot read this SVG: the browser could not draw it"},
      {"missing", "", "No such file or directory"},
      {"no size of its own", "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 40 20'><text x='2' y='15'>sizeless</text></svg>", ""},
      {"sized", "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'><text x='10' y='50'>sized</text></svg>", ""},
  };
  int k = 0;
  for (const auto& c : cases) {
    std::string svg = dir + "/p" + std::to_string(k) + ".svg", pdf = dir + "/p" + std::to_string(k++) + ".pdf";
    // The case without content writes nothing, so the conversion meets a path that does not exist.
    if (!c.svg.empty()) {
      ASSERT_TRUE(writeFile(svg, c.svg));
    }
    auto st = svgToPDF(ctx, svg, pdf);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      qpdfAccepts(pdf);
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << c.name << ": " << st.error().text();
    EXPECT_FALSE(pathExists(pdf)) << c.name;
  }
  // Names that URLs escape still reach the picture and the page.
  const std::string odd = dir + "/odd #1 %20 caf\xC3\xA9";
  // Index 4 is the sized drawing, the last in the table; it has to be adjusted if cases are added
  // before it.
  ASSERT_TRUE(writeFile(odd + ".svg", cases[4].svg));
  auto st = svgToPDF(ctx, odd + ".svg", dir + "/odd.pdf");
  EXPECT_TRUE(st) << st.error().text();
  ASSERT_TRUE(writeFile(dir + "/pic #2.png", *encodePNG(picture(8, 8))));
  // The page spells the name the way a URL must: %20 and %23 decode to the space and the # of pic
  // #2.png.
  ASSERT_TRUE(writeFile(odd + ".html", "<p>odd</p><img src='pic%20%232.png'>"));
  st = edgePrintPDF(nullptr, odd + ".html", dir + "/odd-html.pdf", convOpts{});
  ASSERT_TRUE(st) << st.error().text();
  // Only this check needs the tool, so the rest of the test still runs without it.
  if (!findOnPath("pdfimages").empty()) {
    EXPECT_EQ(pdfPictures(dir + "/odd-html.pdf").count("8x8"), 1u);
  }
}

// Hostile documents sent to the user and converted through the program: the PDFs hold none of the
// user's other files, no script of theirs ran and nothing reached the network; the documents' own
// pictures are still printed.
TEST(PDFJob, HostileDocumentsPrintNothingForeign) {
  // Runs Markdown, HTML and EPUB inputs in one job together with a broken SVG, then searches each
  // PDF for traces of private files, scripts and remote pictures.
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "kxcall not built";
  if (findEdge().empty() || findOnPath("pdftotext").empty() || findOnPath("pdfimages").empty())
    GTEST_SKIP() << "chromium or poppler-utils missing";
  testing::standInServer web;
  ASSERT_GT(web.port(), 0);
  const std::string w = web.base();
  // The inputs lie one level below the private files, so ../private.txt in a document really
  // points at one.
  const std::string d = h.home + "/in", out = h.home + "/out";
  ASSERT_TRUE(mkdirAll(d));
  ASSERT_TRUE(writeFile(d + "/pic.png", *encodePNG(picture(8, 8))));
  const std::string secret = h.home + "/private.txt";
  ASSERT_TRUE(writeFile(secret, "PRIVATE-0600-TEXT\n"));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string secretPic = h.home + "/private.png";
  ASSERT_TRUE(writeFile(secretPic, *encodePNG(picture(9, 9))));
  ASSERT_EQ(::chmod(secretPic.c_str(), 0600), 0);
  auto passwd = readFile("/etc/passwd");
  ASSERT_TRUE(passwd);
  // Serves as the mark of a leak: the first line of the machine's own file, whatever it holds.
  const std::string firstLine = passwd->substr(0, passwd->find('\n'));
  // Asks for the same private files in several ways: by file URL, by relative path and by bare
  // absolute path, in frames, objects and pictures. The Markdown and the HTML file both end with
  // this block.
  const std::string hostile = "<iframe src=\"file:///etc/passwd\"></iframe>\n<iframe src=\"" + fileURL(secret) +
                              "\"></iframe>\n<img src=\"" + fileURL(secret) + "\">\n<img src=\"../private.txt\">\n"
                              "<object data=\"../private.txt\"></object>\n<img src=\"../private.png\">\n<img src=\"" +
                              secretPic + "\">\n<img src=\"" + fileURL(secretPic) + "\">\n"
                              "<script>fetch('" + w + "/ran'); document.write('SCRIPT-RAN')</script>\n"
                              "<img src=\"" + w + "/x.png\">\n";
  ASSERT_TRUE(writeFile(d + "/hostile.md", "# Markdown page\n\n![local](pic.png)\n\n![remote](" + w + "/md.png)\n\n![private](../private.png)\n\n" + hostile));
  ASSERT_TRUE(writeFile(d + "/hostile.html", "<!doctype html><h1>HTML page</h1><img src=\"pic.png\">\n" + hostile));
  {
    // A book with a remote picture beside its own text.
    dxZipW z;
    // The EPUB format wants this entry first in the archive and uncompressed, hence store here and
    // deflate for the others.
    z.store("mimetype", "application/epub+zip");
    z.deflate("META-INF/container.xml",
              "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
              "full-path=\"OEBPS/book.opf\"/></rootfiles></container>");
    // The reader gets from the container file to this one, and from its spine through the manifest
    // to the chapter; the id a ties the two together.
    z.deflate("OEBPS/book.opf",
              "<package xmlns=\"http://www.idpf.org/2007/opf\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
              "<dc:title>Book</dc:title></metadata><manifest><item id=\"a\" href=\"ch1.xhtml\"/></manifest>"
              "<spine><itemref idref=\"a\"/></spine></package>");
    z.deflate("OEBPS/ch1.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Book text</p><img src=\"" + w +
                                     "/book.png\"/><img src=\"missing.png\" alt=\"\"/><img src=\"../../private.png\"/>"
                                     "<iframe src=\"file:///etc/passwd\"></iframe></body></html>");
    auto bytes = z.bytes();
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(writeFile(d + "/hostile.epub", *bytes));
  }
  const std::vector<std::string> files = {d + "/hostile.md", d + "/hostile.html", d + "/hostile.epub"};
  // A broken picture beside them fails, instead of printing the browser's broken-picture sign.
  ASSERT_TRUE(writeFile(d + "/broken.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='20'"));
  std::vector<std::string> all = files;
  all.push_back(d + "/broken.svg");
  std::string err;
  // The requests go in as lines, and the outcome of each job is read back from the text in err.
  h.run(kxtest::convStart(all, "pdf", out), err);
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 1u) << err;
  // The results of a job are keyed by the input's path, so one file's failure can be told apart
  // from the success of the others in the same job.
  Json broken = jobs.begin()->second[d + "/broken.svg"];
  EXPECT_EQ(broken["ok"], false) << broken.dump();
  EXPECT_EQ(broken.value("error", std::string()), "cannot read this SVG: the browser could not draw it") << broken.dump();
  EXPECT_FALSE(pathExists(out + "/broken.pdf"));
  // In the order of files; the loop pairs the two by index.
  const char* heads[] = {"Markdown page", "HTML page", "Book text"};
  for (size_t i = 0; i < files.size(); ++i) {
    Json r = jobs.begin()->second[files[i]];
    ASSERT_TRUE(r.is_object() && r["ok"] == true) << files[i] << " " << r.dump();
    std::string pdf = r["out"];
    auto t = runProcess({.argv = {"pdftotext", pdf, "-"}});
    ASSERT_TRUE(t);
    EXPECT_NE(t->out.find(heads[i]), std::string::npos) << t->out;
    EXPECT_EQ(t->out.find(firstLine), std::string::npos) << files[i] << ": " << t->out;
    EXPECT_EQ(t->out.find("PRIVATE-0600-TEXT"), std::string::npos) << files[i] << ": " << t->out;
    EXPECT_EQ(t->out.find("SCRIPT-RAN"), std::string::npos) << files[i] << ": " << t->out;
    // The local picture beside the Markdown and HTML files is printed, and the pictures left out
    // (the book's all) leave no broken-picture sign.
    auto pics = pdfPictures(pdf);
    EXPECT_EQ(pics.count("9x9"), 0u) << files[i];
    // Index 2 is the book, which has no local picture; the first two show pic.png once.
    EXPECT_EQ(pics.count("8x8"), i < 2 ? 1u : 0u) << files[i];
    EXPECT_EQ(pics.size(), i < 2 ? 1u : 0u) << files[i];
  }
  EXPECT_EQ(web.seen(), std::vector<std::string>{});
}

// A picture beside a Markdown file that is a second name (a hard link) of another of the user's
// files is left out of the PDF and of the DOCX, with no broken-picture sign in the PDF.
TEST(PDFJob, HardLinkedPicturesAreLeftOut) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "kxcall not built";
  if (findEdge().empty() || findOnPath("pdfimages").empty()) GTEST_SKIP() << "chromium or poppler-utils missing";
  const std::string notes = h.home + "/notes", out = h.home + "/out";
  ASSERT_TRUE(mkdirAll(notes));
  ASSERT_TRUE(writeFile(h.home + "/secret.png", *encodePNG(picture(9, 9))));
  ASSERT_TRUE(writeFile(notes + "/own.png", *encodePNG(picture(8, 8))));
  // pic.png looks like a file of the notes folder but shares its content with the 9x9 picture
  // outside.
  ASSERT_EQ(::link((h.home + "/secret.png").c_str(), (notes + "/pic.png").c_str()), 0);
  ASSERT_TRUE(writeFile(notes + "/a.md", "# Notes\n\n![x](pic.png)\n\n![own](own.png)\n"));
  std::string err;
  // Both formats are converted in one run, as two jobs, because each embeds pictures in its own
  // way.
  h.run(kxtest::convStart({notes + "/a.md"}, "pdf", out) + kxtest::convStart({notes + "/a.md"}, "docx", out), err);
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 2u) << err;
  for (auto& [id, results] : jobs) ASSERT_EQ(results[notes + "/a.md"]["ok"], true) << results[notes + "/a.md"].dump();
  auto pics = pdfPictures(out + "/a.pdf");
  // Comparing the whole set covers three things at once: the own picture is there, the linked one
  // is not, and no sign takes its place.
  EXPECT_EQ(pics, std::multiset<std::string>{"8x8"});
  auto z = dxZip::open(out + "/a.docx");
  ASSERT_TRUE(z);
  std::vector<std::string> media;
  // A DOCX is a zip archive that keeps its embedded pictures under this folder.
  for (const auto& n : z->order())
    if (n.starts_with("word/media/")) media.push_back(n);
  ASSERT_EQ(media.size(), 1u);
  // Comparing bytes shows that the one picture kept is the right one, which a count alone would
  // not.
  EXPECT_EQ(z->read(media[0]).value_or(""), readFile(notes + "/own.png").value());
}

// A document that is a link prints what it points to only when that lies in the link's own folder:
// a Markdown, HTML, text or SVG link out of its folder is refused in words that say so, and no byte
// of the file it points to reaches a PDF.
TEST(PDFJob, ALinkPrintsOnlyWhatStaysInItsFolder) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "kxcall not built";
  if (findEdge().empty() || findOnPath("pdftotext").empty()) GTEST_SKIP() << "chromium or pdftotext missing";
  const std::string d = h.home + "/in", out = h.home + "/out";
  ASSERT_TRUE(mkdirAll(d + "/sub"));
  // One document for each input format, keyed by extension, with the same marker so that a single
  // search finds a leak from any of them.
  const std::map<std::string, std::string> privates = {
      {"md", "# PRIVATE-0600-TEXT\n"},
      {"html", "<p>PRIVATE-0600-TEXT</p>"},
      {"txt", "PRIVATE-0600-TEXT\n"},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'><text y='15'>PRIVATE-0600-TEXT</text></svg>"}};
  std::vector<std::string> outside;
  for (const auto& [ext, text] : privates) {
    const std::string secret = h.home + "/private." + ext;
    ASSERT_TRUE(writeFile(secret, text));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    outside.push_back(d + "/outside." + ext);
    // A relative link target is resolved from the folder the link is in, so this leads from the
    // input folder up to the private file.
    ASSERT_EQ(::symlink(("../private." + ext).c_str(), outside.back().c_str()), 0);
  }
  ASSERT_TRUE(writeFile(d + "/sub/real.md", "# INSIDE-TEXT\n"));
  // Points into a subfolder, which still counts as the link's own folder.
  ASSERT_EQ(::symlink("sub/real.md", (d + "/inside.md").c_str()), 0);
  std::vector<std::string> all = outside;
  all.push_back(d + "/inside.md");
  std::string err;
  h.run(kxtest::convStart(all, "pdf", out), err);
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 1u) << err;
  auto& results = jobs.begin()->second;
  for (const auto& in : outside) {
    const Json& r = results[in];
    EXPECT_EQ(r["ok"], false) << r.dump();
    const std::string why = r.value("error", std::string());
    // The message names both the link and the resolved path of its target, so the user can see
    // where it leads.
    EXPECT_EQ(why, baseName(in) + " is a link to a file outside its folder (" + realPath(in) +
                       "), and a link is printed only when it points into its own folder")
        << why;
  }
  const Json& inside = results[d + "/inside.md"];
  ASSERT_EQ(inside["ok"], true) << inside.dump();
  auto t = runProcess({.argv = {"pdftotext", inside["out"].get<std::string>(), "-"}});
  ASSERT_TRUE(t);
  EXPECT_NE(t->out.find("INSIDE-TEXT"), std::string::npos) << t->out;
  const std::vector<std::string> names = namesIn(out);
  // The refused documents must leave no file at all, not even an empty one.
  EXPECT_EQ(names, std::vector<std::string>{"inside.pdf"});
  for (const auto& n : names) {
    auto p = runProcess({.argv = {"pdftotext", out + "/" + n, "-"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->out.find("PRIVATE-0600-TEXT"), std::string::npos) << n;
  }
}

// Where the printing browser cannot start, every conversion to PDF says why, in the window's words,
// and nothing of its profile is left in the temporary folder: its sandbox where user namespaces are
// refused, its memory under a limit of address space.
TEST(PDFJob, ABrowserThatCannotStartIsToldForWhatItIs) {
  // Starts the program under each condition in which Chromium cannot come up, and checks that a
  // Markdown and an HTML file both fail with the reason.
  if (findEdge().empty()) GTEST_SKIP() << "chromium missing";
  for (const auto& r : testing::chromiumCannotStartWays()) {
    SCOPED_TRACE(r.what);
    kxtest::Harness h;
    if (h.kxcall.empty()) GTEST_SKIP() << "kxcall not built";
    // Without a command to wrap the program in, the condition cannot be produced, so it is passed
    // over.
    if (r.wrap.empty()) continue;
    h.wrap = r.wrap;
    const std::string d = h.home + "/in", tmp = h.home + "/tmp";
    ASSERT_TRUE(mkdirAll(d));
    ASSERT_TRUE(mkdirAll(tmp));
    ASSERT_TRUE(writeFile(d + "/notes.md", "# Notes\n"));
    ASSERT_TRUE(writeFile(d + "/page.html", "<p>page</p>"));
    std::string err;
    // The private temporary folder is given to the started program alone; the test's own
    // environment stays as it is.
    h.run(kxtest::convStart({d + "/notes.md", d + "/page.html"}, "pdf", h.home + "/out"), err, {"TMPDIR=" + tmp});
    auto jobs = kxtest::jobResults(err);
    ASSERT_EQ(jobs.size(), 1u) << err;
    for (const char* f : {"/notes.md", "/page.html"}) {
      const Json& res = jobs.begin()->second[d + f];
      EXPECT_EQ(res["ok"], false) << res.dump();
      const std::string why = res.value("error", std::string());
      // Only the beginning is compared, which leaves room for details after it.
      EXPECT_TRUE(why.starts_with(r.says)) << why;
    }
    EXPECT_EQ(namesIn(tmp), std::vector<std::string>{}) << "left in the temporary folder";
  }
}

// A job of twenty pages leaves the temporary folder as it found it once the browser has stopped.
TEST(PDFJob, TwentyPagesLeaveTheTemporaryFolderAsFound) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "kxcall not built";
  if (findEdge().empty()) GTEST_SKIP() << "chromium missing";
  const std::string d = h.home + "/in", tmp = h.home + "/tmp";
  ASSERT_TRUE(mkdirAll(d));
  ASSERT_TRUE(mkdirAll(tmp));
  // A file that was there before must survive, so clearing the whole folder would not pass.
  ASSERT_TRUE(writeFile(tmp + "/already-here", "x"));
  // Includes the entries for the folder itself and its parent, which does no harm as both listings
  // have them.
  auto listing = [&] {
    std::set<std::string> s;
    DIR* dd = opendir(tmp.c_str());
    while (dirent* e = dd ? readdir(dd) : nullptr) s.insert(e->d_name);
    if (dd) closedir(dd);
    return s;
  };
  const auto before = listing();
  std::vector<std::string> files;
  for (int i = 1; i <= 20; ++i) {
    files.push_back(d + "/p" + std::to_string(i) + ".html");
    ASSERT_TRUE(writeFile(files.back(), "<p>page " + std::to_string(i) + "</p>"));
  }
  std::string err;
  h.run(kxtest::convStart(files, "pdf", h.home + "/out"), err, {"TMPDIR=" + tmp});
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 1u) << err;
  for (auto& f : files) EXPECT_TRUE(jobs.begin()->second[f]["ok"] == true) << jobs.begin()->second[f].dump();
  // Compared after the run has returned. Equal sets rule out both leftovers and files removed by
  // mistake.
  EXPECT_EQ(listing(), before);
}

// The whole program: one job of five pages starts one browser and leaves nothing behind.
TEST(PDFJob, FiveFilesThroughTheProgram) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "kxcall not built";
  if (findEdge().empty() || findOnPath("qpdf").empty() || findOnPath("pdftotext").empty())
    GTEST_SKIP() << "chromium, qpdf or pdftotext missing";
  std::string d = h.home + "/in", out = h.home + "/out";
  std::vector<std::string> files;
  for (int i = 1; i <= 5; ++i) {
    // The fifth file sets its own page size, so one job covers both the default paper and a page
    // that overrides it.
    std::string body = i == 5 ? "<style>@page{size:100mm 150mm}</style><p>file 5</p>" : "<p>file " + std::to_string(i) + "</p>";
    files.push_back(d + "/f" + std::to_string(i) + ".html");
    ASSERT_TRUE(writeFile(files.back(), body));
  }
  // The program's temporary folder is a private one: other programs' browsers come and go in /tmp.
  const std::string tmp = h.home + "/tmp";
  ASSERT_TRUE(mkdirAll(tmp));
  // Lists just the folders with the browser profile's prefix; other temporary files do not matter
  // to this test.
  auto profiles = [&] {
    std::vector<std::string> s;
    DIR* dd = opendir(tmp.c_str());
    while (dirent* e = dd ? readdir(dd) : nullptr)
      if (std::string(e->d_name).starts_with("marrowquill-edge-")) s.push_back(e->d_name);
    if (dd) closedir(dd);
    return s;
  };
  // The three questions come first, so their answers are the first three lines of output, which
  // the checks below address as 0, 1 and 2.
  std::string lines = "[\"kxConvTargets\", \"html\"]\n[\"kxConvTargets\", \"pdf\"]\n[\"kxConvTargets\", \"png\"]\n" +
                      kxtest::convStart(files, "pdf", out);
  // A second job converts the first file again with options, into a folder of its own, so the two
  // PDFs of the same name do not collide.
  lines += "[\"kxConvStart\", {\"files\": [" + kxtest::quote(files[0]) + "], \"to\": \"pdf\", \"outDir\": " +
           kxtest::quote(out + "/letter") + ", \"opts\": {\"paper\": \"letter\", \"orientation\": \"LANDSCAPE\"}}]\n";
  std::string err;
  const char* oldTmp = getenv("TMPDIR");
  std::string savedTmp = oldTmp ? oldTmp : "";
  // Set in this process so that the program inherits it, and put back right after the run, before
  // any check can end the test.
  setenv("TMPDIR", tmp.c_str(), 1);
  std::string res = h.run(lines, err);
  if (oldTmp) setenv("TMPDIR", savedTmp.c_str(), 1);
  else unsetenv("TMPDIR");
  auto outs = split(res, "\n");
  ASSERT_GE(outs.size(), 3u) << err;
  // Picks the entry for one target format from answer k and joins its steps, engines and label
  // into a line to compare. It is empty when the answer is not JSON or lacks the target.
  auto direct = [&](size_t k, const std::string& to) {
    auto j = jsonDecode(outs[k]);
    if (!j) return std::string();
    for (auto& t : *j)
      if (t["to"] == to) return t["steps"].dump() + " " + t["engines"].dump() + " " + t["label"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(direct(0, "pdf"), "[\"html\",\"pdf\"] [\"edge\"] lossless");
  EXPECT_EQ(direct(1, "png"), "[\"pdf\",\"png\"] [\"pdfjs\"] lossless");
  EXPECT_EQ(direct(1, "webp"), "[\"pdf\",\"webp\"] [\"pdfjs\"] lossy");
  // null shows that a picture becomes a PDF without an outside engine, unlike the conversions
  // above.
  EXPECT_EQ(direct(2, "pdf"), "[\"png\",\"pdf\"] null lossless");
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 2u) << err;
  for (int i = 1; i <= 5; ++i) {
    Json r = jobs.begin()->second[files[i - 1]];
    ASSERT_TRUE(r.is_object() && r["ok"] == true) << r.dump();
    std::string pdf = r["out"];
    auto q = runProcess({.argv = {"qpdf", "--check", pdf}});
    EXPECT_EQ(q->status, 0) << q->out;
    auto t = runProcess({.argv = {"pdftotext", pdf, "-"}});
    EXPECT_NE(t->out.find("file " + std::to_string(i)), std::string::npos);
    auto info = runProcess({.argv = {"pdfinfo", pdf}});
    EXPECT_NE(info->out.find(i == 5 ? "282.96 x 425.04 pts" : "595.92 x 841.92 pts"), std::string::npos) << info->out;
  }
  // The second entry is the job with options: Letter on its side, 792 x 612, for a file that came
  // out as A4 in the first job.
  Json letter = std::next(jobs.begin())->second[files[0]];
  ASSERT_TRUE(letter["ok"] == true) << letter.dump();
  EXPECT_NE(runProcess({.argv = {"pdfinfo", letter["out"].get<std::string>()}})->out.find("792 x 612 pts"),
            std::string::npos);
  // One browser for both jobs, on the pipe; gone with the harness, with its profile.
  auto log = readFile(h.home + "/data/Marrowquill/logs/marrowquill.log");
  ASSERT_TRUE(log) << "no log in " << h.home;
  {
    size_t starts = 0;
    // Moving one character past each match lets the search go on to the next instead of finding
    // the same one forever.
    for (size_t at = 0; (at = log->find("conversion helper: started", at)) != std::string::npos; ++at) ++starts;
    EXPECT_EQ(starts, 1u) << *log;
    size_t at = log->find("on the DevTools pipe (pid ");
    ASSERT_NE(at, std::string::npos);
    // The text searched for is 26 characters long, so this points at the first digit of the pid;
    // atoi stops at whatever follows the digits.
    pid_t pid = atoi(log->c_str() + at + 26);
    EXPECT_GT(pid, 0);
    // The program has ended by now and must have taken its browser with it.
    EXPECT_FALSE(alive(pid));
  }
  EXPECT_EQ(profiles(), std::vector<std::string>{}) << "a browser profile was left behind";
}

}  // namespace
}  // namespace mq
