/*
 * Tests the updater from its single functions up to a real folder swap. Tables cover versions,
 * feeds, failure records, lock age and archives; the middle tests run checks and downloads against
 * an HTTP server on the loopback address; the last ones drive a separate harness process over
 * pipes. The feed's environment variable and the last update state are shared by the whole test
 * process, so tests that set the variable clear it again, and a test that needs a certain state
 * first runs a check that produces it.
 */
#include "app/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "convert/engine_store.h"
#include "convert/testdata/loopback_https.h"
#include "platform/uiloop.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

// One archive member. The defaults describe a plain file of mode 0644, so a row names only what
// differs. link makes the member a link, and hard then chooses a hard link over a symbolic one;
// without link, hard has no effect.
struct Entry {
  std::string name;
  std::string body{};
  unsigned type = AE_IFREG;
  unsigned mode = 0644;
  std::string link{};
  bool hard = false;
};

// A gzip tar archive made here with libarchive.
std::string makeTarGz(const std::string& path, const std::vector<Entry>& entries) {
  // Returns the bytes of the finished file as well, since the servers below serve and hash them
  // from memory.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.mode);
    if (!e.link.empty()) {
      if (e.hard) archive_entry_set_hardlink(en, e.link.c_str());
      else archive_entry_set_symlink(en, e.link.c_str());
    }
    // Tar stores the size in the header, ahead of the data, so it must be set before the header is
    // written. A hard link has the type of a regular file here but carries no data, hence the
    // extra test of link.
    archive_entry_set_size(en, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.body.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG && !e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  auto bytes = readFile(path);
  return bytes ? *bytes : "";
}

// Removes the folder with all its content at the end of the scope, also when an ASSERT leaves the
// test early.
struct TempDir {
  std::string dir = *makeTempDir("update");
  ~TempDir() { (void)removeAll(dir); }
};

TEST(Update, VersionOrder) {
  // The first row fails under a plain text comparison, where "2.10" sorts before "2.9". " 3 "
  // becomes 3, 0, 0 and beats 2, 99, 99 on the first part. "2.5.0" and "2.5.0-beta" stand in both
  // orders, because equal versions must not be newer either way.
  struct Row {
    const char* a;
    const char* b;
    bool newer;
  } rows[] = {
      {"2.10.0", "2.9.9", true}, {"2.9.9", "2.10.0", false}, {"v2.6", "2.5.0", true},  {"2.5.0-beta", "2.5.0", false},
      {"2.5.0", "2.5.0-beta", false}, {"2.5.1", "2.5.0", true}, {" 3 ", "2.99.99", true}, {"2.5.0.1", "2.5.0", false},
      {"", "0.0.1", false},
  };
  for (const auto& r : rows) EXPECT_EQ(newerVersion(r.a, r.b), r.newer) << r.a << " vs " << r.b;
  EXPECT_EQ(versionParts("2.5.0-beta"), (std::array<int64_t, 3>{2, 5, 0}));
  EXPECT_EQ(versionParts("1.2.0.1"), (std::array<int64_t, 3>{1, 2, 0}));  // the third part keeps the dots: not a number
  EXPECT_EQ(versionParts("x"), (std::array<int64_t, 3>{0, 0, 0}));
}

TEST(Update, FeedChecks) {
  const std::string d64(64, 'a');
  auto feed = [&](std::string version, std::string url, std::string sha) {
    // "Version" and "URL" are capitalised on purpose for the test: parseRelease asks for "version"
    // and "url", so the good rows also show that the case of a key does not matter.
    return jsonEncode(Json{{"Version", version}, {"URL", url}, {"sha256", sha}, {"size", 10}, {"notes", "n"}});
  };
  // Each bad row breaks one rule and keeps the rest good. The digest of 64 letters g has the right
  // length but is not hex, while 64 capital A pass. The same http address is refused for the
  // built-in feed and taken for the user's own.
  struct Row {
    std::string body;
    bool builtin;
    std::string error;  // "" when it is good
  } rows[] = {
      {feed("2.6.0", "https://x.example/m.tar.gz", d64), true, ""},
      {feed("2.6.0", "https://x.example/m.tar.gz", std::string(63, 'a')), true, "update feed is incomplete"},
      {feed("2.6.0", "https://x.example/m.tar.gz", std::string(64, 'A')), true, ""},
      {feed("2.6.0", "https://x.example/m.tar.gz", std::string(64, 'g')), true, "update feed is incomplete"},
      {feed("2.6/0", "https://x.example/m.tar.gz", d64), true, "update feed is incomplete"},
      {feed("2.6..0", "https://x.example/m.tar.gz", d64), true, "update feed is incomplete"},
      {feed("2.6.0", "", d64), true, "update feed is incomplete"},
      {feed("", "https://x.example/m.tar.gz", d64), true, "update feed is incomplete"},
      {feed("2.6.0", "http://x.example/m.tar.gz", d64), true, "update feed points at a non-https installer"},
      {feed("2.6.0", "http://x.example/m.tar.gz", d64), false, ""},
      {"[1]", true, "update feed is not valid: not an object"},
  };
  for (const auto& r : rows) {
    auto got = parseRelease(r.body, r.builtin);
    // Three ways, because error() has a meaning only when the parse failed: a good row must parse,
    // a bad row that parses is reported, and a bad row that fails must give the exact text.
    if (r.error.empty()) EXPECT_TRUE(got) << r.body << ": " << got.error().text();
    else if (got) ADD_FAILURE() << r.body << " was taken";
    else EXPECT_EQ(got.error().text(), r.error) << r.body;
  }
  // Only the prefix is compared, as the rest of the message comes from the JSON decoder.
  auto bad = parseRelease("{", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("update feed is not valid: ")) << bad.error().text();
  auto good = parseRelease(feed("2.6.0", "https://x.example/a", d64), true);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Notes, "n");
  EXPECT_EQ(good->Size, 10);
}

TEST(Update, FeedAddress) {
  // A value of blanks is trimmed to nothing and must count as not set.
  setenv("MARROWQUILL_UPDATE_FEED", "   ", 1);
  EXPECT_EQ(feedURL(), builtinFeedURL());
  EXPECT_TRUE(builtinFeedURL().starts_with("https://"));
  EXPECT_TRUE(builtinFeedURL().ends_with("/marrowquill/latest.json"));
  setenv("MARROWQUILL_UPDATE_FEED", " https://127.0.0.1:1/f.json ", 1);
  EXPECT_EQ(feedURL(), "https://127.0.0.1:1/f.json");
  // The environment belongs to the whole process; a value left here would reach later tests. The
  // EXPECT checks above do not end the test, so this line is reached even when one fails.
  unsetenv("MARROWQUILL_UPDATE_FEED");
}

TEST(Update, RecentFailure) {
  TempDir t;
  App app;
  app.localDir = t.dir;
  ASSERT_TRUE(mkdirAll(updatesDir(app)));
  const std::string f = updatesDir(app) + "/failed.json";
  // Passed to lastUpdateFailure in place of the clock, so the rows do not age.
  const int64_t now = 1'800'000'000;  // 2027-01-15T08:00:00Z
  // Worked out against 08:00:00Z: 09:00 at +02:00 is 07:00Z, 3600 seconds ago and recent. The row
  // of 14 January is 86460 seconds old, one minute past the limit of 86400. 07:00 at -00:30 is
  // 07:30Z, 1800 seconds ago. "yesterday" cannot be read and counts as recent, while another
  // version or text that is not JSON finds nothing.
  struct Row {
    std::string text;
    bool found;
  } rows[] = {
      {R"({"version":"2.6.0","code":1,"at":"2027-01-15T09:00:00.5+02:00","message":"m"})", true},
      {"\xEF\xBB\xBF" R"({"version":"2.6.0","code":1,"at":"2027-01-15T07:59:00Z","message":"m"})", true},
      {R"({"version":"2.6.1","code":1,"at":"2027-01-15T07:59:00Z","message":"m"})", false},
      {R"({"version":"2.6.0","code":1,"at":"2027-01-14T07:59:00Z","message":"m"})", false},
      {R"({"version":"2.6.0","code":1,"at":"yesterday","message":"m"})", true},
      {R"({"VERSION":"2.6.0","at":"2027-01-15T07:00:00.1234567-00:30"})", true},
      {"not json", false},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(writeFile(f, r.text));
    EXPECT_EQ(lastUpdateFailure(app, "2.6.0", now).has_value(), r.found) << r.text;
  }
  // With no file at all there is no failure to report.
  ASSERT_TRUE(removeAll(f));
  EXPECT_FALSE(lastUpdateFailure(app, "2.6.0", now));
}

// The limit of 240 seconds is exclusive: an age of 239 holds, an age of 240 does not.
TEST(Update, LockAge) {
  EXPECT_TRUE(lockHolds(1000, 1000));
  EXPECT_TRUE(lockHolds(1000, 1239));
  EXPECT_FALSE(lockHolds(1000, 1240));
}

TEST(Update, ArchiveRefusals) {
  TempDir t;
  // Put into the refused rows too, so that these fail because of their other member and not for
  // want of a program.
  const Entry exe{"marrowquill", "#!/bin/sh\n", AE_IFREG, 0755};
  struct Row {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // part of the message; "" when it unpacks
  } rows[] = {
      {"good", {{"./", "", AE_IFDIR, 0755}, exe, {"lib", "", AE_IFDIR, 0750}, {"lib/a.txt", "a"}}, ""},
      {"absolute", {exe, {"/tmp/evil", "x"}}, "unsafe path in archive: /tmp/evil"},
      {"dot dot", {exe, {"lib/../../evil", "x"}}, "unsafe path in archive"},
      {"symlink", {exe, {"lnk", "", AE_IFLNK, 0777, "/etc/passwd"}}, "unsafe entry in archive: lnk"},
      {"hard link", {exe, {"hl", "", AE_IFREG, 0644, "marrowquill", true}}, "unsafe entry in archive: hl"},
      {"device", {exe, {"dev", "", AE_IFCHR, 0644}}, "unsafe entry in archive: dev"},
      {"fifo", {exe, {"fifo", "", AE_IFIFO, 0644}}, "unsafe entry in archive: fifo"},
      {"no program", {{"other", "x", AE_IFREG, 0755}}, "the update holds no marrowquill program"},
      {"program not executable", {{"marrowquill", "x", AE_IFREG, 0644}}, "the update holds no marrowquill program"},
      {"too big", {exe, {"big", std::string(5000, 'b')}}, "more than 4096 bytes"},
  };
  for (const auto& r : rows) {
    // The same out folder serves every row. After the good row it is still there, and
    // unpackRelease empties it itself before the next one.
    const std::string arc = t.dir + "/r.tar.gz", out = t.dir + "/out";
    makeTarGz(arc, r.entries);
    // The cap of 4096 bytes is for the "too big" row, whose member has 5000; the other rows stay
    // far below it.
    Status st = unpackRelease(arc, out, 4096);
    if (r.error.empty()) {
      ASSERT_TRUE(st) << r.what << ": " << st.error().text();
      struct stat s{};
      ASSERT_EQ(::stat((out + "/marrowquill").c_str(), &s), 0);
      EXPECT_EQ(s.st_mode & 0777, 0755u);
      ASSERT_EQ(::stat((out + "/lib").c_str(), &s), 0);
      // The folder has 0750 and the program 0755, so unpacking with one fixed mode for both would
      // fail here.
      EXPECT_EQ(s.st_mode & 0777, 0750u);
      EXPECT_EQ(*readFile(out + "/lib/a.txt"), "a");
    } else {
      ASSERT_FALSE(st) << r.what;
      EXPECT_NE(st.error().text().find(r.error), std::string::npos) << r.what << ": " << st.error().text();
      EXPECT_FALSE(pathExists(out)) << r.what << ": the half-made folder stays";
    }
  }
  // The row with the absolute name must not have written outside the target folder either.
  EXPECT_FALSE(pathExists("/tmp/evil"));
  // An archive that does not exist must come back as a failed Status.
  EXPECT_FALSE(unpackRelease(t.dir + "/missing.tar.gz", t.dir + "/out"));
}

// A loopback update server: the feed at /latest.json, the release at /r.tar.gz.
struct Server {
  // Members are destroyed in reverse order, so https goes first, while the strings and counters
  // its handler reads, and the folder it was given, still exist.
  TempDir t;
  std::string archive;
  std::string feedVersion = "2.6.0";
  std::string feedSha;
  // The test thread blocks in its request while the handler answers, so the two run on different
  // threads; hence the atomics. The plain strings above have no such protection and must be set
  // before a request is made.
  std::atomic<int> feedDelayMs{0};
  std::atomic<int> releaseGets{0};
  std::unique_ptr<testing::loopbackHttps> https;
  Server() {
    archive = makeTarGz(t.dir + "/r.tar.gz", {{"marrowquill", "#!/bin/sh\nexit 0\n", AE_IFREG, 0755}});
    feedSha = testing::sha256Hex(archive);
    // The handler reads the members at each request, so a test can change version, digest or
    // archive after construction. It also uses https itself, which is set only once make_unique
    // has returned; no request may come earlier.
    https = std::make_unique<testing::loopbackHttps>(t.dir, [this](const std::string& path) {
      testing::httpReply r;
      if (path == "/latest.json") {
        std::this_thread::sleep_for(std::chrono::milliseconds(feedDelayMs.load()));
        r.body = jsonEncode(Json{{"version", feedVersion}, {"url", https->url("/r.tar.gz")}, {"sha256", feedSha},
                                 {"size", archive.size()}, {"published", "2026-12-01"}, {"notes", "Faster."}});
      } else if (path == "/r.tar.gz") {
        ++releaseGets;
        r.body = archive;
      } else {
        r.status = 404;
      }
      return r;
    });
    // Makes the downloader accept this server's own certificate, which no public authority has
    // signed.
    engSetCAFileForTest(https->caFile());
    setenv("MARROWQUILL_UPDATE_FEED", https->url("/latest.json").c_str(), 1);
  }
  ~Server() {
    engSetCAFileForTest("");
    unsetenv("MARROWQUILL_UPDATE_FEED");
  }
};

TEST(Update, CheckDownloadsVerifiesAndReuses) {
  Server s;
  TempDir home;
  App app;
  app.localDir = home.dir;
  const std::string m = updatesDir(app) + "/Marrowquill-2.6.0.tar.gz";
  ASSERT_TRUE(mkdirAll(updatesDir(app)));
  // An archive of an older version, which the download of 2.6.0 has to clear away.
  ASSERT_TRUE(writeFile(updatesDir(app) + "/Marrowquill-2.5.9.tar.gz", "old"));

  checkUpdate(app);
  updateState st = lastUpdateState();
  EXPECT_TRUE(st.Checked);
  EXPECT_TRUE(st.Available);
  EXPECT_TRUE(st.Ready) << st.Error;
  EXPECT_EQ(st.Version, "2.6.0");
  EXPECT_EQ(st.Notes, "Faster.");
  EXPECT_EQ(st.path, m);
  EXPECT_EQ(*readFile(m), s.archive);
  EXPECT_FALSE(pathExists(updatesDir(app) + "/Marrowquill-2.5.9.tar.gz"));
  // Ties the test to program version 2.5.0. When that is raised, this text has to follow, as do
  // the feed version in SameVersionDownloadsNothing and, from 2.6.0 on, the 2.6.0 that the server
  // offers as newer.
  EXPECT_EQ(s.https->lastUserAgent(), "Marrowquill/2.5.0 (Linux)");
  Json j = updateJson(st);
  EXPECT_FALSE(j.contains("path"));
  EXPECT_FALSE(j.contains("error"));

  checkUpdate(app);  // the verified archive is used again
  EXPECT_TRUE(lastUpdateState().Ready);
  // The second check fetched the feed again but found the archive on disk with the right digest,
  // so the release was requested once in all.
  EXPECT_EQ(s.releaseGets.load(), 1);

  // A recent failure of this version marks the state.
  ASSERT_TRUE(writeFile(updatesDir(app) + "/failed.json", R"({"version":"2.6.0","at":"x","message":"It broke."})"));
  // The record's time "x" cannot be read and therefore counts as recent; its message goes into
  // Failed unchanged.
  checkUpdate(app);
  EXPECT_EQ(lastUpdateState().Failed, "It broke.");
}

TEST(Update, SameVersionDownloadsNothing) {
  Server s;
  // Equal to the running version, so the check must end before it comes to the download.
  s.feedVersion = "2.5.0";
  TempDir home;
  App app;
  app.localDir = home.dir;
  checkUpdate(app);
  auto st = lastUpdateState();
  EXPECT_TRUE(st.Checked);
  EXPECT_FALSE(st.Available);
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(s.releaseGets.load(), 0);
}

TEST(Update, WrongDigestOrTooLongLeavesNothing) {
  Server s;
  TempDir home;
  App app;
  app.localDir = home.dir;
  // The values follow the field order of release: version, address, digest, size, published,
  // notes.
  release r{"2.6.0", s.https->url("/r.tar.gz"), std::string(64, '0'), 0, "", ""};
  auto got = downloadRelease(app, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the downloaded installer does not match the published SHA-256; not installed");
  EXPECT_FALSE(pathExists(updatesDir(app) + "/Marrowquill-2.6.0.tar.gz.part"));
  // The bad download must show under neither name, or a later check would find a leftover.
  EXPECT_FALSE(pathExists(updatesDir(app) + "/Marrowquill-2.6.0.tar.gz"));

  // A body past the cap is cut there and then fails the comparison.
  r.SHA256 = s.feedSha;
  // One byte less than the archive has, the smallest cut that can spoil the digest.
  got = downloadRelease(app, r, s.archive.size() - 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the downloaded installer does not match the published SHA-256; not installed");
  EXPECT_FALSE(pathExists(updatesDir(app) + "/Marrowquill-2.6.0.tar.gz.part"));

  // The digest is the right one by now, so the failure must come from the status, which is tested
  // before the digest.
  r.URL = s.https->url("/nothing");
  got = downloadRelease(app, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "installer download answered 404 Not Found");
}

TEST(Update, FeedErrorsReachTheState) {
  Server s;
  TempDir home;
  App app;
  app.localDir = home.dir;
  // Replaces the address set by Server with a path its handler does not know; the destructor
  // clears the variable.
  setenv("MARROWQUILL_UPDATE_FEED", s.https->url("/gone.json").c_str(), 1);
  checkUpdate(app);
  EXPECT_EQ(lastUpdateState().Error, "update feed answered 404 Not Found");
}

TEST(Update, AFeedTheUserNamedMayBePlainHttpButNotItsRedirects) {
  TempDir t, home;
  App app;
  app.localDir = home.dir;
  const std::string archive = makeTarGz(t.dir + "/r.tar.gz", {{"marrowquill", "#!/bin/sh\n", AE_IFREG, 0755}});
  // Declared before it is filled, because the handler captures it by reference and builds its
  // addresses from it.
  std::unique_ptr<testing::loopbackHttps> http;
  http = std::make_unique<testing::loopbackHttps>(t.dir, [&](const std::string& path) {
    testing::httpReply r;
    if (path == "/latest.json") {
      r.body = jsonEncode(Json{{"version", "2.6.0"}, {"url", http->url("/r.tar.gz")}, {"sha256", testing::sha256Hex(archive)},
                               {"size", archive.size()}});
    } else if (path == "/r.tar.gz") {
      r.body = archive;
    } else if (path == "/moved.json") {
      r.status = 302;
      // Points to the very address that works when it is named directly, so only the redirect can
      // be the reason for the refusal below.
      r.location = http->url("/latest.json");
    } else {
      r.status = 404;
    }
    return r;
  }, /*plain=*/true);
  setenv("MARROWQUILL_UPDATE_FEED", http->url("/latest.json").c_str(), 1);
  // Goes over plain HTTP twice, for the feed and for the release, so Ready shows that both
  // requests were allowed.
  checkUpdate(app);
  auto st = lastUpdateState();
  EXPECT_TRUE(st.Ready) << st.Error;
  EXPECT_EQ(*readFile(updatesDir(app) + "/Marrowquill-2.6.0.tar.gz"), archive);
  setenv("MARROWQUILL_UPDATE_FEED", http->url("/moved.json").c_str(), 1);
  checkUpdate(app);
  EXPECT_NE(lastUpdateState().Error.find("only https addresses are allowed"), std::string::npos) << lastUpdateState().Error;
  unsetenv("MARROWQUILL_UPDATE_FEED");
}

TEST(Update, InstallNeedsAReadyInstalledCopy) {
  TempDir home;
  App app;
  app.localDir = home.dir;
  app.exe = home.dir + "/build/marrowquill";
  // Nothing checked yet in this state: reset by a check that fails at once.
  setenv("MARROWQUILL_UPDATE_FEED", "https://127.0.0.1:1/none.json", 1);
  checkUpdate(app);
  unsetenv("MARROWQUILL_UPDATE_FEED");
  // Ready is tested before Installed, so this message is expected although the copy is not an
  // installed one either.
  auto r = kxInstallUpdate(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no update is ready");
}

// The bridge harness (tools/kxcall) against a loopback feed, as the page would drive it.
struct Kxcall : kxtest::Harness {
  explicit Kxcall(const Server& s) {
    extraEnv = {"KXCALL_TEST_CA=" + s.https->caFile(), "MARROWQUILL_UPDATE_FEED=" + s.https->url("/latest.json")};
  }
  // The whole standard error (the hooks and the errors).
  std::string run(const std::string& lines) const {
    std::string err;
    // Qualified, because this run hides the one of the base class.
    Harness::run(lines, err);
    return err;
  }
};

int count(const std::string& s, const std::string& what) {
  int n = 0;
  // Moves on by one character after a hit, so overlapping hits would count as well.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(UpdateHarness, CheckGivesOneHookAndLeavesTheArchive) {
  Server s;
  Kxcall k(s);
  if (k.kxcall.empty()) GTEST_SKIP() << "kxcall is not built (MQ_BIN_DIR)";
  s.feedDelayMs = 700;  // the second call arrives while the first check runs
  // The delay of 700 ms keeps the first check waiting for the feed. The second call then finds
  // running set and returns without a hook, and the install finds no Ready state.
  auto err = k.run("[\"kxCheckUpdate\"]\n[\"kxCheckUpdate\"]\n[\"kxInstallUpdate\"]\n");
  // The install line ran before the check ended: nothing was ready.
  EXPECT_NE(err.find("no update is ready"), std::string::npos) << err;
  // Two calls, one hook: the second check must neither run nor report.
  EXPECT_EQ(count(err, "window.kx.updateState("), 1) << err;
  EXPECT_NE(err.find("\"available\":true"), std::string::npos) << err;
  EXPECT_NE(err.find("\"ready\":true"), std::string::npos) << err;
  // The harness runs from the build folder here, not from an install folder.
  EXPECT_NE(err.find("\"installed\":false"), std::string::npos) << err;
  EXPECT_EQ(*readFile(k.home + "/data/Marrowquill/updates/Marrowquill-2.6.0.tar.gz"), s.archive);
}

// Runs kxcall with a pipe on its standard input, so that a later line can wait for an earlier hook.
struct Session {
  Child c;
  std::string err;
  bool waitFor(const std::string& what, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[4096];
    // Looks through everything gathered before it reads, so text that came during an earlier wait
    // is found at once. The deadline is tested between reads, and the end of the stream ends the
    // wait too.
    while (err.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      ssize_t n = ::read(c.err, buf, sizeof buf);
      if (n <= 0) return err.find(what) != std::string::npos;
      err.append(buf, size_t(n));
    }
    return true;
  }
  void send(const std::string& line) { writeAll(c.in, line); }
  // Starts the harness program and runs one check to its hook.
  bool checkWith(const std::string& prog, std::vector<std::string> env) {
    SpawnSpec sp;
    sp.argv = {prog, "--wait", "30", "-"};
    sp.env = std::move(env);
    // Standard input is a pipe for send, standard error a pipe for waitFor.
    sp.pipeIn = sp.pipeErr = true;
    auto child = spawnChild(sp);
    if (!child) {
      err = child.error().text();
      return false;
    }
    c = *child;
    send("[\"kxCheckUpdate\"]\n");
    // The hook is sent only after the result has been stored, so an install sent after this sees
    // the finished check.
    return waitFor("window.kx.updateState(", 60);
  }
};

TEST(UpdateHarness, NotInstalledCopyStartsNothing) {
  Server s;
  Kxcall k(s);
  if (k.kxcall.empty()) GTEST_SKIP() << "kxcall is not built (MQ_BIN_DIR)";
  Session ss;
  ASSERT_TRUE(ss.checkWith(k.kxcall, k.env())) << ss.err;
  ss.send("[\"kxInstallUpdate\"]\n");
  ::close(ss.c.in);
  // This text is not expected to come, so the call reads until the child closes its standard
  // error, and the message looked for below is then complete.
  ss.waitFor("\x01never", 60);
  int status = waitChild(ss.c.pid);
  EXPECT_NE(status, 0);
  EXPECT_NE(ss.err.find("this copy of Marrowquill does not run from its install folder; download the update from https://"),
            std::string::npos)
      << ss.err;
  const std::string upd = k.home + "/data/Marrowquill/updates";
  // The refusal comes before anything is written, so neither the lock nor the script may exist.
  EXPECT_FALSE(pathExists(upd + "/apply.lock"));
  EXPECT_FALSE(pathExists(upd + "/apply.sh"));
}

TEST(UpdateHarness, InstalledCopySwapsAndRestarts) {
  Server s;
  Kxcall k(s);
  if (k.kxcall.empty()) GTEST_SKIP() << "kxcall is not built (MQ_BIN_DIR)";
  if (findOnPath("setsid").empty()) GTEST_SKIP() << "setsid is not installed";
  // The released program is a shell script that writes its own path into this file, which proves
  // both that it was started and from where.
  const std::string marker = k.home + "/started";
  s.archive = makeTarGz(s.t.dir + "/new.tar.gz",
                        {{"marrowquill", "#!/bin/sh\necho \"$0\" > '" + marker + "'\n", AE_IFREG, 0755},
                         {"README", "new"}});
  // Has to change together with the archive, or the check would refuse the download.
  s.feedSha = testing::sha256Hex(s.archive);
  // The running copy: the harness in the per-user programs folder, beside a file of the old version.
  const std::string dir = k.home + "/data/Programs/Marrowquill";
  ASSERT_TRUE(mkdirAll(dir));
  // The name kxcall stays, since the updater takes the install folder from the path of the running
  // executable and not from a fixed program name.
  ASSERT_TRUE(writeFile(dir + "/kxcall", *readFile(k.kxcall)));
  ASSERT_EQ(::chmod((dir + "/kxcall").c_str(), 0755), 0);
  // Its modules (downloads, archives) where a program looks for them: lib in its own folder.
  const std::string built = dirName(k.kxcall) + "/lib";
  const std::string mods = dir + "/lib";
  ASSERT_TRUE(mkdirAll(mods));
  for (const char* m : {"net.so", "archive.so"}) ASSERT_TRUE(writeFile(mods + "/" + m, *readFile(built + "/" + m))) << m;
  // The same file name as in the new archive, so its text tells afterwards which copy lies in
  // which folder.
  ASSERT_TRUE(writeFile(dir + "/README", "old"));

  Session ss;
  ASSERT_TRUE(ss.checkWith(dir + "/kxcall", k.env())) << ss.err;
  EXPECT_NE(ss.err.find("\"installed\":true"), std::string::npos) << ss.err;
  ss.send("[\"kxInstallUpdate\"]\n");
  ::close(ss.c.in);
  // Reaped at once: the script waits for the process to be gone, and a zombie still counts.
  EXPECT_EQ(waitChild(ss.c.pid), 0) << ss.err;

  // Up to 60 seconds: the script may wait about 30 for the old process, then sleeps one more
  // before the swap.
  for (int i = 0; i < 600 && !pathExists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pathExists(marker)) << *readFile(k.home + "/data/Marrowquill/updates/install-2.6.0.log");
  // $0 is the path the script started, so the new program ran from the install folder and not from
  // the .new folder beside it.
  EXPECT_EQ(trimSpace(*readFile(marker)), dir + "/marrowquill");
  EXPECT_EQ(*readFile(dir + "/README"), "new");
  // The old folder is moved aside as a whole and kept, including the executable that was running.
  EXPECT_EQ(*readFile(dir + ".previous/README"), "old");
  EXPECT_TRUE(isRegular(dir + ".previous/kxcall"));
  const std::string upd = k.home + "/data/Marrowquill/updates";
  // The script removes the lock before it starts the program, so once the marker exists this loop
  // normally ends at once.
  for (int i = 0; i < 50 && pathExists(upd + "/apply.lock"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pathExists(upd + "/apply.lock"));
  EXPECT_FALSE(pathExists(upd + "/failed.json"));
  // The script logs this only after both moves succeeded.
  EXPECT_NE(readFile(upd + "/install-2.6.0.log")->find("swapped in 2.6.0"), std::string::npos);
}

}  // namespace
}  // namespace mq
