#include "app/window.h"

#include <gtest/gtest.h>

#include "platform/instance.h"

namespace mq {
namespace {

TEST(HandOver, PayloadTable) {
  struct Row {
    std::vector<std::string> paths;
    bool types;
    std::string snip;
    std::string payload;
  };
  const Row rows[] = {
      {{}, false, "", ""},
      {{"/a/b.md", "/c d/e.txt"}, false, "", "/a/b.md\n/c d/e.txt"},
      {{}, true, "", "::types"},
      {{}, false, "rect", "::snip=rect"},
      {{"/x"}, true, "last", "/x\n::types\n::snip=last"},
      // Paths are carried whole: a line feed or a backslash in a name does not split or change it.
      {{"/tmp/two\nlines.md", "/b"}, false, "", "/tmp/two\\nlines.md\n/b"},
      {{"/a\\b\\n.md"}, false, "", "/a\\\\b\\\\n.md"},
      {{"/end\\", "/\n"}, false, "", "/end\\\\\n/\\n"},
      {{"/::types"}, true, "", "/::types\n::types"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(handOverPayload(r.paths, r.types, r.snip), r.payload);
    auto back = parseHandOver(r.payload);
    EXPECT_EQ(back.paths, r.paths);
    EXPECT_EQ(back.types, r.types);
    EXPECT_EQ(back.snip, r.snip);
  }
}

TEST(HandOver, ABackslashOfAnOlderSenderReadsAsItself) {
  EXPECT_EQ(parseHandOver("/a\\b.md\n/c\\").paths, (std::vector<std::string>{"/a\\b.md", "/c\\"}));
}

TEST(HandOver, ReadingSkipsEmptyLinesAndTakesTheLastSnip) {
  auto r = parseHandOver("\n/a\n\n::snip=rect\n::snip=\n/b\n");
  EXPECT_EQ(r.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(r.snip, "");
  EXPECT_FALSE(r.types);
  EXPECT_EQ(parseHandOver("::snip=window\n::types").snip, "window");
}

// Files named that are not there travel too, so the running window can say so; a path holding the
// marker's text stays a path.
TEST(HandOver, MissingFilesTravelAfterTheRest) {
  std::string p = handOverPayload({"/a.md"}, true, "", {"/gone.md", "/two\nlines.md"});
  EXPECT_EQ(p, "/a.md\n::types\n::missing=/gone.md\n::missing=/two\\nlines.md");
  auto r = parseHandOver(p);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"/a.md"}));
  EXPECT_EQ(r.missing, (std::vector<std::string>{"/gone.md", "/two\nlines.md"}));
  EXPECT_TRUE(r.types);
  EXPECT_EQ(parseHandOver("/::missing=x").paths, (std::vector<std::string>{"/::missing=x"}));
  EXPECT_TRUE(parseHandOver("/::missing=x").missing.empty());
}

TEST(HandOver, RecordCarriesTagAndLength) {
  std::string rec = handOverRecord("/a\n::types");
  ASSERT_EQ(rec.size(), 12u + 10u);
  EXPECT_EQ(rec.substr(0, 8), std::string("\x31\x30\x4b\x51\0\0\0\0", 8));
  EXPECT_EQ(rec.substr(8, 4), std::string("\x0a\0\0\0", 4));
  EXPECT_EQ(rec.substr(12), "/a\n::types");
  EXPECT_EQ(handOverRecord("").size(), 12u);
}

TEST(WindowState, EncodeAndValidate) {
  windowState s{-8, 20, 1200, 800, true};
  EXPECT_EQ(encodeWindowState(s), R"({"Left":-8,"Top":20,"Width":1200,"Height":800,"Maximized":true})");
  struct Row {
    const char* json;
    const char* error;  // nullptr: valid
  };
  const Row rows[] = {
      {R"({"Left":1,"Top":2,"Width":400,"Height":300,"Maximized":false})", nullptr},
      {R"({"left":1,"TOP":2,"width":900,"height":700,"maximized":true,"extra":[1]})", nullptr},
      {R"({"Left":1,"Top":2,"Width":399,"Height":700})", "bad size"},
      {R"({"Left":1,"Top":2,"Width":900,"Height":299})", "bad size"},
      {R"({})", "bad size"},
      {R"({"Width":"900","Height":700})", ""},
      {R"({"Width":9000000000,"Height":700})", ""},
      {"[", ""},
      {"5", ""},
  };
  for (const auto& r : rows) {
    auto got = decodeWindowState(r.json);
    if (!r.error) {
      EXPECT_TRUE(got) << r.json << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << r.json;
      if (*r.error) {
        EXPECT_EQ(got.error().text(), r.error);
      }
    }
  }
  auto v = decodeWindowState(R"({"left":1,"TOP":2,"width":900,"height":700,"maximized":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Left, 1);
  EXPECT_EQ(v->Top, 2);
  EXPECT_EQ(v->Width, 900);
  EXPECT_EQ(v->Height, 700);
  EXPECT_TRUE(v->Maximized);
}

TEST(WindowState, DefaultSizeRule) {
  EXPECT_EQ(defaultSizeFor(1024, 768), std::make_pair(870, 652));
  EXPECT_EQ(defaultSizeFor(640, 480), std::make_pair(1360, 900));
  EXPECT_EQ(defaultSizeFor(799, 1000), std::make_pair(1360, 900));
  EXPECT_EQ(defaultSizeFor(1000, 599), std::make_pair(1360, 900));
  EXPECT_EQ(defaultSizeFor(800, 600), std::make_pair(680, 510));
  EXPECT_EQ(defaultSizeFor(1920, 1080), std::make_pair(1632, 918));
  EXPECT_EQ(defaultSizeFor(0, 0), std::make_pair(1360, 900));
}

// A window beside others: a step right and down per slot, back at the screen's top left when a
// step would leave the screen, on a screen that need not start at 0.
TEST(WindowState, CascadeBesideRunningWindows) {
  const ScreenRect screen{0, 0, 1600, 1000}, right{1600, 0, 1280, 1024};
  const struct {
    int left, top, width, height, steps;
    ScreenRect on;
    std::pair<int, int> want;
  } cases[] = {
      {120, 75, 1360, 850, 0, screen, {120, 75}},
      {120, 75, 1360, 850, 1, screen, {152, 107}},
      {120, 75, 1360, 850, 2, screen, {184, 139}},
      // The third step would pass the bottom: the top left, then on from there.
      {120, 75, 1360, 850, 3, screen, {0, 0}},
      {120, 75, 1360, 850, 4, screen, {32, 32}},
      // Past the right edge first.
      {230, 10, 1360, 700, 1, screen, {0, 0}},
      {1700, 100, 900, 700, 2, right, {1764, 164}},
      {1700, 100, 1200, 700, 1, right, {1600, 0}},
      // A window larger than the screen stays at its top left.
      {0, 0, 1700, 1100, 3, screen, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cascadePlace(c.left, c.top, c.width, c.height, c.steps, c.on), c.want)
        << c.left << "," << c.top << " " << c.width << "x" << c.height << " steps " << c.steps;
}

}  // namespace
}  // namespace mq
