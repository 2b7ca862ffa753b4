/*
 * Pins down the extension table and the functions that read it. The table's size, some of its
 * positions and the number of patterns per filter are fixed numbers, so adding or moving a row
 * means updating them here. Other tests run sample paths through the extension and kind lookup,
 * and check that lower-casing keeps a correct map to the source.
 */
#include "app/filetypes.h"

#include <gtest/gtest.h>

#include <set>

namespace mq {
namespace {

TEST(FileTypes, TableShape) {
  auto t = fileTypes();
  ASSERT_EQ(t.size(), 93u);
  EXPECT_EQ(t.front().ext, ".md");
  EXPECT_EQ(t[4].ext, ".pdf");
  // Row 63 is the last of the code rows; the images start at 64.
  EXPECT_EQ(t[63].ext, ".sql");
  EXPECT_EQ(t.back().ext, ".ogv");
  std::set<std::string_view> exts, kinds;
  const std::set<std::string_view> categories = {"Documents", "Text and data", "Code", "Images",
                                                 "Fonts",     "Audio",         "Video"};
  for (const auto& r : t) {
    EXPECT_TRUE(exts.insert(r.ext).second) << "twice: " << r.ext;
    EXPECT_EQ(r.ext[0], '.');
    // extOf() returns lower-cased text and the lookup is exact, so a row with a capital letter
    // could never be found.
    EXPECT_EQ(lowerText(r.ext), r.ext);
    EXPECT_TRUE(categories.contains(r.category)) << r.ext;
    // Compares addresses: the lookup must return the table's own row, not a copy or an earlier
    // duplicate.
    EXPECT_EQ(typeByExt(r.ext), &r);
    kinds.insert(r.kind);
  }
  EXPECT_EQ(kinds, (std::set<std::string_view>{"md", "pdf", "docx", "html", "text", "image", "font", "audio", "video"}));
}

TEST(FileTypes, SomeRows) {
  struct Row {
    std::string_view ext, kind, label, category, lang;
  } rows[] = {
      {".toml", "text", "TOML", "Text and data", "ini"},
      {".properties", "text", "Properties", "Text and data", "properties"},
      {".vb", "text", "Visual Basic", "Code", "vbnet"},
      {".gradle", "text", "Gradle", "Code", "groovy"},
      {".cmd", "text", "Command script", "Code", "dos"},
      {".apng", "image", "Animated PNG", "Images", ""},
      {".weba", "audio", "WebM audio", "Audio", ""},
      {".docx", "docx", "Word document", "Documents", ""},
      {".xhtml", "html", "Web page", "Documents", ""},
  };
  for (const auto& r : rows) {
    const FileType* t = typeByExt(r.ext);
    ASSERT_TRUE(t) << r.ext;
    EXPECT_EQ(t->kind, r.kind);
    EXPECT_EQ(t->label, r.label);
    EXPECT_EQ(t->category, r.category);
    EXPECT_EQ(t->lang, r.lang);
  }
  Json j = fileTypeJson(*typeByExt(".json"));
  // Compares the whole text, so the order of the keys counts as well.
  EXPECT_EQ(j.dump(), R"({"ext":".json","kind":"text","label":"JSON","category":"Text and data","lang":"json"})");
  EXPECT_FALSE(fileTypeJson(*typeByExt(".md")).contains("lang"));
}

TEST(FileTypes, ExtOfAndKindOf) {
  // The first two paths have a dot only in a folder name, which must not count, with either kind
  // of slash. A name that starts with its only dot is all extension, and a trailing dot is an
  // extension of its own.
  struct Case {
    std::string_view path, ext, kind;
  } cases[] = {
      {"/a.b/readme", "", "other"},
      {"C:\\a.b\\readme", "", "other"},
      {"/x/.gitignore", ".gitignore", "other"},
      {"/x/x.tar.gz", ".gz", "other"},
      {"/x/Notes.MD", ".md", "md"},
      {"/x/Makefile", "", "other"},
      {"/x/photo.JPEG", ".jpeg", "image"},
      {"/x/ПРИВЕТ.ÄBC", ".äbc", "other"},
      {"/x/doc.DOCX", ".docx", "docx"},
      {"/x/trailing.", ".", "other"},
      {"/x/page.Htm", ".htm", "html"},
      {"/x/song.flac", ".flac", "audio"},
      {"/x/clip.ogv", ".ogv", "video"},
      {"/x/f.woff2", ".woff2", "font"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extOf(c.path), c.ext) << c.path;
    EXPECT_EQ(kindOf(c.path), c.kind) << c.path;
  }
  EXPECT_TRUE(canShow("a.Md"));
  EXPECT_FALSE(canShow("notes.xyz"));
}

TEST(FileTypes, OpenFilters) {
  auto f = openFilters();
  ASSERT_EQ(f.size(), 7u);
  struct Want {
    std::string_view name;
    size_t n;
    // The five narrower filters split the table without overlap: 9 + 55 + 11 + 4 + 14 = 93, the
    // count of the first filter.
    std::string_view first;
  } want[] = {{"All supported files", 93, "*.md"}, {"Documents", 9, "*.md"}, {"Text and code", 55, "*.txt"},
              {"Images", 11, "*.png"},             {"Fonts", 4, "*.ttf"},   {"Audio and video", 14, "*.mp3"},
              {"All files", 1, "*"}};
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(f[i].name, want[i].name);
    EXPECT_EQ(f[i].patterns.size(), want[i].n) << want[i].name;
    EXPECT_EQ(f[i].patterns.front(), want[i].first);
  }
  EXPECT_EQ(f[1].patterns.back(), "*.xhtml");
  EXPECT_EQ(patterns({"font"}), (std::vector<std::string>{"*.ttf", "*.otf", "*.woff", "*.woff2"}));
  EXPECT_EQ(saveFilters().front().patterns.front(), "*.md");
}

TEST(FileTypes, LowerTextKeepsAMapToTheSource) {
  std::vector<size_t> map;
  // The Kelvin sign is three bytes and lower-cases to one.
  std::string s = "A\xE2\x84\xAA" "b\xFF";
  std::string low = lowerText(s, &map);
  EXPECT_EQ(low, "ak" "b\xFF");
  // Four output bytes give five entries: "A" starts at 0, the Kelvin sign at 1, "b" at 4 and the
  // stray FF at 5, and 6 is the length of the source.
  EXPECT_EQ(map, (std::vector<size_t>{0, 1, 4, 5, 6}));
  EXPECT_EQ(lowerText("ÄÖÜ"), "äöü");
}

}  // namespace
}  // namespace mq
