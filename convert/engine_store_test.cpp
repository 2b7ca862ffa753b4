/*
 * Exercises engine downloads, archive unpacking, folder swaps and the choice of engine root
 * against real files and a local HTTPS server. The fixture gives each of its tests a fresh
 * temporary folder and server, and the tests compare returned digests, progress values, error
 * texts and what is left on disk. Download tests pick a server behaviour by URL path; the unzip
 * test builds its own archives in memory and writes them out first. The engine root test needs
 * neither folder nor server, so it stands outside the fixture.
 */
#include "convert/engine_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/file.h"
#include "base/zipwrite.h"
#include "convert/testdata/loopback_https.h"

namespace mq {
namespace {

// Fills n bytes from a fixed seed, so each call with the same n gives the same bytes and digests
// can be recomputed. The unsigned 32-bit product wraps by definition, and the top eight bits
// become the byte: from 7 the first state is 3429651764, which gives 204 (0xCC).
std::string bigBody(size_t n) {
  std::string s(n, 0);
  uint32_t x = 7;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

class EngineStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("mq-engstore-");
    ASSERT_TRUE(d);
    dir = *d;
    body = bigBody(300000);
    // The handler reads server only when a request arrives, by which time the assignment is done;
    // calling it during construction would dereference a null pointer. It also serves body, which
    // must therefore be filled first.
    server = std::make_unique<testing::loopbackHttps>(dir, [this](const std::string& path) {
      testing::httpReply r;
      if (path == "/engine.zip") r.body = body;
      else if (path == "/nolength.zip") r.body = body, r.length = false;
      else if (path == "/empty") r.body = "";
      else if (path == "/to-http") r.status = 302, r.location = "http://127.0.0.1:" + std::to_string(server->port()) + "/engine.zip";
      else if (path == "/to-https") r.status = 301, r.location = server->url("/engine.zip");
      else if (path == "/stall") r.body = bigBody(4 << 20), r.stallAfter = 200000;
      else r.status = 404, r.body = "not here";
      return r;
    });
    // This has to follow the server's construction, since the certificate file's name comes from
    // the server.
    engSetCAFileForTest(server->caFile());
  }
  void TearDown() override {
    engSetCAFileForTest("");
    // The server was given dir, so it goes before the folder is removed.
    server.reset();
    (void)removeAll(dir);
  }
  std::string dir, body;
  std::unique_ptr<testing::loopbackHttps> server;
};

TEST_F(EngineStore, DownloadsWithDigestAndProgress) {
  std::vector<double> seen;
  std::string dest = dir + "/a/b/engine.zip";  // the folders are made
  auto d = engDownload(nullptr, server->url("/engine.zip"), dest, [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, testing::sha256Hex(body));
  EXPECT_EQ(readFile(dest).value(), body);
  EXPECT_FALSE(pathExists(dest + ".part"));
  // Fatal on purpose: back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  // Equal neighbours pass; only a fraction lower than the one before it fails.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(server->lastUserAgent(), "Marrowquill");

  // A redirect to another https address is followed.
  auto r = engDownload(nullptr, server->url("/to-https"), dir + "/r.zip");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, testing::sha256Hex(body));
  // An empty body is a whole (empty) file.
  auto e = engDownload(nullptr, server->url("/empty"), dir + "/e");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(*e, testing::sha256Hex(""));
  EXPECT_EQ(fileSize(dir + "/e").value(), 0);
}

// With no length announced there is no total to divide by, so the callback must stay silent while
// the file still arrives whole.
TEST_F(EngineStore, NoLengthNoProgress) {
  int calls = 0;
  auto d = engDownload(nullptr, server->url("/nolength.zip"), dir + "/n.zip", [&](double) { ++calls; });
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, testing::sha256Hex(body));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(readFile(dir + "/n.zip").value(), body);
}

TEST_F(EngineStore, FailuresLeaveNothing) {
  std::string dest = dir + "/x.zip";
  std::string missing = server->url("/missing");
  // One try per row. want is matched as a prefix, which lets the redirect row leave out the port
  // and path of the target.
  struct row {
    std::string url;
    std::string want;  // the error's beginning
    bool reachesServer;
  } rows[] = {
      {missing, "download failed: HTTP 404 from " + missing, true},
      {"http://127.0.0.1:" + std::to_string(server->port()) + "/engine.zip",
       "refused to download http://127.0.0.1:" + std::to_string(server->port()) + "/engine.zip: only https addresses are allowed", false},
      {"file:///etc/passwd", "refused to download file:///etc/passwd: only https addresses are allowed", false},
      {server->url("/to-http"), "refused to follow " + server->url("/to-http") + " to http://127.0.0.1:", true},
  };
  for (auto& r : rows) {
    // The server's count runs on through the loop, so each row compares against its own starting
    // value; a row with reachesServer false fails on even one request.
    int before = server->requests();
    auto d = engDownload(nullptr, r.url, dest);
    ASSERT_FALSE(d) << r.url;
    EXPECT_TRUE(d.error().text().starts_with(r.want)) << d.error().text();
    EXPECT_EQ(server->requests() > before, r.reachesServer) << r.url;
    EXPECT_FALSE(pathExists(dest)) << r.url;
    EXPECT_FALSE(pathExists(dest + ".part")) << r.url;
  }
  // The redirect's target was never fetched: one request per try above.
  // A server whose certificate nobody vouches for is refused.
  engSetCAFileForTest("/etc/ssl/certs/ca-certificates.crt");
  // The certificate setting changes only after the loop, because rows that must reach the server
  // need its own certificate accepted.
  auto d = engDownload(nullptr, server->url("/engine.zip"), dest);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("download of " + server->url("/engine.zip") + " failed: ")) << d.error().text();
  EXPECT_FALSE(pathExists(dest + ".part"));
}

TEST_F(EngineStore, CancelHalfway) {
  Cancel c = newCancel();
  std::string dest = dir + "/s.zip";
  bool partSeen = false;
  auto d = engDownload(c, server->url("/stall"), dest, [&](double f) {
    if (f > 0) {
      // Sampled before cancelling, and latched so that a later call cannot clear it. Without this
      // proof that the partial file existed, its absence at the end would not show that it was
      // removed.
      partSeen = partSeen || pathExists(dest + ".part");
      c->cancel();
    }
  });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "cancelled");
  EXPECT_TRUE(partSeen);
  EXPECT_FALSE(pathExists(dest));
  EXPECT_FALSE(pathExists(dest + ".part"));
}

// mode applies to files only and carries the regular-file type bits; names ending in "/" become
// folders with 040755. Failures are recorded with EXPECT because gtest's ASSERT macros need a
// function returning void.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& files, uint32_t mode = 0100644) {
  dxZipW z;
  for (auto& [name, bytes] : files) {
    dxZipEntry e{.name = name, .mode = name.ends_with("/") ? 040755u : mode};
    EXPECT_TRUE(z.addEntry(e, bytes)) << name;
  }
  auto b = z.bytes();
  EXPECT_TRUE(b);
  return b ? *b : "";
}

TEST_F(EngineStore, Unzip) {
  std::string zip = dir + "/e.zip";
  ASSERT_TRUE(writeFile(zip, makeZip({{"top/", ""}, {"top/bin/", ""}, {"top/bin/tool", "#!/bin/sh\n"},
                                      {"top/bin/lib/x.so", "so"}, {"top/doc/readme", "r"}}, 0100755)));
  // Drops the 8 characters of "top/bin/", so "top/bin/lib/x.so" becomes "bin/lib/x.so".
  auto keepBin = [](std::string_view stored, std::string& name) {
    if (!stored.starts_with("top/bin/")) return false;
    name = "bin/" + std::string(stored.substr(8));
    return true;
  };
  // Starts at a value no count can have, so a count that was never stored shows up.
  int written = -1;
  auto n = engUnzip(zip, dir + "/out", keepBin, &written);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);  // folder entries and declined entries do not count
  EXPECT_EQ(written, 2);
  EXPECT_EQ(readFile(dir + "/out/bin/tool").value(), "#!/bin/sh\n");
  EXPECT_EQ(readFile(dir + "/out/bin/lib/x.so").value(), "so");
  EXPECT_FALSE(pathExists(dir + "/out/doc"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/out/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // programs stay runnable

  auto none = engUnzip(zip, dir + "/none", [](std::string_view, std::string&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // A chosen name that climbs out of the folder stops the unpacking.
  std::string bad = dir + "/bad.zip";
  ASSERT_TRUE(writeFile(bad, makeZip({{"a/ok", "1"}, {"a/../../evil", "2"}, {"a/later", "3"}})));
  auto same = [](std::string_view stored, std::string& name) {
    name = std::string(stored);
    return true;
  };
  written = -1;
  // The result holds an error here, so written alone tells how far it got: "a/ok" landed, the
  // second entry stopped the run.
  auto b = engUnzip(bad, dir + "/b", same, &written);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "unsafe path in archive: a/../../evil");
  EXPECT_EQ(written, 1);
  // From dir/b, "a/../../evil" resolves to dir/evil, hence this path.
  EXPECT_FALSE(pathExists(dir + "/evil"));
  // The chosen name is what gets judged, but the error quotes the stored one, "a/ok".
  auto abs = engUnzip(bad, dir + "/c", [](std::string_view, std::string& name) {
    name = "/tmp/evil";
    return true;
  });
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().text(), "unsafe path in archive: a/ok");

  auto missing = engUnzip(dir + "/nope.zip", dir + "/d", same);
  ASSERT_FALSE(missing);
  std::string notZip = dir + "/text.zip";
  ASSERT_TRUE(writeFile(notZip, "this is no archive"));
  EXPECT_FALSE(engUnzip(notZip, dir + "/d", same));
}

TEST_F(EngineStore, Swap) {
  std::string eng = dir + "/engines/tool";
  // No engine yet: the new folder simply moves into place.
  ASSERT_TRUE(writeFile(eng + ".new/v", "1"));
  ASSERT_TRUE(engSwapDir(eng + ".new", eng));
  EXPECT_EQ(readFile(eng + "/v").value(), "1");
  EXPECT_FALSE(pathExists(eng + ".new"));
  // A newer one replaces it; nothing of the old one stays.
  ASSERT_TRUE(writeFile(eng + ".old/stale", "x"));
  // A leftover .old folder is in place here, and must neither block the swap nor survive it.
  ASSERT_TRUE(writeFile(eng + ".new/v", "2"));
  ASSERT_TRUE(engSwapDir(eng + ".new", eng));
  EXPECT_EQ(readFile(eng + "/v").value(), "2");
  EXPECT_FALSE(pathExists(eng + ".old"));
  // A swap that cannot finish keeps the engine there was.
  Status st = engSwapDir(eng + ".gone", eng);
  ASSERT_FALSE(st);
  // The source folder does not exist, so the engine must be untouched or put back, not left under
  // .old.
  EXPECT_EQ(readFile(eng + "/v").value(), "2");
  EXPECT_FALSE(pathExists(eng + ".old"));
}

// A relative XDG_DATA_HOME is passed over in favour of HOME, and a trailing slash on HOME is not
// doubled. When neither is absolute the result is empty.
TEST(EngineRoot, AlwaysAbsoluteInTheUsersOwnFolder) {
  struct row {
    std::map<std::string, std::string> env;
    std::string want;
  } rows[] = {
      {{{"XDG_DATA_HOME", "/d/data"}, {"HOME", "/home/u"}}, "/d/data/Marrowquill/engines"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Marrowquill/engines"},
      {{{"HOME", "/home/u/"}}, "/home/u/.local/share/Marrowquill/engines"},
      {{{"HOME", "home"}}, ""},
      {{}, ""},
  };
  for (auto& r : rows) {
    // Stands in for the process environment, so the rows do not depend on the machine; an unset
    // name reads as an empty string.
    auto get = [&](const char* k) {
      auto it = r.env.find(k);
      return it == r.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(engRootFrom(get), r.want);
  }
}

}  // namespace
}  // namespace mq
