#include "app/search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "base/str.h"

namespace mq {
namespace {

struct Tree {
  std::string root = *makeTempDir("search");
  ~Tree() { (void)removeAll(root); }
  std::string file(const std::string& rel, std::string_view bytes) const {
    EXPECT_TRUE(writeFile(root + "/" + rel, bytes));
    return root + "/" + rel;
  }
};

std::vector<std::string> hitNames(const Json& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h["name"]);
  return out;
}

TEST(Search, ShortQueryAndTrimming) {
  Tree t;
  t.file("ab.md", "ab\n");
  auto r = searchDir(t.root, "a");
  EXPECT_TRUE(r["files"].empty());
  EXPECT_TRUE(r["hits"].empty());
  EXPECT_FALSE(r["truncated"]);
  r = searchDir(t.root, " AB ");
  EXPECT_EQ(hitNames(r["files"]), std::vector<std::string>{"ab.md"});
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["line"], 1);
  EXPECT_EQ(r["hits"][0]["text"], "ab");
  EXPECT_FALSE(r["files"][0].contains("line"));
  EXPECT_TRUE(searchDir(t.root + "/missing", "ab")["files"].empty());
}

TEST(Search, WalkOrderAndSkips) {
  Tree t;
  t.file("Zed.md", "x");
  t.file("a/inner.md", "needle here\r\nno\nNEEDLE again\n");
  t.file("b.txt", "needle");
  t.file("build/skip.md", "needle");
  t.file("sub/build/skip.md", "needle");
  t.file(".git/skip.md", "needle");
  t.file(".eslintrc.json", "{\"needle\":1}");
  t.file("c.xyz", "needle");
  t.file("needle.png", "");
  ASSERT_EQ(symlink((t.root + "/b.txt").c_str(), (t.root + "/link.txt").c_str()), 0);
  auto r = searchDir(t.root, "needle");
  EXPECT_EQ(hitNames(r["files"]), std::vector<std::string>{"needle.png"});
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& h : r["hits"]) got.emplace_back(h["name"], h["line"]);
  // Byte order: "." before upper case before lower case; a subfolder before what follows it.
  std::vector<std::pair<std::string, int64_t>> want = {
      {".eslintrc.json", 1}, {"inner.md", 1}, {"inner.md", 3}, {"b.txt", 1}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r["hits"][0]["path"], t.root + "/.eslintrc.json");
  EXPECT_EQ(r["hits"][1]["text"], "needle here");
}

TEST(Search, RootNamedBuildIsSearched) {
  Tree t;
  t.file("build/x.md", "word");
  t.file("build/build/y.md", "word");
  auto r = searchDir(t.root + "/build", "word");
  EXPECT_EQ(hitNames(r["hits"]), std::vector<std::string>{"x.md"});
}

TEST(Search, FileLimit) {
  Tree t;
  SearchLimits lim;
  lim.maxFiles = 50;  // the same rule as 20,000, on a tree a test can afford
  for (int i = 0; i < 60; i++) t.file("f" + std::to_string(1000 + i) + ".md", "");
  auto r = searchDir(t.root, "f1", lim);
  EXPECT_EQ(r["files"].size(), 50u);
  EXPECT_TRUE(r["truncated"]);
  for (int i = 50; i < 60; i++) std::remove((t.root + "/f" + std::to_string(1000 + i) + ".md").c_str());
  r = searchDir(t.root, "f1", lim);
  EXPECT_EQ(r["files"].size(), 50u);
  EXPECT_FALSE(r["truncated"]);
}

TEST(Search, HitLimitStopsTheWalk) {
  Tree t;
  std::string many;
  for (int i = 0; i < 400; i++) many += "match line\n";
  t.file("a.txt", many);
  t.file("b-match.txt", "match\n");
  auto r = searchDir(t.root, "match");
  EXPECT_EQ(r["hits"].size(), 300u);
  EXPECT_TRUE(r["truncated"]);
  EXPECT_TRUE(r["files"].empty());  // the next file is not examined
  EXPECT_EQ(r["hits"][299]["line"], 300);
}

TEST(Search, BigFilesAndLongLines) {
  Tree t;
  t.file("big-match.log", std::string(3 << 20, 'a') + "\nmatch\n");
  std::string longLine = "match first\n" + std::string((1 << 20) + 10, 'b') + "\nmatch after\n";
  t.file("long.txt", longLine);
  auto r = searchDir(t.root, "match");
  EXPECT_EQ(hitNames(r["files"]), std::vector<std::string>{"big-match.log"});
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["name"], "long.txt");
  EXPECT_EQ(r["hits"][0]["line"], 1);
}

// Sizes around the first read of a file and around the size limit: a file is read whole up to the
// limit and matched by name only past it, whichever read finds its end.
TEST(Search, FileSizesAroundTheReads) {
  Tree t;
  const size_t first = 64 << 10, limit = 2 << 20;
  struct Row {
    const char* name;
    size_t size;
    bool lines;  // its last line is searched
  } rows[] = {
      {"a-small.txt", 100, true},         {"b-first-less.txt", first - 1, true}, {"c-first.txt", first, true},
      {"d-first-more.txt", first + 1, true}, {"e-limit.txt", limit, true},        {"f-limit-more.txt", limit + 1, false},
  };
  for (const Row& r : rows) {
    // Lines of 99 bytes and a line feed; the match is on the last line, which ends the file.
    std::string body;
    while (body.size() + 100 < r.size) body += std::string(99, 'x') + "\n";
    std::string last = "the sought word";
    body += std::string(r.size - body.size() - last.size(), 'y') + last;
    ASSERT_EQ(body.size(), r.size) << r.name;
    t.file(r.name, body);
  }
  auto r = searchDir(t.root, "sought");
  std::vector<std::string> want;
  for (const Row& row : rows)
    if (row.lines) want.push_back(row.name);
  EXPECT_EQ(hitNames(r["hits"]), want);
  for (const auto& h : r["hits"]) {
    size_t size = 0;
    for (const Row& row : rows)
      if (h["name"] == row.name) size = row.size;
    EXPECT_EQ(h["line"], int64_t((size - 1) / 100 + 1)) << h["name"];
  }
}

TEST(Search, NonAsciiLinesKeepTheirNumbers) {
  Tree t;
  t.file("u.md", "ÄÖÜ straße\nnothing\n\xE2\x84\xAA" "elvin KELVIN\n");
  auto r = searchDir(t.root, "kelvin");
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["line"], 3);
  EXPECT_EQ(r["hits"][0]["text"], "\xE2\x84\xAA" "elvin KELVIN");
  EXPECT_EQ(searchDir(t.root, "STRASSE")["hits"].size(), 0u);
  EXPECT_EQ(searchDir(t.root, "ÖÜ")["hits"][0]["line"], 1);
}

TEST(Snippet, Edges) {
  std::string line = std::string(100, 'x') + "HIT" + std::string(97, 'y');
  std::string s = snippet(line, "hit");
  EXPECT_EQ(s, "\xE2\x80\xA6" + std::string(60, 'x') + "HIT" + std::string(80, 'y') + "\xE2\x80\xA6");
  EXPECT_EQ(snippet("  hit me  ", "hit"), "hit me");
  // The Kelvin sign lower-cases to one byte; the excerpt still lies around the match.
  std::string k = std::string(70, 'a') + "\xE2\x84\xAA" "ey" + std::string(90, 'b');
  std::string ks = snippet(k, "key");
  EXPECT_EQ(ks, "\xE2\x80\xA6" + std::string(60, 'a') + "\xE2\x84\xAA" "ey" + std::string(80, 'b') + "\xE2\x80\xA6");
  // An edge inside a multi-byte character moves to its boundary.
  std::string u = "é" + std::string(59, 'a') + "hit";
  EXPECT_EQ(snippet(u, "hit"), "\xE2\x80\xA6" + std::string(59, 'a') + "hit");
}

// Many files in many folders, read by several threads: the hits are those of one reader going
// file by file and line by line, in walk order, for queries of letters and of other bytes.
TEST(Search, ManyFilesGiveTheHitsOfOneReaderInOrder) {
  Tree t;
  const char* words[] = {"Needle", "nEEDLE", "needl", "xneedle", "-needle", "e-nee", "filler", "words", "NEE", "dle"};
  uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  std::vector<std::pair<std::string, std::string>> files;  // name in walk order, content
  for (int d = 0; d < 12; d++)
    for (int f = 0; f < 100; f++) {
      std::string body;
      for (int l = int(next() % 6); l > 0; l--) {
        for (int w = int(next() % 9); w > 0; w--) body += std::string(words[next() % 10]) + (next() % 3 ? " " : "");
        body += next() % 5 ? "\n" : "\r\n";
      }
      char name[32];
      snprintf(name, sizeof name, "d%02d/f%03d.txt", d, f);
      t.file(name, body);
      files.emplace_back(name + 4, body);
    }
  SearchLimits lim;
  lim.maxHits = 1000000;
  for (std::string q : {"needle", "-nee", "e nee"}) {
    std::vector<std::pair<std::string, int64_t>> want, got;
    for (auto& [name, body] : files) {
      int64_t n = 1;
      for (size_t at = 0; at <= body.size(); n++) {
        size_t nl = body.find('\n', at);
        std::string line = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        std::string low = line;
        for (char& c : low) c = lowerAscii(c);
        if (low.find(q) != std::string::npos) want.emplace_back(name, n);
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
    auto r = searchDir(t.root, q, lim);
    for (const auto& h : r["hits"]) got.emplace_back(h["name"], h["line"]);
    EXPECT_EQ(got, want) << q;
    EXPECT_FALSE(want.empty()) << q;
    EXPECT_FALSE(r["truncated"]);
    // A hit limit reached part-way: the same first hits, and the walk ends there.
    SearchLimits few;
    few.maxHits = want.size() / 2;
    auto cut = searchDir(t.root, q, few);
    std::vector<std::pair<std::string, int64_t>> gotCut;
    for (const auto& h : cut["hits"]) gotCut.emplace_back(h["name"], h["line"]);
    want.resize(few.maxHits);
    EXPECT_EQ(gotCut, want) << q;
    EXPECT_TRUE(cut["truncated"]) << q;
  }
}

}  // namespace
}  // namespace mq
